/*
 * Turns the facts of a diagnosis into findings, then derives the advice and the grade from those
 * findings together with the facts. The facts arrive in two parts: detectionFacts copies what the
 * detection measured, and the caller has to add the route, the router's answers and the probe
 * results before calling diagnose. Nothing is kept between calls, so the same facts give the same
 * diagnosis. A measurement that is missing either adds no finding or adds one that says it is
 * unknown. The switches in the second half turn the resulting codes into bilingual text for people
 * and into fixed identifiers.
 */
#include "diag/layers.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>

#include "ui/language.h"

namespace diag {
namespace {

// The advice and the grade look findings up through this search, so the order of the list matters
// for display but not for them.
bool has(const std::vector<Finding>& findings, Finding finding) {
  return std::ranges::find(findings, finding) != findings.end();
}

// The one external address that the answering protocols report, the kind of
// disagreement otherwise. 0.0.0.0 is how NAT-PMP says it has no address.
struct ExternalAddress {
  // Empty both when no protocol gave a usable address and when two of them contradict each other;
  // `disagree` tells the two cases apart.
  std::optional<Ipv4Address> address;
  bool disagree = false;
};

// The pointers refer into `facts`, so the array must not outlive it. The order of the three has no
// effect on the rules, which ask whether some answer has a property or whether the addresses
// agree.
std::array<const RouterAnswer*, 3> answersOf(const Facts& facts) {
  return {&facts.natPmp, &facts.pcp, &facts.upnp};
}

// Folds the three answers into one. If two protocols report A and the third is silent, the result
// is A; if one reports A and another B, the result is no address with `disagree` set.
ExternalAddress routerExternalAddress(const Facts& facts) {
  ExternalAddress external;
  for (const RouterAnswer* answer : answersOf(facts)) {
    // Silence, or an answer without an address, is no contradiction, so it leaves the result of
    // the other protocols as it is.
    if (!answer->answered || !answer->externalAddress) continue;
    // Without this skip, a protocol that has no address would seem to contradict another that
    // reports a real one.
    if (*answer->externalAddress == Ipv4Address{}) continue;
    if (external.address && *external.address != *answer->externalAddress) {
      external.disagree = true;
    }
    // After a mismatch this holds the later address, which does no harm: the flag is not cleared
    // again. With A, B, B the third answer matches the second, yet the disagreement stands.
    external.address = *answer->externalAddress;
  }
  // Dropping the address lets a caller that tests `address` alone, as pathFindings does, treat a
  // contradiction as not known.
  if (external.disagree) external.address.reset();
  return external;
}

// Rules 5 to 14: what the router says about itself and beyond.
std::vector<Finding> routerFindings(const Facts& facts) {
  // Runs when withoutNat is false. The findings about the NAT layers exclude one another, while
  // those about forwarding and connection can stand beside them.
  std::vector<Finding> findings;
  const auto answers = answersOf(facts);
  const bool anyAnswered = std::ranges::any_of(answers, [](auto* a) { return a->answered; });
  // Silence counts against a router when there is a gateway that could have answered. The next
  // rule covers the route without a gateway, so the two findings never appear together.
  if (facts.gateway && !anyAnswered) findings.push_back(Finding::kRouterSilent);
  // Without a local address the route itself was not read, and kWayOutUnknown already reports
  // that; a missing gateway would then prove nothing.
  if (facts.local && !facts.gateway) findings.push_back(Finding::kNoGateway);

  const ExternalAddress external = routerExternalAddress(facts);
  // True once a finding has spoken about the layers. It keeps kLayersUnknown from being added next
  // to a finding that already explains them.
  bool layersKnown = false;
  if (external.disagree) {
    findings.push_back(Finding::kRouterAnswersDisagree);
    layersKnown = true;  // Not known either, but that finding says so.
  } else if (external.address) {
    const Ipv4Address& x = *external.address;
    layersKnown = true;
    // Equality is tested before the address ranges, so a router that holds the public address
    // counts as the only NAT whatever range that address is in. The two range tests after it do
    // not need the public address: a shared or private address on the router's outside shows a
    // further NAT even when the public address is not known.
    if (facts.publicAddress && x == *facts.publicAddress) {
      findings.push_back(Finding::kRouterOnlyNat);
    } else if (isSharedAddressSpace(x)) {
      findings.push_back(Finding::kCarrierNatBeyondRouter);
    } else if (isPrivateAddress(x)) {
      findings.push_back(Finding::kSecondNatAtHome);
    } else if (facts.publicAddress) {
      findings.push_back(Finding::kRouterAddressUnexplained);
    } else {
      // The router's address is neither shared nor private, but there is no public address to
      // compare it with, so it does not settle how many layers there are and kLayersUnknown
      // follows.
      layersKnown = false;
    }
  }
  // One protocol that says so is enough. The flag counts together with `answered`, so a silent
  // protocol cannot trigger the rule.
  if (std::ranges::any_of(answers,
                          [](auto* a) { return a->answered && a->forwardingImpossible; })) {
    findings.push_back(Finding::kRouterCannotForward);
  }
  if (std::ranges::any_of(answers, [](auto* a) { return a->answered && a->notConnected; })) {
    findings.push_back(Finding::kRouterNotConnected);
  }
  // A silent router ends up here as well: it gave no address, so kRouterSilent and kLayersUnknown
  // are both reported.
  if (!layersKnown) findings.push_back(Finding::kLayersUnknown);
  return findings;
}

// Rules 2, 2a, 3, 3a and 4: what the way out itself shows.
std::vector<Finding> pathFindings(const Facts& facts) {
  // Returns early because the port and carrier rules below describe a translation, and here there
  // is none. A filteringBehavior other than the two tested, an empty one included, leaves kNoNat
  // on its own.
  if (withoutNat(facts)) {
    // Nothing translates, so what keeps traffic out is a firewall.
    if (facts.filteringBehavior == "ADF" || facts.filteringBehavior == "APDF") {
      return {Finding::kNoNat, Finding::kFirewallFilters};
    }
    return {Finding::kNoNat};
  }
  std::vector<Finding> findings;
  // Equal endpoints were handled above, so this compares the address alone. A local X:5000 seen
  // from outside as X:6000 gives kPortRewritten, and the else keeps kPortNotKept from being added
  // for the same fact.
  if (facts.local && facts.publicAddress && facts.local->address == *facts.publicAddress) {
    findings.push_back(Finding::kPortRewritten);
  } else if (const std::optional<bool> kept = localPortKept(facts)) {
    findings.push_back(*kept ? Finding::kPortKept : Finding::kPortNotKept);
  }
  // A gateway that numbers its inside from the shared address space and
  // reports the public address as its own is the only NAT itself (a carrier's
  // NAT that speaks PCP, or a router numbered so); otherwise an address from
  // that space means a carrier's NAT is the next hop.
  const ExternalAddress external = routerExternalAddress(facts);
  // False while the router's address is unknown or its answers disagree. A local address from the
  // shared space then counts as a sign of a carrier's NAT.
  const bool gatewayIsTheOnlyNat =
      external.address && facts.publicAddress && *external.address == *facts.publicAddress;
  if (facts.local && isSharedAddressSpace(facts.local->address) && !gatewayIsTheOnlyNat) {
    findings.push_back(Finding::kMachineBehindCarrierNat);
  }
  return findings;
}

// Rules 15 to 18.
std::optional<Finding> mappingFinding(ProvenMapping proven) {
  // An untried mapping adds no finding, whereas kUndecided does: it was tried, and the report has
  // to say that the result is open.
  switch (proven) {
    case ProvenMapping::kNotTried:
      return std::nullopt;
    case ProvenMapping::kMarkerIn:
      return Finding::kMappingReachable;
    case ProvenMapping::kMarkerOut:
      return Finding::kMappingBlocked;
    case ProvenMapping::kFailed:
      return Finding::kMappingFailed;
    case ProvenMapping::kUndecided:
      return Finding::kMappingUndecided;
  }
  // Reached for a value outside the enumerators listed above. The switches in this file have no
  // default label, so a compiler can warn when a new enumerator lacks a case; keep it that way
  // when adding one.
  return std::nullopt;
}

// Rules 19 and 20.
std::optional<Finding> bindingChangeFinding(const Facts& facts) {
  // The three tests on the endpoints protect the dereferences in the switch below. With
  // endpoint-independent mapping the comparison is skipped altogether.
  if (endpointIndependent(facts) || !facts.mapped || !facts.mapped2 || !facts.mapped3) {
    return std::nullopt;
  }
  switch (changeBetween(*facts.mapped, *facts.mapped2, *facts.mapped3)) {
    case BindingChange::kNone:
      return std::nullopt;
    case BindingChange::kPort:
      return Finding::kMappingPortChanges;
    // A changed address outranks a changed port. When both moved, kMappingAddressChanges alone is
    // reported, and that finding is also the one that leads to the kOnePublicAddress advice.
    case BindingChange::kAddress:
    case BindingChange::kAddressAndPort:
      return Finding::kMappingAddressChanges;
  }
  return std::nullopt;
}

// Rule 21.
std::optional<Finding> patternFinding(PortPattern pattern) {
  // kNotMeasured and kNoPattern must stay apart: the first means there is nothing to report, the
  // second that bindings were made and showed no rule.
  switch (pattern) {
    case PortPattern::kNotMeasured:
      return std::nullopt;
    case PortPattern::kPreserved:
      return Finding::kPortsPreserved;
    case PortPattern::kSequential:
      return Finding::kPortsSequential;
    case PortPattern::kRandom:
      return Finding::kPortsRandom;
    case PortPattern::kNoPattern:
      return Finding::kNoPortPattern;
  }
  return std::nullopt;
}

// Rule 22.
std::optional<Finding> hairpinFinding(Hairpin hairpin) {
  // As with the port pattern, not having tried is silent, while a try without a clear result is
  // reported as kHairpinUnknown.
  switch (hairpin) {
    case Hairpin::kNotTried:
      return std::nullopt;
    case Hairpin::kReachable:
      return Finding::kHairpinWorks;
    case Hairpin::kUnreachable:
      return Finding::kNoHairpin;
    case Hairpin::kNotKnown:
      return Finding::kHairpinUnknown;
  }
  return std::nullopt;
}

// The rules in the order in which their findings are shown.
std::vector<Finding> findingsOf(const Facts& facts) {
  // The order of the push_back and copy calls is the order of display, so moving a rule changes
  // the report.
  std::vector<Finding> findings;
  // Does not end the run of rules. Without a local address withoutNat is false, so the router's
  // answers are still evaluated.
  if (!facts.local) findings.push_back(Finding::kWayOutUnknown);
  std::ranges::copy(pathFindings(facts), std::back_inserter(findings));
  // Rule 2 leaves out rules 3 to 14.
  if (!withoutNat(facts)) std::ranges::copy(routerFindings(facts), std::back_inserter(findings));
  // The order inside the braces is again the display order: mapping, change between bindings, port
  // pattern, hairpin. Empty optionals are skipped.
  for (const std::optional<Finding> finding :
       {mappingFinding(facts.provenMapping), bindingChangeFinding(facts),
        patternFinding(facts.pattern.pattern), hairpinFinding(facts.hairpin)}) {
    if (finding) findings.push_back(*finding);
  }
  return findings;
}

// Level 1 lets everything in already; 2 to 4 keep unsolicited traffic out.
bool filtersInbound(int natLevel) { return natLevel >= 2 && natLevel <= 4; }

// Builds the advice in the order in which it is shown. Each entry carries the finding that backs
// it, so advice cannot appear without a reason in the same report.
std::vector<Advice> adviceFor(const Facts& facts, const std::vector<Finding>& findings) {
  std::vector<Advice> advice;
  // The first of `bases` that was found backs the advice.
  auto give = [&](AdviceCode code, std::initializer_list<Finding> bases) {
    // The return leaves the lambda, not adviceFor, so one call adds at most one entry. If both
    // carrier findings are present, kAskIspForPublicAddress appears once, with
    // kCarrierNatBeyondRouter as its basis because that is listed first.
    for (Finding basis : bases) {
      if (has(findings, basis)) {
        advice.push_back({.code = code, .basis = basis});
        return;
      }
    }
  };
  const bool carrierNat = has(findings, Finding::kCarrierNatBeyondRouter) ||
                          has(findings, Finding::kMachineBehindCarrierNat);
  const bool mappingWorks = has(findings, Finding::kMappingReachable);

  give(AdviceCode::kAskIspForPublicAddress,
       {Finding::kCarrierNatBeyondRouter, Finding::kMachineBehindCarrierNat});
  // A mapping that was reached from outside shows that the second NAT does not stand in the way,
  // so there is no need to change the outer router.
  if (!mappingWorks) give(AdviceCode::kBridgeOuterRouter, {Finding::kSecondNatAtHome});
  // A mapping on the inner router does not open a NAT beyond it, so this advice is withheld when a
  // carrier's NAT or a second NAT at home was found. Level 1, and a level outside 1 to 4, get no
  // such advice either.
  if (filtersInbound(facts.natLevel) && !carrierNat && !has(findings, Finding::kSecondNatAtHome)) {
    give(AdviceCode::kEnablePortMapping, {Finding::kRouterSilent, Finding::kRouterCannotForward});
  }
  give(AdviceCode::kAppsCanMap, {Finding::kMappingReachable});
  // The two branches cannot both apply: kFirewallFilters comes together with kNoNat, and in that
  // case routerFindings, the source of kRouterOnlyNat, is not run. A blocked mapping without
  // kRouterOnlyNat gets no firewall advice, since a NAT further out may be what drops the traffic.
  if (has(findings, Finding::kFirewallFilters)) {
    give(AdviceCode::kOpenFirewall, {Finding::kFirewallFilters});
  } else if (has(findings, Finding::kRouterOnlyNat)) {
    // With no NAT beyond the router, what drops the mapped port's traffic is
    // a firewall.
    give(AdviceCode::kOpenFirewall, {Finding::kMappingBlocked});
  }
  give(AdviceCode::kOnePublicAddress, {Finding::kMappingAddressChanges});
  // Random ports alone lead to the relay advice. Sequential ports can be predicted, and
  // kNoPortPattern is too little evidence for it.
  give(AdviceCode::kUseRelay, {Finding::kPortsRandom});
  give(AdviceCode::kUseLanAddresses, {Finding::kNoHairpin});
  return advice;
}

// The tests for open come first, so a proven mapping outweighs the level: level 4 with
// kMappingReachable is kOpen, level 4 with kMappingBlocked is kStrict, and level 3 with
// kMappingBlocked is kModerate.
GameGrade gradeOf(const Facts& facts, const std::vector<Finding>& findings) {
  // A machine without NAT but behind a filtering firewall is not open by this test; its level then
  // decides, as for a machine behind a NAT.
  const bool openPath = has(findings, Finding::kNoNat) && !has(findings, Finding::kFirewallFilters);
  if (openPath || facts.natLevel == 1 || has(findings, Finding::kMappingReachable)) {
    return GameGrade::kOpen;
  }
  // A level other than 1 and 4 ends as kModerate, including a value outside that range.
  return facts.natLevel == 4 ? GameGrade::kStrict : GameGrade::kModerate;
}

}  // namespace

// Fills the part of Facts that the detection knows. The local endpoint, gateway, router answers,
// mapping outcome, port pattern and hairpin result keep their defaults, and diagnose judges by
// those defaults if the caller does not set them.
Facts detectionFacts(const nat::Result& result) {
  Facts facts;
  facts.natLevel = result.NATLevel;
  // This address and the three endpoints below are optional in Facts, so a rule has to test them
  // before it reads them.
  facts.publicAddress = parseAddress(result.PublicIP);
  facts.mapped = parseEndpoint(result.RawData.MappedAddr1);
  facts.mapped2 = parseEndpoint(result.RawData.MappedAddr2);
  facts.mapped3 = parseEndpoint(result.RawData.MappedAddr3);
  facts.mappingBehavior = result.MappingBehavior;
  facts.filteringBehavior = result.FilteringBehavior;
  facts.localPort = result.LocalPort;
  return facts;
}

// An exact comparison: another string, an empty one included, counts as not endpoint independent.
bool endpointIndependent(const Facts& facts) { return facts.mappingBehavior == "EIM"; }

// Has three outcomes. With local port 5000, a first mapped port of 5000 gives true and 6000 gives
// false; a missing endpoint or a local port of 0 gives an empty result, which pathFindings turns
// into no finding.
std::optional<bool> localPortKept(const Facts& facts) {
  if (!facts.mapped || facts.localPort == 0) return std::nullopt;
  return facts.mapped->port == facts.localPort;
}

// Compares address and port together, so a machine that holds the public address but leaves by
// another port still counts as translated. If either endpoint is missing the result is false, and
// the rules for a NAT apply.
bool withoutNat(const Facts& facts) {
  return facts.local && facts.mapped && *facts.local == *facts.mapped;
}

// The findings have to be complete first, because the advice and the grade search them.
Diagnosis diagnose(const Facts& facts) {
  Diagnosis diagnosis;
  diagnosis.findings = findingsOf(facts);
  diagnosis.advice = adviceFor(facts, diagnosis.findings);
  diagnosis.grade = gradeOf(facts, diagnosis.findings);
  // The step has a meaning for sequential ports alone; for other patterns portStep keeps its
  // default.
  if (facts.pattern.pattern == PortPattern::kSequential) diagnosis.portStep = facts.pattern.step;
  return diagnosis;
}

// Pass Diagnosis::portStep here; findings other than kPortsSequential ignore it. T takes the
// Chinese text first and the English second, and a new entry must keep that order.
std::string findingText(Finding finding, int portStep) {
  using ui::T;
  switch (finding) {
    case Finding::kWayOutUnknown:
      return T("无法读取通往服务器的路由：本机地址未知",
               "The route towards the server could not be read: this machine's address is not "
               "known");
    case Finding::kNoNat:
      return T("这条路径上没有 NAT：本机自己持有公网地址",
               "No NAT on this path: this machine holds the public address itself");
    case Finding::kFirewallFilters:
      return T("防火墙过滤主动传入的流量：等级描述的是这道防火墙，而非 NAT",
               "A firewall filters unsolicited traffic: the level describes this firewall, not a "
               "NAT");
    case Finding::kPortKept:
      return T("NAT 保留了本地端口", "The NAT kept the local port");
    case Finding::kPortNotKept:
      return T("NAT 换掉了本地端口", "The NAT replaced the local port with another");
    case Finding::kPortRewritten:
      return T("本机持有公网地址，但端口在出去的路上被改写",
               "This machine holds the public address, but its port is rewritten on the way out");
    case Finding::kMachineBehindCarrierNat:
      return T("本机地址在 100.64.0.0/10 内：本机直接位于运营商级 NAT 之后",
               "This machine's address is in 100.64.0.0/10: it sits directly behind a "
               "carrier-grade NAT");
    case Finding::kRouterSilent:
      return T("路由器未应答 UPnP、NAT-PMP 和 PCP",
               "The router did not answer UPnP, NAT-PMP or PCP");
    case Finding::kNoGateway:
      return T("通往服务器的路由没有网关：没有可询问的路由器",
               "The route towards the server has no gateway: there is no router to ask");
    case Finding::kRouterAnswersDisagree:
      return T("路由器报告的外部地址互相矛盾：NAT 层数未知",
               "The router reports different external addresses: the NAT layers are not known");
    case Finding::kRouterOnlyNat:
      return T("路由器的外部地址就是公网地址：路由器是唯一的 NAT",
               "The router's external address is the public address: the router is the only NAT");
    case Finding::kCarrierNatBeyondRouter:
      return T("路由器的外部地址在 100.64.0.0/10 内：路由器之外还有运营商级 NAT",
               "The router's external address is in 100.64.0.0/10: a carrier-grade NAT lies "
               "beyond the router");
    case Finding::kSecondNatAtHome:
      return T("路由器的外部地址是私有地址：家中还有第二层 NAT",
               "The router's external address is private: there is a second NAT at home");
    case Finding::kRouterAddressUnexplained:
      return T("路由器的外部地址不是公网地址：路由器之外是什么未知",
               "The router's external address is not the public address: what lies beyond the "
               "router is not known");
    case Finding::kRouterCannotForward:
      return T("路由器表示无法转发端口", "The router says it cannot forward ports");
    case Finding::kRouterNotConnected:
      return T("路由器表示它未连接到互联网", "The router says it is not connected to the internet");
    case Finding::kLayersUnknown:
      return T("没有路由器告知外部地址：路径上有几层 NAT 未知",
               "No router told its external address: how many NATs stand on the path is not "
               "known");
    case Finding::kMappingReachable:
      return T("端口映射让本机可从任何地方到达（如等级 1），适用于使用 UPnP、NAT-PMP 或 PCP 的应用",
               "A port mapping makes this machine reachable from anywhere (as level 1) for apps "
               "that use UPnP, NAT-PMP or PCP");
    case Finding::kMappingBlocked:
      return T(
          "路由器映射了端口，但来自互联网的流量到不了：路由器之外或本机的 NAT 或防火墙丢弃了它",
          "The router maps the port, but traffic from the internet does not reach it: a NAT "
          "or firewall beyond the router or on this machine drops it");
    case Finding::kMappingFailed:
      return T("路由器未能建立端口映射", "The router did not set up the port mapping");
    case Finding::kMappingUndecided:
      return T("端口映射已建立，但探测未能判断来自互联网的流量能否到达（丢包太多或探测请求失败）",
               "The router mapped the port, but the probes could not tell whether traffic from "
               "the internet reaches it (too many were lost, or the probe orders failed)");
    case Finding::kMappingAddressChanges:
      return T(
          "两次绑定之间公网地址变了：NAT 轮用多个公网地址（地址池），或流量经多条上行线路出去；"
          "这不是端口随机化",
          "The public address changed between the bindings: the NAT takes turns with "
          "several public addresses (address pooling) or the traffic leaves by several "
          "uplinks; this is not port randomisation");
    case Finding::kMappingPortChanges:
      return T("两次绑定之间只有端口变了：NAT 为每个目的地另建映射",
               "Only the port changed between the bindings: the NAT makes a mapping of its own "
               "for each destination");
    case Finding::kPortsPreserved:
      return T("新映射保留本地端口：端口可预测，两端都用已知端口的打洞可以成功",
               "New mappings keep their local ports: the ports are predictable, so a hole punch "
               "between known ports can work");
    // {0} is replaced by the step, so a portStep of 2 reads "step 2". The placeholder has to stay
    // in both languages.
    case Finding::kPortsSequential:
      return T("新映射的端口按顺序分配，步长 {0}：端口可预测，使用端口预测的打洞可以成功",
               "New mappings get sequential ports, step {0}: the ports are predictable, so a "
               "hole punch with port prediction can work",
               {std::to_string(portStep)});
    case Finding::kPortsRandom:
      return T("新映射的端口随机分配：端口不可预测，此 NAT 后的对端之间需要中继",
               "New mappings get random ports: the ports are not predictable, so peers behind "
               "this NAT need a relay");
    case Finding::kNoPortPattern:
      return T("新映射的端口看不出规律：这几次绑定不足以判断",
               "The ports of new mappings show no pattern: these bindings are not enough to tell");
    case Finding::kHairpinWorks:
      return T("此路由器后的设备可以通过公网地址互相访问",
               "Devices behind this router can reach each other at their public addresses");
    case Finding::kNoHairpin:
      return T("此路由器后的设备无法通过公网地址互相访问：它们之间的应用须使用局域网地址",
               "Devices behind this router cannot reach each other at their public addresses: "
               "apps must use local addresses between them");
    case Finding::kHairpinUnknown:
      return T("此路由器后的设备能否通过公网地址互相访问未知：丢失的数据报太多",
               "Whether devices behind this router reach each other at their public addresses "
               "is not known: too many datagrams were lost");
  }
  return "";
}

// Returns a plain pointer, so unlike findingText these texts have no room for a number filled in
// at run time.
const char* adviceText(AdviceCode code) {
  using ui::T;
  switch (code) {
    case AdviceCode::kAskIspForPublicAddress:
      return T("向运营商申请公网 IPv4 地址，或改用 IPv6",
               "Ask your ISP for a public IPv4 address, or use IPv6");
    case AdviceCode::kBridgeOuterRouter:
      return T("把外层路由器（光猫）设为桥接模式，或在两层路由器上都转发端口",
               "Set the outer router (the modem) to bridge mode, or forward the port on both "
               "routers");
    case AdviceCode::kEnablePortMapping:
      return T("在路由器上开启 UPnP 或 NAT-PMP，或手动转发端口",
               "Turn on UPnP or NAT-PMP on the router, or forward a port");
    case AdviceCode::kAppsCanMap:
      return T("路由器的端口映射可用，会请求映射的应用不受影响",
               "The router's port mapping works, so apps that ask for one are fine");
    case AdviceCode::kOpenFirewall:
      return T("在防火墙（本机或网络的）中放行应用的端口",
               "Let the app's port through the firewall (this machine's or the network's)");
    case AdviceCode::kOnePublicAddress:
      return T("请运营商让每台设备固定用一个公网地址，或让本机的流量只走一条上行线路",
               "Ask your ISP to keep one public address per device, or send this machine's "
               "traffic by one uplink");
    case AdviceCode::kUseRelay:
      return T("直连对端的应用在这里需要中继服务器（TURN）；公网地址、UPnP 或 IPv6 可以免去中继",
               "Apps that connect peers directly need a relay server (TURN) here; a public "
               "address, UPnP or IPv6 would make it unnecessary");
    case AdviceCode::kUseLanAddresses:
      return T("家中设备之间联机或共享时，让应用使用局域网地址",
               "For play and sharing between devices at home, let apps use their local (LAN) "
               "addresses");
  }
  return "";
}

const char* gradeLabel(GameGrade grade) {
  using ui::T;
  switch (grade) {
    case GameGrade::kOpen:
      return T("开放", "Open");
    case GameGrade::kModerate:
      return T("中等", "Moderate");
    case GameGrade::kStrict:
      return T("严格", "Strict");
  }
  return "";
}

// The three sentences describe one symmetric relation: moderate excludes strict, and strict
// excludes moderate. Change them together, or two grades will contradict each other.
const char* gradeText(GameGrade grade) {
  using ui::T;
  switch (grade) {
    case GameGrade::kOpen:
      return T("开放：可与所有等级的玩家联机", "Open: connects with players of every grade");
    case GameGrade::kModerate:
      return T("中等：可与开放和中等的玩家联机，不能与严格的联机",
               "Moderate: connects with open and moderate players, not with strict ones");
    case GameGrade::kStrict:
      return T("严格：只能与开放的玩家联机", "Strict: connects only with open players");
  }
  return "";
}

// These identifiers do not pass through ui::T, so unlike gradeLabel they are the same in either
// language. The name functions below work the same way.
const char* gradeName(GameGrade grade) {
  switch (grade) {
    case GameGrade::kOpen:
      return "open";
    case GameGrade::kModerate:
      return "moderate";
    case GameGrade::kStrict:
      return "strict";
  }
  return "";
}

// The two marker outcomes are named after their meaning, matching the findings kMappingReachable
// and kMappingBlocked, and not after the enumerators. kNotTried has a name here although it yields
// no finding.
const char* provenMappingName(ProvenMapping outcome) {
  switch (outcome) {
    case ProvenMapping::kNotTried:
      return "not_tried";
    case ProvenMapping::kMarkerIn:
      return "reachable";
    case ProvenMapping::kMarkerOut:
      return "blocked";
    case ProvenMapping::kFailed:
      return "failed";
    case ProvenMapping::kUndecided:
      return "undecided";
  }
  return "";
}

// Each name is the enumerator without its k, in lower case with underscores; a new finding should
// follow that pattern. The name "ports_sequential" does not contain the step, which is found in
// Diagnosis::portStep.
const char* findingName(Finding finding) {
  switch (finding) {
    case Finding::kWayOutUnknown:
      return "way_out_unknown";
    case Finding::kNoNat:
      return "no_nat";
    case Finding::kFirewallFilters:
      return "firewall_filters";
    case Finding::kPortRewritten:
      return "port_rewritten";
    case Finding::kPortKept:
      return "port_kept";
    case Finding::kPortNotKept:
      return "port_not_kept";
    case Finding::kMachineBehindCarrierNat:
      return "machine_behind_carrier_nat";
    case Finding::kRouterSilent:
      return "router_silent";
    case Finding::kNoGateway:
      return "no_gateway";
    case Finding::kRouterAnswersDisagree:
      return "router_answers_disagree";
    case Finding::kRouterOnlyNat:
      return "router_only_nat";
    case Finding::kCarrierNatBeyondRouter:
      return "carrier_nat_beyond_router";
    case Finding::kSecondNatAtHome:
      return "second_nat_at_home";
    case Finding::kRouterAddressUnexplained:
      return "router_address_unexplained";
    case Finding::kRouterCannotForward:
      return "router_cannot_forward";
    case Finding::kRouterNotConnected:
      return "router_not_connected";
    case Finding::kLayersUnknown:
      return "layers_unknown";
    case Finding::kMappingReachable:
      return "mapping_reachable";
    case Finding::kMappingBlocked:
      return "mapping_blocked";
    case Finding::kMappingFailed:
      return "mapping_failed";
    case Finding::kMappingUndecided:
      return "mapping_undecided";
    case Finding::kMappingAddressChanges:
      return "mapping_address_changes";
    case Finding::kMappingPortChanges:
      return "mapping_port_changes";
    case Finding::kPortsPreserved:
      return "ports_preserved";
    case Finding::kPortsSequential:
      return "ports_sequential";
    case Finding::kPortsRandom:
      return "ports_random";
    case Finding::kNoPortPattern:
      return "no_port_pattern";
    case Finding::kHairpinWorks:
      return "hairpin_works";
    case Finding::kNoHairpin:
      return "no_hairpin";
    case Finding::kHairpinUnknown:
      return "hairpin_unknown";
  }
  return "";
}

// Follows the naming pattern of findingName. A value outside the enumerators gives an empty
// string, as in the other name and text functions.
const char* adviceName(AdviceCode code) {
  switch (code) {
    case AdviceCode::kAskIspForPublicAddress:
      return "ask_isp_for_public_address";
    case AdviceCode::kBridgeOuterRouter:
      return "bridge_outer_router";
    case AdviceCode::kEnablePortMapping:
      return "enable_port_mapping";
    case AdviceCode::kAppsCanMap:
      return "apps_can_map";
    case AdviceCode::kOpenFirewall:
      return "open_firewall";
    case AdviceCode::kOnePublicAddress:
      return "one_public_address";
    case AdviceCode::kUseRelay:
      return "use_relay";
    case AdviceCode::kUseLanAddresses:
      return "use_lan_addresses";
  }
  return "";
}

}  // namespace diag
