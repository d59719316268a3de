/*
 * Runs the UDP socket class against real kernel sockets and checks how "host:port" text becomes an
 * endpoint or an error. Apart from the test of open(), the socket tests bind through one helper to
 * a port that the kernel picks and read it back through another, which tells a sender where to
 * send. Where a datagram is expected, the same thread sends it before it reads. Descriptor
 * ownership is observed from outside, by whether an address can be bound again.
 */
#include "base/udp_socket.h"

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

// Port 0 lets the kernel choose, so two sockets bound from this constant at the same time get
// different ports.
const Ipv4Endpoint kLoopback{{127, 0, 0, 1}, 0};

// The check is an EXPECT because gtest's ASSERT macros return without a value and so do not
// compile in a function that returns one. The socket is moved out since its descriptor cannot be
// copied.
UdpSocket bindLoopback() {
  auto socket = UdpSocket::bind(kLoopback);
  EXPECT_TRUE(socket.has_value()) << socket.error().message();
  return std::move(*socket);
}

Ipv4Endpoint localOf(const UdpSocket& socket) {
  auto local = socket.localEndpoint();
  EXPECT_TRUE(local.has_value()) << local.error().message();
  return *local;
}

TEST(UdpSocketTest, OpenBindsAnEphemeralPortOnAllAddresses) {
  auto socket = UdpSocket::open();
  ASSERT_TRUE(socket.has_value()) << socket.error().message();
  const Ipv4Endpoint local = localOf(*socket);
  EXPECT_EQ(local.address, (std::array<uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_NE(local.port, 0);
}

TEST(UdpSocketTest, ReceivesADatagramWithItsSource) {
  UdpSocket receiver = bindLoopback();
  UdpSocket sender = bindLoopback();
  const std::vector<uint8_t> payload{1, 2, 3, 4, 5};
  ASSERT_TRUE(sender.sendTo(localOf(receiver), payload).has_value());

  std::array<uint8_t, 64> buffer{};
  auto received = receiver.receiveFrom(buffer);
  ASSERT_TRUE(received.has_value()) << received.error().message();
  EXPECT_EQ(received->source, localOf(sender));
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 5), payload);
  EXPECT_EQ(received->size, 5U);
}

TEST(UdpSocketTest, CutsALongerDatagramToTheBuffer) {
  UdpSocket receiver = bindLoopback();
  UdpSocket sender = bindLoopback();
  const std::vector<uint8_t> payload{9, 8, 7, 6, 5, 4, 3, 2};
  ASSERT_TRUE(sender.sendTo(localOf(receiver), payload).has_value());

  std::array<uint8_t, 3> buffer{};
  auto received = receiver.receiveFrom(buffer);
  ASSERT_TRUE(received.has_value()) << received.error().message();
  // The size is what was copied, not what was sent: of the 8 bytes, 3 are kept and the other 5 are
  // gone with the datagram.
  EXPECT_EQ(received->size, 3U);
  EXPECT_EQ(buffer, (std::array<uint8_t, 3>{9, 8, 7}));
}

TEST(UdpSocketTest, DeadlineEndsAnEmptyWaitAsATimeout) {
  UdpSocket socket = bindLoopback();
  const auto start = UdpSocket::Clock::now();
  std::array<uint8_t, 16> buffer{};
  // Waits are polled in slices of at most 100 ms, so 300 ms also covers slices that end without a
  // datagram and must not be reported as the time-out.
  auto received = socket.receiveFrom(buffer, start + 300ms);
  ASSERT_FALSE(received.has_value());
  EXPECT_TRUE(isTimeout(received.error())) << received.error().message();
  EXPECT_EQ(received.error().code(), std::errc::timed_out);
  // Never before the deadline; how much later depends on the machine's load.
  EXPECT_GE(UdpSocket::Clock::now() - start, 300ms);
}

TEST(UdpSocketTest, DeadlineIsNotMovedByDatagramsThatAreRead) {
  UdpSocket receiver = bindLoopback();
  UdpSocket sender = bindLoopback();
  const std::array<uint8_t, 1> payload{42};
  ASSERT_TRUE(sender.sendTo(localOf(receiver), payload).has_value());
  ASSERT_TRUE(sender.sendTo(localOf(receiver), payload).has_value());

  const auto deadline = UdpSocket::Clock::now() + 500ms;
  std::array<uint8_t, 16> buffer{};
  ASSERT_TRUE(receiver.receiveFrom(buffer, deadline).has_value());
  ASSERT_TRUE(receiver.receiveFrom(buffer, deadline).has_value());
  // Both datagrams are used up, so this read waits only for what is left of the same 500 ms.
  auto third = receiver.receiveFrom(buffer, deadline);
  ASSERT_FALSE(third.has_value());
  EXPECT_TRUE(isTimeout(third.error()));
}

