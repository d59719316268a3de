// The diagnosis as the faces show it: the terminal's block and the object of
// the JSON document and the status page, byte for byte, in both languages.
// The reports are written by hand; which findings follow from which facts is
// the rules' own test (diag/layers_test.cpp).
#include "driver/diagnosis_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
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
  report.router.natPmp.answer = {.answered = true,
                                 .externalAddress = diag::Ipv4Address{203, 0, 113, 7}};
  report.router.natPmp.detail = "SUCCESS";
  report.router.upnp.answer = {
      .answered = true, .externalAddress = diag::Ipv4Address{203, 0, 113, 7}, .notConnected = true};
  report.router.upnp.detail = kHostileDetail;
  report.mapping = {.outcome = diag::ProvenMapping::kMarkerIn,
                    .via = diag::Protocol::kNatPmp,
                    .external = base::Ipv4Endpoint{{203, 0, 113, 7}, 40500},
                    .leaseSeconds = 60,
                    .probeOrders = 1};
  report.ports = {.localPortKept = true, .localPort = 40122, .mappedPort = 40122};
  report.hairpin = {.outcome = diag::Hairpin::kReachable, .attempts = 1, .bindings = 2};
  report.diagnosis = {
      .findings = {Finding::kRouterOnlyNat, Finding::kRouterNotConnected,
                   Finding::kMappingReachable, Finding::kHairpinWorks},
      .advice = {{.code = diag::AdviceCode::kAppsCanMap, .basis = Finding::kMappingReachable}},
      .grade = diag::GameGrade::kOpen};
  return report;
}

// A symmetric NAT with sequential ports that does not hairpin.
diag::DiagnosisReport sequentialReport() {
  diag::DiagnosisReport report = mappedReport();
  report.ports = {
      .localPortKept = false,
      .localPort = 40122,
      .mappedPort = 50001,
      .change = diag::BindingChange::kPort,
      .pattern = {.pattern = diag::PortPattern::kSequential, .step = 3},
      .bindings = 5,
      .observed = {{.localPort = 40122, .mapped = base::Ipv4Endpoint{{203, 0, 113, 7}, 50001}},
                   {.localPort = 40200}}};
  report.hairpin = {.outcome = diag::Hairpin::kUnreachable, .attempts = 2, .bindings = 2};
  report.diagnosis = {
      .findings = {Finding::kPortsSequential}, .grade = diag::GameGrade::kStrict, .portStep = 3};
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
                "  Local port: \033[32m\033[1mkept (40122)\033[0m\n"
                "  Port allocation: \033[1mnot measured\033[0m\n"
                "  Hairpinning: \033[32m\033[1mworks\033[0m\n"
                "  In a game's words: \033[32m\033[1mOpen: connects with players of every "
                "grade\033[0m\n"
                "  Findings:\n"
                "    • The router's external address is the public address: the router is the "
                "only NAT\n"
                "    • The router says it is not connected to the internet\n"
                "    • A port mapping makes this machine reachable from anywhere (as level 1) "
                "for apps that use UPnP, NAT-PMP or PCP\n"
                "    • Devices behind this router can reach each other at their public "
                "addresses\n"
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
                "  本地端口：\033[32m\033[1m保持 (40122)\033[0m\n"
                "  端口分配：\033[1m未测量\033[0m\n"
                "  回环（发夹）：\033[32m\033[1m可用\033[0m\n"
                "  游戏中的等级：\033[32m\033[1m开放：可与所有等级的玩家联机\033[0m\n"
                "  发现：\n"
                "    • 路由器的外部地址就是公网地址：路由器是唯一的 NAT\n"
                "    • 路由器表示它未连接到互联网\n"
                "    • 端口映射让本机可从任何地方到达（如等级 1），适用于使用 UPnP、NAT-PMP 或 "
                "PCP 的应用\n"
                "    • 此路由器后的设备可以通过公网地址互相访问\n"
                "  建议：\n"
                "    → 路由器的端口映射可用，会请求映射的应用不受影响\n");
}

using Tone = ui::DiagnosisLines::Tone;

// One line of the terminal's block after one change to a report, found by its
// English label.
struct LineCase {
  const char* comment = "";
  std::function<void(diag::DiagnosisReport&)> change = [](diag::DiagnosisReport&) {};
  const char* label = "";
  // Where the line stands, where no line before it comes and goes.
  std::optional<std::size_t> line;
  std::string english;
  std::string chinese;
  Tone tone = Tone::kPlain;
};

