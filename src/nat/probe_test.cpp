// The filtering test against the stand-in's probe API and probe servers: real
// HTTPS with certificate verification, real datagrams on loopback.
#include "nat/probe.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "nat/detection_socket.h"
#include "testing/fake_stun_server.h"
#include "testing/process.h"
#include "testing/standin_fixture.h"

namespace nat {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Marker countingMarker() {
  Marker marker{};
  std::iota(marker.begin(), marker.end(), uint8_t{0xA0});
  return marker;
}

std::vector<uint8_t> withMarkerAt(size_t size, size_t offset, const Marker& marker) {
  std::vector<uint8_t> data(size, 0x55);
  std::copy(marker.begin(), marker.end(), data.begin() + static_cast<std::ptrdiff_t>(offset));
  return data;
}

// Between attempts, and while a probe that has made every order waits for
// round trips, the refreshes' answers are read as they come: on a path that
// loses nothing, the refreshes of those waits count as answered, never as an
// outage of unread answers.
TEST(ProbeAttemptsTest, TheWaitsBetweenAttemptsCountTheRefreshesAnswered) {
  auto server = testsupport::FakeStunServer::start([](testsupport::FakeStunServer& s, int,
                                                      const std::vector<uint8_t>& request,
                                                      const base::Ipv4Endpoint& from) {
    s.send(testsupport::From::kServer, from, testsupport::stunAnswer(request, from));
  });
  ASSERT_NE(server, nullptr);
  base::UdpSocket client = testsupport::openStunClient();
  PlainDetectionSocket plain(client);
  MappingRefresher socket(plain, {.server = server->endpoint(),
                                  .mapped = testsupport::seenFromLoopback(client),
                                  .interval = 20ms,
                                  .settle = 600ms,
                                  .lastSent = Clock::now()});
  ProbeClient probes;
  const stunServer unused{};
  const ProbeSettings settings{};
  ProbeAttempts attempts(socket, probes, {}, unused, ProbeMode::kDifferentIp, settings);
  // Pauses until twenty refreshes have been counted; unread answers would
  // leave none counted at all, every run of them passing for an outage.
  const auto giveUp = Clock::now() + 30s;
  LossTally counted;
  while (counted.total() < 20 && Clock::now() < giveUp) {
    attempts.pause();
    counted = attempts.lossSoFar();
  }
  server->stop();
  EXPECT_GE(counted.total(), 20);
  EXPECT_EQ(counted.lost, 0);
}

TEST(ContainsMarkerTest, FindsOnlyAWholeContiguousRun) {
  const Marker marker = countingMarker();
  std::vector<uint8_t> broken = withMarkerAt(40, 10, marker);
  broken[18] ^= 0xFF;
  std::vector<uint8_t> overhang = withMarkerAt(40, 24, marker);
  overhang.resize(39);  // the last marker byte falls off the end
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    bool found;
  };
  const Case cases[] = {
      {"exactly the marker", withMarkerAt(16, 0, marker), true},
      {"at the start", withMarkerAt(40, 0, marker), true},
      {"in the middle", withMarkerAt(40, 11, marker), true},
      {"at the very end", withMarkerAt(40, 24, marker), true},
      {"one byte differs", broken, false},
      {"cut off at the end", overhang, false},
      {"shorter than the marker", std::vector<uint8_t>(marker.begin(), marker.begin() + 15), false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(containsMarker(c.data, marker), c.found) << c.what;
  }
}

std::vector<uint8_t> hexBytes(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

class ProbeTest : public testsupport::StandInFixture {
 protected:
  void SetUp() override {
    StandInFixture::SetUp();
    if (HasFatalFailure()) return;
    auto socket = base::UdpSocket::open();
    ASSERT_TRUE(socket.has_value()) << socket.error().message();
    socket_.emplace(std::move(*socket));
    // Loopback has no NAT: the public endpoint is the socket's own port on
    // the address that the stand-in sees the order coming from.
    target_ = {{127, 0, 0, 1}, socket_->localEndpoint().value().port};
    // No refresh falls due during a test: no loss is seen, and nothing but
    // the probes' own datagrams reaches the socket.
    plainSocket_.emplace(*socket_);
    detectionSocket_.emplace(*plainSocket_, Refreshes::Settings{
                                                .server = {{127, 0, 0, 1}, 9},
                                                .mapped = target_,
                                                .interval = std::chrono::hours(1),
                                                .settle = std::chrono::hours(1),
                                                .lastSent = base::UdpSocket::Clock::now(),
                                            });
  }

  base::Expected<bool> once(const stunServer& server, ProbeMode mode) {
    return testFilteringOnce(*detectionSocket_, probeClient_, target_, server, mode,
                             probeSettings());
  }

  // A whole probe, its attempts as the detection makes them. No loss is
  // seen here, so two attempts are the rule.
  Observation<bool> probe(const stunServer& server, ProbeMode mode, const ProbeSettings& settings) {
    ProbeAttempts attempts(*detectionSocket_, probeClient_, target_, server, mode, settings);
    return testFilteringReal(attempts, ProbePurpose::kJudgeFiltering);
  }

  std::optional<base::UdpSocket> socket_;
  std::optional<PlainDetectionSocket> plainSocket_;
  std::optional<MappingRefresher> detectionSocket_;
  base::Ipv4Endpoint target_;
};

TEST_F(ProbeTest, RequestBodyAndHeadersAreExactlyTheOrder) {
  const Marker payload = countingMarker();
  ASSERT_TRUE(requestProbeUDP(probeClient_, standIn_->serverA(), standIn_->probePort(), target_,
                              true, payload, probeSettings()));
  ASSERT_TRUE(requestProbeUDP(probeClient_, standIn_->serverB(), standIn_->probePort(), target_,
                              false, payload, probeSettings()));

  const auto requests = probeRequests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string port = std::to_string(standIn_->probePort());
  const std::string targetPort = std::to_string(target_.port);
  EXPECT_EQ(
      requests[0]["body"],
      R"({"payload":"a0a1a2a3a4a5a6a7a8a9aaabacadaeaf","probe_host":"127.0.0.1","probe_port":)" +
          port + R"(,"target_ip":"127.0.0.1","target_port":)" + targetPort +
          R"(,"use_alt_port":true})");
  EXPECT_EQ(
      requests[1]["body"],
      R"({"payload":"a0a1a2a3a4a5a6a7a8a9aaabacadaeaf","probe_host":"127.0.0.2","probe_port":)" +
          port + R"(,"target_ip":"127.0.0.1","target_port":)" + targetPort +
          R"(,"use_alt_port":false})");
  for (const auto& request : requests) {
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["query"], "");
    // Our one header, plus only what the HTTP library adds by itself: no
    // credentials and no client identification.
    int contentTypes = 0;
    for (const auto& header : request["headers"]) {
      const std::string name = header[0];
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "content-type") {
        ++contentTypes;
        EXPECT_EQ(header[1], "application/json");
      } else {
        EXPECT_TRUE(lower == "host" || lower == "accept" || lower == "content-length")
            << "unexpected header " << name;
      }
    }
    EXPECT_EQ(contentTypes, 1);
  }
}

