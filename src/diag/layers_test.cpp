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

// P in these rows. It lies outside the private and shared ranges of rules 9 and 10, so a router
// that reports it meets rule 8.
const Ipv4Address kPublic{203, 0, 113, 7};
// E1 in the rows. A row that sets `local` to this very endpoint has no NAT by rule 2, since
// address and port both match.
const base::Ipv4Endpoint kMapped{kPublic, 40000};
const base::Ipv4Endpoint kHome{{192, 168, 1, 20}, 50000};
const Ipv4Address kHomeRouter{192, 168, 1, 1};

// Sets the flag together with the address, because rule 5 goes by whether a protocol answered.
// This builds a whole RouterAnswer, so a row that wants a further flag has to set it after
// assigning this.
RouterAnswer says(Ipv4Address external) { return {.answered = true, .externalAddress = external}; }

// A machine on a home network behind a router that answers nothing, as the
// rows start from.
Facts home(int natLevel = 3) {
  // Indexed by the NAT level: 2 gives "ADF", 4 gives "N/A". Entry 0 just fills the place before
  // level 1, and a level outside 0 to 4 would read past the array.
  static constexpr const char* kFiltering[] = {"", "EIF", "ADF", "APDF", "N/A"};
  // What is left out keeps its default: no answers, no bindings 2 and 3, local port 0, pattern not
  // measured, hole punch not tried. A row therefore sees no finding from rules 3a and 12 to 22,
  // except 14, until it sets the facts for it. Level 4 gives "APDM" here, yet without E2 and E3
  // neither rule 19 nor rule 20 has anything to compare.
  return {.natLevel = natLevel,
          .publicAddress = kPublic,
          .mapped = kMapped,
          .local = kHome,
          .gateway = kHomeRouter,
          .mappingBehavior = natLevel == 4 ? "APDM" : "EIM",
          .filteringBehavior = kFiltering[natLevel]};
}

// Takes the facts by value and changes that copy, so calls can be nested: the row with sequential
// ports passes the result of symmetric() through here again.
template <class Change>
Facts with(Facts facts, Change change) {
  change(facts);
  return facts;
}

// A symmetric NAT whose bindings 2 and 3 got these endpoints.
Facts symmetric(base::Ipv4Endpoint second, base::Ipv4Endpoint third, const char* mapping = "APDM") {
  // Capturing by reference is sound because with() runs the lambda before this call returns, while
  // the parameters still live.
  return with(home(4), [&](Facts& f) {
    // Replaces the "APDM" that home(4) put there, which the address pooling row needs for its
    // "ADM".
    f.mappingBehavior = mapping;
    f.mapped2 = second;
    f.mapped3 = third;
  });
}

// Differs from kPublic in the last byte, enough for an E2 or E3 to count as another address.
const Ipv4Address kOtherPublic{203, 0, 113, 8};

struct Row {
  const char* what = "";
  Facts facts;
  // Compared in order, so a row lists its findings in the order of the enum.
  std::vector<Finding> findings;
  // Left out, it means that no advice may be given. Equality covers the basis too: the right
  // advice backed by the wrong finding fails.
  std::vector<Advice> advice;
};

