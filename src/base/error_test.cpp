#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct StatusDetail : ErrorDetail {
  explicit StatusDetail(int s) : status(s) {}
  int status;
};

TEST(ErrorTest, WrapJoinsMessagesAndKeepsTheCauseReachable) {
  Error inner = Error::withDetail("服务器返回 401", StatusDetail(401));
  Error outer = Error::wrap("Failed to check quota", Error::wrap("middle", inner));

  EXPECT_EQ(outer.message(), "Failed to check quota: middle: 服务器返回 401");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "middle: 服务器返回 401");
  const StatusDetail* found = outer.find<StatusDetail>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->status, 401);
}

TEST(ErrorTest, FindAndHasAreFalseWhenNothingInTheChainMatches) {
  Error plain = Error::wrap("context", Error("cause"));
  EXPECT_EQ(plain.find<StatusDetail>(), nullptr);
  EXPECT_FALSE(plain.has(std::errc::timed_out));
  EXPECT_EQ(Error("alone").cause(), nullptr);
}

TEST(ErrorTest, ErrnoErrorsCarryTheirCodeThroughWrapping) {
  Error err = Error::wrap("read", Error::fromErrno("recvfrom", ETIMEDOUT));
  EXPECT_TRUE(err.has(std::errc::timed_out));
  EXPECT_FALSE(err.has(std::errc::connection_refused));
  EXPECT_EQ(err.message().rfind("read: recvfrom: ", 0), 0u) << err.message();
}

}  // namespace
}  // namespace base
