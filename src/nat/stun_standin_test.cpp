// The binding client against the stand-in's probe servers, which simulate the
// mapping behaviour of a NAT on loopback: a cross-check of two independent
// implementations of the same exchange.
#include <gtest/gtest.h>

#include "base/udp_socket.h"
#include "nat/binding.h"
#include "testing/standin_test.h"

namespace nat {
namespace {

class StunStandInTest : public testsupport::StandInTest {
 protected:
  // The three bindings of a detection, in their order, on one socket.
  std::vector<base::Ipv4Endpoint> bindThreeTimes() {
    auto socket = base::UdpSocket::open();
    EXPECT_TRUE(socket.has_value());
    if (!socket) return {};
    PlainDetectionSocket detectionSocket(*socket);
    std::vector<base::Ipv4Endpoint> endpoints;
    const std::pair<std::string, int> targets[] = {{standIn_->serverA(), standIn_->stunPort(0)},
                                                   {standIn_->serverA(), standIn_->stunPort(1)},
                                                   {standIn_->serverB(), standIn_->stunPort(0)}};
    for (const auto& [host, port] : targets) {
      auto server = base::resolveUdp4(host + ":" + std::to_string(port));
      EXPECT_TRUE(server.has_value()) << server.error().message();
      if (!server) continue;
      auto mapped = stunBinding(detectionSocket, *server);
      EXPECT_TRUE(mapped.has_value()) << host << ":" << port << " " << mapped.error().message();
      if (mapped) endpoints.push_back(*mapped);
    }
    local_ = socket->localEndpoint().value();
    return endpoints;
  }

  base::Ipv4Endpoint local_;
};

TEST_F(StunStandInTest, MappingSimulationsAreSeenAsTheyAreMeant) {
  struct Case {
    const char* mapping;
    bool secondEqualsFirst;  // Server A's second port reports the first endpoint
    bool thirdEqualsSecond;  // Server B reports the same endpoint as Server A's second port
  };
  const Case cases[] = {
      {"EIM", true, true},
      {"ADM", true, false},
      {"APDM", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mapping);
    ASSERT_TRUE(standIn_->setScenario(std::string(R"({"mapping":")") + c.mapping + "\"}"));
    const auto endpoints = bindThreeTimes();
    ASSERT_EQ(endpoints.size(), 3u);
    // The first binding always reports the true endpoint: loopback has no NAT.
    EXPECT_EQ(endpoints[0].toString(), "127.0.0.1:" + std::to_string(local_.port));
    EXPECT_EQ(endpoints[1] == endpoints[0], c.secondEqualsFirst);
    EXPECT_EQ(endpoints[2] == endpoints[1], c.thirdEqualsSecond);
  }
}

TEST_F(StunStandInTest, StandInLogsEveryBindingRequest) {
  const auto endpoints = bindThreeTimes();
  ASSERT_EQ(endpoints.size(), 3u);
  int stunEvents = 0;
  for (const auto& event : standIn_->udpEvents()) {
    if (event.value("kind", "") == "stun") ++stunEvents;
  }
  EXPECT_EQ(stunEvents, 3);
}

}  // namespace
}  // namespace nat
