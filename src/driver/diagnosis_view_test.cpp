// The diagnosis as the faces show it: the terminal's block and the object of
// the JSON document and the status page, byte for byte, in both languages.
// The reports are written by hand; which findings follow from which facts is
// the rules' own test (diag/layers_test.cpp).
#include "driver/diagnosis_view.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "driver/cli_output.h"
#include "testing/capture.h"
#include "ui/language.h"
#include "ui/terminal.h"

namespace driver {
namespace {

using diag::Finding;

// The router's own words, hostile: markup and a right-to-left override.
const std::string kHostileDetail = "<b>Disconnected</b>\u202Egpj";

// The router maps, its external address is the public one, and UPnP says it
// is not connected.
diag::DiagnosisReport mappedReport() {
  diag::DiagnosisReport report;
  report.wayOut = {.known = true,
                   .gateway = diag::Ipv4Address{192, 168, 1, 1},
                   .local = base::Ipv4Endpoint{{192, 168, 1, 20}, 40122}};
  report.natPmp.answer = {.answered = true, .externalAddress = diag::Ipv4Address{203, 0, 113, 7}};
  report.natPmp.detail = "SUCCESS";
  report.upnp.answer = {
      .answered = true, .externalAddress = diag::Ipv4Address{203, 0, 113, 7}, .notConnected = true};
  report.upnp.detail = kHostileDetail;
  report.mapping = {.outcome = diag::ProvenMapping::kMarkerIn,
                    .via = diag::Protocol::kNatPmp,
                    .external = base::Ipv4Endpoint{{203, 0, 113, 7}, 40500},
                    .leaseSeconds = 60,
                    .probeOrders = 1};
  report.diagnosis = {
      .findings = {Finding::kRouterOnlyNat, Finding::kRouterNotConnected,
                   Finding::kMappingReachable},
      .advice = {{.code = diag::AdviceCode::kAppsCanMap, .basis = Finding::kMappingReachable}}};
  return report;
}

class DiagnosisViewTest : public ::testing::Test {
 protected:
  void TearDown() override { ui::SetLanguage("zh"); }

  static std::string printed(std::string_view language, const diag::DiagnosisReport& report) {
    ui::SetLanguage(language);
    testsupport::StdoutCapture capture;
    ui::PrintDiagnosis(diagnosisLines(report));
    return capture.finish();
  }

