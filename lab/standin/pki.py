"""A test certificate authority and the HTTPS server's certificate, made with openssl.

Everything lives in RUNDIR/pki/: the CA's key never leaves it, and private
keys are readable by the owner only. Clients trust the stand-in through
SSL_CERT_FILE=RUNDIR/pki/ca.pem.

The CA is made once per run directory and kept. The server certificate is
made again whenever the names it must carry change or it is about to expire,
so that one run directory can serve loopback tests and the lab in turn.
"""

import datetime
import ipaddress
import os
import secrets
import subprocess
import tempfile
from dataclasses import dataclass

# Certificates start an hour in the past, so that a client whose clock is a
# little behind (a namespace, a container) still accepts them.
BACKDATE = datetime.timedelta(hours=1)
VALIDITY = datetime.timedelta(days=7)
# A certificate that expires within a day is replaced at start.
RENEW_BEFORE_S = 86400

ALWAYS_NAMES = ("127.0.0.1", "localhost")


@dataclass(frozen=True)
class Pki:
    ca_file: str
    cert_file: str
    key_file: str


class PkiError(Exception):
    pass


def ensure_pki(pki_dir, names):
    """Makes what is missing or stale in pki_dir and returns the file paths.

    names: the host names and IP address texts that the server certificate
    must be valid for, besides 127.0.0.1 and localhost.
    """
    # The directory and the certificates are readable by all, so that a client
    # running as another user can trust the CA; the keys are not.
    os.makedirs(pki_dir, mode=0o755, exist_ok=True)
    pki = Pki(
        ca_file=os.path.join(pki_dir, "ca.pem"),
        cert_file=os.path.join(pki_dir, "server.pem"),
        key_file=os.path.join(pki_dir, "server.key"),
    )
    ca_key = os.path.join(pki_dir, "ca.key")
    names_file = os.path.join(pki_dir, "server.names")
    # The first name (the API host) also becomes the subject's common name.
    wanted = _unique_names(list(names) + list(ALWAYS_NAMES))

    ca_renewed = False
    if not (_exists(pki.ca_file, ca_key) and _valid_for_a_while(pki.ca_file)):
        _make_ca(pki_dir, ca_key, pki.ca_file)
        ca_renewed = True
    if (ca_renewed or not _exists(pki.cert_file, pki.key_file)
            or _read_names(names_file) != wanted
            or not _valid_for_a_while(pki.cert_file)):
        _make_server_cert(pki_dir, ca_key, pki.ca_file, pki, wanted)
        _write_text(names_file, "\n".join(wanted) + "\n")
    return pki


def _unique_names(names):
    seen = []
    for name in names:
        if name and name not in seen:
            seen.append(name)
    return seen


def _exists(*paths):
    return all(os.path.isfile(p) for p in paths)


def _read_names(path):
    try:
        with open(path, encoding="utf-8") as f:
            return [line for line in f.read().splitlines() if line]
    except OSError:
        return None


def _write_text(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def _valid_for_a_while(cert_file):
    result = subprocess.run(
        ["openssl", "x509", "-noout", "-in", cert_file, "-checkend", str(RENEW_BEFORE_S)],
        capture_output=True)
    return result.returncode == 0


def _openssl(*args, cwd):
    # umask 077: every file openssl writes here (keys above all) is owner-only.
    result = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True,
                            text=True, umask=0o077)
    if result.returncode != 0:
        detail = result.stderr.strip().splitlines()
        raise PkiError("openssl %s failed: %s" % (args[0], detail[-1] if detail else "?"))


def _new_key(path, cwd):
    _openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-out", path, cwd=cwd)
    os.chmod(path, 0o600)


def _subject_alt_names(names):
    lines = []
    ip_count = dns_count = 0
    for name in names:
        try:
            ipaddress.ip_address(name)
        except ValueError:
            dns_count += 1
            lines.append("DNS.%d = %s" % (dns_count, name))
        else:
            ip_count += 1
            lines.append("IP.%d = %s" % (ip_count, name))
    return "\n".join(lines)


# `openssl ca` is used rather than `req -x509` / `x509 -req` because only it
# can set a start date in the past with OpenSSL 3.0.
CA_CONFIG = """\
[ ca ]
default_ca = test_ca

[ test_ca ]
dir = {workdir}
database = $dir/index.txt
new_certs_dir = $dir
serial = $dir/serial
default_md = sha256
policy = any_subject
unique_subject = no
copy_extensions = none
email_in_dn = no

[ any_subject ]
commonName = supplied

[ req ]
distinguished_name = req_subject
prompt = no

[ req_subject ]
commonName = unused

[ ca_extensions ]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[ server_extensions ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid, issuer
subjectAltName = @alt_names

[ alt_names ]
{alt_names}
"""


def _sign(workdir, subject, key, out, ca_key, ca_cert, extensions, alt_names):
    """Makes a request for `key` and signs it: with ca_key/ca_cert, or self-signed."""
    config = os.path.join(workdir, "ca.cnf")
    _write_text(config, CA_CONFIG.format(workdir=workdir, alt_names=alt_names or "DNS.1 = localhost"))
    _write_text(os.path.join(workdir, "index.txt"), "")
    _write_text(os.path.join(workdir, "serial"), secrets.token_hex(16) + "\n")
    csr = os.path.join(workdir, "request.csr")
    _openssl("req", "-new", "-config", config, "-key", key, "-subj", subject, "-out", csr,
             cwd=workdir)
    now = datetime.datetime.now(datetime.timezone.utc)
    signing = ["-selfsign", "-keyfile", key] if ca_cert is None else ["-keyfile", ca_key, "-cert", ca_cert]
    _openssl("ca", "-batch", "-notext", "-config", config, "-extensions", extensions,
             "-startdate", _asn1_time(now - BACKDATE), "-enddate", _asn1_time(now + VALIDITY),
             *signing, "-in", csr, "-out", out, cwd=workdir)


def _asn1_time(moment):
    return moment.strftime("%Y%m%d%H%M%SZ")


def _make_ca(pki_dir, ca_key, ca_file):
    with tempfile.TemporaryDirectory(dir=pki_dir) as workdir:
        _new_key(ca_key, workdir)
        _sign(workdir, "/CN=Stand-in test CA %s" % secrets.token_hex(4), ca_key, ca_file,
              None, None, "ca_extensions", None)
        os.chmod(ca_file, 0o644)


def _make_server_cert(pki_dir, ca_key, ca_file, pki, names):
    with tempfile.TemporaryDirectory(dir=pki_dir) as workdir:
        key = os.path.join(workdir, "server.key")
        cert = os.path.join(workdir, "server.pem")
        _new_key(key, workdir)
        _sign(workdir, "/CN=%s" % names[0], key, cert, ca_key, ca_file,
              "server_extensions", _subject_alt_names(names))
        # Replaced only once both are made, so a failure leaves the old pair.
        os.chmod(cert, 0o644)
        os.replace(key, pki.key_file)
        os.replace(cert, pki.cert_file)
