/*
 * Runs child processes for tests, either to completion with their output collected or in the
 * background behind an owning handle, and hands out ports and temporary directories. A run goes
 * from pipes and spawn through a poll loop to reaping the child, and ends in an outcome with both
 * outputs and an exit status or signal. A background child is held as a pid, where -1 means there
 * is nothing left to signal or reap. Both paths share the argument array builder and the timed
 * wait.
 */
#include "testing/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/unique_fd.h"

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// argv/envp arrays for posix_spawn that point into strings owned by the caller.
std::vector<char*> cStrings(const std::vector<std::string>& strings) {
  std::vector<char*> result;
  result.reserve(strings.size() + 1);
  for (const std::string& s : strings) result.push_back(const_cast<char*>(s.c_str()));
  // posix_spawn finds the end of the array by this null pointer, hence the extra slot reserved
  // above.
  result.push_back(nullptr);
  return result;
}

// Waits until the child has ended or `deadline` has passed; true when it ended.
bool waitUntil(pid_t pid, int& status, Clock::time_point deadline) {
  // Polls every 5 ms, and looks at the child before the clock, so a child that has already ended
  // is reaped even when the deadline is past.
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return true;
    if (done < 0 && errno != EINTR) return true;  // nothing left to wait for
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Binding to port 0 on loopback makes the kernel pick an unused port, which getsockname then reads
// back. The socket closes on return so that the caller can bind the number itself; nothing
// reserves it in between. Returns -1 on failure.
int freePort(int type) {
  base::UniqueFd fd(::socket(AF_INET, type, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd.get() < 0 ||
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return -1;
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  return ntohs(address.sin_port);
}

}  // namespace

// Drops each inherited entry named in `changes`, then appends those that have a value. With
// HOME=/a and LANG=C inherited, changing HOME to /b and LANG to nullopt yields only HOME=/b.
std::vector<std::string> environmentWith(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string name(text.substr(0, text.find('=')));
    if (!changes.contains(name)) result.emplace_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) result.push_back(name + "=" + *value);
  }
  return result;
}

base::Expected<RunOutcome> runProgram(const std::string& program,
                                      const std::vector<std::string>& args,
                                      const RunOptions& options) {
  std::array<int, 2> outPipe{};
  std::array<int, 2> errPipe{};
  // Close-on-exec keeps the original pipe descriptors out of the child; the dup2 copies made for
  // its stdout and stderr don't inherit the flag.
  if (::pipe2(outPipe.data(), O_CLOEXEC) != 0)
    return base::failure(base::Error::fromErrno("pipe", errno));
  base::UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (::pipe2(errPipe.data(), O_CLOEXEC) != 0)
    return base::failure(base::Error::fromErrno("pipe", errno));
  base::UniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);

  std::vector<std::string> argvStrings{program};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv = cStrings(argvStrings);
  // An empty options.environment means that the child inherits this process's environment, not
  // that it gets none.
  std::vector<char*> envp = cStrings(options.environment);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(),
                              options.environment.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno.
  if (spawned != 0) return base::failure(base::Error::fromErrno("spawn " + program, spawned));
  // The parent must drop its write ends, or read would never report end of file once the child has
  // closed its own.
  outWrite.reset();
  errWrite.reset();

  // Read both pipes until the child closes them, so that neither can fill up
  // and block it, and kill it when it outlives the time-out.
  RunOutcome outcome;
  const Clock::time_point deadline = Clock::now() + options.timeout;
  std::array<pollfd, 2> fds{pollfd{outRead.get(), POLLIN, 0}, pollfd{errRead.get(), POLLIN, 0}};
  std::array<std::string*, 2> sinks{&outcome.out, &outcome.err};
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Stopping at zero also keeps a negative time-out, which means wait forever, from reaching
    // poll. The cast truncates, so 0.9 ms left counts as expired.
    if (left.count() <= 0) {
      outcome.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      std::array<char, 4096> buffer{};
      ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (got > 0) {
        sinks[i]->append(buffer.data(), static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // poll skips negative descriptors, so a finished pipe stays in its slot and the index
        // still matches its sink.
        fds[i].fd = -1;
        --open;
      }
    }
  }

  // End of file on both pipes doesn't prove that the child has ended, since it may close them and
  // run on. It gets five more seconds, then is killed and also reported as timed out.
  int status = 0;
  if (!waitUntil(pid, status, Clock::now() + std::chrono::seconds(5))) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    outcome.timedOut = true;
  }
  if (WIFEXITED(status)) outcome.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  return outcome;
}

base::Expected<ChildProcess> ChildProcess::start(const std::string& program,
                                                 const std::vector<std::string>& args,
                                                 const std::string& logPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  // File actions run in order, so this must follow the open: stderr then shares the log's open
  // file with stdout.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);

  std::vector<std::string> argvStrings{program};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv = cStrings(argvStrings);
  pid_t pid = -1;
  // posix_spawnp: peers such as turnserver are found on the search path.
  int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return base::failure(base::Error::fromErrno("spawn " + program, spawned));
  return ChildProcess(pid);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

// Stops the child held so far before taking over the other's, which would otherwise be left
// running with no owner.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::running() {
  if (pid_ < 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    // The child is now reaped and its pid may be reused, so forgetting it keeps stop() from
    // signalling an unrelated process.
    pid_ = -1;
    return false;
  }
  return true;
}

// Asks with SIGTERM first and resorts to SIGKILL after two seconds. Repeated calls do nothing,
// because pid_ is -1 afterwards.
void ChildProcess::stop() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  if (!waitUntil(pid_, status, Clock::now() + std::chrono::seconds(2))) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

int freeUdpPort() { return freePort(SOCK_DGRAM); }
int freeTcpPort() { return freePort(SOCK_STREAM); }

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp replaces the X's in place, so the pattern holds the real path afterwards. If it fails,
  // path_ stays empty and the destructor removes nothing.
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tarvo-test-XXXXXX";
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // The error_code overload reports failures to remove without throwing, which a destructor must
  // not do.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace testsupport
