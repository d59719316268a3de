#include "nat/detect.h"

#include <cassert>
#include <chrono>
#include <utility>

#include "base/json.h"
#include "build_config.h"
#include "nat/refresh.h"
#include "ui/language.h"
#include "ui/terminal.h"

namespace nat {
namespace {

using base::Error;
using base::Ipv4Endpoint;
using ui::T;

using Clock = std::chrono::steady_clock;

constexpr int kSteps = 4;
// The STUN and probe ports are the same on both built-in servers.
constexpr int kStunPort1 = 20000;
constexpr int kStunPort2 = 20001;
constexpr int kProbePort = 20003;

const char* publicIpLabel() { return T("获取公网 IP...", "Getting public IP..."); }
const char* mappingLabel() { return T("测试端口映射行为...", "Testing mapping behavior..."); }
const char* filteringLabel() { return T("测试端口过滤行为...", "Testing filtering behavior..."); }
const char* reachabilityLabel() {
  return T("验证外部可达性...", "Verifying external reachability...");
}
const char* failedDetail() { return T("失败", "failed"); }

Error bindingFailed(std::string_view which, Error cause) {
  return Error::wrap(
      std::string(T("STUN 绑定失败", "STUN binding failed")) + " (" + std::string(which) + ")",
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

// A refresh answer showed another endpoint than binding 1's: the NAT has
// dropped the mapping and made a new one, so observations before and after
// the change do not concern the same mapping and no verdict can be taken.
// `step` is the first step whose line has not been printed yet.
Error mappingChangedFailure(int step, const char* label, Error cause) {
  ui::PrintStep(step, kSteps, label, failedDetail(), false);
  return Error::wrap(
      T("检测期间 NAT 改变了端口映射", "the NAT changed the mapping during the test"),
      std::move(cause));
}

nat::Result buildResult(const Outcome& outcome, std::string mapping, const Ipv4Endpoint& e1,
                        RawData raw, Clock::time_point start) {
  nat::Result result;
  result.PublicIP = e1.addressText();
  result.MappingBehavior = std::move(mapping);
  result.FilteringBehavior = outcome.filtering;
  result.NATType = outcome.natType;
  result.NATLevel = outcome.level;
  result.Connectivity = T(outcome.connectivityZh, outcome.connectivityEn);
  // Whole milliseconds, the fraction cut off.
  result.DurationMs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count() /
      1'000'000;
  result.RawData = std::move(raw);
  return result;
}

}  // namespace

const std::vector<stunServer> servers = {
    {build_config::kServerA, {kStunPort1, kStunPort2}, kProbePort},
    {build_config::kServerB, {kStunPort1, kStunPort2}, kProbePort},
};

nlohmann::ordered_json RawData::toJson() const {
  nlohmann::ordered_json json;
  json["mapped_addr_1"] = MappedAddr1;
  json["mapped_addr_2"] = MappedAddr2;
  json["mapped_addr_3"] = MappedAddr3;
  json["filter_test_1"] = FilterTest1;
  json["filter_test_2"] = FilterTest2;
  return json;
}

std::string Result::LevelName() const {
  switch (NATLevel) {
    case 1:
      return "NAT1";
    case 2:
      return "NAT2";
    case 3:
      return "NAT3";
    case 4:
      return "NAT4";
    default:
      return "Unknown";
  }
}

std::string Result::RawJSON() const { return base::json::encode(RawData.toJson()); }

nlohmann::ordered_json Result::toJson() const {
  nlohmann::ordered_json json;
  json["public_ip"] = PublicIP;
  json["mapping_behavior"] = MappingBehavior;
  json["filtering_behavior"] = FilteringBehavior;
  json["nat_type"] = NATType;
  json["nat_level"] = NATLevel;
  json["connectivity"] = Connectivity;
  json["duration_ms"] = DurationMs;
  json["raw_data"] = RawData.toJson();
  return json;
}

bool sameMapping(const Ipv4Endpoint& a, const Ipv4Endpoint& b) {
  return a.port == b.port && a.address == b.address;
}

std::string classifyMapping(const Ipv4Endpoint& e1, const Ipv4Endpoint& e2,
                            const Ipv4Endpoint& e3) {
  if (sameMapping(e1, e2) && sameMapping(e2, e3)) return "EIM";
  if (sameMapping(e1, e2)) return "ADM";
  return "APDM";
}

std::string mappingName(std::string_view code) {
  if (code == "EIM") return "Endpoint Independent";
  if (code == "ADM") return "Address Dependent";
  if (code == "APDM") return "Address & Port Dependent";
  return std::string(code);
}

base::Expected<nat::Result> detectAgainst(const DetectionSettings& settings) {
  assert(settings.servers.size() >= 2 && settings.servers[0].Ports.size() >= 2 &&
         !settings.servers[1].Ports.empty());
  const stunServer& serverA = settings.servers[0];
  const stunServer& serverB = settings.servers[1];

  ui::PrintSection(T("开始检测", "Starting detection"));
  const Clock::time_point start = Clock::now();

  // One socket carries every exchange, so that all observations concern the
  // same NAT mapping. It is closed when it goes out of scope, whichever way
  // the detection ends.
  auto opened = base::UdpSocket::open();
  if (!opened) {
    return base::failure(
        Error::wrap(T("创建 UDP socket 失败", "failed to create UDP socket"), opened.error()));
  }
  base::UdpSocket& socket = *opened;
  RawData raw;

  auto e1 = stunBinding(socket, serverA.Host, serverA.Ports[0], settings.binding);
  if (!e1) {
    ui::PrintStep(1, kSteps, publicIpLabel(), failedDetail(), false);
    return base::failure(bindingFailed("Server A:P1", e1.error()));
  }
  raw.MappedAddr1 = e1->toString();
  ui::PrintStep(1, kSteps, publicIpLabel(), e1->addressText(), true);

  // Binding 1 has just resolved the same text, so this cannot fail in
  // practice; should it, binding 1's server is what could not be reached.
  auto serverA1 = base::resolveUdp4(serverA.Host + ":" + std::to_string(serverA.Ports[0]));
  if (!serverA1) {
    ui::PrintStep(2, kSteps, mappingLabel(), failedDetail(), false);
    return base::failure(bindingFailed("Server A:P1", serverA1.error()));
  }
  MappingRefresher refresher(socket, *serverA1, *e1, settings.refreshInterval, Clock::now());
  // Checked after every operation that waited, before its own outcome: once
  // the mapping has changed, that outcome means nothing.

  auto e2 = stunBinding(socket, serverA.Host, serverA.Ports[1], settings.binding, &refresher);
  if (auto cause = refresher.mappingChanged()) {
    return base::failure(mappingChangedFailure(2, mappingLabel(), std::move(*cause)));
  }
  if (!e2) {
    ui::PrintStep(2, kSteps, mappingLabel(), failedDetail(), false);
    return base::failure(bindingFailed("Server A:P2", e2.error()));
  }
  raw.MappedAddr2 = e2->toString();

  // The different-IP probe must run while the socket has sent to Server A
  // only: after binding 3 a datagram from Server B's address would no longer
  // be unsolicited for an address-dependent filter.
  auto differentIp =
      testFilteringReal(socket, *e1, serverB, ProbeMode::kDifferentIp, settings.probe, &refresher);
  if (auto cause = refresher.mappingChanged()) {
    return base::failure(mappingChangedFailure(2, mappingLabel(), std::move(*cause)));
  }
  raw.FilterTest1 = differentIp.value_or(false);

  auto e3 = stunBinding(socket, serverB.Host, serverB.Ports[0], settings.binding, &refresher);
  if (auto cause = refresher.mappingChanged()) {
    return base::failure(mappingChangedFailure(2, mappingLabel(), std::move(*cause)));
  }
  if (!e3) {
    ui::PrintStep(2, kSteps, mappingLabel(), failedDetail(), false);
    return base::failure(bindingFailed("Server B:P1", e3.error()));
  }
  raw.MappedAddr3 = e3->toString();

  std::string mapping = classifyMapping(*e1, *e2, *e3);
  ui::PrintStep(2, kSteps, mappingLabel(), mappingName(mapping), mapping == "EIM");

  // Under a mapping that changes per destination the probes cannot say
  // anything about filtering, so the probe's outcome, error or not, is moot.
  if (mapping != "EIM") {
    ui::PrintStep(3, kSteps, filteringLabel(), T("跳过（对称型）", "skipped (symmetric)"), false);
    ui::PrintStep(4, kSteps, reachabilityLabel(), T("不可达", "unreachable"), false);
    return buildResult(kSymmetric, std::move(mapping), *e1, std::move(raw), start);
  }

  if (!differentIp) {
    ui::PrintStep(3, kSteps, filteringLabel(), T("探测节点不可用", "probe unavailable"), false);
    return base::failure(Error::wrap(
        T("无法验证不同 IP 的回连能力", "unable to verify return traffic from a different IP"),
        differentIp.error()));
  }

  if (*differentIp) {
    ui::PrintStep(3, kSteps, filteringLabel(), "Endpoint Independent", true);
    ui::PrintStep(4, kSteps, reachabilityLabel(), T("完全可达", "fully reachable"), true);
    return buildResult(kFullCone, std::move(mapping), *e1, std::move(raw), start);
  }

  auto differentPort = testFilteringReal(socket, *e1, serverA, ProbeMode::kDifferentPort,
                                         settings.probe, &refresher);
  if (auto cause = refresher.mappingChanged()) {
    return base::failure(mappingChangedFailure(3, filteringLabel(), std::move(*cause)));
  }
  if (!differentPort) {
    ui::PrintStep(3, kSteps, filteringLabel(), T("探测节点不可用", "probe unavailable"), false);
    return base::failure(Error::wrap(
        T("无法验证不同端口的回连能力", "unable to verify return traffic from a different port"),
        differentPort.error()));
  }
  raw.FilterTest2 = *differentPort;

  if (*differentPort) {
    ui::PrintStep(3, kSteps, filteringLabel(), "Address Dependent", true);
    ui::PrintStep(4, kSteps, reachabilityLabel(), T("部分可达", "partially reachable"), true);
    return buildResult(kRestrictedCone, std::move(mapping), *e1, std::move(raw), start);
  }
  ui::PrintStep(3, kSteps, filteringLabel(), "Port Dependent", false);
  ui::PrintStep(4, kSteps, reachabilityLabel(), T("受限", "restricted"), false);
  return buildResult(kPortRestrictedCone, std::move(mapping), *e1, std::move(raw), start);
}

base::Expected<nat::Result> Detect() { return detectAgainst(DetectionSettings{}); }

}  // namespace nat
