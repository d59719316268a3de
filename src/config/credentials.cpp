#include "config/credentials.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/json.h"
#include "base/output.h"
#include "base/random.h"
#include "base/unique_fd.h"
#include "base/utf8.h"

namespace config {
namespace {

using base::Error;
using base::failure;

constexpr const char* kFileName = "credentials.json";

// A save's temporary file is named after the file, with a leading dot and
// six random letters or digits, as mkstemp(3) names its files.
constexpr std::string_view kTemporaryPrefix = ".credentials.json.";
constexpr std::string_view kNameCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kRandomNameLength = 6;

base::Expected<std::string> homeDirectory() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return failure(Error("HOME is not set"));
  return std::string(home);
}

// Gives the directory at `path` permission 0700 without following a link at
// its place: through a descriptor, or, when its owner may not even read it,
// through the path, which the C library then opens without following a link.
base::Status makePrivate(const std::string& path) {
  const base::UniqueFd handle(
      ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  int done = -1;
  if (handle.get() >= 0) {
    done = ::fchmod(handle.get(), 0700);
  } else if (errno == EACCES) {
    done = ::fchmodat(AT_FDCWD, path.c_str(), 0700, AT_SYMLINK_NOFOLLOW);
  }
  if (done != 0) return failure(Error::fromErrno("chmod " + path, errno));
  return {};
}

// Creates `directory` and every missing parent, like mkdir -p, each with
// permission 0700 whatever the umask: a directory that the umask left
// without write or search permission for its owner would stop this run and
// every later one. Directories that exist already are left as they are.
base::Status makeDirectories(const std::filesystem::path& directory) {
  struct stat info {};
  if (::stat(directory.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return failure(Error::fromErrno("mkdir " + directory.string(), ENOTDIR));
  }
  const std::filesystem::path parent = directory.parent_path();
  if (!parent.empty() && parent != directory) {
    if (auto made = makeDirectories(parent); !made) return made;
  }
  if (::mkdir(directory.c_str(), 0700) != 0) {
    int err = errno;
    // Someone else may have made it in the meantime; that is as good.
    if (err == EEXIST && ::stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      return {};
    }
    return failure(Error::fromErrno("mkdir " + directory.string(), err));
  }
  // Under the usual umask the directory has its permission already.
  if (::lstat(directory.c_str(), &info) == 0 && (info.st_mode & 07777) == 0700) return {};
  return makePrivate(directory.string());
}

std::string octalMode(mode_t mode) {
  std::string text;
  for (int shift = 9; shift >= 0; shift -= 3) {
    text += static_cast<char>('0' + ((mode >> shift) & 7u));
  }
  return text;
}

// The directory that holds the file, open, and its path for messages. Every
// file operation goes through the descriptor, so it reaches the directory
// that was checked even if a link at its place changes meanwhile.
struct Store {
  base::UniqueFd directory;
  std::filesystem::path path;

  std::string pathOf(std::string_view name) const { return (path / name).string(); }
};

// What is to be found at HOME/.tarvo, and how messages name it ("PATH", or
// "PATH (a link to TARGET)").
struct Place {
  std::string path;
  bool linked = false;
  std::string linkTarget;
  std::string named;

  // A refusal of this place; `info` and `realPath` tell what is known of the
  // directory itself.
  Error refused(RefusedDirectory::Reason reason, std::string message,
                const struct stat* info = nullptr, std::string realPath = {}) const {
    RefusedDirectory why;
    why.reason = reason;
    why.path = path;
    why.linkTarget = linkTarget;
    why.realPath = std::move(realPath);
    if (info != nullptr) {
      why.mode = info->st_mode & 07777;
      why.owner = info->st_uid;
    }
    why.user = ::geteuid();
    return Error::withDetail(std::move(message), std::move(why));
  }
};

// Describes what is at HOME/.tarvo without following a link, first making
// the directory and its missing parents when nothing is there.
base::Expected<Place> findOrCreatePlace(const std::filesystem::path& directory) {
  const std::string name = directory.string();
  struct stat entry {};
  if (::lstat(name.c_str(), &entry) != 0) {
    if (auto made = makeDirectories(directory); !made) return failure(made.error());
    if (::lstat(name.c_str(), &entry) != 0) return failure(Error::fromErrno("stat " + name, errno));
  }
  Place place{.path = name, .linked = S_ISLNK(entry.st_mode), .linkTarget = {}, .named = name};
  if (place.linked) {
    std::error_code ignored;
    place.linkTarget = std::filesystem::read_symlink(directory, ignored).string();
    place.named += " (a link to " + place.linkTarget + ")";
  } else if (!S_ISDIR(entry.st_mode)) {
    return failure(place.refused(RefusedDirectory::Reason::kNotADirectory,
                                 Error::fromErrno("mkdir " + name, ENOTDIR).message()));
  }
  return place;
}

// What the directory's owner and permissions allow.
enum class Fit { kUse, kMakePrivate };

// Decides whether the directory described by `info` may hold a secret: it is
// ours, nobody else can write it, and we can read, write and enter it, once
// our own place has been put back to 0700. `accessible` tells whether this
// process may read, write and enter it as it is; `realPath` is where a link
// leads.
base::Expected<Fit> checkDirectory(const struct stat& info, bool accessible, const Place& place,
                                   const std::string& realPath) {
  const auto refuse = [&](RefusedDirectory::Reason reason, const std::string& why) {
    return failure(place.refused(reason, place.named + ": " + why, &info, realPath));
  };
  if (const uid_t user = ::geteuid(); info.st_uid != user) {
    return refuse(
        RefusedDirectory::Reason::kOtherOwner,
        "owned by uid " + std::to_string(info.st_uid) + ", not by uid " + std::to_string(user));
  }
  // A sticky bit keeps others from removing our files, not from adding
  // their own, so it does not make a writable directory safe.
  const bool othersCanWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  // The program's own place is put back to what the program makes there,
  // also when an older run under a restrictive umask left it without write
  // or search permission; a directory elsewhere may be shared on purpose
  // (/tmp, for root), or kept read-only on purpose, and is left alone.
  if (!place.linked) {
    return othersCanWrite || (info.st_mode & S_IRWXU) != S_IRWXU ? Fit::kMakePrivate : Fit::kUse;
  }
  if (othersCanWrite) {
    return refuse(RefusedDirectory::Reason::kOthersCanWrite,
                  "others can write it (mode " + octalMode(info.st_mode) + ")");
  }
  if (!accessible) {
    return refuse(RefusedDirectory::Reason::kNoAccess,
                  "not readable, writable and searchable (mode " + octalMode(info.st_mode) + ")");
  }
  return Fit::kUse;
}

// Where the link at `place` leads, resolved, as messages name it, or empty
// without a link: what the descriptor `directory` stands for, or the path's
// own resolution when the descriptor cannot tell.
std::string realPathOf(int directory, const std::filesystem::path& path, const Place& place) {
  if (!place.linked) return {};
  std::error_code failed;
  if (directory >= 0) {
    auto real = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(directory), failed);
    if (!failed) return real.string();
  }
  auto real = std::filesystem::canonical(path, failed);
  return failed ? std::string() : real.string();
}

base::UniqueFd openDirectory(const std::filesystem::path& directory, const Place& place) {
  // Only a link that was there when the place was looked at is followed.
  const int noFollow = place.linked ? 0 : O_NOFOLLOW;
  return base::UniqueFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | noFollow));
}

