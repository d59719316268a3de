#include "base/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace base {
namespace {

// Owns the spawn attributes and file actions so that every way out of
// startDetached releases them.
class SpawnSetup {
 public:
  SpawnSetup() {
    actionsError_ = ::posix_spawn_file_actions_init(&actions_);
    attributesError_ = ::posix_spawnattr_init(&attributes_);
  }
  ~SpawnSetup() {
    if (actionsError_ == 0) ::posix_spawn_file_actions_destroy(&actions_);
    if (attributesError_ == 0) ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Standard input, output and error on /dev/null and no other descriptor,
  // and the signal state of a fresh process: the child inherits neither a
  // blocked signal of ours nor a SIGPIPE that a library of ours chose to
  // ignore.
  int prepare() {
    if (actionsError_ != 0) return actionsError_;
    if (attributesError_ != 0) return attributesError_;
    const int streams[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
    for (int fd : streams) {
      int flags = fd == STDIN_FILENO ? O_RDONLY : O_WRONLY;
      if (int err = ::posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", flags, 0)) {
        return err;
      }
    }
    // The browser that the child may start lives on after us. It must not
    // hold the status server's connections or the service's kept-alive
    // connection open, whatever their close-on-exec flag says, so every
    // descriptor above the standard streams is closed in the child.
    if (int err = ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1)) {
      return err;
    }
    sigset_t empty;
    sigset_t defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (int err = ::posix_spawnattr_setsigmask(&attributes_, &empty)) return err;
    if (int err = ::posix_spawnattr_setsigdefault(&attributes_, &defaults)) return err;
    return ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
  int actionsError_ = 0;
  int attributesError_ = 0;
};

// Collects the child's exit status on a thread of its own, so that the caller
// goes on at once and the child does not stay behind as a zombie.
void reapInBackground(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {  // NOLINT(bugprone-empty-catch): nothing to undo, see below
    // Without a thread the child still runs; it stays a zombie until this
    // process ends, which is better than making the caller wait for it.
  }
}

}  // namespace

Status startDetached(const std::string& program, const std::vector<std::string>& args) {
  const std::string context = "start " + program;
  SpawnSetup setup;
  if (int err = setup.prepare()) return failure(Error::fromErrno(context, err));

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // posix_spawnp reports a program that cannot be found or executed as its
  // own result, so a failure to start is told apart from the child's fate.
  pid_t pid = -1;
  if (int err = ::posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attributes(),
                               argv.data(), environ)) {
    return failure(Error::fromErrno(context, err));
  }
  reapInBackground(pid);
  return {};
}

void openInBrowser(const std::string& url) {
  [[maybe_unused]] auto started = startDetached("xdg-open", {url});
}

}  // namespace base