// Whole lists are compared, so a finding too many fails a row just as a missing one does. A new
// rule that fires on the facts of home() would therefore show up in many rows at once.
TEST(DiagnoseTest, EachSituationGivesItsFindingsAndAdvice) {
  const Row rows[] = {
      // The router's external address is the public one.
      {.what = "router is the only NAT",
       .facts = with(home(), [](Facts& f) { f.upnp = says(kPublic); }),
       .findings = {F::kRouterOnlyNat}},
      {.what = "its mapping reached from outside",
       .facts = with(home(),
                     [](Facts& f) {
                       // UPnP speaks here, NAT-PMP and PCP in the rows below, so rule 8 is
                       // exercised through all three protocols.
                       f.upnp = says(kPublic);
                       f.provenMapping = ProvenMapping::kMarkerIn;
                     }),
       .findings = {F::kRouterOnlyNat, F::kMappingReachable},
       .advice = {{A::kAppsCanMap, F::kMappingReachable}}},
      // No NAT beyond the router, so what drops the marker is a firewall.
      {.what = "its mapping not reached",
       .facts = with(home(),
                     [](Facts& f) {
                       f.natPmp = says(kPublic);
                       // The blocked marker backs the firewall advice only beside kRouterOnlyNat;
                       // with another NAT further out, that NAT could be what drops it.
                       f.provenMapping = ProvenMapping::kMarkerOut;
                     }),
       .findings = {F::kRouterOnlyNat, F::kMappingBlocked},
       .advice = {{A::kOpenFirewall, F::kMappingBlocked}}},
      {.what = "its mapping refused",
       .facts = with(home(),
                     [](Facts& f) {
                       f.pcp = says(kPublic);
                       // A mapping that could not be made says nothing of a firewall, so no advice
                       // rests on it.
                       f.provenMapping = ProvenMapping::kFailed;
                     }),
       .findings = {F::kRouterOnlyNat, F::kMappingFailed}},
      {.what = "its mapping made, but too lossy a path to tell",
       .facts = with(home(),
                     [](Facts& f) {
                       f.pcp = says(kPublic);
                       f.provenMapping = ProvenMapping::kUndecided;
                     }),
       .findings = {F::kRouterOnlyNat, F::kMappingUndecided}},
      {.what = "router says it cannot forward",
       .facts = with(home(),
                     [](Facts& f) {
                       f.upnp = says(kPublic);
                       // Has to follow says(), whose assignment would reset the flag to false.
                       f.upnp.forwardingImpossible = true;
                     }),
       .findings = {F::kRouterOnlyNat, F::kRouterCannotForward},
       .advice = {{A::kEnablePortMapping, F::kRouterCannotForward}}},
      // A router without an external address tells nothing of the layers.
      {.what = "router not connected",
       .facts = with(home(),
                     [](Facts& f) {
                       // Answered, but without an address: rule 5 does not apply since the router
                       // is not silent, and rule 14 does since there is no X.
                       f.upnp.answered = true;
                       f.upnp.notConnected = true;
                     }),
       .findings = {F::kRouterNotConnected, F::kLayersUnknown}},
      {.what = "carrier NAT beyond the router",
       .facts = with(home(4),
                     [](Facts& f) {
                       f.natPmp = says({100, 64, 5, 6});
                     }),
       .findings = {F::kCarrierNatBeyondRouter},
       .advice = {{A::kAskIspForPublicAddress, F::kCarrierNatBeyondRouter}}},
      // Port mapping at the router cannot help behind a carrier NAT.
      {.what = "carrier NAT beyond a router that cannot forward",
       .facts = with(home(),
                     [](Facts& f) {
                       // Near the upper end of the /10: the second byte 127 has the same top two
                       // bits as 64, while 128 would fall outside.
                       f.upnp = says({100, 127, 255, 254});
                       f.upnp.forwardingImpossible = true;
                     }),
       .findings = {F::kCarrierNatBeyondRouter, F::kRouterCannotForward},
       .advice = {{A::kAskIspForPublicAddress, F::kCarrierNatBeyondRouter}}},
      {.what = "second NAT at home",
       .facts = with(home(),
                     [](Facts& f) {
                       // In 192.168/16 but not in the 192.168.1.x of the home network: the router
                       // itself sits behind another private network.
                       f.pcp = says({192, 168, 0, 2});
                     }),
       .findings = {F::kSecondNatAtHome},
       .advice = {{A::kBridgeOuterRouter, F::kSecondNatAtHome}}},
      // The outer router forwards already: nothing to change.
      {.what = "second NAT at home that forwards",
       .facts = with(home(),
                     [](Facts& f) {
                       f.pcp = says({10, 0, 0, 2});
                       // Proof from outside withdraws kBridgeOuterRouter, though kSecondNatAtHome
                       // is still found.
                       f.provenMapping = ProvenMapping::kMarkerIn;
                     }),
       .findings = {F::kSecondNatAtHome, F::kMappingReachable},
       .advice = {{A::kAppsCanMap, F::kMappingReachable}}},
      {.what = "router address neither public nor private",
       .facts = with(home(),
                     [](Facts& f) {
                       // Not P, not in the shared space and not in a private range, so rules 8 to
                       // 10 pass it by and rule 11 takes it.
                       f.upnp = says({198, 51, 100, 99});
                     }),
       .findings = {F::kRouterAddressUnexplained}},
      // Two protocols, two addresses: no layer is claimed, no advice given.
      {.what = "protocols disagree",
       .facts = with(home(),
                     [](Facts& f) {
                       f.natPmp = says(kPublic);
                       // Alone, the first answer would give rule 8 and this one rule 9. Together
                       // they leave no X, and rule 7 also keeps rule 14 from adding
                       // kLayersUnknown.
                       f.upnp = says({100, 64, 9, 9});
                     }),
       .findings = {F::kRouterAnswersDisagree}},
      {.what = "protocols agree",
       .facts = with(home(),
                     [](Facts& f) {
                       f.natPmp = says(kPublic);
                       f.pcp = says(kPublic);
                     }),
       .findings = {F::kRouterOnlyNat}},
      // NAT-PMP's 0.0.0.0 means it has no address, not another one.
      {.what = "0.0.0.0 is no address",
       .facts = with(home(),
                     [](Facts& f) {
                       f.natPmp = says({0, 0, 0, 0});
                       f.upnp = says(kPublic);
                     }),
       .findings = {F::kRouterOnlyNat}},
      {.what = "router silent",
       .facts = home(),
       .findings = {F::kRouterSilent, F::kLayersUnknown},
       .advice = {{A::kEnablePortMapping, F::kRouterSilent}}},
      // Level 1 lets everything in: no port needs forwarding.
      {.what = "router silent at level 1",
       .facts = home(1),
       .findings = {F::kRouterSilent, F::kLayersUnknown}},
      {.what = "machine behind a carrier NAT",
       .facts = with(home(4),
                     [](Facts& f) {
                       // Rule 4 looks at L, not at the router's answer. It also holds back
                       // kEnablePortMapping, which kRouterSilent would otherwise back at level 4.
                       f.local = base::Ipv4Endpoint{{100, 64, 0, 2}, 50000};
                       f.gateway = Ipv4Address{100, 64, 0, 1};
                     }),
       .findings = {F::kMachineBehindCarrierNat, F::kRouterSilent, F::kLayersUnknown},
       .advice = {{A::kAskIspForPublicAddress, F::kMachineBehindCarrierNat}}},
      // Numbered from the shared space by a gateway that is the only NAT
      // (a carrier's NAT that speaks PCP, or a router numbered so).
      {.what = "shared address space behind the only NAT",
       .facts = with(home(3),
                     [](Facts& f) {
                       f.local = base::Ipv4Endpoint{{100, 64, 0, 2}, 50000};
                       f.gateway = Ipv4Address{100, 64, 0, 1};
                       // X = P switches rule 4 off although L is in the shared space; without this
                       // answer the row would find kMachineBehindCarrierNat as the one above does.
                       f.pcp = says(kPublic);
                       f.provenMapping = ProvenMapping::kMarkerIn;
                     }),
       .findings = {F::kRouterOnlyNat, F::kMappingReachable},
       .advice = {{A::kAppsCanMap, F::kMappingReachable}}},
      // The level then describes a firewall.
      {.what = "no NAT",
       .facts = with(home(), [](Facts& f) { f.local = kMapped; }),
       .findings = {F::kNoNat, F::kFirewallFilters},
       .advice = {{A::kOpenFirewall, F::kFirewallFilters}}},
      {.what = "no NAT, filtering by address",
       .facts = with(home(2), [](Facts& f) { f.local = kMapped; }),
       .findings = {F::kNoNat, F::kFirewallFilters},
       .advice = {{A::kOpenFirewall, F::kFirewallFilters}}},
      {.what = "no NAT, nothing filtered",
       .facts = with(home(1), [](Facts& f) { f.local = kMapped; }),
       .findings = {F::kNoNat}},
      // Without a NAT the router's word on layers does not apply.
      {.what = "no NAT, router answering",
       .facts = with(home(),
                     [](Facts& f) {
                       f.local = kMapped;
                       // Would be kCarrierNatBeyondRouter by rule 9, but rule 2 sets rules 3 to 14
                       // aside.
                       f.upnp = says({100, 64, 1, 1});
                       // Rule 15 lies outside the range that rule 2 sets aside, so the proven
                       // mapping still counts. Its advice comes first, as in AdviceCode.
                       f.provenMapping = ProvenMapping::kMarkerIn;
                     }),
       .findings = {F::kNoNat, F::kFirewallFilters, F::kMappingReachable},
       .advice = {{A::kAppsCanMap, F::kMappingReachable}, {A::kOpenFirewall, F::kFirewallFilters}}},
      {.what = "port kept",
       .facts = with(home(), [](Facts& f) { f.localPort = kMapped.port; }),
       .findings = {F::kPortKept, F::kRouterSilent, F::kLayersUnknown},
       .advice = {{A::kEnablePortMapping, F::kRouterSilent}}},
      {.what = "port not kept",
       .facts = with(home(), [](Facts& f) { f.localPort = 50000; }),
       .findings = {F::kPortNotKept, F::kRouterSilent, F::kLayersUnknown},
       .advice = {{A::kEnablePortMapping, F::kRouterSilent}}},
      // Port rewriting already says that the port was not kept.
      {.what = "public address, other port, its local port known",
       .facts = with(home(),
                     [](Facts& f) {
                       f.local = base::Ipv4Endpoint{kPublic, 50000};
                       // Differs from E1's 40000, which would give kPortNotKept if rule 3 had not
                       // already applied.
                       f.localPort = 50000;
                     }),
       .findings = {F::kPortRewritten, F::kRouterSilent, F::kLayersUnknown},
       .advice = {{A::kEnablePortMapping, F::kRouterSilent}}},
      {.what = "symmetric, sequential ports",
       .facts =
           with(symmetric({kPublic, 40001}, {kPublic, 40002}),
                [](Facts& f) { f.pattern = {.pattern = PortPattern::kSequential, .step = 1}; }),
       .findings = {F::kRouterSilent, F::kLayersUnknown, F::kMappingPortChanges,
                    F::kPortsSequential},
       .advice = {{A::kEnablePortMapping, F::kRouterSilent}}},
      {.what = "address pooling, ports preserved",
       .facts = with(symmetric(kMapped, {kOtherPublic, 40000}, "ADM"),
                     [](Facts& f) { f.pattern = {.pattern = PortPattern::kPreserved}; }),
       .findings = {F::kRouterSilent, F::kLayersUnknown, F::kMappingAddressChanges,
                    F::kPortsPreserved},
       .advice = {{A::kEnablePortMapping, F::kRouterSilent},
                  {A::kOnePublicAddress, F::kMappingAddressChanges}}},
      {.what = "random ports, no hairpinning",
       .facts = with(symmetric({kPublic, 51234}, {kOtherPublic, 6001}),
                     [](Facts& f) {
                       // E2 keeps P as its address but E3 does not, and one of them is enough for
                       // rule 19; rule 20 then stays out.
                       f.pattern = {.pattern = PortPattern::kRandom};
                       f.hairpin = Hairpin::kUnreachable;
                     }),
       .findings = {F::kRouterSilent, F::kLayersUnknown, F::kMappingAddressChanges, F::kPortsRandom,
                    F::kNoHairpin},
       .advice = {{A::kEnablePortMapping, F::kRouterSilent},
                  {A::kOnePublicAddress, F::kMappingAddressChanges},
                  {A::kUseRelay, F::kPortsRandom},
                  {A::kUseLanAddresses, F::kNoHairpin}}},
      // What could not be told backs no advice.
      {.what = "no pattern, hairpinning not known",
       .facts = with(symmetric({kPublic, 40001}, {kPublic, 40002}),
                     [](Facts& f) {
                       // The endpoints are those of the sequential row, yet the finding differs:
                       // the verdict is taken from `pattern` and not worked out again from the
                       // ports.
                       f.pattern = {.pattern = PortPattern::kNoPattern};
                       f.hairpin = Hairpin::kNotKnown;
                     }),
       .findings = {F::kRouterSilent, F::kLayersUnknown, F::kMappingPortChanges, F::kNoPortPattern,
                    F::kHairpinUnknown},
       .advice = {{A::kEnablePortMapping, F::kRouterSilent}}},
      // Endpoint-independent: nothing changed between the bindings.
      {.what = "hairpinning works",
       .facts = with(home(),
                     [](Facts& f) {
                       f.upnp = says(kPublic);
                       // Both equal E1 and the mapping is "EIM", so rules 19 and 20 add nothing.
                       f.mapped2 = kMapped;
                       f.mapped3 = kMapped;
                       f.hairpin = Hairpin::kReachable;
                     }),
       .findings = {F::kRouterOnlyNat, F::kHairpinWorks}},
      {.what = "public address, other port",
       .facts = with(home(),
                     [](Facts& f) {
                       f.local = base::Ipv4Endpoint{kPublic, 50000};
                     }),
       .findings = {F::kPortRewritten, F::kRouterSilent, F::kLayersUnknown},
       .advice = {{A::kEnablePortMapping, F::kRouterSilent}}},
      {.what = "route not read",
       .facts = with(home(),
                     [](Facts& f) {
                       f.local.reset();
                       // Cleared with `local`, as for a route that could not be read. The row
                       // expects no kNoGateway: a missing gateway means an on-link way out only
                       // when L is known.
                       f.gateway.reset();
                     }),
       .findings = {F::kWayOutUnknown, F::kLayersUnknown}},
      {.what = "on-link way out",
       .facts = with(home(), [](Facts& f) { f.gateway.reset(); }),
       .findings = {F::kNoGateway, F::kLayersUnknown}},
      // Without P, a public X cannot be compared; shared space still can.
      {.what = "public address not known",
       .facts = with(home(),
                     [](Facts& f) {
                       f.publicAddress.reset();
                       // E1 goes with P, so neither rule 2 nor rule 3 has anything to compare L
                       // with.
                       f.mapped.reset();
                       f.upnp = says(kPublic);
                     }),
       .findings = {F::kLayersUnknown}},
  };
  for (const Row& row : rows) {
    const Diagnosis diagnosis = diagnose(row.facts);
    // EXPECT rather than ASSERT, so one failing row does not hide the rest; `what` tells which it
    // was.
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
  // The detection does not know the route, so L is left for the caller to fill in.
  EXPECT_FALSE(facts.local.has_value());

  // Three numbers instead of four, and below an endpoint without its port: both must leave the
  // fact empty rather than half read.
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
      {.what = "level 1", .facts = home(1), .grade = GameGrade::kOpen},
      {.what = "level 2", .facts = home(2), .grade = GameGrade::kModerate},
      {.what = "level 3", .facts = home(3), .grade = GameGrade::kModerate},
      {.what = "level 4", .facts = home(4), .grade = GameGrade::kStrict},
      // What a console's own UPnP request would get.
      {.what = "level 4, a router mapping reached from outside",
       .facts = with(home(4), [](Facts& f) { f.provenMapping = ProvenMapping::kMarkerIn; }),
       .grade = GameGrade::kOpen},
      {.what = "level 3, a router mapping blocked",
       .facts = with(home(3), [](Facts& f) { f.provenMapping = ProvenMapping::kMarkerOut; }),
       .grade = GameGrade::kModerate},
      {.what = "no NAT, nothing filtered",
       .facts = with(home(1), [](Facts& f) { f.local = kMapped; }),
       .grade = GameGrade::kOpen},
      {.what = "no NAT, a firewall",
       .facts = with(home(3), [](Facts& f) { f.local = kMapped; }),
       .grade = GameGrade::kModerate},
  };
  // The grade alone is compared. A marker that arrived lifts level 4 from kStrict to kOpen, while
  // one that did not leaves level 3 at kModerate.
  for (const auto& row : rows) EXPECT_EQ(diagnose(row.facts).grade, row.grade) << row.what;
}