// Holds the case's line to its values in both languages; gives the English
// lines, for what a test checks beyond the one line.
ui::DiagnosisLines expectLine(diag::DiagnosisReport report, const LineCase& c) {
  c.change(report);
  ui::SetLanguage("en");
  const ui::DiagnosisLines english = diagnosisLines(report);
  ui::SetLanguage("zh");
  const ui::DiagnosisLines chinese = diagnosisLines(report);
  EXPECT_EQ(english.facts.size(), chinese.facts.size());
  const auto found =
      std::ranges::find(english.facts, std::string_view(c.label), &ui::DiagnosisLines::Fact::label);
  EXPECT_NE(found, english.facts.end());
  if (found == english.facts.end() || english.facts.size() != chinese.facts.size()) return english;
  const auto i = static_cast<std::size_t>(found - english.facts.begin());
  if (c.line) {
    EXPECT_EQ(i, *c.line);
  }
  EXPECT_EQ(english.facts[i].value, c.english);
  EXPECT_EQ(chinese.facts[i].value, c.chinese);
  EXPECT_EQ(english.facts[i].tone, c.tone);
  EXPECT_EQ(chinese.facts[i].tone, c.tone);
  return english;
}

// The lines of the way out, the router and the mapping; the others stay as
// in mappedReport.
TEST_F(DiagnosisViewTest, EachFactReadsAsItIs) {
  const LineCase cases[] = {
      {.comment = "a route that could not be read: neither end is known",
       .change = [](diag::DiagnosisReport& r) { r.wayOut = {}; },
       .label = "Gateway: ",
       .line = 0,
       .english = "not known",
       .chinese = "未知"},
      {.comment = "nor the local address",
       .change = [](diag::DiagnosisReport& r) { r.wayOut = {}; },
       .label = "Local address: ",
       .line = 1,
       .english = "not known",
       .chinese = "未知"},
      {.comment = "and so nobody was asked",
       .change = [](diag::DiagnosisReport& r) { r.wayOut = {}; },
       .label = "Router: ",
       .line = 2,
       .english = "not asked: the route is not known",
       .chinese = "未询问：路由未知"},
      {.comment = "a server on the local link: no gateway",
       .change = [](diag::DiagnosisReport& r) { r.wayOut.gateway.reset(); },
       .label = "Gateway: ",
       .line = 0,
       .english = "none (the server is on-link)",
       .chinese = "无（服务器在本地链路上）"},
      {.comment = "and no router to ask",
       .change = [](diag::DiagnosisReport& r) { r.wayOut.gateway.reset(); },
       .label = "Router: ",
       .line = 2,
       .english = "not asked: there is no gateway",
       .chinese = "未询问：没有网关"},
      {.comment = "an answer without an address that says the router cannot forward",
       .change =
           [](diag::DiagnosisReport& r) {
             r.router.pcp.answer = {.answered = true, .forwardingImpossible = true};
           },
       .label = "PCP: ",
       .line = 3,
       .english = "answered, cannot forward ports",
       .chinese = "已应答，无法转发端口",
       .tone = Tone::kBad},
      {.comment = "NAT-PMP's way of saying it has no address is shown as it came",
       .change =
           [](diag::DiagnosisReport& r) {
             r.router.natPmp.answer.externalAddress = diag::Ipv4Address{};
           },
       .label = "NAT-PMP: ",
       .line = 2,
       .english = "answered, external address 0.0.0.0",
       .chinese = "已应答，外部地址 0.0.0.0",
       .tone = Tone::kGood},
      {.comment = "no mapping tried: nothing more about it",
       .change = [](diag::DiagnosisReport& r) { r.mapping = {}; },
       .label = "Port mapping: ",
       .line = 5,
       .english = "not tried",
       .chinese = "未尝试"},
      {.comment = "a mapping made whose marker stayed out",
       .change =
           [](diag::DiagnosisReport& r) { r.mapping.outcome = diag::ProvenMapping::kMarkerOut; },
       .label = "Port mapping: ",
       .line = 5,
       .english = "made, but blocked, via NAT-PMP, external endpoint 203.0.113.7:40500",
       .chinese = "已建立，但被拦截，经 NAT-PMP，外部端点 203.0.113.7:40500",
       .tone = Tone::kBad},
      {.comment = "a mapping that could not be made has no endpoint",
       .change =
           [](diag::DiagnosisReport& r) {
             r.mapping = {.outcome = diag::ProvenMapping::kFailed, .via = diag::Protocol::kUpnp};
           },
       .label = "Port mapping: ",
       .line = 5,
       .english = "could not be made, via UPnP IGD",
       .chinese = "未能建立，经 UPnP IGD",
       .tone = Tone::kBad},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.comment);
    diag::DiagnosisReport report = mappedReport();
    const ui::DiagnosisLines lines = expectLine(report, c);
    c.change(report);
    // One line for the router where there was none to ask.
    EXPECT_EQ(lines.facts.size(), report.wayOut.gateway ? 10u : 8u);
  }
}

