#include "base/output.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace base {
namespace {

// Set once at start, before any thread exists, and only read afterwards.
bool stdoutClosedAtStart = false;

}  // namespace

Status writeAll(int fd, std::string_view text, std::string_view context) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return failure(Error::fromErrno(context, errno));
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

void holdStandardStreams() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    if (fd == STDOUT_FILENO) stdoutClosedAtStart = true;
    // The lower streams are open by now, so the lowest free descriptor is
    // this one; should /dev/null be missing, the stream stays closed.
    const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

void ignoreBrokenPipes() {
  // SIG_IGN cannot fail for SIGPIPE; should it, a closed pipe ends the run as
  // it would have anyway.
  [[maybe_unused]] const auto previous = ::signal(SIGPIPE, SIG_IGN);
}

void writeStdout(std::string_view text) {
  [[maybe_unused]] auto written = writeAll(STDOUT_FILENO, text, "write standard output");
}
void writeStderr(std::string_view text) {
  [[maybe_unused]] auto written = writeAll(STDERR_FILENO, text, "write standard error");
}

Status writeStdoutChecked(std::string_view text) {
  constexpr std::string_view kContext = "write standard output";
  if (stdoutClosedAtStart) return failure(Error::fromErrno(kContext, EBADF));
  return writeAll(STDOUT_FILENO, text, kContext);
}

}  // namespace base