TEST_F(ProbeTest, OnlyStatus200IsAcceptedAndTheBodyEndsTheErrorText) {
  setScenario(R"({"endpoints":{"/api/cli/probe-send.php":[
      {"status":200,"body":"anything at all, not even JSON"},
      {"status":204},
      {"status":403,"json":{"error":"target_ip must be yours"}},
      {"status":200,"body":"a body that breaks off half way","cut":true},
      {"status":500,"body":"0123456789abcdef","cut":true}]}})");
  struct Case {
    const char* what;
    const char* error;  // null: success
  };
  const Case cases[] = {
      {"200 with any body", nullptr},
      {"204 without a body", "探测 API 返回 204: "},
      {"403 with a body", R"(探测 API 返回 403: {"error":"target_ip must be yours"})"},
      {"200 whose body breaks off", nullptr},
      {"500 whose body breaks off: what arrived is the body", "探测 API 返回 500: 01234567"},
  };
  for (const Case& c : cases) {
    auto ordered = requestProbeUDP(probeClient_, standIn_->serverB(), standIn_->probePort(),
                                   target_, false, countingMarker(), probeSettings());
    if (c.error == nullptr) {
      EXPECT_TRUE(ordered.has_value()) << c.what << ": " << ordered.error().message();
    } else {
      ASSERT_FALSE(ordered.has_value()) << c.what;
      EXPECT_EQ(ordered.error().message(), c.error) << c.what;
    }
  }
}

