// Captures what this process writes to its standard output file descriptor,
// for tests of code that writes to fd 1 directly.
#pragma once

#include <string>

namespace testsupport {

class StdoutCapture {
 public:
  // Redirects fd 1 to a temporary file until finish() or destruction.
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Restores fd 1 and returns everything written while capturing.
  std::string finish();

 private:
  int savedFd_ = -1;
  int fileFd_ = -1;
};

}  // namespace testsupport
