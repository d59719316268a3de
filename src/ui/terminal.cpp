#include "ui/terminal.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "base/output.h"
#include "base/terminal_text.h"
#include "base/utf8.h"
#include "ui/language.h"

namespace ui {
namespace {

// Written once on the main thread before anything is printed, read only after.
constinit bool quiet = false;
constinit base::TerminalCharset charset = base::TerminalCharset::kUtf8;
constinit Colour colour = Colour::kOn;

// The graphic renditions of the tool's look; the plain look has none.
struct Style {
  std::string_view reset, bold, dim, red, green, yellow, blue, cyan;
};
constexpr Style kColoured = {
    .reset = "\033[0m",
    .bold = "\033[1m",
    .dim = "\033[2m",
    .red = "\033[31m",
    .green = "\033[32m",
    .yellow = "\033[33m",
    .blue = "\033[34m",
    .cyan = "\033[36m",
};
constexpr Style kPlain = {};

const Style& style() { return colour == Colour::kOn ? kColoured : kPlain; }

constexpr std::string_view kTick = "✓";
constexpr std::string_view kCross = "✗";

constexpr std::array<std::string_view, 10> kSpinnerFrames = {
    "⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏",
};

constexpr std::size_t kStepNameWidth = 24;

// An error or info message may quote the body of a service's answer, which
// can be up to a megabyte; the terminal shows at most this many bytes of a
// message. The JSON document carries the whole text.
constexpr std::size_t kMessageLimit = 400;

// The program's own words (its texts in the language of the run, results and
// addresses it formats) are written in UTF-8 on any terminal; they pass the
// sanitiser only so that nothing unforeseen can control the terminal.
std::string ownText(std::string_view text) {
  return base::terminalText(text, base::TerminalCharset::kUtf8);
}

// Text that may come from outside, as this terminal may show it.
std::string outsideText(std::string_view text) { return base::terminalText(text, charset); }

bool isUtf8Locale(std::string_view locale) {
  const std::size_t dot = locale.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view codeset = locale.substr(dot + 1);
  codeset = codeset.substr(0, codeset.find('@'));
  // The C library compares codesets by their letters and digits alone,
  // ignoring case: UTF-8, utf8 and UTF8 are one.
  std::string letters;
  for (char c : codeset) {
    if (c >= 'A' && c <= 'Z') {
      letters += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      letters += c;
    }
  }
  return letters == "utf8";
}

// Builds a line from pieces with one allocation. Plain concatenation keeps
// the exact bytes obvious, which a format string would hide.
std::string concat(std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  std::string out;
  out.reserve(size);
  for (std::string_view piece : pieces) out += piece;
  return out;
}

// The sign-in's waiting line after its carriage return. Every frame of the
// spinner has the same length, so each overwrites the one before whole.
std::string waitingLine(uint64_t cycle) {
  return concat({"  ", kSpinnerFrames[cycle % kSpinnerFrames.size()], " ",
                 T("等待授权中...", "Waiting for authorization...")});
}

// Takes a verdict back to the start of the waiting line, with nothing of that
// line left visible behind a shorter verdict: an erase to the end of the
// line, or without escape sequences a blank of spaces, one per byte of the
// line, since no character of it takes more columns than it has bytes.
std::string replaceWaitingLine() {
  if (colour == Colour::kOn) return "\r\033[K";
  return concat({"\r", std::string(waitingLine(0).size(), ' '), "\r"});
}

std::string sectionLine(std::string_view title) {
  return concat({"  ", style().dim, "━━━ ", title, " ━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━",
                 style().reset, "\n"});
}

// "  label" followed by `value` between an opening sequence and a reset.
std::string labelledLine(std::string_view label, std::string_view open, std::string_view value) {
  return concat({"  ", label, open, value, style().reset, "\n"});
}

// The step name left-aligned in a field of kStepNameWidth code points. The
// terminal width of Chinese characters is deliberately not considered: the
// field counts characters, as the rest of the tool's output expects.
std::string paddedName(std::string_view name) {
  std::string out = ownText(name);
  const std::size_t length = base::countRunes(out);
  if (length < kStepNameWidth) out.append(kStepNameWidth - length, ' ');
  return out;
}

std::string_view levelColour(int level) {
  switch (level) {
    case 2:
      return style().blue;
    case 3:
      return style().yellow;
    case 4:
      return style().red;
    default:
      return style().green;
  }
}

// Good and bad news in the colours of the best and the worst level; a plain
// fact in bold alone, as the NAT type.
std::string_view toneColour(DiagnosisLines::Tone tone) {
  switch (tone) {
    case DiagnosisLines::Tone::kGood:
      return style().green;
    case DiagnosisLines::Tone::kBad:
      return style().red;
    case DiagnosisLines::Tone::kPlain:
      break;
  }
  return "";
}

// One write per call, so each block reaches the terminal whole and at once.
void emit(std::string_view text) {
  if (!quiet) base::writeStdout(text);
}

}  // namespace

base::TerminalCharset ResolveTerminalCharset(const EnvironmentLookup& lookup) {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const std::optional<std::string> value = lookup(name);
    if (!value || value->empty()) continue;
    return isUtf8Locale(*value) ? base::TerminalCharset::kUtf8 : base::TerminalCharset::kOther;
  }
  return base::TerminalCharset::kOther;
}

