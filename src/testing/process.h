// Running programs from tests: the program binary for whole runs, and peers
// such as a STUN server that a test starts and stops itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace testsupport {

// The environment of this process with some variables set (a value) or
// removed (std::nullopt), as KEY=VALUE entries.
std::vector<std::string> environmentWith(
    const std::map<std::string, std::optional<std::string>>& changes);

struct RunOptions {
  // The child's whole environment; empty means this process's environment.
  std::vector<std::string> environment;
  // The child is killed when it runs longer than this.
  std::chrono::milliseconds timeout{60'000};
};

struct RunOutcome {
  int exitStatus = -1;    // the exit status, or -1 when a signal ended it
  int signal = 0;         // the signal that ended it, or 0
  bool timedOut = false;  // killed because it outlived RunOptions::timeout
  std::string out;        // all it wrote to standard output
  std::string err;        // all it wrote to standard error
};

// Runs `program` with `args` (not including argv[0]) and standard input on
// /dev/null, and collects its output until it ends.
base::Expected<RunOutcome> runProgram(const std::string& program,
                                      const std::vector<std::string>& args,
                                      const RunOptions& options = {});

// A program running in the background, its standard output and error appended
// to a log file. Stopped (SIGTERM, then SIGKILL after two seconds) when the
// object goes away.
class ChildProcess {
 public:
  static base::Expected<ChildProcess> start(const std::string& program,
                                            const std::vector<std::string>& args,
                                            const std::string& logPath);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // True while the process has not exited.
  bool running();
  void stop();

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

// A UDP or TCP port on 127.0.0.1 that was free a moment ago.
int freeUdpPort();
int freeTcpPort();

// A fresh directory under $TMPDIR (or /tmp), removed with its content when the
// object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace testsupport