// The API stalls far longer than the bound below, so that only the client's
// own time-out can have ended the wait, however slowly the machine runs.
TEST_F(ProbeTest, AnAPIThatNeverAnswersFailsAfterTheEightSecondTimeOut) {
  setScenario(R"({"endpoints":{"/api/cli/probe-send.php":[{"delay_ms":120000}]}})");
  const auto start = Clock::now();
  auto ordered = requestProbeUDP(probeClient_, standIn_->serverB(), standIn_->probePort(), target_,
                                 false, countingMarker(), probeSettings());
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(ordered.has_value());
  EXPECT_TRUE(ordered.error().message().starts_with("请求探测 API 失败: "))
      << ordered.error().message();
  ASSERT_NE(ordered.error().cause(), nullptr);
  EXPECT_GE(elapsed, 7500ms);
  EXPECT_LT(elapsed, 60s);
}

TEST_F(ProbeTest, UntrustedCertificateFailsWithoutOrderingAnything) {
  testsupport::TempDir dir;
  const std::string emptyCaFile = dir.path() + "/empty.pem";
  std::ofstream(emptyCaFile).flush();
  const testsupport::ScopedEnvironment untrusted({{"SSL_CERT_FILE", emptyCaFile}});
  // Created on the first order, under the empty trust store.
  ProbeClient untrustingClient;

  const stunServer server = serverB();
  const ProbeSettings settings = probeSettings();
  ProbeAttempts attempts(*detectionSocket_, untrustingClient, target_, server,
                         ProbeMode::kDifferentIp, settings);
  auto arrived = testFilteringReal(attempts, ProbePurpose::kJudgeFiltering).outcome;
  ASSERT_FALSE(arrived.has_value());
  EXPECT_TRUE(arrived.error().message().starts_with("请求探测 API 失败: "))
      << arrived.error().message();
  EXPECT_TRUE(udpEventsOfKind("order").empty());
  EXPECT_TRUE(probeRequests().empty());
}

TEST_F(ProbeTest, ModeChoosesTheSendingPortAndTheMarkerArrives) {
  struct Case {
    ProbeMode mode;
    stunServer server;
    bool useAltPort;
    std::string sender;
  };
  const Case cases[] = {
      {ProbeMode::kDifferentIp, serverB(), false,
       standIn_->serverB() + ":" + std::to_string(standIn_->probePort())},
      {ProbeMode::kDifferentPort, serverA(), true,
       standIn_->serverA() + ":" + std::to_string(standIn_->altPort())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.useAltPort ? "different port" : "different ip");
    const size_t ordersBefore = udpEventsOfKind("order").size();
    auto arrived = once(c.server, c.mode);
    ASSERT_TRUE(arrived.has_value()) << arrived.error().message();
    EXPECT_TRUE(*arrived);
    const auto orders = udpEventsOfKind("order");
    ASSERT_EQ(orders.size(), ordersBefore + 1);
    EXPECT_EQ(orders.back()["order"]["use_alt_port"], c.useAltPort);
    const auto probes = udpEventsOfKind("probe");
    ASSERT_FALSE(probes.empty());
    EXPECT_EQ(probes.back()["sender"], c.sender);
    // The other copies of this marker went out before the answer too; they
    // wait in the queue and are skipped by the next case, as late datagrams.
  }
}

