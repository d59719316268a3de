// The detection procedure's decisions on scripted observations: no socket, no
// probe API, no waits. Each case is run in both languages and checked by the
// calls the procedure made, in order, by every progress event and by its
// Result or its error.
#include "nat/procedure.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nat/refreshes.h"
#include "testing/step_lines.h"
#include "ui/language.h"

namespace nat {
namespace {

using base::Error;
using base::Ipv4Endpoint;

base::Ipv4Endpoint endpoint(uint8_t last, uint16_t port) { return {{198, 51, 100, last}, port}; }

TEST(ClassifyMappingTest, ComparesNeighboursOnly) {
  struct Case {
    const char* what = "";
    base::Ipv4Endpoint e1, e2, e3;
    Mapping mapping = Mapping::kEndpointIndependent;
  };
  const Case cases[] = {
      {"all equal", endpoint(1, 5000), endpoint(1, 5000), endpoint(1, 5000),
       Mapping::kEndpointIndependent},
      {"third has another port", endpoint(1, 5000), endpoint(1, 5000), endpoint(1, 5001),
       Mapping::kAddressDependent},
      {"third has another address", endpoint(1, 5000), endpoint(1, 5000), endpoint(2, 5000),
       Mapping::kAddressDependent},
      {"second differs in the port only", endpoint(1, 5000), endpoint(1, 5001), endpoint(1, 5001),
       Mapping::kAddressAndPortDependent},
      {"second differs in the address only", endpoint(1, 5000), endpoint(2, 5000),
       endpoint(2, 5000), Mapping::kAddressAndPortDependent},
      // E1 and E3 equal does not help when E2 differs: they are never compared.
      {"first and third equal", endpoint(1, 5000), endpoint(1, 6000), endpoint(1, 5000),
       Mapping::kAddressAndPortDependent},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classifyMapping(c.e1, c.e2, c.e3), c.mapping) << c.what;
  }
}

// A text in both languages; one that is the same in both is written once.
struct Both {
  Both(const char* same) : zh(same), en(same) {}  // NOLINT(google-explicit-constructor)
  Both(const char* inChinese, const char* inEnglish) : zh(inChinese), en(inEnglish) {}
  std::string in(std::string_view language) const { return language == "zh" ? zh : en; }
  const char* zh;
  const char* en;
};

const Ipv4Endpoint kE1{{203, 0, 113, 7}, 40000};
const Ipv4Endpoint kOtherPort{{203, 0, 113, 7}, 40001};
const Ipv4Endpoint kOtherAddress{{203, 0, 113, 8}, 40000};
const Ipv4Endpoint kRemapped{{203, 0, 113, 7}, 50000};
constexpr const char* kRemappedText = "203.0.113.7:40000 → 203.0.113.7:50000";

Observation<Ipv4Endpoint> mapped(const Ipv4Endpoint& endpoint) { return {endpoint, std::nullopt}; }
Observation<Ipv4Endpoint> noAnswer() { return {base::failure("no answer"), std::nullopt}; }
Observation<bool> arrived(bool marker) { return {marker, std::nullopt}; }
Observation<bool> unavailable() { return {base::failure("probe API said 502"), std::nullopt}; }
constexpr LossTally kLossy{.answered = 70, .lost = 30};
Observation<bool> tooLossy() {
  return {base::failure(base::Error::withDetail("8 attempts lost", TooMuchLoss(8, kLossy))),
          std::nullopt};
}

// The observation of an operation during which a refresh answer showed a new
// mapping; whatever the operation itself saw is to be ignored.
template <typename T>
Observation<T> remapped(Observation<T> observation) {
  observation.mappingChanged = Error::withDetail(kRemappedText, MappingChanged(kE1, kRemapped));
  return observation;
}

// What the fakes answer; an observation left out must not be asked for.
struct Script {
  std::optional<Observation<Ipv4Endpoint>> binding1, binding2, binding3;
  std::optional<Observation<bool>> differentIp, differentPort;
};

// The calls as the fakes log them.
const std::string kBind1 = "bind A:P1";
const std::string kKeepAlive = "keep 203.0.113.7:40000 alive";
const std::string kBind2 = "bind A:P2";
const std::string kProbeIp = "probe different IP to 203.0.113.7:40000 to judge";
const std::string kProbeIpToRecord = "probe different IP to 203.0.113.7:40000 to record";
const std::string kBind3 = "bind B:P1";
const std::string kProbePort = "probe different port to 203.0.113.7:40000 to judge";

class FakeObservations final : public StunBindings, public FilteringProbes {
 public:
  explicit FakeObservations(const Script& script) : script_(script) {}