  static std::string encoded(std::string_view language, const diag::DiagnosisReport& report,
                             RouterText routerText) {
    ui::SetLanguage(language);
    return base::json::encode(diagnosisJson(report, routerText));
  }
};

std::string section(std::string_view title) {
  std::string rule;
  for (int i = 0; i < 44; ++i) rule += "━";
  return "  \033[2m━━━ " + std::string(title) + " " + rule + "\033[0m\n";
}

TEST_F(DiagnosisViewTest, TheTerminalBlockInBothLanguages) {
  EXPECT_EQ(printed("en", mappedReport()),
            std::string("\n") + section("Diagnosis") +
                "  Gateway: \033[1m192.168.1.1\033[0m\n"
                "  Local address: \033[1m192.168.1.20:40122\033[0m\n"
                "  NAT-PMP: \033[32m\033[1manswered, external address 203.0.113.7\033[0m"
                "\033[2m (SUCCESS)\033[0m\n"
                "  PCP: \033[1mno answer\033[0m\n"
                "  UPnP IGD: \033[31m\033[1manswered, external address 203.0.113.7, not "
                "connected to the internet\033[0m\033[2m (<b>Disconnected</b>\\u202egpj)\033[0m\n"
                "  Port mapping: \033[32m\033[1mreachable from the internet, via NAT-PMP, "
                "external endpoint 203.0.113.7:40500\033[0m\n"
                "  Findings:\n"
                "    • The router's external address is the public address: the router is the "
                "only NAT\n"
                "    • The router says it is not connected to the internet\n"
                "    • A port mapping makes this machine reachable from anywhere (as level 1) "
                "for apps that use UPnP, NAT-PMP or PCP\n"
                "  Advice:\n"
                "    → The router's port mapping works, so apps that ask for one are fine\n");
  EXPECT_EQ(printed("zh", mappedReport()),
            std::string("\n") + section("诊断") +
                "  网关：\033[1m192.168.1.1\033[0m\n"
                "  本机地址：\033[1m192.168.1.20:40122\033[0m\n"
                "  NAT-PMP：\033[32m\033[1m已应答，外部地址 203.0.113.7\033[0m"
                "\033[2m（SUCCESS）\033[0m\n"
                "  PCP：\033[1m未应答\033[0m\n"
                "  UPnP IGD：\033[31m\033[1m已应答，外部地址 203.0.113.7，未连接互联网\033[0m"
                "\033[2m（<b>Disconnected</b>\\u202egpj）\033[0m\n"
                "  端口映射：\033[32m\033[1m从互联网可达，经 NAT-PMP，外部端点 "
                "203.0.113.7:40500\033[0m\n"
                "  发现：\n"
                "    • 路由器的外部地址就是公网地址：路由器是唯一的 NAT\n"
                "    • 路由器表示它未连接到互联网\n"
                "    • 端口映射让本机可从任何地方到达（如等级 1），适用于使用 UPnP、NAT-PMP 或 "
                "PCP 的应用\n"
                "  建议：\n"
                "    → 路由器的端口映射可用，会请求映射的应用不受影响\n");
}

// The lines that change with the facts, one fact at a time; the others stay
// as in mappedReport.
TEST_F(DiagnosisViewTest, EachFactReadsAsItIs) {
  using Tone = ui::DiagnosisLines::Tone;
  struct Case {
    const char* comment;
    std::function<void(diag::DiagnosisReport&)> change;
    std::size_t line;  // 0 gateway, 1 local, 2-4 the protocols, 5 the mapping
    std::string english;
    std::string chinese;
    Tone tone;
  };
  const std::vector<Case> cases = {
      {"a route that could not be read: neither end is known",
       [](diag::DiagnosisReport& r) { r.wayOut = {}; }, 0, "not known", "未知", Tone::kPlain},
      {"nor the local address", [](diag::DiagnosisReport& r) { r.wayOut = {}; }, 1, "not known",
       "未知", Tone::kPlain},
      {"and so nobody was asked", [](diag::DiagnosisReport& r) { r.wayOut = {}; }, 2,
       "not asked: the route is not known", "未询问：路由未知", Tone::kPlain},
      {"a server on the local link: no gateway",
       [](diag::DiagnosisReport& r) { r.wayOut.gateway.reset(); }, 0,
       "none (the server is on-link)", "无（服务器在本地链路上）", Tone::kPlain},
      {"and no router to ask", [](diag::DiagnosisReport& r) { r.wayOut.gateway.reset(); }, 2,
       "not asked: there is no gateway", "未询问：没有网关", Tone::kPlain},
      {"an answer without an address that says the router cannot forward",
       [](diag::DiagnosisReport& r) {
         r.pcp.answer = {.answered = true, .forwardingImpossible = true};
       },
       3, "answered, cannot forward ports", "已应答，无法转发端口", Tone::kBad},
      {"NAT-PMP's way of saying it has no address is shown as it came",
       [](diag::DiagnosisReport& r) { r.natPmp.answer.externalAddress = diag::Ipv4Address{}; }, 2,
       "answered, external address 0.0.0.0", "已应答，外部地址 0.0.0.0", Tone::kGood},
      {"no mapping tried: nothing more about it", [](diag::DiagnosisReport& r) { r.mapping = {}; },
       5, "not tried", "未尝试", Tone::kPlain},
      {"a mapping made whose marker stayed out",
       [](diag::DiagnosisReport& r) { r.mapping.outcome = diag::ProvenMapping::kMarkerOut; }, 5,
       "made, but blocked, via NAT-PMP, external endpoint 203.0.113.7:40500",
       "已建立，但被拦截，经 NAT-PMP，外部端点 203.0.113.7:40500", Tone::kBad},
      {"a mapping that could not be made has no endpoint",
       [](diag::DiagnosisReport& r) {
         r.mapping = {.outcome = diag::ProvenMapping::kFailed, .via = diag::Protocol::kUpnp};
       },
       5, "could not be made, via UPnP IGD", "未能建立，经 UPnP IGD", Tone::kBad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    diag::DiagnosisReport report = mappedReport();
    c.change(report);
    for (const bool english : {true, false}) {
      ui::SetLanguage(english ? "en" : "zh");
      const ui::DiagnosisLines lines = diagnosisLines(report);
      // One line for the router where there was none to ask.
      ASSERT_EQ(lines.facts.size(), report.wayOut.gateway ? 6u : 4u);
      EXPECT_EQ(lines.facts[c.line].value, english ? c.english : c.chinese);
      EXPECT_EQ(lines.facts[c.line].tone, c.tone);
    }
  }
}

TEST_F(DiagnosisViewTest, TheObjectHoldsEveryFactAndTheRoutersWordsAsSent) {
  const std::string router =
      R"("router":[{"protocol":"nat_pmp","answered":true,"external_address":"203.0.113.7",)"
      R"("forwarding_impossible":false,"not_connected":false,"detail":"SUCCESS"},)"
      R"({"protocol":"pcp","answered":false,"forwarding_impossible":false,"not_connected":false},)"
      R"({"protocol":"upnp_igd","answered":true,"external_address":"203.0.113.7",)"
      R"("forwarding_impossible":false,"not_connected":true,"detail":)";
  const std::string rest =
      R"("mapping":{"outcome":"reachable","protocol":"nat_pmp","external":"203.0.113.7:40500",)"
      R"("lease_s":60,"probe_orders":1},"findings":[)";
  const std::string wayOut =
      R"({"way_out":{"known":true,"gateway":"192.168.1.1","local":"192.168.1.20:40122"},)";
  // For scripts the detail is the router's, escaped only as JSON escapes it.
  EXPECT_EQ(
      encoded("en", mappedReport(), RouterText::kAsSent),
      wayOut + router + "\"\\u003cb\\u003eDisconnected\\u003c/b\\u003e\u202Egpj\"}]," + rest +
          R"({"code":"router_only_nat","text":"The router's external address is the public )"
          R"(address: the router is the only NAT"},{"code":"router_not_connected","text":"The )"
          R"(router says it is not connected to the internet"},{"code":"mapping_reachable",)"
          R"("text":"A port mapping makes this machine reachable from anywhere (as level 1) for )"
          R"(apps that use UPnP, NAT-PMP or PCP"}],"advice":[{"code":"apps_can_map","basis":)"
          R"("mapping_reachable","text":"The router's port mapping works, so apps that ask for )"
          R"(one are fine"}]})");
  // For the page the override is a visible escape, as the terminal shows it;
  // the texts are in the run's language, the codes are not.
  EXPECT_EQ(encoded("zh", mappedReport(), RouterText::kShowable),
            wayOut + router + "\"\\u003cb\\u003eDisconnected\\u003c/b\\u003e\\\\u202egpj\"}]," +
                rest +
                R"({"code":"router_only_nat","text":"路由器的外部地址就是公网地址：路由器是唯一)"
                R"(的 NAT"},{"code":"router_not_connected","text":"路由器表示它未连接到互联网"},)"
                R"({"code":"mapping_reachable","text":"端口映射让本机可从任何地方到达（如等级 )"
                R"(1），适用于使用 UPnP、NAT-PMP 或 PCP 的应用"}],"advice":[{"code":"apps_can_)"
                R"(map","basis":"mapping_reachable","text":"路由器的端口映射可用，会请求映射的应)"
                R"(用不受影响"}]})");
}