// Opens the directory once its first open failed with `err`. A directory
// that its owner may not read is ours to repair at our own place, and
// refused elsewhere; anything else fails with the platform's text.
base::Expected<base::UniqueFd> repairAndOpenDirectory(const std::filesystem::path& directory,
                                                      const Place& place, int err) {
  if (place.linked && (err == ENOTDIR || err == ENOENT)) {
    return failure(place.refused(RefusedDirectory::Reason::kNotADirectory,
                                 Error::fromErrno("open " + place.named, err).message()));
  }
  struct stat info {};
  const int looked =
      place.linked ? ::stat(directory.c_str(), &info) : ::lstat(directory.c_str(), &info);
  if (err != EACCES || looked != 0 || !S_ISDIR(info.st_mode)) {
    return failure(Error::fromErrno("open " + directory.string(), err));
  }
  auto fit = checkDirectory(info, false, place, realPathOf(-1, directory, place));
  if (!fit) return failure(fit.error());
  if (*fit != Fit::kMakePrivate) {
    return failure(Error::fromErrno("open " + directory.string(), err));
  }
  if (auto made = makePrivate(directory.string()); !made) return failure(made.error());
  base::UniqueFd handle = openDirectory(directory, place);
  if (handle.get() < 0) return failure(Error::fromErrno("open " + directory.string(), errno));
  return handle;
}