TEST(DetectionFactsTest, ReadsTheBindingsAndCodes) {
  nat::Result result;
  result.NATLevel = 4;
  result.MappingBehavior = "ADM";
  result.FilteringBehavior = "N/A";
  result.RawData.MappedAddr1 = "203.0.113.7:40000";
  // Equal to binding 1 but not to binding 3, so mixing up bindings 2 and 3 would fail below.
  result.RawData.MappedAddr2 = "203.0.113.7:40000";
  result.RawData.MappedAddr3 = "203.0.113.8:40000";
  result.LocalPort = 40000;
  const Facts facts = detectionFacts(result);
  EXPECT_EQ(facts.mapped2, kMapped);
  // The outer parentheses are needed: the macro would otherwise split its arguments at the comma
  // inside the braces.
  EXPECT_EQ(facts.mapped3, (base::Ipv4Endpoint{kOtherPublic, 40000}));
  EXPECT_EQ(facts.mappingBehavior, "ADM");
  EXPECT_EQ(facts.filteringBehavior, "N/A");
  EXPECT_EQ(facts.localPort, 40000);
}

// Must name the last enumerator, as must kLastAdvice: the loops below stop there, so a code added
// after it would go untested.
constexpr Finding kLastFinding = Finding::kHairpinUnknown;
constexpr AdviceCode kLastAdvice = AdviceCode::kUseLanAddresses;