TEST_F(DiagnosisViewTest, WhatIsNotKnownIsLeftOutAndTheListsStay) {
  EXPECT_EQ(encoded("en", {}, RouterText::kAsSent),
            R"({"way_out":{"known":false},"router":[],)"
            R"("mapping":{"outcome":"not_tried","probe_orders":0},"findings":[],"advice":[]})");
  // A gateway that answered nothing: each protocol says so.
  diag::DiagnosisReport silent;
  silent.wayOut = {.known = true, .gateway = diag::Ipv4Address{192, 168, 1, 1}};
  EXPECT_EQ(encoded("en", silent, RouterText::kAsSent),
            R"({"way_out":{"known":true,"gateway":"192.168.1.1"},"router":[)"
            R"({"protocol":"nat_pmp","answered":false,"forwarding_impossible":false,)"
            R"("not_connected":false},)"
            R"({"protocol":"pcp","answered":false,"forwarding_impossible":false,)"
            R"("not_connected":false},)"
            R"({"protocol":"upnp_igd","answered":false,"forwarding_impossible":false,)"
            R"("not_connected":false}],)"
            R"("mapping":{"outcome":"not_tried","probe_orders":0},"findings":[],"advice":[]})");
  // A router's long text is cut for the page, with a mark.
  diag::DiagnosisReport report = silent;
  report.pcp.detail = std::string(1000, 'x');
  const nlohmann::ordered_json shown = diagnosisJson(report, RouterText::kShowable);
  EXPECT_EQ(shown["router"][1]["detail"], std::string(400, 'x') + "…");
  EXPECT_EQ(diagnosisJson(report, RouterText::kAsSent)["router"][1]["detail"], report.pcp.detail);
}

