// The detection procedure: its classification on bytes and records, and whole
// detections against the stand-in, which simulates the NAT on loopback. Each
// detection is checked by its Result or error, by the exact progress lines
// it prints and by what the stand-in saw, in which order.
#include "nat/detect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "nat/detection_socket.h"
#include "testing/capture.h"
#include "testing/process.h"
#include "testing/standin_fixture.h"
#include "testing/step_lines.h"
#include "ui/language.h"
#include "ui/terminal.h"

namespace nat {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Texts {
  const char* language;
  const char* section;
  const char* publicIp;
  const char* mapping;
  const char* filtering;
  const char* reachability;
};
const Texts kEnglish{"en",
                     "Starting detection",
                     "Getting public IP...",
                     "Testing mapping behavior...",
                     "Testing filtering behavior...",
                     "Verifying external reachability..."};
const Texts kChinese{"zh",
                     "开始检测",
                     "获取公网 IP...",
                     "测试端口映射行为...",
                     "测试端口过滤行为...",
                     "验证外部可达性..."};

// Expected steps 2 to 4 (or fewer) after a successful step 1.
struct Step {
  int step;
  const char* detail;
  bool ok;
};

// Shows the progress on the terminal as the program does, so that the
// lines are checked byte for byte.
class PrintedProgress final : public DetectionProgress {
 public:
  void section(std::string_view title) override { ui::PrintSection(title); }
  void step(const StepEvent& event) override {
    ui::PrintStep(event.number, event.total, event.label, event.detail, event.ok);
  }
};

class DetectTest : public testsupport::StandInFixture {
 protected:
  void TearDown() override {
    ui::SetLanguage("zh");
    StandInFixture::TearDown();
  }

  DetectionSettings settings() {
    DetectionSettings settings;
    settings.servers = {serverA(), serverB()};
    settings.probe = probeSettings();
    // Short binding attempts for the silent-server cases; loopback answers
    // take well under a millisecond.
    settings.binding.attemptTimeout = 500ms;
    return settings;
  }

  struct Run {
    base::Expected<nat::Result> result;
    std::string output;
    Clock::duration elapsed;
  };
  Run run(const Texts& texts, const DetectionSettings& detectionSettings) {
    ui::SetLanguage(texts.language);
    testsupport::StdoutCapture capture;
    const auto start = Clock::now();
    PrintedProgress progress;
    auto result = detectAgainst(detectionSettings, progress);
    const auto elapsed = Clock::now() - start;
    return {std::move(result), capture.finish(), elapsed};
  }

  std::string expectedLines(const Texts& texts, const std::vector<Step>& steps) {
    const char* labels[] = {texts.publicIp, texts.mapping, texts.filtering, texts.reachability};
    std::string lines = testsupport::sectionLine(texts.section);
    for (const Step& s : steps) {
      lines += testsupport::stepLine(s.step, labels[s.step - 1], s.detail, s.ok);
    }
    return lines;
  }

  // Where the stand-in's UDP log stands now; what a detection did is what
  // comes after it.
  size_t logMark() { return standIn_->udpEvents().size(); }

  // The stand-in's events since `mark` that belong to the detection that ran
  // last. A busy stand-in may still read a late retransmission of the
  // previous detection after the mark. Such a request repeats a transaction
  // ID that was seen before the mark, which leaves it out even after a
  // detection that sends no STUN request at all; and since a detection sends
  // every STUN request from its one socket, STUN events from another source
  // than the last one's are left out too (requests to a port that is no STUN
  // port are logged without an ID).
  std::vector<nlohmann::json> eventsSince(size_t mark) {
    auto events = standIn_->udpEvents();
    const auto isStun = [](const nlohmann::json& event) {
      return event.value("kind", "") == "stun";
    };
    const auto idOf = [](const nlohmann::json& event) {
      const auto id = event.find("transaction_id");
      return id != event.end() && id->is_string() ? id->get<std::string>() : std::string();
    };
    std::set<std::string> earlierIds;
    for (size_t i = 0; i < mark && i < events.size(); ++i) {
      if (isStun(events[i]) && !idOf(events[i]).empty()) earlierIds.insert(idOf(events[i]));
    }
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(mark));
    std::erase_if(events, [&](const nlohmann::json& event) {
      return isStun(event) && earlierIds.contains(idOf(event));
    });
    const auto last = std::ranges::find_if(events.rbegin(), events.rend(), isStun);
    if (last == events.rend()) return events;
    const std::string source = last->value("source", "");
    std::erase_if(events, [&](const nlohmann::json& event) {
      return isStun(event) && event.value("source", "") != source;
    });
    return events;
  }

