#include "driver/diagnosis_view.h"

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ipv4_endpoint.h"
#include "base/terminal_text.h"
#include "ui/language.h"

namespace driver {
namespace {

// As long as the page's longest messages.
constexpr std::size_t kShownDetailLimit = 400;

using Tone = ui::DiagnosisLines::Tone;
using Fact = ui::DiagnosisLines::Fact;

nlohmann::ordered_json wayOutJson(const diag::WayOut& wayOut) {
  nlohmann::ordered_json object;
  object["known"] = wayOut.known;
  if (wayOut.gateway) object["gateway"] = diag::addressText(*wayOut.gateway);
  if (wayOut.local) object["local"] = wayOut.local->toString();
  return object;
}

nlohmann::ordered_json protocolJson(const diag::ProtocolReport& report, RouterText routerText) {
  nlohmann::ordered_json object;
  object["protocol"] = diag::protocolName(report.protocol);
  object["answered"] = report.answer.answered;
  if (report.answer.externalAddress) {
    object["external_address"] = diag::addressText(*report.answer.externalAddress);
  }
  object["forwarding_impossible"] = report.answer.forwardingImpossible;
  object["not_connected"] = report.answer.notConnected;
  if (!report.detail.empty()) {
    object["detail"] =
        routerText == RouterText::kShowable
            ? base::terminalText(report.detail, kShownDetailLimit, base::TerminalCharset::kUtf8)
            : report.detail;
  }
  return object;
}

nlohmann::ordered_json mappingJson(const diag::MappingReport& mapping) {
  nlohmann::ordered_json object;
  object["outcome"] = diag::provenMappingName(mapping.outcome);
  if (mapping.via) object["protocol"] = diag::protocolName(*mapping.via);
  if (mapping.external) object["external"] = mapping.external->toString();
  // No lease without a mapping.
  if (mapping.leaseSeconds > 0) object["lease_s"] = mapping.leaseSeconds;
  object["probe_orders"] = mapping.probeOrders;
  return object;
}

nlohmann::ordered_json portsJson(const diag::PortsReport& ports) {
  nlohmann::ordered_json object;
  if (ports.localPortKept) object["local_port_kept"] = *ports.localPortKept;
  object["change"] = diag::changeName(ports.change);
  object["pattern"] = diag::patternName(ports.pattern.pattern);
  if (ports.pattern.pattern == diag::PortPattern::kSequential) object["step"] = ports.pattern.step;
  object["bindings"] = ports.bindings;
  object["observed"] = nlohmann::ordered_json::array();
  for (const diag::NewMapping& entry : ports.observed) {
    object["observed"].push_back(
        {{"local_port", entry.localPort},
         {"mapped", entry.mapped ? nlohmann::ordered_json(entry.mapped->toString()) : nullptr}});
  }
  return object;
}

nlohmann::ordered_json hairpinJson(const diag::HairpinReport& hairpin) {
  nlohmann::ordered_json object;
  object["outcome"] = diag::hairpinName(hairpin.outcome);
  object["attempts"] = hairpin.attempts;
  object["bindings"] = hairpin.bindings;
  return object;
}

// The protocols' own names, the same in every language.
const char* protocolLabel(diag::Protocol protocol) {
  switch (protocol) {
    case diag::Protocol::kNatPmp:
      return "NAT-PMP";
    case diag::Protocol::kPcp:
      return "PCP";
    case diag::Protocol::kUpnp:
      return "UPnP IGD";
  }
  return "";
}

// Whole phrases, joined as the language lists them.
std::string listed(std::initializer_list<std::string> phrases) {
  std::string text;
  for (const std::string& phrase : phrases) {
    if (phrase.empty()) continue;
    if (!text.empty()) text += ui::T("，", ", ");
    text += phrase;
  }
  return text;
}

Fact protocolLine(const diag::ProtocolReport& report) {
  using ui::T;
  const diag::RouterAnswer& answer = report.answer;
  Fact fact{.label = T("{0}：", "{0}: ", {protocolLabel(report.protocol)}), .note = report.detail};
  if (!answer.answered) {
    fact.value = T("未应答", "no answer");
    return fact;
  }
  fact.value = listed({
      T("已应答", "answered"),
      answer.externalAddress
          ? T("外部地址 {0}", "external address {0}", {diag::addressText(*answer.externalAddress)})
          : "",
      answer.forwardingImpossible ? T("无法转发端口", "cannot forward ports") : "",
      answer.notConnected ? T("未连接互联网", "not connected to the internet") : "",
  });
  fact.tone = answer.forwardingImpossible || answer.notConnected ? Tone::kBad : Tone::kGood;
  return fact;
}

Fact mappingLine(const diag::MappingReport& mapping) {
  using ui::T;
  Fact fact{.label = T("端口映射：", "Port mapping: ")};
  std::string outcome;
  switch (mapping.outcome) {
    case diag::ProvenMapping::kNotTried:
      fact.value = T("未尝试", "not tried");
      return fact;
    case diag::ProvenMapping::kMarkerIn:
      outcome = T("从互联网可达", "reachable from the internet");
      fact.tone = Tone::kGood;
      break;
    case diag::ProvenMapping::kMarkerOut:
      outcome = T("已建立，但被拦截", "made, but blocked");
      fact.tone = Tone::kBad;
      break;
    case diag::ProvenMapping::kFailed:
      outcome = T("未能建立", "could not be made");
      fact.tone = Tone::kBad;
      break;
    case diag::ProvenMapping::kUndecided:
      outcome = T("已建立，丢包太多无法判断", "made, too lossy to tell");
      break;
  }
  fact.value = listed({
      outcome,
      mapping.via ? T("经 {0}", "via {0}", {protocolLabel(*mapping.via)}) : "",
      mapping.external ? T("外部端点 {0}", "external endpoint {0}", {mapping.external->toString()})
                       : "",
  });
  return fact;
}

Fact localPortLine(const diag::PortsReport& ports) {
  using ui::T;
  const std::string local = std::to_string(ports.localPort);
  const bool kept = *ports.localPortKept;
  return {.label = T("本地端口：", "Local port: "),
          .value = kept ? T("保持 ({0})", "kept ({0})", {local})
                        : T("已改变 ({0} → {1})", "changed ({0} → {1})",
                            {local, std::to_string(ports.mappedPort)}),
          .tone = kept ? Tone::kGood : Tone::kPlain};
}

// Nothing when nothing changed.
std::optional<Fact> changeLine(diag::BindingChange change) {
  using ui::T;
  const char* value = nullptr;
  switch (change) {
    case diag::BindingChange::kNone:
      return std::nullopt;
    case diag::BindingChange::kPort:
      value = T("仅端口改变", "only the port changed");
      break;
    case diag::BindingChange::kAddress:
      value = T("公网地址改变", "the public address changed");
      break;
    case diag::BindingChange::kAddressAndPort:
      value = T("公网地址与端口均改变", "the public address and the port changed");
      break;
  }
  return Fact{.label = T("两次绑定之间：", "Between the bindings: "), .value = value};
}

Fact patternLine(const diag::PatternVerdict& verdict) {
  using ui::T;
  Fact pattern{.label = T("端口分配：", "Port allocation: ")};
  switch (verdict.pattern) {
    case diag::PortPattern::kNotMeasured:
      pattern.value = T("未测量", "not measured");
      break;
    case diag::PortPattern::kPreserved:
      pattern.value = T("保持本地端口", "preserved");
      pattern.tone = Tone::kGood;
      break;
    case diag::PortPattern::kSequential:
      pattern.value =
          T("顺序分配，步长 {0}", "sequential, step {0}", {std::to_string(verdict.step)});
      pattern.tone = Tone::kGood;
      break;
    case diag::PortPattern::kRandom:
      pattern.value = T("随机", "random");
      pattern.tone = Tone::kBad;
      break;
    case diag::PortPattern::kNoPattern:
      pattern.value = T("无规律", "no pattern");
      break;
  }
  return pattern;
}

Fact hairpinLine(diag::Hairpin outcome) {
  using ui::T;
  Fact hairpin{.label = T("回环（发夹）：", "Hairpinning: ")};
  switch (outcome) {
    case diag::Hairpin::kNotTried:
      hairpin.value = T("未尝试", "not tried");
      break;
    case diag::Hairpin::kReachable:
      hairpin.value = T("可用", "works");
      hairpin.tone = Tone::kGood;
      break;
    case diag::Hairpin::kUnreachable:
      hairpin.value = T("不可用", "does not work");
      hairpin.tone = Tone::kBad;
      break;
    case diag::Hairpin::kNotKnown:
      hairpin.value = T("未知", "not known");
      break;
  }
  return hairpin;
}

Fact gradeLine(diag::GameGrade grade) {
  return {.label = ui::T("游戏中的等级：", "In a game's words: "),
          .value = diag::gradeText(grade),
          .tone = grade == diag::GameGrade::kOpen     ? Tone::kGood
                  : grade == diag::GameGrade::kStrict ? Tone::kBad
                                                      : Tone::kPlain};
}

// The way out's two lines, and the router's: one a protocol where there was a
// gateway to ask.
std::vector<Fact> wayOutLines(const diag::DiagnosisReport& report) {
  using ui::T;
  const diag::WayOut& wayOut = report.wayOut;
  const char* unknown = T("未知", "not known");
  std::string gateway = unknown;
  if (wayOut.known) {
    gateway = wayOut.gateway ? diag::addressText(*wayOut.gateway)
                             : T("无（服务器在本地链路上）", "none (the server is on-link)");
  }
  std::vector<Fact> facts{
      {.label = T("网关：", "Gateway: "), .value = gateway},
      {.label = T("本机地址：", "Local address: "),
       .value = wayOut.local ? wayOut.local->toString() : unknown},
  };
  if (!wayOut.gateway) {
    // Nothing was asked, so nothing can be said to have stayed silent.
    facts.push_back({.label = T("路由器：", "Router: "),
                     .value = wayOut.known
                                  ? T("未询问：没有网关", "not asked: there is no gateway")
                                  : T("未询问：路由未知", "not asked: the route is not known")});
    return facts;
  }
  for (const diag::ProtocolReport* protocol : report.router.all()) {
    facts.push_back(protocolLine(*protocol));
  }
  return facts;
}

}  // namespace

nlohmann::ordered_json diagnosisJson(const diag::DiagnosisReport& report, RouterText routerText) {
  nlohmann::ordered_json object;
  object["way_out"] = wayOutJson(report.wayOut);
  // The protocols are asked only where there is a gateway to ask.
  object["router"] = nlohmann::ordered_json::array();
  if (report.wayOut.gateway) {
    for (const diag::ProtocolReport* protocol : report.router.all()) {
      object["router"].push_back(protocolJson(*protocol, routerText));
    }
  }
  object["mapping"] = mappingJson(report.mapping);
  object["ports"] = portsJson(report.ports);
  object["hairpin"] = hairpinJson(report.hairpin);
  object["game"] = {{"grade", diag::gradeName(report.diagnosis.grade)},
                    {"text", diag::gradeText(report.diagnosis.grade)}};
  object["findings"] = nlohmann::ordered_json::array();
  for (const diag::Finding finding : report.diagnosis.findings) {
    object["findings"].push_back({{"code", diag::findingName(finding)},
                                  {"text", diag::findingText(finding, report.diagnosis.portStep)}});
  }
  object["advice"] = nlohmann::ordered_json::array();
  for (const diag::Advice& advice : report.diagnosis.advice) {
    object["advice"].push_back({{"code", diag::adviceName(advice.code)},
                                {"basis", diag::findingName(advice.basis)},
                                {"text", diag::adviceText(advice.code)}});
  }
  return object;
}

ui::DiagnosisLines diagnosisLines(const diag::DiagnosisReport& report) {
  ui::DiagnosisLines lines{.facts = wayOutLines(report)};
  lines.facts.push_back(mappingLine(report.mapping));
  if (report.ports.localPortKept) lines.facts.push_back(localPortLine(report.ports));
  if (auto change = changeLine(report.ports.change)) lines.facts.push_back(*std::move(change));
  lines.facts.push_back(patternLine(report.ports.pattern));
  lines.facts.push_back(hairpinLine(report.hairpin.outcome));
  lines.facts.push_back(gradeLine(report.diagnosis.grade));
  for (const diag::Finding finding : report.diagnosis.findings) {
    lines.findings.push_back(diag::findingText(finding, report.diagnosis.portStep));
  }
  for (const diag::Advice& advice : report.diagnosis.advice) {
    lines.advice.emplace_back(diag::adviceText(advice.code));
  }
  return lines;
}

}  // namespace driver