// The document carries the diagnosis right after the result, only when there
// is one.
TEST_F(DiagnosisViewTest, TheDocumentCarriesTheDiagnosisAfterTheResult) {
  ui::SetLanguage("en");
  const nat::Result result{.PublicIP = "203.0.113.7",
                           .MappingBehavior = "EIM",
                           .FilteringBehavior = "EIF",
                           .NATType = "Full Cone NAT",
                           .NATLevel = 1,
                           .Connectivity = "Excellent",
                           .DurationMs = 40,
                           .RawData = {.MappedAddr1 = "203.0.113.7:40122",
                                       .MappedAddr2 = "203.0.113.7:40122",
                                       .MappedAddr3 = "203.0.113.7:40122",
                                       .FilterTest1 = true}};
  const std::string resultJson =
      R"("result":{"public_ip":"203.0.113.7","mapping_behavior":"EIM","filtering_behavior":)"
      R"("EIF","nat_type":"Full Cone NAT","nat_level":1,"connectivity":"Excellent",)"
      R"("duration_ms":40,"raw_data":{"mapped_addr_1":"203.0.113.7:40122","mapped_addr_2":)"
      R"("203.0.113.7:40122","mapped_addr_3":"203.0.113.7:40122","filter_test_1":true,)"
      R"("filter_test_2":false}})";
  diag::DiagnosisReport report;
  report.wayOut = {.known = true, .local = base::Ipv4Endpoint{{203, 0, 113, 7}, 40122}};
  report.diagnosis.findings = {Finding::kNoNat};
  const std::string diagnosisJsonText =
      R"("diagnosis":{"way_out":{"known":true,"local":"203.0.113.7:40122"},"router":[],)"
      R"("mapping":{"outcome":"not_tried","probe_orders":0},"findings":[{"code":"no_nat",)"
      R"("text":"No NAT on this path: this machine holds the public address, and the level )"
      R"(describes a firewall"}],"advice":[]})";
  const api::ReportResponse filed{"AB12-CD34", "https://svc.test/nat-report/AB12-CD34"};
  const std::string reportJson =
      R"("report":{"report_code":"AB12-CD34","report_url":"https://svc.test/nat-report/AB12-CD34"})";

  EXPECT_EQ(
      cliJSONDocument({.Success = true, .Result = result, .Diagnosis = report, .Report = filed}),
      "{\"success\":true," + resultJson + "," + diagnosisJsonText + "," + reportJson + "}\n");
  EXPECT_EQ(cliJSONDocument({.Success = true, .Result = result, .Report = filed}),
            "{\"success\":true," + resultJson + "," + reportJson + "}\n");
  EXPECT_EQ(cliJSONDocument(
                {.Success = true, .Result = result, .Diagnosis = report, .ReportError = "down"}),
            "{\"success\":true," + resultJson + "," + diagnosisJsonText +
                ",\"report_error\":\"down\"}\n");
}

}  // namespace
}  // namespace driver