TEST_F(ProbeTest, SkipsWhatIsNotThisAttemptsMarker) {
  struct Case {
    const char* what;
    const char* scenario;
    bool arrived;
  };
  const Case cases[] = {
      // Sent before the API answers: it waits in the receive queue.
      {"marker before the answer", R"({"probe":{"before_answer":true}})", true},
      {"noise first", R"({"probe":{"noise":4}})", true},
      // Only the previous order's marker comes; this attempt's never does.
      {"old marker only", R"({"probe":{"old_marker":true,"copies":0}})", false},
      {"nothing sent", R"({"probe":{"action":"drop"}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setScenario(c.scenario);
    const auto start = Clock::now();
    auto arrived = once(serverB(), ProbeMode::kDifferentIp);
    ASSERT_TRUE(arrived.has_value()) << arrived.error().message();
    EXPECT_EQ(*arrived, c.arrived);
    // A time-out means the whole window ran; a marker ends it early.
    if (!c.arrived) {
      EXPECT_GE(Clock::now() - start, 1s);
    }
  }
  // The old marker really was delivered during the third case.
  int oldMarkers = 0;
  for (const auto& probe : udpEventsOfKind("probe")) {
    if (probe["datagram"] == "old_marker" && probe["delivered"] == true) ++oldMarkers;
  }
  EXPECT_EQ(oldMarkers, 1);
}

TEST_F(ProbeTest, AFailedOrderIsReturnedUnchangedAndNothingIsRead) {
  setScenario(R"({"endpoints":{"/api/cli/probe-send.php":[{"status":429,"body":"slow down"}]}})");
  auto arrived = once(serverB(), ProbeMode::kDifferentIp);
  ASSERT_FALSE(arrived.has_value());
  EXPECT_EQ(arrived.error().message(), "探测 API 返回 429: slow down");
}

// The receive buffer holds 512 bytes and a datagram must hold at least 16.
// The stand-in's own datagram is dropped; a local sender answers the order
// with a crafted datagram, and the API holds its answer until the sender says
// it has sent it, so that it is surely in the receive queue when the window
// opens.
TEST_F(ProbeTest, OnlyTheFirst512BytesAreSearchedAndShortDatagramsAreSkipped) {
  auto sender = base::UdpSocket::bind({{127, 0, 0, 1}, 0});
  ASSERT_TRUE(sender.has_value());
  struct Case {
    const char* what;
    size_t size;
    size_t offset;  // where the marker starts
    size_t markerBytes;
    bool arrived;
  };
  const Case cases[] = {
      {"exactly the marker", 16, 0, 16, true},
      {"15 bytes of the marker", 15, 0, 15, false},
      {"marker at 496 of 600", 600, 496, 16, true},
      {"marker at 497 of 600", 600, 497, 16, false},
  };
  testsupport::TempDir signals;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sentFile = signals.path() + "/" + std::to_string(c.size) + "-" +
                                 std::to_string(c.offset) + "-" + std::to_string(c.markerBytes);
    setScenario(R"({"probe":{"action":"drop"},
                    "endpoints":{"/api/cli/probe-send.php":[{"wait_for_file":")" +
                sentFile + R"("}]}})");
    const size_t requestsBefore = probeRequests().size();
    std::atomic<bool> sent{false};
    std::thread echo([&] {
      // The order is logged as soon as it is read, long before the answer.
      const auto giveUp = Clock::now() + 30s;
      while (Clock::now() < giveUp) {
        const auto requests = probeRequests();
        if (requests.size() > requestsBefore) {
          const auto order = nlohmann::json::parse(requests.back()["body"].get<std::string>());
          const auto marker = hexBytes(order["payload"]);
          std::vector<uint8_t> datagram(c.size, 0x55);
          std::copy_n(marker.begin(), c.markerBytes,
                      datagram.begin() + static_cast<std::ptrdiff_t>(c.offset));
          sent = sender->sendTo(target_, datagram).has_value();
          std::ofstream(sentFile).flush();
          return;
        }
        std::this_thread::sleep_for(10ms);
      }
    });
    auto arrived = once(serverB(), ProbeMode::kDifferentIp);
    echo.join();
    ASSERT_TRUE(sent);
    ASSERT_TRUE(arrived.has_value()) << arrived.error().message();
    EXPECT_EQ(*arrived, c.arrived);
  }
}

