#include "testing/capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace testsupport {

StdoutCapture::StdoutCapture() {
  // A temporary file rather than a pipe: a pipe would block the writer once
  // its buffer is full, and the writer is this very thread.
  std::FILE* file = std::tmpfile();
  if (file == nullptr) std::abort();
  fileFd_ = ::dup(::fileno(file));
  if (std::fclose(file) != 0) std::abort();
  savedFd_ = ::dup(STDOUT_FILENO);
  if (fileFd_ < 0 || savedFd_ < 0 || ::dup2(fileFd_, STDOUT_FILENO) < 0) std::abort();
}

StdoutCapture::~StdoutCapture() { (void)finish(); }

std::string StdoutCapture::finish() {
  if (savedFd_ < 0) return {};
  ::dup2(savedFd_, STDOUT_FILENO);
  ::close(savedFd_);
  savedFd_ = -1;

  std::string captured;
  std::array<char, 4096> buffer{};
  off_t offset = 0;
  for (;;) {
    ssize_t got = ::pread(fileFd_, buffer.data(), buffer.size(), offset);
    if (got <= 0) break;
    captured.append(buffer.data(), static_cast<size_t>(got));
    offset += got;
  }
  ::close(fileFd_);
  fileFd_ = -1;
  return captured;
}

}  // namespace testsupport
