#!/usr/bin/env bash
# Builds the Debian package of the current commit and prints the path of the
# .deb as its last line. It installs what the build needs (with sudo when not
# run as root).
#
# The package is built from a copy of the commit taken with git archive, so
# that neither uncommitted changes nor an old build tree can get into it, and
# with SOURCE_DATE_EPOCH from the commit, so that two builds of one commit give
# the same bytes. Everything lands in build-package/: the source package
# (.orig.tar.gz, .debian.tar.xz, .dsc), the .deb and its debug symbols.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

sudo=()
[[ $(id -u) -ne 0 ]] && sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

# The tools that read the package's build dependencies come first.
missing=()
for p in git dpkg-dev; do
  installed "$p" || missing+=("$p")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "Installing: ${missing[*]}" >&2
  "${sudo[@]}" apt-get update -q >&2
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null >&2
fi

if [[ -n $(git status --porcelain --untracked-files=no) ]]; then
  echo "note: uncommitted changes are not part of the package" >&2
fi

name=tarvo-nat-test
upstream=$(dpkg-parsechangelog -l debian/changelog -S Version)
upstream=${upstream%-*}
out="$root/build-package"
tree="$out/$name-$upstream"
rm -rf "$out"
mkdir -p "$tree"

export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
# The upstream tarball holds the sources without debian/, which the source
# package carries apart.
git archive --format=tar.gz --prefix="$name-$upstream/" -o "$out/${name}_$upstream.orig.tar.gz" \
  HEAD -- . ':(exclude)debian'
git archive --format=tar HEAD | tar -x -C "$tree"

cd "$tree"
if ! dpkg-checkbuilddeps >/dev/null 2>&1; then
  echo "Installing the build dependencies" >&2
  "${sudo[@]}" apt-get update -q >&2
  "${sudo[@]}" apt-get build-dep -y -q --no-install-recommends ./ </dev/null >&2
fi
dpkg-buildpackage -us -uc >&2

cd "$out"
rm -rf "$tree"
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
deb="$out/${name}_$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)_$arch.deb"
[[ -f "$deb" ]] || { echo "package.sh: $deb was not built" >&2; exit 1; }
echo "$deb"