// The lines of the ports, the hole punch and the grade; the others stay as
// in sequentialReport.
TEST_F(DiagnosisViewTest, EachPortFactReadsAsItIs) {
  const LineCase cases[] = {
      {.comment = "a port that was not kept shows both",
       .label = "Local port: ",
       .english = "changed (40122 → 50001)",
       .chinese = "已改变 (40122 → 50001)"},
      {.comment = "only the port changed",
       .label = "Between the bindings: ",
       .english = "only the port changed",
       .chinese = "仅端口改变"},
      {.comment = "the address changed",
       .change = [](diag::DiagnosisReport& r) { r.ports.change = diag::BindingChange::kAddress; },
       .label = "Between the bindings: ",
       .english = "the public address changed",
       .chinese = "公网地址改变"},
      {.comment = "both changed",
       .change =
           [](diag::DiagnosisReport& r) { r.ports.change = diag::BindingChange::kAddressAndPort; },
       .label = "Between the bindings: ",
       .english = "the public address and the port changed",
       .chinese = "公网地址与端口均改变"},
      {.comment = "sequential, with its step",
       .label = "Port allocation: ",
       .english = "sequential, step 3",
       .chinese = "顺序分配，步长 3",
       .tone = Tone::kGood},
      {.comment = "random",
       .change =
           [](diag::DiagnosisReport& r) {
             r.ports.pattern = {.pattern = diag::PortPattern::kRandom};
           },
       .label = "Port allocation: ",
       .english = "random",
       .chinese = "随机",
       .tone = Tone::kBad},
      {.comment = "preserved",
       .change =
           [](diag::DiagnosisReport& r) {
             r.ports.pattern = {.pattern = diag::PortPattern::kPreserved};
           },
       .label = "Port allocation: ",
       .english = "preserved",
       .chinese = "保持本地端口",
       .tone = Tone::kGood},
      {.comment = "no pattern",
       .change =
           [](diag::DiagnosisReport& r) {
             r.ports.pattern = {.pattern = diag::PortPattern::kNoPattern};
           },
       .label = "Port allocation: ",
       .english = "no pattern",
       .chinese = "无规律"},
      {.comment = "no hairpinning",
       .label = "Hairpinning: ",
       .english = "does not work",
       .chinese = "不可用",
       .tone = Tone::kBad},
      {.comment = "hairpinning not known",
       .change = [](diag::DiagnosisReport& r) { r.hairpin.outcome = diag::Hairpin::kNotKnown; },
       .label = "Hairpinning: ",
       .english = "not known",
       .chinese = "未知"},
      {.comment = "hairpinning not tried",
       .change = [](diag::DiagnosisReport& r) { r.hairpin.outcome = diag::Hairpin::kNotTried; },
       .label = "Hairpinning: ",
       .english = "not tried",
       .chinese = "未尝试"},
      {.comment = "strict",
       .label = "In a game's words: ",
       .english = "Strict: connects only with open players",
       .chinese = "严格：只能与开放的玩家联机",
       .tone = Tone::kBad},
      {.comment = "moderate",
       .change = [](diag::DiagnosisReport& r) { r.diagnosis.grade = diag::GameGrade::kModerate; },
       .label = "In a game's words: ",
       .english = "Moderate: connects with open and moderate players, not with strict ones",
       .chinese = "中等：可与开放和中等的玩家联机，不能与严格的联机"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.comment);
    expectLine(sequentialReport(), c);
  }
  // Endpoint-independent: nothing changed, and no line says so.
  diag::DiagnosisReport report = sequentialReport();
  report.ports.change = diag::BindingChange::kNone;
  ui::SetLanguage("en");
  for (const auto& fact : diagnosisLines(report).facts) {
    EXPECT_NE(fact.label, "Between the bindings: ");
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
      R"("lease_s":60,"probe_orders":1},)"
      R"("ports":{"local_port_kept":true,"change":"none","pattern":"not_measured","bindings":0,)"
      R"("observed":[]},"hairpin":{"outcome":"reachable","attempts":1,"bindings":2},)";
  const std::string wayOut =
      R"({"way_out":{"known":true,"gateway":"192.168.1.1","local":"192.168.1.20:40122"},)";
  // For scripts the detail is the router's, escaped only as JSON escapes it.
  EXPECT_EQ(
      encoded("en", mappedReport(), RouterText::kAsSent),
      wayOut + router + "\"\\u003cb\\u003eDisconnected\\u003c/b\\u003e\u202Egpj\"}]," + rest +
          R"("game":{"grade":"open","text":"Open: connects with players of every grade"},)"
          R"("findings":[)"
          R"({"code":"router_only_nat","text":"The router's external address is the public )"
          R"(address: the router is the only NAT"},{"code":"router_not_connected","text":"The )"
          R"(router says it is not connected to the internet"},{"code":"mapping_reachable",)"
          R"("text":"A port mapping makes this machine reachable from anywhere (as level 1) for )"
          R"(apps that use UPnP, NAT-PMP or PCP"},{"code":"hairpin_works","text":"Devices )"
          R"(behind this router can reach each other at their public addresses"}],)"
          R"("advice":[{"code":"apps_can_map","basis":)"
          R"("mapping_reachable","text":"The router's port mapping works, so apps that ask for )"
          R"(one are fine"}]})");
  // For the page the override is a visible escape, as the terminal shows it;
  // the texts are in the run's language, the codes are not.
  EXPECT_EQ(
      encoded("zh", mappedReport(), RouterText::kShowable),
      wayOut + router + "\"\\u003cb\\u003eDisconnected\\u003c/b\\u003e\\\\u202egpj\"}]," + rest +
          R"("game":{"grade":"open","text":"开放：可与所有等级的玩家联机"},)"
          R"("findings":[)"
          R"({"code":"router_only_nat","text":"路由器的外部地址就是公网地址：路由器是唯一)"
          R"(的 NAT"},{"code":"router_not_connected","text":"路由器表示它未连接到互联网"},)"
          R"({"code":"mapping_reachable","text":"端口映射让本机可从任何地方到达（如等级 )"
          R"(1），适用于使用 UPnP、NAT-PMP 或 PCP 的应用"},{"code":"hairpin_works",)"
          R"("text":"此路由器后的设备可以通过公网地址互相访问"}],"advice":[{"code":"apps_can_)"
          R"(map","basis":"mapping_reachable","text":"路由器的端口映射可用，会请求映射的应)"
          R"(用不受影响"}]})");
}