void SetTerminalCharset(base::TerminalCharset c) { charset = c; }

Colour ResolveColour(const EnvironmentLookup& lookup) {
  const std::optional<std::string> value = lookup("NO_COLOR");
  return value && !value->empty() ? Colour::kOff : Colour::kOn;
}

void SetColour(Colour c) { colour = c; }

void SetQuiet(bool q) { quiet = q; }

// The message quotes the user's own argument, escaped where it is made.
void PrintCommandLineError(std::string_view message) { base::writeStderr(concat({message, "\n"})); }

// Only the sequences written here control the terminal: every text argument
// below goes through the sanitiser, as the program's own words or as text
// that may come from outside. A message is one text by the time it arrives
// here, the program's context and a service's answer alike, so all of it is
// treated as coming from outside.

void PrintUsage() {
  // The program name is fixed text: the usage describes this tool whatever
  // name it was started under.
  emit(
      concat({T("用法: tarvo-nat-test [--gui] [--json] [--lang zh|en] [--diagnose] [--version]",
                "Usage: tarvo-nat-test [--gui] [--json] [--lang zh|en] [--diagnose] [--version]"),
              "\n",
              T("  --json  仅在已有登录凭证时输出机器可读 JSON",
                "  --json  Emit machine-readable JSON (requires existing credentials)"),
              "\n",
              T("  --diagnose  检测后检查路由器与 NAT 层数，并给出建议",
                "  --diagnose  After the test, examine the router and the NAT layers, with advice"),
              "\n"}));
}

void PrintVersion(std::string_view version) { emit(concat({ownText(version), "\n"})); }

void PrintBanner(std::string_view version) {
  emit(concat({"\n  ", style().bold,
               T("TARVO 精准 NAT 检测工具", "TARVO Precise NAT Detection Tool"), style().reset,
               " v", ownText(version), "\n\n"}));
}

void PrintSection(std::string_view title) { emit(sectionLine(ownText(title))); }

void PrintAuthInfo(std::string_view url, std::string_view code) {
  emit(concat({sectionLine(T("登录", "Sign in")),
               labelledLine(T("请在浏览器中打开：", "Open in your browser: "), style().cyan,
                            outsideText(url)),
               labelledLine(T("设备码：", "Device code: "), concat({style().bold, style().yellow}),
                            outsideText(code)),
               "\n"}));
}

void PrintSignInWaiting(uint64_t cycle) { emit(concat({"\r", waitingLine(cycle)})); }

void PrintSignedIn(std::string_view username) {
  emit(concat({replaceWaitingLine(), "  ", kTick, " ", T("登录成功，用户：", "Signed in as: "),
               outsideText(username), "\n"}));
}

void PrintDeviceCodeExpired() {
  emit(concat({replaceWaitingLine(), "  ", kCross, " ",
               T("设备码已过期，请重新运行", "Device code expired; run the tool again"), "\n"}));
}

void EndSignInWaiting() { emit("\n"); }

void PrintStoredAccount(std::string_view username) {
  emit(concat({"  ", T("已登录：", "Signed in as: "), outsideText(username), "\n"}));
}