  // Whether a STUN request is one of the refreshes that keep the mapping
  // alive: a request to Server A's first port with another transaction ID
  // than binding 1's, whose attempts all carry the first request's ID.
  static bool isRefresh(const nlohmann::json& event, const nlohmann::json& firstRequest) {
    return event.value("kind", "") == "stun" && !firstRequest.is_null() &&
           event["server"] == firstRequest["server"] && event["port"] == firstRequest["port"] &&
           event["transaction_id"] != firstRequest["transaction_id"];
  }

  // The STUN requests and probe orders in the order the stand-in got them:
  // "stun A <port>" and "order B" / "order A alt". A binding is shown once,
  // however many of its attempts it took to be answered (a slow answer may
  // draw a repeat), and "stun A <port> unanswered ×N" when none of its N
  // attempts was. How many refreshes fall into a wait depends on the clock,
  // so by default they are left out; shown, each run of them reads
  // "refresh".
  enum class Refreshes { kLeaveOut, kShow };
  std::vector<std::string> exchangesSince(size_t mark, Refreshes refreshes = Refreshes::kLeaveOut) {
    struct Binding {
      size_t shownAt = 0;
      std::string name;
      int attempts = 0;
      bool answered = false;
    };
    std::vector<std::string> seen;
    std::map<std::string, Binding> bindings;  // by transaction ID
    nlohmann::json firstRequest;
    for (const auto& event : eventsSince(mark)) {
      const std::string kind = event.value("kind", "");
      if (isRefresh(event, firstRequest)) {
        if (refreshes == Refreshes::kShow && (seen.empty() || seen.back() != "refresh")) {
          seen.push_back("refresh");
        }
      } else if (kind == "stun") {
        if (firstRequest.is_null()) firstRequest = event;
        // Requests to a port that is no STUN port are logged without an ID;
        // they are the attempts of one binding.
        const nlohmann::json& id = event["transaction_id"];
        auto [binding, isNew] = bindings.try_emplace(id.is_string() ? id.get<std::string>() : "");
        if (isNew) {
          binding->second.shownAt = seen.size();
          binding->second.name = "stun " + event["server"].get<std::string>() + " " +
                                 std::to_string(event["port"].get<int>());
          seen.push_back(binding->second.name);
        }
        ++binding->second.attempts;
        binding->second.answered = binding->second.answered || event.value("answered", false);
      } else if (kind == "order" && event.contains("order")) {
        const auto& order = event["order"];
        const bool fromA = order["probe_host"] == standIn_->serverA();
        seen.push_back(std::string("order ") + (fromA ? "A" : "B") +
                       (order["use_alt_port"].get<bool>() ? " alt" : ""));
      }
    }
    for (const auto& [id, binding] : bindings) {
      if (!binding.answered) {
        seen[binding.shownAt] += " unanswered ×" + std::to_string(binding.attempts);
      }
    }
    return seen;
  }

  // What the three bindings were told, from the stand-in's log: the first
  // answer to each.
  std::vector<std::string> reportedSince(size_t mark) {
    std::vector<std::string> reported;
    std::set<std::string> answeredIds;
    nlohmann::json firstRequest;
    for (const auto& event : eventsSince(mark)) {
      if (event.value("kind", "") != "stun" || isRefresh(event, firstRequest)) continue;
      if (firstRequest.is_null()) firstRequest = event;
      if (event.value("answered", false) &&
          answeredIds.insert(event["transaction_id"].get<std::string>()).second) {
        reported.push_back(event["reported"]);
      }
    }
    return reported;
  }

  std::string stunA(size_t index) { return "stun A " + std::to_string(standIn_->stunPort(index)); }
  std::string stunB(size_t index) { return "stun B " + std::to_string(standIn_->stunPort(index)); }
};

