// The diagnosis's extra bindings and its hole punch on real UDP sockets,
// against a scripted STUN server on loopback: what the answers report is the
// "public" endpoint, so a test decides where the markers go.
#include "diag/port_probes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "nat/probe_attempts.h"
#include "testing/fake_stun_server.h"

namespace diag {
namespace {

using testsupport::FakeStunServer;
using testsupport::From;
using testsupport::StunBytes;

// Generous waits: every answer here comes at once, so they only bound what a
// busy machine may take; the lost answers of a test cost `least`.
constexpr ExtraBindings::Timing kTiming{.first = std::chrono::milliseconds(5000),
                                        .least = std::chrono::milliseconds(2000),
                                        .most = std::chrono::milliseconds(5000)};

TEST(BindingWaitsTest, ThreeTimesTheLongestRoundTripWithinItsBounds) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  const struct {
    const char* what = "";
    std::vector<std::chrono::steady_clock::duration> answered;
    milliseconds next{0};
  } rows[] = {
      {.what = "no answer yet: the first wait", .answered = {}, .next = milliseconds(2000)},
      {.what = "a fast path: the least", .answered = {milliseconds(50)}, .next = milliseconds(300)},
      {.what = "threefold", .answered = {milliseconds(200)}, .next = milliseconds(600)},
      {.what = "rounded up to a millisecond",
       .answered = {microseconds(150'200)},
       .next = milliseconds(451)},
      {.what = "the longest counts, not the last",
       .answered = {milliseconds(250), milliseconds(20)},
       .next = milliseconds(750)},
      {.what = "a slow path: the most",
       .answered = {milliseconds(900)},
       .next = milliseconds(2000)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    BindingWaits waits;
    for (const auto roundTrip : row.answered) waits.answered(roundTrip);
    EXPECT_EQ(waits.next(), row.next);
  }
}

TEST(ExtraBindingsTest, ReadsEachFreshSocketsMappingAndLeavesALostOneEmpty) {
  // A sequential allocator with step 3 that loses the third request.
  auto server = FakeStunServer::start([](FakeStunServer& s, int number, const StunBytes& request,
                                         const base::Ipv4Endpoint& client) {
    if (number == 3) return;
    s.send(From::kServer, client,
           testsupport::stunAnswer(request,
                                   {{198, 51, 100, 1}, static_cast<uint16_t>(40000 + 3 * number)}));
  });
  ASSERT_TRUE(server);
  ExtraBindings bindings(kTiming);
  const std::vector<NewMapping> entries = freshMappings(bindings, {server->endpoint()});
  ASSERT_EQ(entries.size(), static_cast<size_t>(kPatternBindings));
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(entries[i].localPort, 0);
    if (i == 2) {
      EXPECT_FALSE(entries[i].mapped.has_value());
    } else {
      ASSERT_TRUE(entries[i].mapped.has_value());
      EXPECT_EQ(size_t{entries[i].mapped->port}, 40000 + 3 * (i + 1));
    }
  }
  // Each from a socket of its own.
  for (size_t i = 1; i < entries.size(); ++i) {
    EXPECT_NE(entries[i].localPort, entries[0].localPort);
  }
  EXPECT_EQ(bindings.sent(), kPatternBindings);
  EXPECT_EQ(bindings.tally(), (nat::LossTally{.answered = 4, .lost = 1}));
  server->stop();
  EXPECT_EQ(server->requests().size(), static_cast<size_t>(kPatternBindings));
}

TEST(ExtraBindingsTest, KeepsEveryFreshSocketOpenUntilTheLastBinding) {
  // While the last request waits for its answer, the server tries to take
  // each earlier fresh socket's port: a port it gets was freed, and a later
  // socket could have been given it.
  std::vector<uint16_t> earlierPorts;
  std::vector<uint16_t> freedPorts;
  auto server = FakeStunServer::start([&](FakeStunServer& s, int number, const StunBytes& request,
                                          const base::Ipv4Endpoint& client) {
    if (number == kPatternBindings) {
      for (const uint16_t port : earlierPorts) {
        if (base::UdpSocket::bind({.port = port})) freedPorts.push_back(port);
      }
    }
    earlierPorts.push_back(client.port);
    s.send(From::kServer, client, testsupport::stunAnswer(request, client));
  });
  ASSERT_TRUE(server);
  ExtraBindings bindings(kTiming);
  EXPECT_EQ(freshMappings(bindings, {server->endpoint()}).size(),
            static_cast<size_t>(kPatternBindings));
  server->stop();
  EXPECT_EQ(earlierPorts.size(), static_cast<size_t>(kPatternBindings));
  EXPECT_TRUE(freedPorts.empty()) << freedPorts.size() << " ports freed before the last binding";
}

TEST(ExtraBindingsTest, TakesOnlyTheAnswerToItsOwnRequestFromTheServer) {
  // First a forged answer from another port, then one to another
  // transaction, then the real one.
  auto server = FakeStunServer::start(
      [](FakeStunServer& s, int, const StunBytes& request, const base::Ipv4Endpoint& client) {
        StunBytes other = request;
        other[19] ^= 0xff;
        s.send(From::kOtherPort, client, testsupport::stunAnswer(request, {{10, 0, 0, 1}, 1}));
        s.send(From::kServer, client, testsupport::stunAnswer(other, {{10, 0, 0, 2}, 2}));
        s.send(From::kServer, client, testsupport::stunAnswer(request, {{10, 0, 0, 3}, 3}));
      });
  ASSERT_TRUE(server);
  ExtraBindings bindings(kTiming);
  base::UdpSocket socket = testsupport::openStunClient();
  EXPECT_EQ(bindings.bind(socket, server->endpoint()), (base::Ipv4Endpoint{{10, 0, 0, 3}, 3}));
}

TEST(ExtraBindingsTest, SendsNoMoreThanItsBudget) {
  auto server = FakeStunServer::start(
      [](FakeStunServer& s, int, const StunBytes& request, const base::Ipv4Endpoint& client) {
        s.send(From::kServer, client, testsupport::stunAnswer(request, client));
      });
  ASSERT_TRUE(server);
  ExtraBindings bindings(kTiming);
  base::UdpSocket socket = testsupport::openStunClient();
  for (int i = 0; i < kMaxExtraBindings; ++i) {
    EXPECT_TRUE(bindings.bind(socket, server->endpoint()).has_value()) << i;
  }
  EXPECT_TRUE(bindings.spent());
  EXPECT_FALSE(bindings.bind(socket, server->endpoint()).has_value());
  EXPECT_TRUE(freshMappings(bindings, {server->endpoint()}).empty());
  server->stop();
  EXPECT_EQ(server->requests().size(), static_cast<size_t>(kMaxExtraBindings));
}

// A server that reports every client at `reported`, or at its real loopback
// endpoint when that is empty.
std::unique_ptr<FakeStunServer> reportingAt(std::optional<base::Ipv4Endpoint> reported) {
  return FakeStunServer::start([reported](FakeStunServer& s, int, const StunBytes& request,
                                          const base::Ipv4Endpoint& client) {
    s.send(From::kServer, client, testsupport::stunAnswer(request, reported.value_or(client)));
  });
}

TEST(HairpinTest, MarkersThatArriveAreAnArrival) {
  auto server = reportingAt(std::nullopt);
  ASSERT_TRUE(server);
  ExtraBindings bindings(kTiming);
  base::UdpSocket detection = testsupport::openStunClient();
  const HairpinReport hairpin =
      testHairpin(detection, server->endpoint(), bindings, {.answered = 60},
                  {.window = std::chrono::milliseconds(5000)});
  EXPECT_EQ(hairpin.outcome, Hairpin::kReachable);
  EXPECT_EQ(hairpin.attempts, 1);
  EXPECT_EQ(hairpin.bindings, 2);
}

TEST(HairpinTest, MissingMarkersFollowTheRuleOfAttempts) {
  // Every "public" endpoint is a socket that never reads: no marker arrives.
  base::UdpSocket sink = testsupport::openStunClient();
  const base::Ipv4Endpoint sinkEndpoint = testsupport::seenFromLoopback(sink);
  const struct {
    const char* what = "";
    nat::LossTally pathLoss;
    Hairpin outcome = Hairpin::kNotTried;
    int attempts = 0;
  } rows[] = {
      {"a sound path: two misses are the answer", {.answered = 60}, Hairpin::kUnreachable, 2},
      // Far too lossy for eight attempts to tell.
      {"a lossy path: never a no from lost markers",
       {.answered = 10, .lost = 10},
       Hairpin::kNotKnown,
       nat::kMaxProbeAttempts},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto server = reportingAt(sinkEndpoint);
    ASSERT_TRUE(server);
    ExtraBindings bindings(kTiming);
    base::UdpSocket detection = testsupport::openStunClient();
    const HairpinReport hairpin = testHairpin(detection, server->endpoint(), bindings, row.pathLoss,
                                              {.window = std::chrono::milliseconds(20)});
    EXPECT_EQ(hairpin.outcome, row.outcome);
    EXPECT_EQ(hairpin.attempts, row.attempts);
  }
}

TEST(HairpinTest, WithoutBothEndpointsItIsNotKnown) {
  // The server answers only the detection socket's first request.
  std::atomic<int> answered{0};
  auto server =
      FakeStunServer::start([&answered](FakeStunServer& s, int number, const StunBytes& request,
                                        const base::Ipv4Endpoint& client) {
        if (number != 1) return;
        ++answered;
        s.send(From::kServer, client, testsupport::stunAnswer(request, client));
      });
  ASSERT_TRUE(server);
  ExtraBindings bindings({.first = std::chrono::milliseconds(5000),
                          .least = std::chrono::milliseconds(50),
                          .most = std::chrono::milliseconds(50)});
  base::UdpSocket detection = testsupport::openStunClient();
  const HairpinReport hairpin = testHairpin(detection, server->endpoint(), bindings, {});
  EXPECT_EQ(hairpin.outcome, Hairpin::kNotKnown);
  EXPECT_EQ(hairpin.attempts, 0);
  // The second socket's lost binding was tried once more.
  EXPECT_EQ(hairpin.bindings, 3);
  EXPECT_EQ(bindings.tally(), (nat::LossTally{.answered = 1, .lost = 2}));
}

}  // namespace
}  // namespace diag
