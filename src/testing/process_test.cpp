#include "testing/process.h"

#include <gtest/gtest.h>

namespace testsupport {
namespace {

// The helpers that every whole-program test leans on: if they mix up the
// streams, the environment or the exit status, those tests prove nothing.
TEST(RunProgramTest, SeparatesStreamsEnvironmentAndExitStatus) {
  auto outcome = runProgram("/bin/sh", {"-c", "printf out; printf \"$PROBE_VAR\" >&2; exit 3"},
                            RunOptions{.environment = environmentWith({{"PROBE_VAR", "err"}})});
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_EQ(outcome->out, "out");
  EXPECT_EQ(outcome->err, "err");
  EXPECT_EQ(outcome->exitStatus, 3);
  EXPECT_FALSE(outcome->timedOut);
}

TEST(RunProgramTest, KillsAProgramThatOutlivesItsTimeOut) {
  auto outcome =
      runProgram("/bin/sleep", {"30"}, RunOptions{.timeout = std::chrono::milliseconds(300)});
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->timedOut);
  EXPECT_EQ(outcome->exitStatus, -1);
}

}  // namespace
}  // namespace testsupport