TEST_F(DetectTest, EveryOutcomeOfTheTable) {
  // The stand-in's NAT, the language, and what the detection must make of it.
  // A row of the outcome table, its connectivity word apart.
  struct Verdict {
    int level = 0;
    const char* natType = "";
    const char* filteringCode = "";
  };
  const Verdict kFullCone{1, "Full Cone NAT", "EIF"};
  const Verdict kRestrictedCone{2, "Restricted Cone NAT", "ADF"};
  const Verdict kPortRestrictedCone{3, "Port Restricted Cone NAT", "APDF"};
  const Verdict kSymmetric{4, "Symmetric NAT", "N/A"};
  struct Case {
    const char* mapping = "";
    const char* filtering = "";
    const Texts* texts = &kEnglish;
    Verdict verdict;
    const char* connectivity = "";
    bool filterTest1 = false;
    bool filterTest2 = false;
    std::vector<Step> steps;  // after step 1
    std::vector<std::string> exchanges;
    int windowsRunOut = 0;  // listening windows that ended without their marker
  };
  const std::string a1 = stunA(0), a2 = stunA(1), b1 = stunB(0);
  const std::vector<std::string> probedOnceB = {a1, a2, "order B", b1};
  const Case cases[] = {
      {.mapping = "EIM",
       .filtering = "EIF",
       .verdict = kFullCone,
       .connectivity = "Excellent",
       .filterTest1 = true,
       .steps = {{2, "Endpoint Independent", true},
                 {3, "Endpoint Independent", true},
                 {4, "fully reachable", true}},
       .exchanges = probedOnceB},
      // Only level 2 if the different-IP probe came before the socket had
      // sent anything to Server B: the simulated filter judges by that.
      {.mapping = "EIM",
       .filtering = "ADF",
       .verdict = kRestrictedCone,
       .connectivity = "Good",
       .filterTest2 = true,
       .steps = {{2, "Endpoint Independent", true},
                 {3, "Address Dependent", true},
                 {4, "partially reachable", true}},
       .exchanges = {a1, a2, "order B", "order B", b1, "order A alt"},
       .windowsRunOut = 2},
      {.mapping = "EIM",
       .filtering = "ADF",
       .texts = &kChinese,
       .verdict = kRestrictedCone,
       .connectivity = "良好",
       .filterTest2 = true,
       .steps = {{2, "Endpoint Independent", true},
                 {3, "Address Dependent", true},
                 {4, "部分可达", true}},
       .exchanges = {a1, a2, "order B", "order B", b1, "order A alt"},
       .windowsRunOut = 2},
      {.mapping = "EIM",
       .filtering = "APDF",
       .verdict = kPortRestrictedCone,
       .connectivity = "Moderate",
       .steps = {{2, "Endpoint Independent", true},
                 {3, "Port Dependent", false},
                 {4, "restricted", false}},
       .exchanges = {a1, a2, "order B", "order B", b1, "order A alt", "order A alt"},
       .windowsRunOut = 4},
      // The different-IP marker got through, yet filtering is not judged.
      {.mapping = "ADM",
       .filtering = "EIF",
       .verdict = kSymmetric,
       .connectivity = "Poor",
       .filterTest1 = true,
       .steps = {{2, "Address Dependent", false},
                 {3, "skipped (symmetric)", false},
                 {4, "unreachable", false}},
       .exchanges = probedOnceB},
      {.mapping = "ADM",
       .filtering = "EIF",
       .texts = &kChinese,
       .verdict = kSymmetric,
       .connectivity = "差",
       .filterTest1 = true,
       .steps = {{2, "Address Dependent", false},
                 {3, "跳过（对称型）", false},
                 {4, "不可达", false}},
       .exchanges = probedOnceB},
      {.mapping = "APDM",
       .filtering = "APDF",
       .verdict = kSymmetric,
       .connectivity = "Poor",
       .steps = {{2, "Address & Port Dependent", false},
                 {3, "skipped (symmetric)", false},
                 {4, "unreachable", false}},
       .exchanges = {a1, a2, "order B", "order B", b1},
       .windowsRunOut = 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mapping) + "/" + c.filtering + " in " + c.texts->language);
    setScenario(std::string(R"({"mapping":")") + c.mapping + R"(","filtering":")" + c.filtering +
                "\"}");
    const size_t mark = logMark();
    Run r = run(*c.texts, settings());
    ASSERT_TRUE(r.result.has_value()) << r.result.error().message();
    const nat::Result& result = *r.result;

    std::vector<Step> steps = {{1, "127.0.0.1", true}};
    steps.insert(steps.end(), c.steps.begin(), c.steps.end());
    EXPECT_EQ(r.output, expectedLines(*c.texts, steps));

    EXPECT_EQ(result.PublicIP, "127.0.0.1");
    EXPECT_EQ(result.MappingBehavior, c.mapping);
    EXPECT_EQ(result.FilteringBehavior, c.verdict.filteringCode);
    EXPECT_EQ(result.NATType, c.verdict.natType);
    EXPECT_EQ(result.NATLevel, c.verdict.level);
    EXPECT_EQ(result.Connectivity, c.connectivity);
    // The detection lasted at least as long as the windows that ran out, and
    // no longer than the call.
    EXPECT_GE(result.DurationMs, c.windowsRunOut * probeSettings().listenWindow.count());
    EXPECT_LE(result.DurationMs,
              std::chrono::duration_cast<std::chrono::milliseconds>(r.elapsed).count());
    EXPECT_EQ(result.RawData.FilterTest1, c.filterTest1);
    EXPECT_EQ(result.RawData.FilterTest2, c.filterTest2);

    EXPECT_EQ(exchangesSince(mark), c.exchanges);
    const std::vector<std::string> reported = reportedSince(mark);
    ASSERT_EQ(reported.size(), 3u);
    EXPECT_EQ(result.RawData.MappedAddr1, reported[0]);
    EXPECT_EQ(result.RawData.MappedAddr2, reported[1]);
    EXPECT_EQ(result.RawData.MappedAddr3, reported[2]);
  }
}