// Opens HOME/.tarvo, creating it when it is missing, as a directory that may
// hold the file. Both the checks and the repair of our own place happen here,
// so that loading, saving and clearing all see the same directory.
base::Expected<Store> openStore() {
  auto home = homeDirectory();
  if (!home) return failure(home.error());
  // The path is cleaned so that a HOME with doubled or trailing separators
  // still gives the one expected path in messages and calls.
  std::filesystem::path directory = (std::filesystem::path(*home) / ".tarvo").lexically_normal();
  auto place = findOrCreatePlace(directory);
  if (!place) return failure(place.error());

  base::UniqueFd handle = openDirectory(directory, *place);
  if (handle.get() < 0) {
    auto repaired = repairAndOpenDirectory(directory, *place, errno);
    if (!repaired) return failure(repaired.error());
    handle = std::move(*repaired);
  }
  struct stat info {};
  if (::fstat(handle.get(), &info) != 0) {
    return failure(Error::fromErrno("stat " + place->path, errno));
  }
  const bool accessible = ::faccessat(handle.get(), ".", R_OK | W_OK | X_OK, AT_EACCESS) == 0;
  auto fit = checkDirectory(info, accessible, *place, realPathOf(handle.get(), directory, *place));
  if (!fit) return failure(fit.error());
  if (*fit == Fit::kMakePrivate && ::fchmod(handle.get(), 0700) != 0) {
    return failure(Error::fromErrno("chmod " + place->path, errno));
  }
  return Store{std::move(handle), std::move(directory)};
}

// The file is tiny; anything much larger is not ours, and is not read into
// memory.
constexpr size_t kMaxFileBytes = size_t{64} * 1024;