void PrintSessionExpired() {
  PrintInfo(T("登录已过期，请重新授权", "Your session expired; please authorize again"));
}

void PrintAllowance(int64_t remainingTests) {
  if (remainingTests > 0) {
    PrintInfo(concat(
        {T("今日剩余检测次数：", "Tests remaining today: "), std::to_string(remainingTests)}));
  }
  emit("\n");
}

void PrintStep(int step, int total, std::string_view name, std::string_view detail, bool ok) {
  emit(concat({"  [", std::to_string(step), "/", std::to_string(total), "] ", paddedName(name), " ",
               ownText(detail), " ", ok ? style().green : style().red, ok ? kTick : kCross,
               style().reset, "\n"}));
}

void PrintResult(std::string_view natType, std::string_view levelName,
                 std::string_view connectivity, int level) {
  emit(concat({"\n", sectionLine(T("检测结果", "Test result")),
               labelledLine(T("NAT 类型：", "NAT type: "), style().bold, ownText(natType)),
               labelledLine(T("NAT 等级：", "NAT level: "),
                            concat({levelColour(level), style().bold}), ownText(levelName)),
               "  ", T("连接性：  ", "Connectivity: "), ownText(connectivity), "\n"}));
}

void PrintDiagnosis(const DiagnosisLines& lines) {
  std::string block = concat({"\n", sectionLine(T("诊断", "Diagnosis"))});
  for (const DiagnosisLines::Fact& fact : lines.facts) {
    block += concat({"  ", ownText(fact.label), toneColour(fact.tone), style().bold,
                     ownText(fact.value), style().reset});
    // The router's words are quoted, dim, so that they never read as the
    // program's own.
    if (!fact.note.empty()) {
      block +=
          concat({style().dim, T("（", " ("), base::terminalText(fact.note, kMessageLimit, charset),
                  T("）", ")"), style().reset});
    }
    block += "\n";
  }
  // Each finding and advice is a sentence of the program's own.
  const auto list = [&](std::string_view heading, std::string_view mark,
                        const std::vector<std::string>& items) {
    if (items.empty()) return;
    block += concat({"  ", heading, "\n"});
    for (const std::string& item : items) block += concat({"    ", mark, " ", ownText(item), "\n"});
  };
  list(T("发现：", "Findings:"), "•", lines.findings);
  list(T("建议：", "Advice:"), "→", lines.advice);
  emit(block);
}

void PrintReport(std::string_view code, std::string_view url) {
  emit(concat({"\n", labelledLine(T("检测码：", "Report code: "), style().bold, outsideText(code)),
               labelledLine(T("完整报告：", "Full report: "), style().cyan, outsideText(url))}));
}

void PrintReportNotUploaded(std::string_view reason) {
  PrintInfo(concat({T("报告上传失败: ", "Failed to upload report: "), reason}));
}

void PrintRunEnd() { emit("\n"); }

void PrintError(std::string_view message) {
  emit(concat({"  ", style().red, kCross, " ", base::terminalText(message, kMessageLimit, charset),
               style().reset, "\n"}));
}

void PrintInfo(std::string_view message) {
  emit(concat({"  ", style().dim, base::terminalText(message, kMessageLimit, charset),
               style().reset, "\n"}));
}

void PrintStatusPageAddress(std::string_view url) {
  emit(concat(
      {"\n  ",
       T("TARVO NAT 精准检测工具 (GUI 模式)", "TARVO Precise NAT Detection Tool (GUI mode)"),
       "\n  ", T("浏览器已打开: ", "Browser opened: "), outsideText(url), "\n  ",
       T("如未自动打开，请手动访问上方地址", "If it did not open, visit the URL above manually"),
       "\n\n"}));
}

void PrintStatusServerFailed(std::string_view message) {
  emit(concat({T("启动 GUI 失败", "Failed to start GUI"), ": ", outsideText(message), "\n"}));
}

void PrintResultOnPage() {
  emit(concat({"\n  ",
               T("GUI 已显示结果，关闭终端即可退出",
                 "The result is displayed in the GUI. Close the terminal to exit."),
               "\n"}));
}

}  // namespace ui