TEST_F(DetectTest, FailuresEndTheDetectionWithTheirStepLine) {
  const std::string p1 = std::to_string(standIn_->stunPort(0));
  const std::string p2 = std::to_string(standIn_->stunPort(1));
  const std::string alt = std::to_string(standIn_->altPort());
  const std::string a1 = stunA(0), a2 = stunA(1), b1 = stunB(0);
  const char* kProbeFailsTwice = R"("endpoints":{"/api/cli/probe-send.php":[
      {"status":500,"body":"first"},{"status":502,"body":"second"}]})";
  // Binding 3 goes to a port that never answers.
  const auto serverBOnAltPort = [this](DetectionSettings& s) {
    s.servers[1].Ports = {standIn_->altPort()};
  };
  // A name that has no IPv4 address: the server is looked up when its first
  // binding is made, and that binding fails with the resolver's own words.
  const char* kNoIpv4 = "::1";
  const auto unresolvable = [kNoIpv4](size_t server) {
    return [kNoIpv4, server](DetectionSettings& s) { s.servers[server].Host = kNoIpv4; };
  };
  const std::string resolverSays =
      base::resolveUdp4(std::string(kNoIpv4) + ":" + p1).error().message();
  struct Case {
    const char* what = "";
    std::string scenario = "{}";
    std::function<void(DetectionSettings&)> change = [](DetectionSettings&) {};
    const Texts* texts = &kEnglish;
    std::vector<Step> steps;
    std::string error;
    std::vector<std::string> exchanges;
  };
  const std::string silent = "STUN 服务器无响应或响应无效: ";
  const Case cases[] = {
      {.what = "binding 1",
       .scenario = R"({"stun":{"silent":[)" + p1 + "]}}",
       .steps = {{1, "failed", false}},
       .error = "STUN binding failed (Server A:P1): " + silent + "127.0.0.1:" + p1,
       .exchanges = {a1 + " unanswered ×3"}},
      {.what = "binding 1 in Chinese",
       .scenario = R"({"stun":{"silent":[)" + p1 + "]}}",
       .texts = &kChinese,
       .steps = {{1, "失败", false}},
       .error = "STUN 绑定失败 (Server A:P1): " + silent + "127.0.0.1:" + p1,
       .exchanges = {a1 + " unanswered ×3"}},
      // The message names the server as the settings spell it, not the
      // address that the name resolved to.
      {.what = "binding 1 to a server set by its name",
       .scenario = R"({"stun":{"silent":[)" + p1 + "]}}",
       .change = [](DetectionSettings& s) { s.servers[0].Host = "localhost"; },
       .steps = {{1, "failed", false}},
       .error = "STUN binding failed (Server A:P1): " + silent + "localhost:" + p1,
       .exchanges = {a1 + " unanswered ×3"}},
      {.what = "Server A cannot be resolved",
       .change = unresolvable(0),
       .steps = {{1, "failed", false}},
       .error = "STUN binding failed (Server A:P1): " + resolverSays,
       .exchanges = {}},
      {.what = "binding 2",
       .scenario = R"({"stun":{"silent":[)" + p2 + "]}}",
       .steps = {{1, "127.0.0.1", true}, {2, "failed", false}},
       .error = "STUN binding failed (Server A:P2): " + silent + "127.0.0.1:" + p2,
       .exchanges = {a1, a2 + " unanswered ×3"}},
      // The different-IP probe has run; its outcome is lost.
      {.what = "binding 3",
       .change = serverBOnAltPort,
       .steps = {{1, "127.0.0.1", true}, {2, "failed", false}},
       .error = "STUN binding failed (Server B:P1): " + silent + "127.0.0.2:" + alt,
       .exchanges = {a1, a2, "order B", "stun B " + alt + " unanswered ×3"}},
      // Server B is looked up only for binding 3, after the different-IP
      // probe (whose orders, naming that server as the settings spell it,
      // the probe API refuses).
      {.what = "Server B cannot be resolved",
       .change = unresolvable(1),
       .steps = {{1, "127.0.0.1", true}, {2, "failed", false}},
       .error = "STUN binding failed (Server B:P1): " + resolverSays,
       .exchanges = {a1, a2}},
      // Both attempts of the different-IP probe fail under an
      // endpoint-independent mapping; the different-port probe is not tried.
      {.what = "different-IP probe",
       .scenario = std::string("{") + kProbeFailsTwice + "}",
       .steps = {{1, "127.0.0.1", true},
                 {2, "Endpoint Independent", true},
                 {3, "probe unavailable", false}},
       .error = "unable to verify return traffic from a different IP: 探测 API 返回 502: second",
       .exchanges = {a1, a2, b1}},
      {.what = "different-IP probe in Chinese",
       .scenario = std::string("{") + kProbeFailsTwice + "}",
       .texts = &kChinese,
       .steps = {{1, "127.0.0.1", true},
                 {2, "Endpoint Independent", true},
                 {3, "探测节点不可用", false}},
       .error = "无法验证不同 IP 的回连能力: 探测 API 返回 502: second",
       .exchanges = {a1, a2, b1}},
      // Under ADF the different-IP probe runs out its two windows; then both
      // attempts of the different-port probe fail.
      {.what = "different-port probe",
       .scenario = R"({"filtering":"ADF","endpoints":{"/api/cli/probe-send.php":[
           {},{},{"status":500,"body":"third"},{"status":502,"body":"fourth"}]}})",
       .steps = {{1, "127.0.0.1", true},
                 {2, "Endpoint Independent", true},
                 {3, "probe unavailable", false}},
       .error = "unable to verify return traffic from a different port: 探测 API 返回 502: fourth",
       .exchanges = {a1, a2, "order B", "order B", b1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setScenario(c.scenario);
    DetectionSettings detectionSettings = settings();
    c.change(detectionSettings);
    const size_t mark = logMark();
    Run r = run(*c.texts, detectionSettings);
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error().message(), c.error);
    // The cause stays reachable below the bilingual context.
    ASSERT_NE(r.result.error().cause(), nullptr);
    EXPECT_TRUE(c.error.ends_with(r.result.error().cause()->message()));
    EXPECT_EQ(r.output, expectedLines(*c.texts, c.steps));
    EXPECT_EQ(exchangesSince(mark), c.exchanges);
  }
}

