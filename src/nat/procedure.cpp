#include "nat/procedure.h"

#include <string>
#include <utility>

#include "ui/language.h"

namespace nat {
namespace {

using base::Error;
using base::Ipv4Endpoint;
using ui::T;

constexpr int kSteps = 4;

const char* publicIpLabel() { return T("获取公网 IP...", "Getting public IP..."); }
const char* mappingLabel() { return T("测试端口映射行为...", "Testing mapping behavior..."); }
const char* filteringLabel() { return T("测试端口过滤行为...", "Testing filtering behavior..."); }
const char* reachabilityLabel() {
  return T("验证外部可达性...", "Verifying external reachability...");
}
const char* failedDetail() { return T("失败", "failed"); }
const char* probeUnavailableDetail() { return T("探测节点不可用", "probe unavailable"); }
const char* tooMuchLossDetail() { return T("丢包过多", "too much packet loss"); }

// The server endpoint of a binding as failures name it.
const char* bindingName(BindingTarget target) {
  switch (target) {
    case BindingTarget::kServerAFirstPort:
      return "Server A:P1";
    case BindingTarget::kServerASecondPort:
      return "Server A:P2";
    case BindingTarget::kServerBFirstPort:
      return "Server B:P1";
  }
  return "";
}

Error bindingFailed(BindingTarget target, Error cause) {
  return Error::wrap(T("STUN 绑定失败 ({0})", "STUN binding failed ({0})", {bindingName(target)}),
                     std::move(cause));
}

// One row of the outcome table; the connectivity word is picked with T when
// the Result is built.
struct Outcome {
  const char* filtering;
  const char* natType;
  int level;
  const char* connectivityZh;
  const char* connectivityEn;
};

constexpr Outcome kFullCone{"EIF", "Full Cone NAT", 1, "优秀", "Excellent"};
constexpr Outcome kRestrictedCone{"ADF", "Restricted Cone NAT", 2, "良好", "Good"};
constexpr Outcome kPortRestrictedCone{"APDF", "Port Restricted Cone NAT", 3, "中等", "Moderate"};
constexpr Outcome kSymmetric{"N/A", "Symmetric NAT", 4, "差", "Poor"};

// Per mapping, in the order of its enumerators: the code that the Result
// and the report carry, and the name that the mapping step shows.
struct MappingTexts {
  const char* code;
  const char* name;
};

const MappingTexts& textsOf(Mapping mapping) {
  static constexpr MappingTexts kTexts[] = {{.code = "EIM", .name = "Endpoint Independent"},
                                            {.code = "ADM", .name = "Address Dependent"},
                                            {.code = "APDM", .name = "Address & Port Dependent"}};
  return kTexts[static_cast<size_t>(mapping)];
}

nat::Result buildResult(const Outcome& outcome, Mapping mapping, const Ipv4Endpoint& e1,
                        RawData raw) {
  nat::Result result;
  result.PublicIP = e1.addressText();
  result.MappingBehavior = textsOf(mapping).code;
  result.FilteringBehavior = outcome.filtering;
  result.NATType = outcome.natType;
  result.NATLevel = outcome.level;
  result.Connectivity = T(outcome.connectivityZh, outcome.connectivityEn);
  result.RawData = std::move(raw);
  return result;
}

// One detection's way through the steps; each member function is one
// decision, and every way out reports the step it ended in.
class Procedure {
 public:
  Procedure(StunBindings& bindings, FilteringProbes& probes, DetectionProgress& progress)
      : bindings_(bindings), probes_(probes), progress_(progress) {}

  base::Expected<Result> run();

 private:
  void step(int number, std::string_view label, std::string_view detail, bool ok) {
    progress_.step({number, kSteps, label, detail, ok});
  }

  // A refresh answer showed another endpoint than binding 1's: the NAT has
  // dropped the mapping and made a new one, so observations before and after
  // the change do not concern the same mapping and no verdict can be taken.
  // `number` is the first step whose line has not been shown yet.
  Error mappingChangedFailure(int number, const char* label, Error cause) {
    step(number, label, failedDetail(), false);
    return Error::wrap(
        T("检测期间 NAT 改变了端口映射", "the NAT changed the mapping during the test"),
        std::move(cause));
  }

  // A probe under an endpoint-independent mapping could not say whether its
  // marker comes: the API failed, or the path lost too many packets for a
  // missing marker to mean anything. `sentence` says which return traffic
  // could not be verified.
  Error probeFailure(const Error& cause, const char* sentence) {
    if (cause.find<TooMuchLoss>() != nullptr) {
      step(3, filteringLabel(), tooMuchLossDetail(), false);
      return Error::wrap(T("网络丢包过多，无法判断过滤行为",
                           "the network lost too many packets to judge the filtering"),
                         cause);
    }
    step(3, filteringLabel(), probeUnavailableDetail(), false);
    return Error::wrap(sentence, cause);
  }

  // Bindings 2 and 3 are made while the mapping is kept alive: a changed
  // mapping ends the detection in step 2 whatever the binding saw, and so
  // does a binding that failed.
  base::Expected<Ipv4Endpoint> mappingBinding(BindingTarget target) {
    auto bound = bindings_.bind(target);
    if (bound.mappingChanged) {
      return base::failure(
          mappingChangedFailure(2, mappingLabel(), std::move(*bound.mappingChanged)));
    }
    if (!bound.outcome) {
      step(2, mappingLabel(), failedDetail(), false);
      return base::failure(bindingFailed(target, std::move(bound.outcome.error())));
    }
    return *bound.outcome;
  }