  Observation<Ipv4Endpoint> bind(BindingTarget target) override {
    switch (target) {
      case BindingTarget::kServerAFirstPort:
        return answer(kBind1, script_.binding1);
      case BindingTarget::kServerASecondPort:
        return answer(kBind2, script_.binding2);
      case BindingTarget::kServerBFirstPort:
        return answer(kBind3, script_.binding3);
    }
    return {base::failure("no such binding"), std::nullopt};
  }

  void keepMappingAlive(const Ipv4Endpoint& endpoint) override {
    calls.push_back("keep " + endpoint.toString() + " alive");
  }

  Observation<bool> probe(ProbeMode mode, const Ipv4Endpoint& target,
                          ProbePurpose purpose) override {
    const bool differentIp = mode == ProbeMode::kDifferentIp;
    return answer(std::string("probe different ") + (differentIp ? "IP" : "port") + " to " +
                      target.toString() +
                      (purpose == ProbePurpose::kJudgeFiltering ? " to judge" : " to record"),
                  differentIp ? script_.differentIp : script_.differentPort);
  }

  std::vector<std::string> calls;

 private:
  template <typename T>
  Observation<T> answer(const std::string& call, const std::optional<Observation<T>>& scripted) {
    calls.push_back(call);
    if (!scripted) {
      ADD_FAILURE() << "not scripted: " << call;
      return {base::failure("not scripted"), std::nullopt};
    }
    return *scripted;
  }

  Script script_;
};

// Every event as the terminal would show it.
class RecordedProgress final : public DetectionProgress {
 public:
  void section(std::string_view title) override {
    events.push_back(testsupport::sectionLine(title));
  }
  void step(const StepEvent& event) override {
    events.push_back(
        testsupport::stepLine(event.number, event.label, event.detail, event.ok, event.total));
  }