// Under a mapping that changes per destination the probe's failure does not
// matter: the verdict is level 4 and the different-IP probe counts as not
// arrived.
TEST_F(DetectTest, ProbeFailureUnderASymmetricMappingIsNoFailure) {
  setScenario(R"({"mapping":"APDM","endpoints":{"/api/cli/probe-send.php":[
      {"status":500,"body":"first"},{"status":502,"body":"second"}]}})");
  Run r = run(kEnglish, settings());
  ASSERT_TRUE(r.result.has_value()) << r.result.error().message();
  EXPECT_EQ(r.result->NATLevel, 4);
  EXPECT_EQ(r.result->MappingBehavior, "APDM");
  EXPECT_EQ(r.result->FilteringBehavior, "N/A");
  EXPECT_FALSE(r.result->RawData.FilterTest1);
  EXPECT_FALSE(r.result->RawData.FilterTest2);
  EXPECT_EQ(r.output, expectedLines(kEnglish, {{1, "127.0.0.1", true},
                                               {2, "Address & Port Dependent", false},
                                               {3, "skipped (symmetric)", false},
                                               {4, "unreachable", false}}));
}

// Each detection orders its probes through a client of its own, created on
// its first order and kept for the next, so the orders of one detection share
// one connection to the probe API and the next detection opens another.
TEST_F(DetectTest, EachDetectionOrdersItsProbesOverOneConnectionOfItsOwn) {
  setScenario(R"({"filtering":"ADF"})");
  std::vector<std::set<int>> connections;
  for (int detection = 0; detection < 2; ++detection) {
    const size_t before = probeRequests().size();
    Run r = run(kEnglish, settings());
    ASSERT_TRUE(r.result.has_value()) << r.result.error().message();
    ASSERT_EQ(r.result->NATLevel, 2);
    const auto requests = probeRequests();
    // Two orders from Server B, one from Server A's other port.
    ASSERT_EQ(requests.size() - before, 3u);
    std::set<int> used;
    for (size_t i = before; i < requests.size(); ++i)
      used.insert(requests[i].value("connection", -1));
    EXPECT_EQ(used.size(), 1u);
    connections.push_back(used);
  }
  EXPECT_NE(connections[0], connections[1]);
}