TEST_F(DiagnosisViewTest, WhatIsNotKnownIsLeftOutAndTheListsStay) {
  EXPECT_EQ(encoded("en", {}, RouterText::kAsSent),
            R"({"way_out":{"known":false},"router":[],)"
            R"("mapping":{"outcome":"not_tried","probe_orders":0},)"
            R"("ports":{"change":"none","pattern":"not_measured","bindings":0,"observed":[]},)"
            R"("hairpin":{"outcome":"not_tried","attempts":0,"bindings":0},)"
            R"("game":{"grade":"strict","text":"Strict: connects only with open players"},)"
            R"("findings":[],"advice":[]})");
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
            R"("mapping":{"outcome":"not_tried","probe_orders":0},)"
            R"("ports":{"change":"none","pattern":"not_measured","bindings":0,"observed":[]},)"
            R"("hairpin":{"outcome":"not_tried","attempts":0,"bindings":0},)"
            R"("game":{"grade":"strict","text":"Strict: connects only with open players"},)"
            R"("findings":[],"advice":[]})");
  // A router's long text is cut for the page, with a mark.
  diag::DiagnosisReport report = silent;
  report.router.pcp.detail = std::string(1000, 'x');
  const nlohmann::ordered_json shown = diagnosisJson(report, RouterText::kShowable);
  EXPECT_EQ(shown["router"][1]["detail"], std::string(400, 'x') + "…");
  EXPECT_EQ(diagnosisJson(report, RouterText::kAsSent)["router"][1]["detail"],
            report.router.pcp.detail);
}

TEST_F(DiagnosisViewTest, TheObjectListsThePatternsEntriesAndItsStep) {
  const nlohmann::ordered_json object = diagnosisJson(sequentialReport(), RouterText::kAsSent);
  EXPECT_EQ(base::json::encode(object["ports"]),
            R"({"local_port_kept":false,"change":"port","pattern":"sequential","step":3,)"
            R"("bindings":5,"observed":[{"local_port":40122,"mapped":"203.0.113.7:50001"},)"
            R"({"local_port":40200,"mapped":null}]})");
  ui::SetLanguage("en");
  EXPECT_EQ(diagnosisJson(sequentialReport(), RouterText::kAsSent)["findings"][0]["text"],
            "New mappings get sequential ports, step 3: the ports are predictable, so a hole punch "
            "with port prediction can work");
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
  report.ports = {.localPortKept = true, .localPort = 40122, .mappedPort = 40122};
  report.diagnosis = {.findings = {Finding::kNoNat}, .grade = diag::GameGrade::kOpen};
  const std::string diagnosisJsonText =
      R"("diagnosis":{"way_out":{"known":true,"local":"203.0.113.7:40122"},"router":[],)"
      R"("mapping":{"outcome":"not_tried","probe_orders":0},)"
      R"("ports":{"local_port_kept":true,"change":"none","pattern":"not_measured","bindings":0,)"
      R"("observed":[]},"hairpin":{"outcome":"not_tried","attempts":0,"bindings":0},)"
      R"("game":{"grade":"open","text":"Open: connects with players of every grade"},)"
      R"("findings":[{"code":"no_nat",)"
      R"("text":"No NAT on this path: this machine holds the public address itself"}],)"
      R"("advice":[]})";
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
