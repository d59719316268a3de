// The rules of the NAT layers and the advice on facts written by hand, one
// row per situation: the findings in order, and each advice with the finding
// that backs it.
#include "diag/layers.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ui/language.h"

namespace diag {
namespace {

using F = Finding;
using A = AdviceCode;

const Ipv4Address kPublic{203, 0, 113, 7};
const base::Ipv4Endpoint kMapped{kPublic, 40000};
const base::Ipv4Endpoint kHome{{192, 168, 1, 20}, 50000};
const Ipv4Address kHomeRouter{192, 168, 1, 1};

RouterAnswer says(Ipv4Address external) { return {.answered = true, .externalAddress = external}; }

// A machine on a home network behind a router that answers nothing, as the
// rows start from.
Facts home(int natLevel = 3) {
  static constexpr const char* kFiltering[] = {"", "EIF", "ADF", "APDF", "N/A"};
  return {.natLevel = natLevel,
          .publicAddress = kPublic,
          .mapped = kMapped,
          .local = kHome,
          .gateway = kHomeRouter,
          .mappingBehavior = natLevel == 4 ? "APDM" : "EIM",
          .filteringBehavior = kFiltering[natLevel]};
}

template <class Change>
Facts with(Facts facts, Change change) {
  change(facts);
  return facts;
}

// A symmetric NAT whose bindings 2 and 3 got these endpoints.
Facts symmetric(base::Ipv4Endpoint second, base::Ipv4Endpoint third, const char* mapping = "APDM") {
  return with(home(4), [&](Facts& f) {
    f.mappingBehavior = mapping;
    f.mapped2 = second;
    f.mapped3 = third;
  });
}

const Ipv4Address kOtherPublic{203, 0, 113, 8};

struct Row {
  const char* what = "";
  Facts facts;
  std::vector<Finding> findings;
  std::vector<Advice> advice;
};

TEST(DiagnoseTest, EachSituationGivesItsFindingsAndAdvice) {
  const Row rows[] = {
      // The router's external address is the public one.
      {"router is the only NAT",
       with(home(), [](Facts& f) { f.upnp = says(kPublic); }),
       {F::kRouterOnlyNat},
       {}},
      {"its mapping reached from outside",
       with(home(),
            [](Facts& f) {
              f.upnp = says(kPublic);
              f.provenMapping = ProvenMapping::kMarkerIn;
            }),
       {F::kRouterOnlyNat, F::kMappingReachable},
       {{A::kAppsCanMap, F::kMappingReachable}}},
      // No NAT beyond the router, so what drops the marker is a firewall.
      {"its mapping not reached",
       with(home(),
            [](Facts& f) {
              f.natPmp = says(kPublic);
              f.provenMapping = ProvenMapping::kMarkerOut;
            }),
       {F::kRouterOnlyNat, F::kMappingBlocked},
       {{A::kOpenFirewall, F::kMappingBlocked}}},
      {"its mapping refused",
       with(home(),
            [](Facts& f) {
              f.pcp = says(kPublic);
              f.provenMapping = ProvenMapping::kFailed;
            }),
       {F::kRouterOnlyNat, F::kMappingFailed},
       {}},
      {"its mapping made, but too lossy a path to tell",
       with(home(),
            [](Facts& f) {
              f.pcp = says(kPublic);
              f.provenMapping = ProvenMapping::kUndecided;
            }),
       {F::kRouterOnlyNat, F::kMappingUndecided},
       {}},
      {"router says it cannot forward",
       with(home(),
            [](Facts& f) {
              f.upnp = says(kPublic);
              f.upnp.forwardingImpossible = true;
            }),
       {F::kRouterOnlyNat, F::kRouterCannotForward},
       {{A::kEnablePortMapping, F::kRouterCannotForward}}},
      // A router without an external address tells nothing of the layers.
      {"router not connected",
       with(home(),
            [](Facts& f) {
              f.upnp.answered = true;
              f.upnp.notConnected = true;
            }),
       {F::kRouterNotConnected, F::kLayersUnknown},
       {}},
      {"carrier NAT beyond the router",
       with(home(4),
            [](Facts& f) {
              f.natPmp = says({100, 64, 5, 6});
            }),
       {F::kCarrierNatBeyondRouter},
       {{A::kAskIspForPublicAddress, F::kCarrierNatBeyondRouter}}},
      // Port mapping at the router cannot help behind a carrier NAT.
      {"carrier NAT beyond a router that cannot forward",
       with(home(),
            [](Facts& f) {
              f.upnp = says({100, 127, 255, 254});
              f.upnp.forwardingImpossible = true;
            }),
       {F::kCarrierNatBeyondRouter, F::kRouterCannotForward},
       {{A::kAskIspForPublicAddress, F::kCarrierNatBeyondRouter}}},
      {"second NAT at home",
       with(home(),
            [](Facts& f) {
              f.pcp = says({192, 168, 0, 2});
            }),
       {F::kSecondNatAtHome},
       {{A::kBridgeOuterRouter, F::kSecondNatAtHome}}},
      // The outer router forwards already: nothing to change.
      {"second NAT at home that forwards",
       with(home(),
            [](Facts& f) {
              f.pcp = says({10, 0, 0, 2});
              f.provenMapping = ProvenMapping::kMarkerIn;
            }),
       {F::kSecondNatAtHome, F::kMappingReachable},
       {{A::kAppsCanMap, F::kMappingReachable}}},
      {"router address neither public nor private",
       with(home(),
            [](Facts& f) {
              f.upnp = says({198, 51, 100, 99});
            }),
       {F::kRouterAddressUnexplained},
       {}},
      // Two protocols, two addresses: no layer is claimed, no advice given.
      {"protocols disagree",
       with(home(),
            [](Facts& f) {
              f.natPmp = says(kPublic);
              f.upnp = says({100, 64, 9, 9});
            }),
       {F::kRouterAnswersDisagree},
       {}},
      {"protocols agree",
       with(home(),
            [](Facts& f) {
              f.natPmp = says(kPublic);
              f.pcp = says(kPublic);
            }),
       {F::kRouterOnlyNat},
       {}},
      // NAT-PMP's 0.0.0.0 means it has no address, not another one.
      {"0.0.0.0 is no address",
       with(home(),
            [](Facts& f) {
              f.natPmp = says({0, 0, 0, 0});
              f.upnp = says(kPublic);
            }),
       {F::kRouterOnlyNat},
       {}},
      {"router silent",
       home(),
       {F::kRouterSilent, F::kLayersUnknown},
       {{A::kEnablePortMapping, F::kRouterSilent}}},
      // Level 1 lets everything in: no port needs forwarding.
      {"router silent at level 1", home(1), {F::kRouterSilent, F::kLayersUnknown}, {}},
      {"machine behind a carrier NAT",
       with(home(4),
            [](Facts& f) {
              f.local = base::Ipv4Endpoint{{100, 64, 0, 2}, 50000};
              f.gateway = Ipv4Address{100, 64, 0, 1};
            }),
       {F::kMachineBehindCarrierNat, F::kRouterSilent, F::kLayersUnknown},
       {{A::kAskIspForPublicAddress, F::kMachineBehindCarrierNat}}},
      // Numbered from the shared space by a gateway that is the only NAT
      // (a carrier's NAT that speaks PCP, or a router numbered so).
      {"shared address space behind the only NAT",
       with(home(3),
            [](Facts& f) {
              f.local = base::Ipv4Endpoint{{100, 64, 0, 2}, 50000};
              f.gateway = Ipv4Address{100, 64, 0, 1};
              f.pcp = says(kPublic);
              f.provenMapping = ProvenMapping::kMarkerIn;
            }),
       {F::kRouterOnlyNat, F::kMappingReachable},
       {{A::kAppsCanMap, F::kMappingReachable}}},
      // The level then describes a firewall.
      {"no NAT",
       with(home(), [](Facts& f) { f.local = kMapped; }),
       {F::kNoNat, F::kFirewallFilters},
       {{A::kOpenFirewall, F::kFirewallFilters}}},
      {"no NAT, filtering by address",
       with(home(2), [](Facts& f) { f.local = kMapped; }),
       {F::kNoNat, F::kFirewallFilters},
       {{A::kOpenFirewall, F::kFirewallFilters}}},
      {"no NAT, nothing filtered",
       with(home(1), [](Facts& f) { f.local = kMapped; }),
       {F::kNoNat},
       {}},
      // Without a NAT the router's word on layers does not apply.
      {"no NAT, router answering",
       with(home(),
            [](Facts& f) {
              f.local = kMapped;
              f.upnp = says({100, 64, 1, 1});
              f.provenMapping = ProvenMapping::kMarkerIn;
            }),
       {F::kNoNat, F::kFirewallFilters, F::kMappingReachable},
       {{A::kAppsCanMap, F::kMappingReachable}, {A::kOpenFirewall, F::kFirewallFilters}}},
      {"port kept",
       with(home(), [](Facts& f) { f.localPort = kMapped.port; }),
       {F::kPortKept, F::kRouterSilent, F::kLayersUnknown},
       {{A::kEnablePortMapping, F::kRouterSilent}}},
      {"port not kept",
       with(home(), [](Facts& f) { f.localPort = 50000; }),
       {F::kPortNotKept, F::kRouterSilent, F::kLayersUnknown},
       {{A::kEnablePortMapping, F::kRouterSilent}}},
      // Port rewriting already says that the port was not kept.
      {"public address, other port, its local port known",
       with(home(),
            [](Facts& f) {
              f.local = base::Ipv4Endpoint{kPublic, 50000};
              f.localPort = 50000;
            }),
       {F::kPortRewritten, F::kRouterSilent, F::kLayersUnknown},
       {{A::kEnablePortMapping, F::kRouterSilent}}},
      {"symmetric, sequential ports",
       with(symmetric({kPublic, 40001}, {kPublic, 40002}),
            [](Facts& f) { f.pattern = {.pattern = PortPattern::kSequential, .step = 1}; }),
       {F::kRouterSilent, F::kLayersUnknown, F::kMappingPortChanges, F::kPortsSequential},
       {{A::kEnablePortMapping, F::kRouterSilent}}},
      {"address pooling, ports preserved",
       with(symmetric(kMapped, {kOtherPublic, 40000}, "ADM"),
            [](Facts& f) { f.pattern = {.pattern = PortPattern::kPreserved}; }),
       {F::kRouterSilent, F::kLayersUnknown, F::kMappingAddressChanges, F::kPortsPreserved},
       {{A::kEnablePortMapping, F::kRouterSilent},
        {A::kOnePublicAddress, F::kMappingAddressChanges}}},
      {"random ports, no hairpinning",
       with(symmetric({kPublic, 51234}, {kOtherPublic, 6001}),
            [](Facts& f) {
              f.pattern = {.pattern = PortPattern::kRandom};
              f.hairpin = Hairpin::kUnreachable;
            }),
       {F::kRouterSilent, F::kLayersUnknown, F::kMappingAddressChanges, F::kPortsRandom,
        F::kNoHairpin},
       {{A::kEnablePortMapping, F::kRouterSilent},
        {A::kOnePublicAddress, F::kMappingAddressChanges},
        {A::kUseRelay, F::kPortsRandom},
        {A::kUseLanAddresses, F::kNoHairpin}}},
      // What could not be told backs no advice.
      {"no pattern, hairpinning not known",
       with(symmetric({kPublic, 40001}, {kPublic, 40002}),
            [](Facts& f) {
              f.pattern = {.pattern = PortPattern::kNoPattern};
              f.hairpin = Hairpin::kNotKnown;
            }),
       {F::kRouterSilent, F::kLayersUnknown, F::kMappingPortChanges, F::kNoPortPattern,
        F::kHairpinUnknown},
       {{A::kEnablePortMapping, F::kRouterSilent}}},
      // Endpoint-independent: nothing changed between the bindings.
      {"hairpinning works",
       with(home(),
            [](Facts& f) {
              f.upnp = says(kPublic);
              f.mapped2 = kMapped;
              f.mapped3 = kMapped;
              f.hairpin = Hairpin::kReachable;
            }),
       {F::kRouterOnlyNat, F::kHairpinWorks},
       {}},
      {"public address, other port",
       with(home(),
            [](Facts& f) {
              f.local = base::Ipv4Endpoint{kPublic, 50000};
            }),
       {F::kPortRewritten, F::kRouterSilent, F::kLayersUnknown},
       {{A::kEnablePortMapping, F::kRouterSilent}}},
      {"route not read",
       with(home(),
            [](Facts& f) {
              f.local.reset();
              f.gateway.reset();
            }),
       {F::kWayOutUnknown, F::kLayersUnknown},
       {}},
      {"on-link way out",
       with(home(), [](Facts& f) { f.gateway.reset(); }),
       {F::kNoGateway, F::kLayersUnknown},
       {}},
      // Without P, a public X cannot be compared; shared space still can.
      {"public address not known",
       with(home(),
            [](Facts& f) {
              f.publicAddress.reset();
              f.mapped.reset();
              f.upnp = says(kPublic);
            }),
       {F::kLayersUnknown},
       {}},
  };
  for (const Row& row : rows) {
    const Diagnosis diagnosis = diagnose(row.facts);
    EXPECT_EQ(diagnosis.findings, row.findings) << row.what;
    EXPECT_EQ(diagnosis.advice, row.advice) << row.what;
  }
}

TEST(DetectionFactsTest, ReadsTheResultsTexts) {
  nat::Result result;
  result.NATLevel = 2;
  result.PublicIP = "203.0.113.7";
  result.RawData.MappedAddr1 = "203.0.113.7:40000";
  const Facts facts = detectionFacts(result);
  EXPECT_EQ(facts.natLevel, 2);
  EXPECT_EQ(facts.publicAddress, kPublic);
  EXPECT_EQ(facts.mapped, kMapped);
  EXPECT_FALSE(facts.local.has_value());

  result.PublicIP = "203.0.113";
  result.RawData.MappedAddr1 = "203.0.113.7";
  const Facts unread = detectionFacts(result);
  EXPECT_FALSE(unread.publicAddress.has_value());
  EXPECT_FALSE(unread.mapped.has_value());
}

TEST(DiagnoseTest, GradesAsGamesDo) {
  const struct {
    const char* what = "";
    Facts facts;
    GameGrade grade = GameGrade::kStrict;
  } rows[] = {
      {"level 1", home(1), GameGrade::kOpen},
      {"level 2", home(2), GameGrade::kModerate},
      {"level 3", home(3), GameGrade::kModerate},
      {"level 4", home(4), GameGrade::kStrict},
      // What a console's own UPnP request would get.
      {"level 4, a router mapping reached from outside",
       with(home(4), [](Facts& f) { f.provenMapping = ProvenMapping::kMarkerIn; }),
       GameGrade::kOpen},
      {"level 3, a router mapping blocked",
       with(home(3), [](Facts& f) { f.provenMapping = ProvenMapping::kMarkerOut; }),
       GameGrade::kModerate},
      {"no NAT, nothing filtered", with(home(1), [](Facts& f) { f.local = kMapped; }),
       GameGrade::kOpen},
      {"no NAT, a firewall", with(home(3), [](Facts& f) { f.local = kMapped; }),
       GameGrade::kModerate},
  };
  for (const auto& row : rows) EXPECT_EQ(diagnose(row.facts).grade, row.grade) << row.what;
}

TEST(DetectionFactsTest, ReadsTheBindingsAndCodes) {
  nat::Result result;
  result.NATLevel = 4;
  result.MappingBehavior = "ADM";
  result.FilteringBehavior = "N/A";
  result.RawData.MappedAddr1 = "203.0.113.7:40000";
  result.RawData.MappedAddr2 = "203.0.113.7:40000";
  result.RawData.MappedAddr3 = "203.0.113.8:40000";
  result.LocalPort = 40000;
  const Facts facts = detectionFacts(result);
  EXPECT_EQ(facts.mapped2, kMapped);
  EXPECT_EQ(facts.mapped3, (base::Ipv4Endpoint{kOtherPublic, 40000}));
  EXPECT_EQ(facts.mappingBehavior, "ADM");
  EXPECT_EQ(facts.filteringBehavior, "N/A");
  EXPECT_EQ(facts.localPort, 40000);
}

constexpr Finding kLastFinding = Finding::kHairpinUnknown;
constexpr AdviceCode kLastAdvice = AdviceCode::kUseLanAddresses;

TEST(DiagnosisTextTest, EveryCodeHasANameAndATextInBothLanguages) {
  std::set<std::string> names;
  for (const std::string_view language : {"zh", "en"}) {
    ui::SetLanguage(language);
    for (int i = 0; i <= static_cast<int>(kLastFinding); ++i) {
      const auto finding = static_cast<Finding>(i);
      EXPECT_NE(findingText(finding), "") << i;
      names.insert(findingName(finding));
    }
    for (int i = 0; i <= static_cast<int>(kLastAdvice); ++i) {
      const auto code = static_cast<AdviceCode>(i);
      EXPECT_STRNE(adviceText(code), "") << i;
      names.insert(adviceName(code));
    }
  }
  ui::SetLanguage("zh");
  // Every name distinct, and none empty.
  EXPECT_EQ(names.size(), static_cast<size_t>(kLastFinding) + static_cast<size_t>(kLastAdvice) + 2);
  EXPECT_EQ(names.count(""), 0U);
}

TEST(DiagnosisTextTest, ReadsAsAUserDoes) {
  struct Text {
    const char* zh = "";
    const char* en = "";
    std::string (*pick)() = nullptr;
  };
  const Text texts[] = {
      {"路由器的外部地址就是公网地址：路由器是唯一的 NAT",
       "The router's external address is the public address: the router is the only NAT",
       []() -> std::string { return findingText(Finding::kRouterOnlyNat); }},
      {"路由器的外部地址在 100.64.0.0/10 内：路由器之外还有运营商级 NAT",
       "The router's external address is in 100.64.0.0/10: a carrier-grade NAT lies beyond the "
       "router",
       []() -> std::string { return findingText(Finding::kCarrierNatBeyondRouter); }},
      {"没有路由器告知外部地址：路径上有几层 NAT 未知",
       "No router told its external address: how many NATs stand on the path is not known",
       []() -> std::string { return findingText(Finding::kLayersUnknown); }},
      {"向运营商申请公网 IPv4 地址，或改用 IPv6",
       "Ask your ISP for a public IPv4 address, or use IPv6",
       []() -> std::string { return adviceText(AdviceCode::kAskIspForPublicAddress); }},
      {"在路由器上开启 UPnP 或 NAT-PMP，或手动转发端口",
       "Turn on UPnP or NAT-PMP on the router, or forward a port",
       []() -> std::string { return adviceText(AdviceCode::kEnablePortMapping); }},
      // The step is the one the bindings showed.
      {"新映射的端口按顺序分配，步长 3：端口可预测，使用端口预测的打洞可以成功",
       "New mappings get sequential ports, step 3: the ports are predictable, so a hole punch "
       "with port prediction can work",
       []() -> std::string { return findingText(Finding::kPortsSequential, 3); }},
      {"中等：可与开放和中等的玩家联机，不能与严格的联机",
       "Moderate: connects with open and moderate players, not with strict ones",
       []() -> std::string { return gradeText(GameGrade::kModerate); }},
  };
  for (const Text& text : texts) {
    ui::SetLanguage("zh");
    EXPECT_EQ(text.pick(), text.zh);
    ui::SetLanguage("en");
    EXPECT_EQ(text.pick(), text.en);
  }
  ui::SetLanguage("zh");
}

}  // namespace
}  // namespace diag