// The program's own waits: 3-second windows, a 200 ms pause, 2-second
// binding attempts and the 8-second probe client. Under ADF the different-IP
// probe runs out both its windows before the different-port marker arrives.
TEST_F(DetectTest, RealTimingsRestrictedCone) {
  setScenario(R"({"filtering":"ADF"})");
  DetectionSettings detectionSettings;
  detectionSettings.servers = {serverA(), serverB()};
  detectionSettings.probe.apiUrl = probeSettings().apiUrl;
  Run r = run(kEnglish, detectionSettings);
  ASSERT_TRUE(r.result.has_value()) << r.result.error().message();
  EXPECT_EQ(r.result->NATLevel, 2);
  EXPECT_EQ(r.result->Connectivity, "Good");
  EXPECT_GE(r.elapsed, 6200ms);
  EXPECT_GE(r.result->DurationMs, 6200);
  EXPECT_LE(r.result->DurationMs,
            std::chrono::duration_cast<std::chrono::milliseconds>(r.elapsed).count());
}

// A probe order's HTTPS exchange may take longer than a NAT keeps an idle
// mapping (a new TLS connection over a slow path takes several round trips),
// so the refreshes go on during it. The API holds its answer to the first
// order until the stand-in has received a refresh after it read that order;
// without one, the order would run into the client's time-out and a second
// order would follow.
TEST_F(DetectTest, RefreshesGoOnWhileAProbeOrderIsUnderWay) {
  testsupport::TempDir dir;
  const std::string refreshed = dir.path() + "/refreshed";
  setScenario(R"({"endpoints":{"/api/cli/probe-send.php":[{"wait_for_file":")" + refreshed +
              R"("}]}})");
  const size_t mark = logMark();
  const size_t ordersBefore = probeRequests().size();
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    // The order is logged when it has been read, before the answer is held;
    // both logs stamp the stand-in's own clock.
    while (!done) {
      const auto orders = probeRequests();
      if (orders.size() > ordersBefore) {
        const double read = orders[ordersBefore]["time"].get<double>();
        nlohmann::json first;
        for (const auto& event : eventsSince(mark)) {
          if (event.value("kind", "") != "stun") continue;
          if (first.is_null()) first = event;
          if (isRefresh(event, first) && event["time"].get<double>() > read) {
            std::ofstream(refreshed).flush();
            return;
          }
        }
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  Run r = run(kEnglish, settings());
  done = true;
  watcher.join();
  ASSERT_TRUE(r.result.has_value()) << r.result.error().message();
  EXPECT_EQ(r.result->NATLevel, 1);
  EXPECT_EQ(probeRequests().size(), ordersBefore + 1);
  const std::string a1 = stunA(0), a2 = stunA(1), b1 = stunB(0);
  EXPECT_EQ(exchangesSince(mark), (std::vector<std::string>{a1, a2, "order B", b1}));
}

// On a path that loses datagrams a missing marker may just be lost, so the
// probes make more attempts, as many as the loss seen in the refreshes asks
// for: a lost marker is never a verdict. The stand-in loses every N-th
// request on Server A's first port (the refreshes; the bindings themselves
// are answered) and drops the datagrams of chosen orders.
TEST_F(DetectTest, ALostMarkerIsNeverAVerdict) {
  const std::string a1 = stunA(0), a2 = stunA(1), b1 = stunB(0);
  struct Case {
    const char* what = "";
    std::string scenario;
    std::vector<Step> steps;
    std::optional<int> level;  // none: the detection fails
    std::string error;         // the start of the failure's message
    std::vector<std::string> exchanges;
  };
  const std::vector<std::string> eightOrdersB = {a1,        a2,        "order B", "order B",
                                                 "order B", "order B", "order B", "order B",
                                                 "order B", "order B", b1};
  const Case cases[] = {
      // 10 % lost: two misses no longer judge it, and the fourth marker,
      // which comes, shows the full cone (the two attempts of old would have
      // reported address-dependent filtering).
      {.what = "a full cone whose first three markers are lost",
       .scenario = R"({"stun":{"lose_every":10},"endpoints":{"/api/cli/probe-send.php":[
           {"probe":{"action":"drop"}},{"probe":{"action":"drop"}},{"probe":{"action":"drop"}}]}})",
       .steps = {{1, "127.0.0.1", true},
                 {2, "Endpoint Independent", true},
                 {3, "Endpoint Independent", true},
                 {4, "fully reachable", true}},
       .level = 1,
       .exchanges = {a1, a2, "order B", "order B", "order B", "order B", b1}},
      // A third lost: more misses than any probe may wait for would be
      // needed, so no verdict at all.
      {.what = "a port-restricted cone on a path that loses a third",
       .scenario = R"({"filtering":"APDF","stun":{"lose_every":3}})",
       .steps = {{1, "127.0.0.1", true},
                 {2, "Endpoint Independent", true},
                 {3, "too much packet loss", false}},
       .error =
           "the network lost too many packets to judge the filtering: no marker in 8 attempts, ",
       .exchanges = eightOrdersB},
      // Bindings 1 and 2 differ: the probe only fills the raw data, so it
      // keeps to two attempts whatever the loss.
      {.what = "a symmetric NAT on a path that loses a third",
       .scenario = R"({"mapping":"APDM","filtering":"APDF","stun":{"lose_every":3}})",
       .steps = {{1, "127.0.0.1", true},
                 {2, "Address & Port Dependent", false},
                 {3, "skipped (symmetric)", false},
                 {4, "unreachable", false}},
       .level = 4,
       .exchanges = {a1, a2, "order B", "order B", b1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setScenario(c.scenario);
    const size_t mark = logMark();
    Run r = run(kEnglish, settings());
    EXPECT_EQ(r.output, expectedLines(kEnglish, c.steps));
    EXPECT_EQ(exchangesSince(mark), c.exchanges);
    if (!c.level) {
      ASSERT_FALSE(r.result.has_value());
      EXPECT_TRUE(r.result.error().message().starts_with(c.error)) << r.result.error().message();
      const auto* gaveUp = r.result.error().find<TooMuchLoss>();
      ASSERT_NE(gaveUp, nullptr);
      EXPECT_EQ(gaveUp->attemptsMade, 8);
      // About a third of the refreshes that had settled were lost.
      EXPECT_GT(gaveUp->loss.lost * 4, gaveUp->loss.total());
      EXPECT_LT(gaveUp->loss.lost * 2, gaveUp->loss.total());
      continue;
    }
    ASSERT_TRUE(r.result.has_value()) << r.result.error().message();
    EXPECT_EQ(r.result->NATLevel, *c.level);
  }
}

