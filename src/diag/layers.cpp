#include "diag/layers.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "ui/language.h"

namespace diag {
namespace {

bool has(const std::vector<Finding>& findings, Finding finding) {
  return std::ranges::find(findings, finding) != findings.end();
}

// The one external address that the answering protocols report, the kind of
// disagreement otherwise. 0.0.0.0 is how NAT-PMP says it has no address.
struct ExternalAddress {
  std::optional<Ipv4Address> address;
  bool disagree = false;
};

ExternalAddress routerExternalAddress(const Facts& facts) {
  ExternalAddress external;
  for (const RouterAnswer* answer : {&facts.natPmp, &facts.pcp, &facts.upnp}) {
    if (!answer->answered || !answer->externalAddress) continue;
    if (*answer->externalAddress == Ipv4Address{}) continue;
    if (external.address && *external.address != *answer->externalAddress) {
      external.disagree = true;
    }
    external.address = *answer->externalAddress;
  }
  if (external.disagree) external.address.reset();
  return external;
}

// Rules 5 to 14: what the router says about itself and beyond.
void routerFindings(const Facts& facts, std::vector<Finding>& findings) {
  const std::array answers{&facts.natPmp, &facts.pcp, &facts.upnp};
  const bool anyAnswered = std::ranges::any_of(answers, [](auto* a) { return a->answered; });
  if (facts.gateway && !anyAnswered) findings.push_back(Finding::kRouterSilent);
  if (facts.local && !facts.gateway) findings.push_back(Finding::kNoGateway);

  const ExternalAddress external = routerExternalAddress(facts);
  bool layersKnown = false;
  if (external.disagree) {
    findings.push_back(Finding::kRouterAnswersDisagree);
    layersKnown = true;  // Not known either, but that finding says so.
  } else if (external.address) {
    const Ipv4Address& x = *external.address;
    layersKnown = true;
    if (facts.publicAddress && x == *facts.publicAddress) {
      findings.push_back(Finding::kRouterOnlyNat);
    } else if (isSharedAddressSpace(x)) {
      findings.push_back(Finding::kCarrierNatBeyondRouter);
    } else if (isPrivateAddress(x)) {
      findings.push_back(Finding::kSecondNatAtHome);
    } else if (facts.publicAddress) {
      findings.push_back(Finding::kRouterAddressUnexplained);
    } else {
      layersKnown = false;
    }
  }
  if (std::ranges::any_of(answers,
                          [](auto* a) { return a->answered && a->forwardingImpossible; })) {
    findings.push_back(Finding::kRouterCannotForward);
  }
  if (std::ranges::any_of(answers, [](auto* a) { return a->answered && a->notConnected; })) {
    findings.push_back(Finding::kRouterNotConnected);
  }
  if (!layersKnown) findings.push_back(Finding::kLayersUnknown);
}

std::vector<Finding> findingsOf(const Facts& facts) {
  std::vector<Finding> findings;
  if (!facts.local) findings.push_back(Finding::kWayOutUnknown);
  const bool noNat = facts.local && facts.mapped && *facts.local == *facts.mapped;
  if (noNat) {
    findings.push_back(Finding::kNoNat);
  } else {
    if (facts.local && facts.publicAddress && facts.local->address == *facts.publicAddress) {
      findings.push_back(Finding::kPortRewritten);
    }
    // A gateway that numbers its inside from the shared address space and
    // reports the public address as its own is the only NAT itself (a
    // carrier's NAT that speaks PCP, or a router numbered so); otherwise an
    // address from that space means a carrier's NAT is the next hop.
    const ExternalAddress external = routerExternalAddress(facts);
    const bool gatewayIsTheOnlyNat =
        external.address && facts.publicAddress && *external.address == *facts.publicAddress;
    if (facts.local && isSharedAddressSpace(facts.local->address) && !gatewayIsTheOnlyNat) {
      findings.push_back(Finding::kMachineBehindCarrierNat);
    }
    routerFindings(facts, findings);
  }
  switch (facts.provenMapping) {
    case ProvenMapping::kNotTried:
      break;
    case ProvenMapping::kMarkerIn:
      findings.push_back(Finding::kMappingReachable);
      break;
    case ProvenMapping::kMarkerOut:
      findings.push_back(Finding::kMappingBlocked);
      break;
    case ProvenMapping::kFailed:
      findings.push_back(Finding::kMappingFailed);
      break;
    case ProvenMapping::kUndecided:
      findings.push_back(Finding::kMappingUndecided);
      break;
  }
  return findings;
}

// Level 1 lets everything in already; 2 to 4 keep unsolicited traffic out.
bool filtersInbound(int natLevel) { return natLevel >= 2 && natLevel <= 4; }

std::vector<Advice> adviceFor(const Facts& facts, const std::vector<Finding>& findings) {
  std::vector<Advice> advice;
  // The first of `bases` that was found backs the advice.
  auto give = [&](AdviceCode code, std::initializer_list<Finding> bases) {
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
  if (!mappingWorks) give(AdviceCode::kBridgeOuterRouter, {Finding::kSecondNatAtHome});
  if (filtersInbound(facts.natLevel) && !carrierNat && !has(findings, Finding::kSecondNatAtHome)) {
    give(AdviceCode::kEnablePortMapping, {Finding::kRouterSilent, Finding::kRouterCannotForward});
  }
  give(AdviceCode::kAppsCanMap, {Finding::kMappingReachable});
  if (filtersInbound(facts.natLevel) && has(findings, Finding::kNoNat)) {
    give(AdviceCode::kOpenFirewall, {Finding::kNoNat});
  } else if (has(findings, Finding::kRouterOnlyNat)) {
    // With no NAT beyond the router, what drops the mapped port's traffic is
    // a firewall.
    give(AdviceCode::kOpenFirewall, {Finding::kMappingBlocked});
  }
  return advice;
}

}  // namespace

Facts detectionFacts(const nat::Result& result) {
  Facts facts;
  facts.natLevel = result.NATLevel;
  facts.publicAddress = parseAddress(result.PublicIP);
  facts.mapped = parseEndpoint(result.RawData.MappedAddr1);
  return facts;
}

Diagnosis diagnose(const Facts& facts) {
  Diagnosis diagnosis;
  diagnosis.findings = findingsOf(facts);
  diagnosis.advice = adviceFor(facts, diagnosis.findings);
  return diagnosis;
}

const char* findingText(Finding finding) {
  using ui::T;
  switch (finding) {
    case Finding::kWayOutUnknown:
      return T("无法读取通往服务器的路由：本机地址未知",
               "The route towards the server could not be read: this machine's address is not "
               "known");
    case Finding::kNoNat:
      return T("这条路径上没有 NAT：本机持有公网地址，等级描述的是防火墙",
               "No NAT on this path: this machine holds the public address, and the level "
               "describes a firewall");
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
  }
  return "";
}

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
  }
  return "";
}

const char* findingName(Finding finding) {
  switch (finding) {
    case Finding::kWayOutUnknown:
      return "way_out_unknown";
    case Finding::kNoNat:
      return "no_nat";
    case Finding::kPortRewritten:
      return "port_rewritten";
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
  }
  return "";
}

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
  }
  return "";
}

}  // namespace diag
