// Starting a detached program: a real child that reports what it received
// through files, since its standard streams lead nowhere.
#include "base/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "testing/capture.h"
#include "testing/process.h"

namespace base {
namespace {

using namespace std::chrono_literals;

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Polls until `done` holds; gives up after a generous time so that a slow
// machine does not fail the test, but a hang does.
template <class Condition>
bool eventually(Condition done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// The child writes to its standard output and error first, then records its
// process id, where its three standard streams lead and every argument it
// got (each followed by a NUL byte), and finally renames the record into
// place so that the test never reads half of it.
constexpr const char* kReporter = R"(
echo to-stdout
echo to-stderr >&2
streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)
dir=$1
shift
{
  echo $$
  echo "$streams"
  printf '%s\0' "$@"
} > "$dir/record.tmp"
mv "$dir/record.tmp" "$dir/record"
)";

TEST(StartDetachedTest, RunsTheProgramWithItsArgumentsLiterallyAndItsStreamsOnDevNull) {
  testsupport::TempDir dir;
  const std::filesystem::path record = std::filesystem::path(dir.path()) / "record";
  const std::filesystem::path injected = std::filesystem::path(dir.path()) / "injected";
  const std::vector<std::string> passed = {
      "https://example.test/device?code=A B&lang=en-US",
      "it's \"quoted\"; $(touch " + injected.string() + ") `touch " + injected.string() + "`",
      "",
      "*",
  };
  std::vector<std::string> args = {"-c", kReporter, "reporter", dir.path()};
  args.insert(args.end(), passed.begin(), passed.end());

  testsupport::StdoutCapture capture;
  auto started = startDetached("sh", args);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(record); }));
  const std::string written = capture.finish();

  std::istringstream lines(readFile(record));
  std::string pid;
  std::getline(lines, pid);
  for (int stream = 0; stream < 3; ++stream) {
    std::string target;
    std::getline(lines, target);
    EXPECT_EQ(target, "/dev/null") << "stream " << stream;
  }
  std::vector<std::string> received;
  for (std::string arg; std::getline(lines, arg, '\0');) received.push_back(arg);
  EXPECT_EQ(received, passed);
  EXPECT_FALSE(std::filesystem::exists(injected));
  EXPECT_EQ(written, "");

  // Once the child has ended, nothing of it may stay behind: a zombie would
  // keep its /proc entry.
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + pid); }))
      << "process " << pid << " was not reaped";
}

// Descriptors left open without close-on-exec, as a library may leave its
// sockets, must not reach the child either. The child writes its process id
// and then becomes a sleeping program, whose descriptor table can be read
// from outside at leisure.
TEST(StartDetachedTest, TheChildGetsNoDescriptorButItsStandardStreams) {
  testsupport::TempDir dir;
  std::array<int, 2> pipeEnds{};
  ASSERT_EQ(::pipe(pipeEnds.data()), 0);
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(socket, 0);
  const int highCopy = ::fcntl(socket, F_DUPFD, 200);
  ASSERT_GE(highCopy, 200);
  const int ours[] = {pipeEnds[0], pipeEnds[1], socket, highCopy};
  for (int fd : ours) ASSERT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

  const std::filesystem::path pidFile = std::filesystem::path(dir.path()) / "pid";
  auto started =
      startDetached("sh", {"-c", R"(echo $$ > "$1.tmp" && mv "$1.tmp" "$1" && exec sleep 30)",
                           "child", pidFile.string()});
  for (int fd : ours) ::close(fd);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pidFile); }));
  std::string pid = readFile(pidFile);
  pid.erase(pid.find_last_not_of('\n') + 1);
  const std::filesystem::path proc = "/proc/" + pid;

  // The process is named "sleep" as soon as it is exec'd, while its dynamic
  // loader may still hold a library open for a moment, so a table read right
  // then can show a descriptor of the program's own start-up. Once started,
  // sleep opens and closes nothing, and what the child inherited stays for
  // good: the table must come to hold exactly the three streams, and a
  // descriptor that got through would keep it from ever doing so.
  const std::map<std::string, std::string> expected = {
      {"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}};
  std::map<std::string, std::string> descriptors;
  const bool settled = eventually([&] {
    if (readFile(proc / "comm") != "sleep\n") return false;
    descriptors.clear();
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(proc / "fd", error)) {
      std::error_code unreadable;
      descriptors[entry.path().filename()] =
          std::filesystem::read_symlink(entry.path(), unreadable);
    }
    return descriptors == expected;
  });
  ::kill(std::stoi(pid), SIGKILL);
  EXPECT_TRUE(settled) << "the child's descriptors never came down to its standard streams";
  EXPECT_EQ(descriptors, expected);
}

TEST(StartDetachedTest, AProgramThatCannotBeStartedIsAnError) {
  auto missing = startDetached("tarvo-test-no-such-program", {"x"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "start tarvo-test-no-such-program: No such file or directory");

  testsupport::TempDir dir;
  const std::string notExecutable = dir.path() + "/plain-file";
  std::ofstream(notExecutable) << "data\n";
  auto refused = startDetached(notExecutable, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "start " + notExecutable + ": Permission denied");
}

}  // namespace
}  // namespace base