  std::vector<std::string> events;
};

struct Step {
  int number;
  Both detail;
  bool ok;
};

const Both kLabels[] = {
    {"获取公网 IP...", "Getting public IP..."},
    {"测试端口映射行为...", "Testing mapping behavior..."},
    {"测试端口过滤行为...", "Testing filtering behavior..."},
    {"验证外部可达性...", "Verifying external reachability..."},
};

// A row of the outcome table.
struct Verdict {
  const char* mapping = "";
  const char* filtering = "";
  const char* natType = "";
  int level = 0;
  Both connectivity = "";
};

const Verdict kFullCone{"EIM", "EIF", "Full Cone NAT", 1, {"优秀", "Excellent"}};
const Verdict kRestrictedCone{"EIM", "ADF", "Restricted Cone NAT", 2, {"良好", "Good"}};
const Verdict kPortRestrictedCone{
    "EIM", "APDF", "Port Restricted Cone NAT", 3, {"中等", "Moderate"}};
Verdict symmetric(const char* mapping) {
  return {mapping, "N/A", "Symmetric NAT", 4, {"差", "Poor"}};
}

struct Case {
  const char* what = "";
  Script script;
  std::vector<std::string> calls;
  std::vector<Step> steps;
  // Either a verdict or an error, whose innermost cause is what the fakes
  // said.
  std::optional<Verdict> verdict;
  // With a verdict: which markers the raw data says arrived.
  bool filterTest1 = false;
  bool filterTest2 = false;
  Both error = "";
  const char* cause = "";
};

const Step kStep1{1, "203.0.113.7", true};
const Step kMappingFailed{2, {"失败", "failed"}, false};
const Step kEndpointIndependent{2, "Endpoint Independent", true};
const Step kProbeUnavailable{3, {"探测节点不可用", "probe unavailable"}, false};
const Step kTooMuchLoss{3, {"丢包过多", "too much packet loss"}, false};
// Steps 1 to 4 under a mapping that is not endpoint-independent.
std::vector<Step> symmetricSteps(const char* mappingName) {
  return {kStep1,
          {2, mappingName, false},
          {3, {"跳过（对称型）", "skipped (symmetric)"}, false},
          {4, {"不可达", "unreachable"}, false}};
}
const Both kTooLossy{"网络丢包过多，无法判断过滤行为: 8 attempts lost",
                     "the network lost too many packets to judge the filtering: 8 attempts lost"};
const Both kMappingChanged{"检测期间 NAT 改变了端口映射: 203.0.113.7:40000 → 203.0.113.7:50000",
                           "the NAT changed the mapping during the test: "
                           "203.0.113.7:40000 → 203.0.113.7:50000"};

Script eim(std::optional<Observation<bool>> differentIp,
           std::optional<Observation<bool>> differentPort = std::nullopt) {
  return {.binding1 = mapped(kE1),
          .binding2 = mapped(kE1),
          .binding3 = mapped(kE1),
          .differentIp = std::move(differentIp),
          .differentPort = std::move(differentPort)};
}

TEST(DetectionProcedureTest, DecidesEveryRowFromTheObservations) {
  const std::vector<std::string> probedOnce = {kBind1, kKeepAlive, kBind2, kProbeIp, kBind3};
  const std::vector<std::string> probedTwice = {kBind1,   kKeepAlive, kBind2,
                                                kProbeIp, kBind3,     kProbePort};
  const Case cases[] = {
      // The outcome table.
      {.what = "EIM, the different-IP marker arrived: the different-port probe is not needed",
       .script = eim(arrived(true)),
       .calls = probedOnce,
       .steps = {kStep1,
                 kEndpointIndependent,
                 {3, "Endpoint Independent", true},
                 {4, {"完全可达", "fully reachable"}, true}},
       .verdict = kFullCone,
       .filterTest1 = true},
      {.what = "EIM, only the different-port marker arrived",
       .script = eim(arrived(false), arrived(true)),
       .calls = probedTwice,
       .steps = {kStep1,
                 kEndpointIndependent,
                 {3, "Address Dependent", true},
                 {4, {"部分可达", "partially reachable"}, true}},
       .verdict = kRestrictedCone,
       .filterTest2 = true},
      {.what = "EIM, neither marker arrived",
       .script = eim(arrived(false), arrived(false)),
       .calls = probedTwice,
       .steps = {kStep1,
                 kEndpointIndependent,
                 {3, "Port Dependent", false},
                 {4, {"受限", "restricted"}, false}},
       .verdict = kPortRestrictedCone},
      {.what = "ADM: the marker that arrived is moot",
       .script = {.binding1 = mapped(kE1),
                  .binding2 = mapped(kE1),
                  .binding3 = mapped(kOtherPort),
                  .differentIp = arrived(true)},
       .calls = probedOnce,
       .steps = symmetricSteps("Address Dependent"),
       .verdict = symmetric("ADM"),
       .filterTest1 = true},
      // Bindings 1 and 2 differ, so the probe that follows only fills the raw
      // data; its failure is moot.
      {.what = "APDM: the failed probe is moot",
       .script = {.binding1 = mapped(kE1),
                  .binding2 = mapped(kOtherAddress),
                  .binding3 = mapped(kOtherAddress),
                  .differentIp = unavailable()},
       .calls = {kBind1, kKeepAlive, kBind2, kProbeIpToRecord, kBind3},
       .steps = symmetricSteps("Address & Port Dependent"),
       .verdict = symmetric("APDM")},

      // A failed observation ends the detection in the step it belongs to.
      {.what = "binding 1",
       .script = {.binding1 = noAnswer()},
       .calls = {kBind1},
       .steps = {{1, {"失败", "failed"}, false}},
       .error = {"STUN 绑定失败 (Server A:P1): no answer",
                 "STUN binding failed (Server A:P1): no answer"},
       .cause = "no answer"},
      {.what = "binding 2",
       .script = {.binding1 = mapped(kE1), .binding2 = noAnswer()},
       .calls = {kBind1, kKeepAlive, kBind2},
       .steps = {kStep1, kMappingFailed},
       .error = {"STUN 绑定失败 (Server A:P2): no answer",
                 "STUN binding failed (Server A:P2): no answer"},
       .cause = "no answer"},
      {.what = "binding 3, after a marker had arrived",
       .script = {.binding1 = mapped(kE1),
                  .binding2 = mapped(kE1),
                  .binding3 = noAnswer(),
                  .differentIp = arrived(true)},
       .calls = probedOnce,
       .steps = {kStep1, kMappingFailed},
       .error = {"STUN 绑定失败 (Server B:P1): no answer",
                 "STUN binding failed (Server B:P1): no answer"},
       .cause = "no answer"},
      {.what = "the different-IP probe under EIM: the different-port probe is not tried",
       .script = eim(unavailable()),
       .calls = probedOnce,
       .steps = {kStep1, kEndpointIndependent, kProbeUnavailable},
       .error = {"无法验证不同 IP 的回连能力: probe API said 502",
                 "unable to verify return traffic from a different IP: probe API said 502"},
       .cause = "probe API said 502"},
      // Too much loss to tell a lost marker from a filtered one: no verdict.
      {.what = "the different-IP probe gives up for loss",
       .script = eim(tooLossy()),
       .calls = probedOnce,
       .steps = {kStep1, kEndpointIndependent, kTooMuchLoss},
       .error = kTooLossy,
       .cause = "8 attempts lost"},
      {.what = "the different-port probe gives up for loss",
       .script = eim(arrived(false), tooLossy()),
       .calls = probedTwice,
       .steps = {kStep1, kEndpointIndependent, kTooMuchLoss},
       .error = kTooLossy,
       .cause = "8 attempts lost"},
      // Under a mapping found to be address-dependent only at binding 3, the
      // probe that gave up is moot as well.
      {.what = "ADM: a probe that gave up for loss is moot",
       .script = {.binding1 = mapped(kE1),
                  .binding2 = mapped(kE1),
                  .binding3 = mapped(kOtherPort),
                  .differentIp = tooLossy()},
       .calls = probedOnce,
       .steps = symmetricSteps("Address Dependent"),
       .verdict = symmetric("ADM")},
      {.what = "the different-port probe",
       .script = eim(arrived(false), unavailable()),
       .calls = probedTwice,
       .steps = {kStep1, kEndpointIndependent, kProbeUnavailable},
       .error = {"无法验证不同端口的回连能力: probe API said 502",
                 "unable to verify return traffic from a different port: probe API said 502"},
       .cause = "probe API said 502"},

      // A changed mapping outweighs whatever the operation that waited saw.
      {.what = "mapping changed during binding 2, which answered",
       .script = {.binding1 = mapped(kE1), .binding2 = remapped(mapped(kE1))},
       .calls = {kBind1, kKeepAlive, kBind2},
       .steps = {kStep1, kMappingFailed},
       .error = kMappingChanged,
       .cause = kRemappedText},
      {.what = "mapping changed during binding 2, which failed",
       .script = {.binding1 = mapped(kE1), .binding2 = remapped(noAnswer())},
       .calls = {kBind1, kKeepAlive, kBind2},
       .steps = {kStep1, kMappingFailed},
       .error = kMappingChanged,
       .cause = kRemappedText},
      {.what = "mapping changed during the different-IP probe: binding 3 is not made",
       .script = {.binding1 = mapped(kE1),
                  .binding2 = mapped(kE1),
                  .differentIp = remapped(arrived(true))},
       .calls = {kBind1, kKeepAlive, kBind2, kProbeIp},
       .steps = {kStep1, kMappingFailed},
       .error = kMappingChanged,
       .cause = kRemappedText},
      {.what = "mapping changed during binding 3, whose answer would make it symmetric",
       .script = {.binding1 = mapped(kE1),
                  .binding2 = mapped(kE1),
                  .binding3 = remapped(mapped(kRemapped)),
                  .differentIp = arrived(false)},
       .calls = probedOnce,
       .steps = {kStep1, kMappingFailed},
       .error = kMappingChanged,
       .cause = kRemappedText},
      {.what = "mapping changed during the different-port probe",
       .script = eim(arrived(false), remapped(arrived(true))),
       .calls = probedTwice,
       .steps = {kStep1, kEndpointIndependent, {3, {"失败", "failed"}, false}},
       .error = kMappingChanged,
       .cause = kRemappedText},
  };

  for (const char* language : {"zh", "en"}) {
    ui::SetLanguage(language);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " in " + language);
      FakeObservations observations(c.script);
      RecordedProgress progress;
      announceDetection(progress);
      const base::Expected<Result> result =
          runDetectionProcedure(observations, observations, progress);

      EXPECT_EQ(observations.calls, c.calls);
      std::vector<std::string> events = {
          testsupport::sectionLine(Both("开始检测", "Starting detection").in(language))};
      for (const Step& s : c.steps) {
        events.push_back(testsupport::stepLine(s.number, kLabels[s.number - 1].in(language),
                                               s.detail.in(language), s.ok));
      }
      EXPECT_EQ(progress.events, events);

      if (!c.verdict) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), c.error.in(language));
        // The observation's own error stays at the end of the chain, and a
        // changed mapping stays recognisable by its detail.
        const Error* innermost = &result.error();
        while (innermost->cause() != nullptr) innermost = innermost->cause();
        EXPECT_EQ(innermost->message(), c.cause);
        EXPECT_EQ(result.error().find<MappingChanged>() != nullptr,
                  std::string_view(c.cause) == kRemappedText);
        continue;
      }
      ASSERT_TRUE(result.has_value()) << result.error().message();
      const Verdict& v = *c.verdict;
      EXPECT_EQ(result->PublicIP, "203.0.113.7");
      EXPECT_EQ(result->MappingBehavior, v.mapping);
      EXPECT_EQ(result->FilteringBehavior, v.filtering);
      EXPECT_EQ(result->NATType, v.natType);
      EXPECT_EQ(result->NATLevel, v.level);
      EXPECT_EQ(result->Connectivity, v.connectivity.in(language));
      EXPECT_EQ(result->DurationMs, 0);
      EXPECT_EQ(result->RawData.MappedAddr1, c.script.binding1->outcome->toString());
      EXPECT_EQ(result->RawData.MappedAddr2, c.script.binding2->outcome->toString());
      EXPECT_EQ(result->RawData.MappedAddr3, c.script.binding3->outcome->toString());
      EXPECT_EQ(result->RawData.FilterTest1, c.filterTest1);
      EXPECT_EQ(result->RawData.FilterTest2, c.filterTest2);
    }
  }
  ui::SetLanguage("zh");
}

}  // namespace
}  // namespace nat