// Each row scripts the attempts: "{}" is the normal answer, an answer with a
// status of its own fails the order, and "drop" (of every order, or of one)
// lets an accepted order run out its window. On this path, which has lost
// nothing, two windows that ran out judge it; a failed order is no miss, so
// one miss and one failure take a third attempt.
TEST_F(ProbeTest, AttemptsAndWhichOutcomeSurvives) {
  struct Case {
    const char* what;
    const char* scenario;
    bool arrived;
    const char* error;
    size_t requests;
  };
  const char* kTwoErrors = R"({"endpoints":{"/api/cli/probe-send.php":[
      {"status":500,"body":"first"},{"status":503,"body":"second"}]}})";
  const Case cases[] = {
      {"received at once", "{}", true, nullptr, 1},
      {"timed out, received",
       R"({"endpoints":{"/api/cli/probe-send.php":[{"probe":{"action":"drop"}}]}})", true, nullptr,
       2},
      {"error, received", R"({"endpoints":{"/api/cli/probe-send.php":[{"status":500}]}})", true,
       nullptr, 2},
      {"timed out, timed out", R"({"probe":{"action":"drop"}})", false, nullptr, 2},
      {"timed out, error, timed out",
       R"({"probe":{"action":"drop"},"endpoints":{"/api/cli/probe-send.php":[
          {},{"status":500,"body":"second"}]}})",
       false, nullptr, 3},
      {"error, timed out, timed out",
       R"({"probe":{"action":"drop"},"endpoints":{"/api/cli/probe-send.php":[
          {"status":500,"body":"first"}]}})",
       false, nullptr, 3},
      {"error, error", kTwoErrors, false, "探测 API 返回 503: second", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setScenario(c.scenario);
    const size_t requestsBefore = probeRequests().size();

    auto arrived = probe(serverB(), ProbeMode::kDifferentIp, probeSettings()).outcome;
    if (c.error != nullptr) {
      ASSERT_FALSE(arrived.has_value());
      EXPECT_EQ(arrived.error().message(), c.error);
    } else {
      ASSERT_TRUE(arrived.has_value()) << arrived.error().message();
      EXPECT_EQ(*arrived, c.arrived);
    }

    const auto requests = probeRequests();
    ASSERT_EQ(requests.size(), requestsBefore + c.requests);
    // A pause follows every attempt but the last, however it ended.
    for (size_t i = requestsBefore + 1; i < requests.size(); ++i) {
      EXPECT_GE(requests[i]["time"].get<double>() - requests[i - 1]["time"].get<double>(), 0.2);
    }
  }
}

// The protocol's own waits: two 3-second windows with a 200 ms pause
// between them, and no third order.
TEST_F(ProbeTest, RealTimingsTwoWindowsRunOut) {
  setScenario(R"({"probe":{"action":"drop"}})");
  ProbeSettings settings;
  settings.apiUrl = probeSettings().apiUrl;
  const size_t requestsBefore = probeRequests().size();
  const auto start = Clock::now();
  auto arrived = probe(serverA(), ProbeMode::kDifferentPort, settings).outcome;
  const auto elapsed = Clock::now() - start;
  ASSERT_TRUE(arrived.has_value()) << arrived.error().message();
  EXPECT_FALSE(*arrived);
  EXPECT_GE(elapsed, 6200ms);
  EXPECT_EQ(probeRequests().size(), requestsBefore + 2);
}

}  // namespace
}  // namespace nat
