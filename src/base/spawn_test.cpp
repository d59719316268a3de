// Starting a detached program: a real child that reports what it received
// through files, since its standard streams lead nowhere.
#include "base/spawn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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