TEST(DiagnosisTextTest, EveryCodeHasANameAndATextInBothLanguages) {
  // Findings and advice share one set, so a name may not occur in both. Filling it once per
  // language also shows that names do not change with the language, since a translated one would
  // raise the count.
  std::set<std::string> names;
  for (const std::string_view language : {"zh", "en"}) {
    ui::SetLanguage(language);
    // Walks the values from 0 without gaps, which holds as long as no enumerator is given a value
    // of its own.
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
  // The language is shared state and the loop ends on "en", which later tests would inherit.
  ui::SetLanguage("zh");
  // Every name distinct, and none empty.
  EXPECT_EQ(names.size(), static_cast<size_t>(kLastFinding) + static_cast<size_t>(kLastAdvice) + 2);
  // The size alone would not tell: with 30 findings and 8 advices it is 29 + 7 + 2 = 38, and a
  // single empty name would count as one of them.
  EXPECT_EQ(names.count(""), 0U);
}

TEST(DiagnosisTextTest, ReadsAsAUserDoes) {
  struct Text {
    const char* zh = "";
    const char* en = "";
    // A function rather than a finished text, because the text depends on the language at the time
    // of the call. The lambdas capture nothing, so they convert to this pointer.
    std::string (*pick)() = nullptr;
  };
  const Text texts[] = {
      {.zh = "路由器的外部地址就是公网地址：路由器是唯一的 NAT",
       .en = "The router's external address is the public address: the router is the only NAT",
       .pick = []() -> std::string { return findingText(Finding::kRouterOnlyNat); }},
      {.zh = "路由器的外部地址在 100.64.0.0/10 内：路由器之外还有运营商级 NAT",
       .en =
           "The router's external address is in 100.64.0.0/10: a carrier-grade NAT lies beyond the "
           "router",
       .pick = []() -> std::string { return findingText(Finding::kCarrierNatBeyondRouter); }},
      {.zh = "没有路由器告知外部地址：路径上有几层 NAT 未知",
       .en = "No router told its external address: how many NATs stand on the path is not known",
       .pick = []() -> std::string { return findingText(Finding::kLayersUnknown); }},
      {.zh = "向运营商申请公网 IPv4 地址，或改用 IPv6",
       .en = "Ask your ISP for a public IPv4 address, or use IPv6",
       .pick = []() -> std::string { return adviceText(AdviceCode::kAskIspForPublicAddress); }},
      {.zh = "在路由器上开启 UPnP 或 NAT-PMP，或手动转发端口",
       .en = "Turn on UPnP or NAT-PMP on the router, or forward a port",
       .pick = []() -> std::string { return adviceText(AdviceCode::kEnablePortMapping); }},
      // The step is the one the bindings showed.
      {.zh = "新映射的端口按顺序分配，步长 3：端口可预测，使用端口预测的打洞可以成功",
       .en =
           "New mappings get sequential ports, step 3: the ports are predictable, so a hole punch "
           "with port prediction can work",
       .pick = []() -> std::string { return findingText(Finding::kPortsSequential, 3); }},
      {.zh = "中等：可与开放和中等的玩家联机，不能与严格的联机",
       .en = "Moderate: connects with open and moderate players, not with strict ones",
       .pick = []() -> std::string { return gradeText(GameGrade::kModerate); }},
  };
  for (const Text& text : texts) {
    // Set before pick() is called; each row is read in both languages, so a text missing its
    // translation fails on one of the two.
    ui::SetLanguage("zh");
    EXPECT_EQ(text.pick(), text.zh);
    ui::SetLanguage("en");
    EXPECT_EQ(text.pick(), text.en);
  }
  ui::SetLanguage("zh");
}

}  // namespace
}  // namespace diag