  base::Expected<Result> filtering(Mapping mapping, const Ipv4Endpoint& e1,
                                   const base::Expected<bool>& differentIp, RawData raw);

  StunBindings& bindings_;
  FilteringProbes& probes_;
  DetectionProgress& progress_;
};

base::Expected<Result> Procedure::run() {
  RawData raw;

  auto first = bindings_.bind(BindingTarget::kServerAFirstPort);
  if (!first.outcome) {
    step(1, publicIpLabel(), failedDetail(), false);
    return base::failure(bindingFailed(BindingTarget::kServerAFirstPort, first.outcome.error()));
  }
  const Ipv4Endpoint e1 = *first.outcome;
  raw.MappedAddr1 = e1.toString();
  step(1, publicIpLabel(), e1.addressText(), true);
  bindings_.keepMappingAlive(e1);

  // After every operation that waited, a changed mapping is looked at before
  // the operation's own outcome: once the mapping has changed, that outcome
  // means nothing.
  auto e2 = mappingBinding(BindingTarget::kServerASecondPort);
  if (!e2) return base::failure(std::move(e2.error()));
  raw.MappedAddr2 = e2->toString();

  // Bindings 1 and 2 that differ already make the mapping port-dependent:
  // the filtering will not be judged, and this probe only fills the raw data.
  const ProbePurpose differentIpPurpose =
      e1 == *e2 ? ProbePurpose::kJudgeFiltering : ProbePurpose::kRecordOnly;
  auto differentIp = probes_.probe(ProbeMode::kDifferentIp, e1, differentIpPurpose);
  if (differentIp.mappingChanged) {
    return base::failure(
        mappingChangedFailure(2, mappingLabel(), std::move(*differentIp.mappingChanged)));
  }
  raw.FilterTest1 = differentIp.outcome.value_or(false);

  auto e3 = mappingBinding(BindingTarget::kServerBFirstPort);
  if (!e3) return base::failure(std::move(e3.error()));
  raw.MappedAddr3 = e3->toString();

  const Mapping mapping = classifyMapping(e1, *e2, *e3);
  step(2, mappingLabel(), mappingName(mapping), mapping == Mapping::kEndpointIndependent);
  return filtering(mapping, e1, differentIp.outcome, std::move(raw));
}

base::Expected<Result> Procedure::filtering(Mapping mapping, const Ipv4Endpoint& e1,
                                            const base::Expected<bool>& differentIp, RawData raw) {
  // Under a mapping that changes per destination the probes cannot say
  // anything about filtering, so the probe's outcome, error or not, is moot.
  if (mapping != Mapping::kEndpointIndependent) {
    step(3, filteringLabel(), T("跳过（对称型）", "skipped (symmetric)"), false);
    step(4, reachabilityLabel(), T("不可达", "unreachable"), false);
    return buildResult(kSymmetric, mapping, e1, std::move(raw));
  }

  if (!differentIp) {
    return base::failure(probeFailure(
        differentIp.error(),
        T("无法验证不同 IP 的回连能力", "unable to verify return traffic from a different IP")));
  }

  if (*differentIp) {
    step(3, filteringLabel(), "Endpoint Independent", true);
    step(4, reachabilityLabel(), T("完全可达", "fully reachable"), true);
    return buildResult(kFullCone, mapping, e1, std::move(raw));
  }

  auto differentPort = probes_.probe(ProbeMode::kDifferentPort, e1, ProbePurpose::kJudgeFiltering);
  if (differentPort.mappingChanged) {
    return base::failure(
        mappingChangedFailure(3, filteringLabel(), std::move(*differentPort.mappingChanged)));
  }
  if (!differentPort.outcome) {
    return base::failure(probeFailure(
        differentPort.outcome.error(),
        T("无法验证不同端口的回连能力", "unable to verify return traffic from a different port")));
  }
  raw.FilterTest2 = *differentPort.outcome;

  if (*differentPort.outcome) {
    step(3, filteringLabel(), "Address Dependent", true);
    step(4, reachabilityLabel(), T("部分可达", "partially reachable"), true);
    return buildResult(kRestrictedCone, mapping, e1, std::move(raw));
  }
  step(3, filteringLabel(), "Port Dependent", false);
  step(4, reachabilityLabel(), T("受限", "restricted"), false);
  return buildResult(kPortRestrictedCone, mapping, e1, std::move(raw));
}

}  // namespace

Mapping classifyMapping(const Ipv4Endpoint& e1, const Ipv4Endpoint& e2, const Ipv4Endpoint& e3) {
  if (e1 == e2 && e2 == e3) return Mapping::kEndpointIndependent;
  if (e1 == e2) return Mapping::kAddressDependent;
  return Mapping::kAddressAndPortDependent;
}

const char* mappingName(Mapping mapping) { return textsOf(mapping).name; }

void announceDetection(DetectionProgress& progress) {
  progress.section(T("开始检测", "Starting detection"));
}

base::Expected<Result> runDetectionProcedure(StunBindings& bindings, FilteringProbes& probes,
                                             DetectionProgress& progress) {
  return Procedure(bindings, probes, progress).run();
}

}  // namespace nat