// Reads the credentials file. It lies in the home directory, where other
// programs of the user's write too, so only a regular file is read: a
// symbolic link at its place is not followed, and a FIFO or a device is
// refused before a byte is read (opening without blocking keeps a FIFO with
// no writer from stopping the program). A file of another user's is not
// ours to read, and a token that others may read is made private first.
base::Expected<std::string> readFile(const Store& store) {
  const std::string path = store.pathOf(kFileName);
  base::UniqueFd file(
      ::openat(store.directory.get(), kFileName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (file.get() < 0) {
    int err = errno;
    struct stat link {};
    if (err == ELOOP &&
        ::fstatat(store.directory.get(), kFileName, &link, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(link.st_mode)) {
      return failure(Error("open " + path + ": a symbolic link, not a regular file"));
    }
    return failure(Error::fromErrno("open " + path, err));
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return failure(Error::fromErrno("stat " + path, errno));
  if (!S_ISREG(info.st_mode)) return failure(Error("open " + path + ": not a regular file"));
  if (const uid_t user = ::geteuid(); info.st_uid != user) {
    return failure(Error("open " + path + ": owned by uid " + std::to_string(info.st_uid) +
                         ", not by uid " + std::to_string(user)));
  }
  if ((info.st_mode & 077) != 0 && ::fchmod(file.get(), 0600) != 0) {
    return failure(Error::fromErrno("chmod " + path, errno));
  }

  std::string content;
  std::array<char, 4096> buffer{};
  for (;;) {
    ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got == 0) return content;
    if (got < 0) {
      if (errno == EINTR) continue;
      return failure(Error::fromErrno("read " + path, errno));
    }
    content.append(buffer.data(), static_cast<size_t>(got));
    if (content.size() > kMaxFileBytes) {
      return failure(
          Error("read " + path + ": larger than " + std::to_string(kMaxFileBytes) + " bytes"));
    }
  }
}

bool isTemporaryName(std::string_view name) {
  if (!name.starts_with(kTemporaryPrefix)) return false;
  name.remove_prefix(kTemporaryPrefix.size());
  return name.size() == kRandomNameLength &&
         name.find_first_not_of(kNameCharacters) == std::string_view::npos;
}

base::Expected<std::string> randomTemporaryName() {
  std::array<uint8_t, kRandomNameLength> random{};
  if (auto drawn = base::secureRandom(random); !drawn) return failure(drawn.error());
  std::string name(kTemporaryPrefix);
  for (uint8_t byte : random) name += kNameCharacters[byte % kNameCharacters.size()];
  return name;
}

// Takes `file`'s lock, waiting while someone else holds it.
bool lockFile(int file) {
  while (::flock(file, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// A save's temporary file beside the credentials file, removed on every way
// out unless it was renamed into place. It is locked while it exists, which
// is how a sweep tells it from the file of a save that died; the lock is
// taken on the descriptor that the content is written through and kept by a
// second one, so that the first can be closed before the rename and a late
// write error still counts.
class TemporaryFile {
 public:
  TemporaryFile(const Store& store, std::string name, base::UniqueFd file)
      : store_(&store), name_(std::move(name)), file_(std::move(file)) {}
  ~TemporaryFile() {
    if (store_ != nullptr) ::unlinkat(store_->directory.get(), name_.c_str(), 0);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  TemporaryFile(TemporaryFile&& other) noexcept
      : store_(std::exchange(other.store_, nullptr)),
        name_(std::move(other.name_)),
        file_(std::move(other.file_)),
        lockHolder_(std::move(other.lockHolder_)) {}
  TemporaryFile& operator=(TemporaryFile&&) = delete;

  int fd() const { return file_.get(); }
  std::string path() const { return store_->pathOf(name_); }

  base::Status holdLock() {
    lockHolder_ = base::UniqueFd(::fcntl(file_.get(), F_DUPFD_CLOEXEC, 0));
    if (lockHolder_.get() < 0) return failure(Error::fromErrno("dup " + path(), errno));
    return {};
  }
  base::Status closeFile() {
    if (file_.close() != 0) return failure(Error::fromErrno("close " + path(), errno));
    return {};
  }
  base::Status renameTo(const char* finalName) {
    const int directory = store_->directory.get();
    if (::renameat(directory, name_.c_str(), directory, finalName) != 0) {
      return failure(
          Error::fromErrno("rename " + path() + " to " + store_->pathOf(finalName), errno));
    }
    store_ = nullptr;
    return {};
  }
  // Leaves alone a file that has lost its name already.
  void forget() { store_ = nullptr; }

 private:
  const Store* store_;  // null once there is nothing to remove
  std::string name_;
  base::UniqueFd file_;
  base::UniqueFd lockHolder_;
};

// Creates a new owner-only temporary file beside the credentials file, with
// O_CREAT | O_EXCL under a random name and permission 0600, and locks it.
base::Expected<TemporaryFile> createTemporary(const Store& store) {
  // A name is taken only by a file that exists; a few more tries cover the
  // rare clash and a file swept away before it was locked.
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto name = randomTemporaryName();
    if (!name) return failure(name.error());
    base::UniqueFd file(::openat(store.directory.get(), name->c_str(),
                                 O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) {
      if (errno == EEXIST) continue;
      return failure(Error::fromErrno("create " + store.pathOf(*name), errno));
    }
    TemporaryFile temporary(store, std::move(*name), std::move(file));
    // The umask may have taken the owner's permissions from the file, which
    // the rename then hands on to the credentials file; they are set before
    // a byte of the token is in it.
    if (::fchmod(temporary.fd(), 0600) != 0) {
      return failure(Error::fromErrno("chmod " + temporary.path(), errno));
    }
    // Between its creation and the lock, a sweep in another process may have
    // found the file unlocked and removed it; then it has no name any more.
    struct stat info {};
    if (!lockFile(temporary.fd()) || ::fstat(temporary.fd(), &info) != 0) {
      return failure(Error::fromErrno("lock " + temporary.path(), errno));
    }
    if (info.st_nlink == 0) {
      temporary.forget();
      continue;
    }
    if (auto held = temporary.holdLock(); !held) return failure(held.error());
    return temporary;
  }
  return failure(
      Error("create " + store.pathOf(std::string(kTemporaryPrefix) + "XXXXXX") + ": no free name"));
}

// Removes the temporary file `name` when no save holds it: the save that
// made it was killed before it could rename or remove it, and it may hold a
// token. Errors leave the file where it is.
void removeIfStale(const Store& store, const char* name) {
  base::UniqueFd file(
      ::openat(store.directory.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    return;
  }
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return;  // a save is at work on it
  ::unlinkat(store.directory.get(), name, 0);
}

// Removes the temporary files of saves that never finished. This is tidying
// up after a crash: when the directory cannot be read, the operation that
// asked goes on and reports its own result.
void sweepStaleTemporaries(const Store& store) {
  base::UniqueFd listing(::openat(store.directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (listing.get() < 0) return;
  const std::unique_ptr<DIR, int (*)(DIR*)> entries(::fdopendir(listing.get()), &::closedir);
  if (!entries) return;
  listing.release();  // the listing closes it now
  while (const dirent* entry = ::readdir(entries.get())) {
    if (isTemporaryName(entry->d_name)) removeIfStale(store, entry->d_name);
  }
}

// Replaces the credentials file with `content` in one step: the content goes
// into a new owner-only file beside it, is flushed to the disk, and is then
// renamed over the old file. Whenever the program stops, the path holds
// either the old file or the whole new one, and a token never sits in a file
// that others may read, whatever the old file's permissions were.
base::Status writeFile(const Store& store, std::string_view content) {
  sweepStaleTemporaries(store);
  auto temporary = createTemporary(store);
  if (!temporary) return failure(temporary.error());
  if (auto written = base::writeAll(temporary->fd(), content, "write " + temporary->path());
      !written) {
    return written;
  }
  if (::fsync(temporary->fd()) != 0) {
    return failure(Error::fromErrno("sync " + temporary->path(), errno));
  }
  if (auto closed = temporary->closeFile(); !closed) return closed;
  if (auto renamed = temporary->renameTo(kFileName); !renamed) return renamed;
  // Makes the directory entry of the rename durable. The new file is in
  // place and visible already when this fails, so a failure here does not
  // undo the save.
  ::fsync(store.directory.get());
  return {};
}

}  // namespace

base::Expected<Credentials> LoadCredentials() {
  auto store = openStore();
  if (!store) return failure(store.error());
  // A run that only loads still removes the token that a killed save left;
  // otherwise it would wait for the next sign-in or sign-out.
  sweepStaleTemporaries(*store);
  auto content = readFile(*store);
  if (!content) return failure(content.error());
  return decodeCredentials(*content);
}

base::Status SaveCredentials(const Credentials& credentials) {
  auto store = openStore();
  if (!store) return failure(store.error());
  return writeFile(*store, encodeCredentials(credentials));
}

base::Status ClearCredentials() {
  auto store = openStore();
  if (!store) return failure(store.error());
  base::Status removed;
  if (::unlinkat(store->directory.get(), kFileName, 0) != 0) {
    removed = failure(Error::fromErrno("remove " + store->pathOf(kFileName), errno));
  }
  sweepStaleTemporaries(*store);
  return removed;
}

UnusableField unusableField(const Credentials& credentials) {
  const std::string_view token = credentials.AccessToken;
  if (token.size() > kMaxAccessTokenBytes || std::ranges::any_of(token, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte >= 0x7F;
      })) {
    return UnusableField::kAccessToken;
  }
  const std::string_view name = credentials.Username;
  if (name.size() > kMaxUsernameBytes) return UnusableField::kUsername;
  for (size_t at = 0; at < name.size();) {
    const base::DecodedRune rune = base::decodeRune(name.substr(at));
    if (rune.rune < 0x20 || (rune.rune >= 0x7F && rune.rune <= 0x9F)) {
      return UnusableField::kUsername;
    }
    at += rune.width;
  }
  return UnusableField::kNone;
}

base::Expected<Credentials> decodeCredentials(std::string_view content) {
  Credentials credentials;
  const base::json::Field fields[] = {
      {"access_token", &credentials.AccessToken},
      {"user_id", &credentials.UserID},
      {"username", &credentials.Username},
  };
  if (auto decoded = base::json::decodeObject(content, fields); !decoded) {
    return failure(decoded.error());
  }
  return credentials;
}

std::string encodeCredentials(const Credentials& credentials) {
  nlohmann::ordered_json record;
  record["access_token"] = credentials.AccessToken;
  record["user_id"] = credentials.UserID;
  record["username"] = credentials.Username;
  return base::json::encodeIndented(record, "  ");
}

}  // namespace config