// From binding 1 on the detection keeps its mapping alive with Binding
// requests to Server A's first port, in every wait: the order of requests is
// otherwise unchanged, nothing goes to Server B before binding 3, every
// listening window is refreshed, and refresh answers read in a window do not
// keep the marker from being found.
TEST_F(DetectTest, RefreshesGoOnlyToServerAFirstPortWhileTheDetectionWaits) {
  setScenario(R"({"filtering":"ADF"})");
  DetectionSettings detectionSettings = settings();
  // Several refreshes in each one-second window.
  detectionSettings.refreshInterval = 250ms;
  const size_t mark = logMark();
  Run r = run(kEnglish, detectionSettings);
  ASSERT_TRUE(r.result.has_value()) << r.result.error().message();
  EXPECT_EQ(r.result->NATLevel, 2);
  EXPECT_EQ(r.output, expectedLines(kEnglish, {{1, "127.0.0.1", true},
                                               {2, "Endpoint Independent", true},
                                               {3, "Address Dependent", true},
                                               {4, "partially reachable", true}}));

  const std::string a1 = stunA(0), a2 = stunA(1), b1 = stunB(0);
  EXPECT_EQ(exchangesSince(mark),
            (std::vector<std::string>{a1, a2, "order B", "order B", b1, "order A alt"}));
  // Both windows of the different-IP probe ran out and were refreshed (each
  // lasts a second, four refresh intervals). Whether a refresh also fell
  // into binding 2's wait or came before the last marker does not matter
  // here, so only the span from the first order to the last is compared.
  std::vector<std::string> withRefreshes = exchangesSince(mark, Refreshes::kShow);
  std::erase_if(withRefreshes, [](const std::string& e) { return e.starts_with("stun"); });
  // Refreshes on both sides of binding 3 are one run once the binding is
  // left out: on a busy machine some fall into the order's HTTPS exchange
  // that follows it.
  withRefreshes.erase(std::ranges::unique(withRefreshes,
                                          [](const std::string& a, const std::string& b) {
                                            return a == "refresh" && b == "refresh";
                                          })
                          .begin(),
                      withRefreshes.end());
  while (!withRefreshes.empty() && !withRefreshes.front().starts_with("order")) {
    withRefreshes.erase(withRefreshes.begin());
  }
  while (!withRefreshes.empty() && !withRefreshes.back().starts_with("order")) {
    withRefreshes.pop_back();
  }
  EXPECT_EQ(withRefreshes,
            (std::vector<std::string>{"order B", "refresh", "order B", "refresh", "order A alt"}));

  // Every refresh was answered with binding 1's endpoint.
  nlohmann::json first;
  size_t refreshes = 0;
  for (const auto& event : eventsSince(mark)) {
    if (event.value("kind", "") != "stun") continue;
    if (first.is_null()) first = event;
    if (!isRefresh(event, first)) continue;
    ++refreshes;
    EXPECT_EQ(event.value("reported", ""), r.result->RawData.MappedAddr1);
  }
  EXPECT_GE(refreshes, 2u);
}

