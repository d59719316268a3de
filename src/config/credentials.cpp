#include "config/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "base/json.h"

namespace config {
namespace {

using base::Error;
using base::failure;

// Closes a file descriptor on every way out; close() reports errors itself
// where they matter.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and gives close()'s result; a write can still fail here.
  int close() {
    int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

base::Result<std::string> homeDirectory() {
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

base::Result<std::string> credentialsPath() {
  auto home = homeDirectory();
  if (!home) return failure(home.error());
  // The path is cleaned so that a HOME with doubled or trailing separators
  // still gives the one expected path in messages and calls.
  const std::filesystem::path directory =
      (std::filesystem::path(*home) / ".tarvo").lexically_normal();
  if (auto made = makeDirectories(directory); !made) return failure(made.error());
  return (directory / "credentials.json").string();
}

base::Result<std::string> readFile(const std::string& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return failure(Error::fromErrno("open " + path, errno));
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
  }
}

// Writes `content` over the file at `path`. An existing file is emptied and
// rewritten in place, so it keeps its owner and permissions; a new one is
// made readable and writable by the owner only.
base::Status writeFile(const std::string& path, std::string_view content) {
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (file.get() < 0) return failure(Error::fromErrno("open " + path, errno));
  while (!content.empty()) {
    ssize_t written = ::write(file.get(), content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return failure(Error::fromErrno("write " + path, errno));
    }
    content.remove_prefix(static_cast<size_t>(written));
  }
  if (file.close() != 0) return failure(Error::fromErrno("close " + path, errno));
  return {};
}

}  // namespace

base::Result<Credentials> LoadCredentials() {
  auto path = credentialsPath();
  if (!path) return failure(path.error());
  auto content = readFile(*path);
  if (!content) return failure(content.error());
  Credentials credentials;
  const base::json::Field fields[] = {
      {"access_token", &credentials.AccessToken},
      {"user_id", &credentials.UserID},
      {"username", &credentials.Username},
  };
  if (auto decoded = base::json::decodeObject(*content, fields); !decoded) {
    return failure(decoded.error());
  }
  return credentials;
}

base::Status SaveCredentials(const Credentials& credentials) {
  auto path = credentialsPath();
  if (!path) return failure(path.error());
  nlohmann::ordered_json record;
  record["access_token"] = credentials.AccessToken;
  record["user_id"] = credentials.UserID;
  record["username"] = credentials.Username;
  return writeFile(*path, base::json::encodeIndented(record, "  "));
}

base::Status ClearCredentials() {
  auto path = credentialsPath();
  if (!path) return failure(path.error());
  if (::unlink(path->c_str()) != 0) return failure(Error::fromErrno("remove " + *path, errno));
  return {};
}

}  // namespace config