TEST(UdpSocketTest, PassedDeadlineFailsAtOnceAndLeavesWhatWaitsQueued) {
  UdpSocket receiver = bindLoopback();
  UdpSocket sender = bindLoopback();
  const std::array<uint8_t, 2> payload{7, 7};
  ASSERT_TRUE(sender.sendTo(localOf(receiver), payload).has_value());

  std::array<uint8_t, 16> buffer{};
  // The clock is checked before poll and recvfrom, so a deadline one second ago fails without
  // touching the queue.
  auto late = receiver.receiveFrom(buffer, UdpSocket::Clock::now() - 1s);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(isTimeout(late.error()));

  // The datagram that was queued meanwhile is still there, for a read
  // without a deadline as for one with.
  auto received = receiver.receiveFrom(buffer);
  ASSERT_TRUE(received.has_value()) << received.error().message();
  EXPECT_EQ(received->size, 2U);
}

TEST(UdpSocketTest, OtherReceiveErrorsAreNotTimeouts) {
  UdpSocket socket = bindLoopback();
  UdpSocket moved = std::move(socket);
  // The moved-from object holds no descriptor, so its receive fails at once.
  std::array<uint8_t, 16> buffer{};
  // The overload without a deadline matters: it goes straight to recvfrom, which rejects
  // descriptor -1. With a deadline, poll would ignore the negative descriptor and the wait would
  // end as a time-out.
  auto received = socket.receiveFrom(buffer);  // NOLINT(bugprone-use-after-move)
  ASSERT_FALSE(received.has_value());
  EXPECT_FALSE(isTimeout(received.error())) << received.error().message();
  EXPECT_NE(localOf(moved).port, 0);
}

TEST(UdpSocketTest, DestructionClosesTheDescriptor) {
  Ipv4Endpoint held;
  {
    UdpSocket socket = bindLoopback();
    held = localOf(socket);
    // The port is still held here, which shows that the later bind succeeds because of the
    // destructor.
    auto clash = UdpSocket::bind(held);
    ASSERT_FALSE(clash.has_value());
    EXPECT_EQ(clash.error().code(), std::errc::address_in_use);
  }
  auto again = UdpSocket::bind(held);
  EXPECT_TRUE(again.has_value()) << again.error().message();
}

TEST(UdpSocketTest, MoveAssignmentClosesTheOldDescriptor) {
  UdpSocket first = bindLoopback();
  const Ipv4Endpoint firstLocal = localOf(first);
  // The new socket is bound while the old one still holds its port, so it gets another port, and
  // the old address becomes free only if the assignment closes the old descriptor.
  first = bindLoopback();
  auto again = UdpSocket::bind(firstLocal);
  EXPECT_TRUE(again.has_value()) << again.error().message();
}

TEST(ResolveUdp4Test, ResolvesNumericAddresses) {
  struct Case {
    const char* input = nullptr;
    Ipv4Endpoint expected;
    const char* text = nullptr;
  };
  const Case cases[] = {
      // The usual shape.
      {"127.0.0.1:3478", {{127, 0, 0, 1}, 3478}, "127.0.0.1:3478"},
      // Port bounds.
      {"127.0.0.2:0", {{127, 0, 0, 2}, 0}, "127.0.0.2:0"},
      {"10.20.30.40:65535", {{10, 20, 30, 40}, 65535}, "10.20.30.40:65535"},
  };
  for (const Case& c : cases) {
    auto resolved = resolveUdp4(c.input);
    ASSERT_TRUE(resolved.has_value()) << c.input << ": " << resolved.error().message();
    EXPECT_EQ(*resolved, c.expected) << c.input;
    EXPECT_EQ(resolved->toString(), c.text);
  }
  EXPECT_EQ((Ipv4Endpoint{{192, 0, 2, 1}, 7}).addressText(), "192.0.2.1");
}

TEST(ResolveUdp4Test, RejectsWhatIsNotAnIpv4HostAndPort) {
  // None of these reaches a name server: each fails before or by its form.
  struct Case {
    const char* input;
    const char* message;
  };
  // The text is split at the last colon, so "::1:80" gives host "::1" and port 80. "65536"
  // overflows the 16-bit port, and "80x" parses as 80 but leaves a character over.
  const Case cases[] = {
      // No port at all.
      {"127.0.0.1", "resolve 127.0.0.1: missing port"},
      // An empty port, and ports that are not a decimal number in range.
      {"127.0.0.1:", "resolve 127.0.0.1:: invalid port"},
      {"127.0.0.1:65536", "resolve 127.0.0.1:65536: invalid port"},
      {"127.0.0.1:-1", "resolve 127.0.0.1:-1: invalid port"},
      {"127.0.0.1:80x", "resolve 127.0.0.1:80x: invalid port"},
      {"127.0.0.1:domain", "resolve 127.0.0.1:domain: invalid port"},
      // An IPv6 address: the resolver's own text for the wrong family.
      {"::1:80", "resolve ::1:80: Address family for hostname not supported"},
  };
  for (const Case& c : cases) {
    auto resolved = resolveUdp4(c.input);
    ASSERT_FALSE(resolved.has_value()) << c.input;
    EXPECT_EQ(resolved.error().message(), c.message);
  }
}

}  // namespace
}  // namespace base
