#include "config/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/output.h"
#include "base/unique_fd.h"

namespace config {
namespace {

using base::Error;
using base::failure;

base::Expected<std::string> homeDirectory() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return failure(Error("HOME is not set"));
  return std::string(home);
}

// Creates `directory` and every missing parent with permission 0700 (less
// the umask), like mkdir -p; directories that exist already are left as
// they are.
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
  return {};
}

base::Expected<std::string> credentialsPath() {
  auto home = homeDirectory();
  if (!home) return failure(home.error());
  // The path is cleaned so that a HOME with doubled or trailing separators
  // still gives the one expected path in messages and calls.
  const std::filesystem::path directory =
      (std::filesystem::path(*home) / ".tarvo").lexically_normal();
  if (auto made = makeDirectories(directory); !made) return failure(made.error());
  return (directory / "credentials.json").string();
}

// The file is tiny; anything much larger is not ours, and is not read into
// memory.
constexpr size_t kMaxFileBytes = size_t{64} * 1024;

// Reads the credentials file. It lies in the home directory, where other
// programs of the user's write too, so only a regular file is read: a
// symbolic link at its place is not followed, and a FIFO or a device is
// refused before a byte is read (opening without blocking keeps a FIFO with
// no writer from stopping the program).
base::Expected<std::string> readFile(const std::string& path) {
  base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (file.get() < 0) {
    int err = errno;
    struct stat link {};
    if (err == ELOOP && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      return failure(Error("open " + path + ": a symbolic link, not a regular file"));
    }
    return failure(Error::fromErrno("open " + path, err));
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return failure(Error::fromErrno("stat " + path, errno));
  if (!S_ISREG(info.st_mode)) return failure(Error("open " + path + ": not a regular file"));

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

// Makes the directory entry of a rename durable. The new file is in place and
// visible already when this fails, so a failure here does not undo the save.
void syncDirectory(const std::filesystem::path& directory) {
  base::UniqueFd handle(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (handle.get() >= 0) ::fsync(handle.get());
}

// Replaces the file at `path` with `content` in one step: the content goes
// into a new owner-only file beside it, is flushed to the disk, and is then
// renamed over the old file. Whenever the program stops, the path holds
// either the old file or the whole new one, and a token never sits in a file
// that others may read, whatever the old file's permissions were.
base::Status writeFile(const std::string& path, std::string_view content) {
  const std::filesystem::path target(path);
  // mkostemp creates the file with O_CREAT | O_EXCL and permission 0600 under
  // a name nobody else holds.
  std::string temporary = target.parent_path() / ".";
  temporary += target.filename().string();
  temporary += ".XXXXXX";
  base::UniqueFd file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (file.get() < 0) return failure(Error::fromErrno("create " + temporary, errno));

  base::Status saved = base::writeAll(file.get(), content, "write " + temporary);
  if (saved && ::fsync(file.get()) != 0) {
    saved = failure(Error::fromErrno("sync " + temporary, errno));
  }
  if (saved && file.close() != 0) saved = failure(Error::fromErrno("close " + temporary, errno));
  if (saved && ::rename(temporary.c_str(), path.c_str()) != 0) {
    saved = failure(Error::fromErrno("rename " + temporary + " to " + path, errno));
  }
  if (!saved) {
    ::unlink(temporary.c_str());
    return saved;
  }
  syncDirectory(target.parent_path());
  return {};
}

}  // namespace

base::Expected<Credentials> LoadCredentials() {
  auto path = credentialsPath();
  if (!path) return failure(path.error());
  auto content = readFile(*path);
  if (!content) return failure(content.error());
  return decodeCredentials(*content);
}

base::Status SaveCredentials(const Credentials& credentials) {
  auto path = credentialsPath();
  if (!path) return failure(path.error());
  return writeFile(*path, encodeCredentials(credentials));
}

base::Status ClearCredentials() {
  auto path = credentialsPath();
  if (!path) return failure(path.error());
  if (::unlink(path->c_str()) != 0) return failure(Error::fromErrno("remove " + *path, errno));
  return {};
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