// A NAT that hands out another endpoint despite the refreshes ends the
// detection with an error, wherever the change shows: the observations
// before and after it do not concern one mapping.
TEST_F(DetectTest, AMappingThatChangesDuringTheTestEndsItWithoutAVerdict) {
  struct Case {
    const char* what = "";
    int ordersBeforeChange = 0;  // the probe orders placed before the NAT changes
    const Texts* texts = &kEnglish;
    std::vector<Step> steps;
    const char* sentence = "";
    std::vector<std::string> exchanges;
  };
  const std::string a1 = stunA(0), a2 = stunA(1), b1 = stunB(0);
  const Case cases[] = {
      {.what = "while the different-IP probe listens",
       .ordersBeforeChange = 1,
       .steps = {{1, "127.0.0.1", true}, {2, "failed", false}},
       .sentence = "the NAT changed the mapping during the test: ",
       .exchanges = {a1, a2, "order B"}},
      {.what = "while the different-IP probe listens, in Chinese",
       .ordersBeforeChange = 1,
       .texts = &kChinese,
       .steps = {{1, "127.0.0.1", true}, {2, "失败", false}},
       .sentence = "检测期间 NAT 改变了端口映射: ",
       .exchanges = {a1, a2, "order B"}},
      {.what = "while the different-port probe listens",
       .ordersBeforeChange = 3,
       .steps = {{1, "127.0.0.1", true}, {2, "Endpoint Independent", true}, {3, "failed", false}},
       .sentence = "the NAT changed the mapping during the test: ",
       .exchanges = {a1, a2, "order B", "order B", b1, "order A alt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t mark = logMark();
    // The NAT makes a new mapping once that many orders are placed: every
    // refresh after them is answered with another endpoint.
    setScenario(R"({"filtering":"APDF","stun":{"remap_a1_after_orders":)" +
                std::to_string(c.ordersBeforeChange) + "}}");
    DetectionSettings detectionSettings = settings();
    detectionSettings.refreshInterval = 250ms;
    Run r = run(*c.texts, detectionSettings);
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.output, expectedLines(*c.texts, c.steps));
    EXPECT_EQ(exchangesSince(mark), c.exchanges);

    // The message names binding 1's endpoint and the one the NAT reported
    // instead, as the stand-in logged them.
    std::string before, after;
    nlohmann::json first;
    for (const auto& event : eventsSince(mark)) {
      if (event.value("kind", "") != "stun") continue;
      if (first.is_null()) {
        first = event;
        before = event.value("reported", "");
      }
      const std::string reported = event.value("reported", "");
      if (isRefresh(event, first) && reported != before && after.empty()) after = reported;
    }
    ASSERT_FALSE(after.empty());
    std::string expected = c.sentence;
    expected += before;
    expected += " → ";
    expected += after;
    EXPECT_EQ(r.result.error().message(), expected);
    EXPECT_NE(r.result.error().find<MappingChanged>(), nullptr);
  }
}

}  // namespace
}  // namespace nat
