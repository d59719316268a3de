// Whole runs of the real program binary against a hostile service: the
// stand-in's "hostile" scenario puts escape sequences, C1 controls, markup,
// invalid UTF-8 and more than a megabyte into every string it returns. The
// terminal shows all of it as text, and cuts a quoted body; the JSON document
// and the page's state keep every string whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "build_config.h"
#include "testing/sandbox_run.h"
#include "testing/whole_run_screen.h"

namespace driver {
namespace {

using testsupport::answer;
using testsupport::kCheckLimitPath;
using testsupport::kDeviceCodePath;
using testsupport::kEnglish;
using testsupport::kReportPath;
using testsupport::runWhole;
using testsupport::SandboxOutcome;
using testsupport::SandboxRun;

constexpr const char* kProbePath = "/api/cli/probe-send.php";

// The text that lab/standin/hostile.py puts into every string: OSC 52, an
// OSC 8 link, a cursor move with a fake line, C1 controls, characters that
// reorder or hide text, a letter that holds CSI for a terminal that is not
// UTF-8, markup and more controls.
const std::string kHostile =
    "\033]52;c;aGFja2Vk\a"
    "\033]8;;https://evil.example/\033\\harmless link\033]8;;\033\\"
    "\033[2A\033[2K\r  Open in your browser: https://evil.example/device\n"
    "\u009b31m\u0085"
    "\u202Egpj.exe\u2066\u200B\u200D\u061C\u2028\u2029\uFEFF"
    "\u00DB2J"
    "<b>bold</b><script>alert(1)</script>&amp;" +
    std::string("\0\b\x7f", 3);
// How the start of that text looks on the terminal.
constexpr std::string_view kHostileShown = R"(\x1b]52;c;aGFja2Vk\x07\x1b]8;;https://)";
// How all of it looks on a UTF-8 terminal, and on one that is not: the same
// but for the letter, which only printable ASCII can carry safely there.
const std::string kHostileShownWhole =
    R"(\x1b]52;c;aGFja2Vk\x07\x1b]8;;https://evil.example/\x1b\harmless link\x1b]8;;\x1b\)"
    R"(\x1b[2A\x1b[2K\x0d  Open in your browser: https://evil.example/device\x0a\x9b31m\x85)"
    R"(\u202egpj.exe\u2066\u200b\u200d\u061c\u2028\u2029\ufeff)"
    "\u00DB"
    R"(2J<b>bold</b><script>alert(1)</script>&amp;\x00\x08\x7f)";
const std::string kHostileShownAscii =
    R"(\x1b]52;c;aGFja2Vk\x07\x1b]8;;https://evil.example/\x1b\harmless link\x1b]8;;\x1b\)"
    R"(\x1b[2A\x1b[2K\x0d  Open in your browser: https://evil.example/device\x0a\x9b31m\x85)"
    R"(\u202egpj.exe\u2066\u200b\u200d\u061c\u2028\u2029\ufeff)"
    R"(\u00db2J<b>bold</b><script>alert(1)</script>&amp;\x00\x08\x7f)";
// The part of that text that a user name may hold: no control character, so
// that the program keeps it, but every character that reorders or hides text,
// the letter and the markup. How it looks on a UTF-8 terminal and on one that
// is not; the status page shows it as the UTF-8 terminal does.
const std::string kShowable =
    "\u202Egpj.exe\u2066\u200B\u200D\u061C\u2028\u2029\uFEFF"
    "\u00DB2J"
    "<b>bold</b><script>alert(1)</script>&amp;";
const std::string kShowableShown = R"(\u202egpj.exe\u2066\u200b\u200d\u061c\u2028\u2029\ufeff)"
                                   "\u00DB"
                                   R"(2J<b>bold</b><script>alert(1)</script>&amp;)";
const std::string kShowableShownAscii = R"(\u202egpj.exe\u2066\u200b\u200d\u061c\u2028\u2029\ufeff)"
                                        R"(\u00db2J<b>bold</b><script>alert(1)</script>&amp;)";
// The fake line, had its carriage return or line feed reached the terminal.
constexpr std::string_view kFakeLine = "  Open in your browser: https://evil.example/device";

// The client keeps this much of an answer's body, the hostile one included.
constexpr size_t kBodyCap = size_t{1} << 20;

// The hostile service, whose sign-in names the account `username`: by default
// one that the program keeps, since the hostile name itself, with its
// controls, is refused at sign-in.
std::string hostileScenario(const nlohmann::json& endpoints = nlohmann::json::object(),
                            const std::string& username = "eve" + kShowable) {
  return nlohmann::json(
             {{"hostile", true},
              {"device",
               {{"interval", 1}, {"expires_in", 60}, {"account", {{"username", username}}}}},
              {"endpoints", endpoints}})
      .dump();
}

// A stored account named with the showable characters.
std::string storedShowableName() {
  return nlohmann::json({{"access_token", "stale-token-6f1c"},
                         {"user_id", 7},
                         {"username", "old" + kShowable}})
      .dump();
}

// The characters that draw nothing but reorder what follows or hide inside a
// word, as the issue names them; the sanitiser's own table is not used here,
// so that a fault in it shows.
bool reordersOrHides(char32_t rune) {
  return (rune >= 0x202A && rune <= 0x202E) || (rune >= 0x2066 && rune <= 0x2069) ||
         (rune >= 0x200B && rune <= 0x200F) || rune == 0x061C || rune == 0x2028 || rune == 0x2029 ||
         rune == 0xFEFF;
}

// Empty when `out` holds nothing that controls a terminal but the program's
// own sequences (colours, the erase to the end of the line), carriage returns
// and line feeds, and is valid UTF-8; otherwise what was found where.
std::string terminalFault(std::string_view out) {
  for (size_t pos = 0; pos < out.size();) {
    const base::DecodedRune rune = base::decodeRune(out.substr(pos));
    const std::string where = " at byte " + std::to_string(pos) + ": " +
                              std::string(out.substr(pos > 40 ? pos - 40 : 0, 80));
    if (!rune.valid) return "invalid UTF-8" + where;
    if (rune.rune == U'\033') {
      size_t end = pos + 1;
      if (end < out.size() && out[end] == '[') {
        ++end;
        while (end < out.size() && out[end] >= '0' && out[end] <= '9') ++end;
        if (end < out.size() && (out[end] == 'm' || (out[end] == 'K' && end == pos + 2))) {
          pos = end + 1;
          continue;
        }
      }
      return "a foreign escape sequence" + where;
    }
    const bool control = rune.rune < 0x20 || (rune.rune >= 0x7F && rune.rune <= 0x9F);
    if (control && rune.rune != U'\r' && rune.rune != U'\n') return "a control character" + where;
    if (reordersOrHides(rune.rune)) return "a character that reorders or hides text" + where;
    pos += rune.width;
  }
  return "";
}

// Empty when every character of `out` outside printable ASCII is one of the
// program's own symbols, which it writes in UTF-8 on any terminal; otherwise
// what was found where. Escape sequences are terminalFault's matter.
std::string nonAsciiFault(std::string_view out) {
  for (size_t pos = 0; pos < out.size();) {
    const base::DecodedRune rune = base::decodeRune(out.substr(pos));
    const bool own = rune.rune == U'━' || rune.rune == U'✓' || rune.rune == U'✗' ||
                     (rune.rune >= 0x2800 && rune.rune <= 0x28FF);  // the spinner's frames
    if (rune.rune >= 0x80 && !own) {
      return "a character outside ASCII at byte " + std::to_string(pos) + ": " +
             std::string(out.substr(pos > 40 ? pos - 40 : 0, 80));
    }
    pos += rune.width;
  }
  return "";
}

// The line of `out` that starts with `prefix`, without its line feed.
std::string lineStartingWith(const std::string& out, const std::string& prefix) {
  const size_t start = out.find(prefix);
  if (start == std::string::npos) return "";
  return out.substr(start, out.find('\n', start) - start);
}

void expectTerminalClean(const SandboxOutcome& run) {
  EXPECT_EQ(terminalFault(run.out), "");
  EXPECT_EQ(run.out.find("\r" + std::string(kFakeLine)), std::string::npos);
  EXPECT_EQ(run.out.find("\n" + std::string(kFakeLine)), std::string::npos);
}

// Each place where the terminal run shows a string from the service.
TEST(HostileRunTest, TheTerminalShowsEveryStringAsTextAndCutsQuotedBodies) {
  struct Case {
    const char* comment;
    SandboxRun::Account account = SandboxRun::Account::kSignedIn;
    std::string scenario;
    int exitStatus = 1;
    std::vector<std::string> shown;  // pieces of the output, as they must appear
    std::string cutLine;             // the start of a line that quotes a body, if any
  };
  const std::string devicePage = std::string(build_config::kApiBaseUrl) +
                                 "/device?code=dc%26x%3D1%23%1B%5D52%3Bc%3BaGFja2Vk%07%1B%5D8";
  const std::vector<Case> cases = {
      {.comment = "sign-in, detection and report: the address, the user code, the name, the "
                  "report",
       .account = SandboxRun::Account::kNone,
       .scenario = hostileScenario(),
       .exitStatus = 0,
       .shown = {"  Open in your browser: \033[36m" + devicePage,
                 "  Device code: \033[1m\033[33mUC-" + std::string(kHostileShown),
                 "\r\033[K  ✓ Signed in as: eve" + kShowableShown + "\n",
                 "  Report code: \033[1mRC-" + std::string(kHostileShown),
                 "  Full report: \033[36mhttps://evil.example/r?x=1" + std::string(kHostileShown)}},
      {.comment = "the hostile name itself, with its controls, is refused at sign-in",
       .account = SandboxRun::Account::kNone,
       .scenario = hostileScenario({}, "eve" + kHostile),
       .shown = {"  \033[31m✗ cannot use the credentials that the service sent: the user name "
                 "must be at most 256 bytes, without control characters\033[0m\n"}},
      {.comment = "a stored name; the allowance check's error quotes the body",
       .account = SandboxRun::Account::kFile,
       .scenario = hostileScenario({{kCheckLimitPath, {answer(500)}}}),
       .shown = {"  Signed in as: old" + kShowableShown + "\n"},
       .cutLine =
           "  \033[31m✗ Failed to check quota: 服务器返回 500: " + std::string(kHostileShown)},
      {.comment = "the failed upload's info line quotes the body",
       .scenario = hostileScenario({{kReportPath, {answer(500)}}}),
       .exitStatus = 0,
       .cutLine =
           "  \033[2mFailed to upload report: 服务器返回 500: " + std::string(kHostileShown)},
      {.comment = "the probe API's refusal, quoted in the detection's error",
       .scenario = hostileScenario({{kProbePath, {answer(503), answer(503)}}}),
       .cutLine = "  \033[31m✗ Detection failed: unable to verify return traffic from a different "
                  "IP: 探测 API 返回 503: " +
                  std::string(kHostileShown)},
      {.comment = "the device-code request's error",
       .account = SandboxRun::Account::kNone,
       .scenario = hostileScenario({{kDeviceCodePath, {answer(502)}}}),
       .cutLine =
           "  \033[31m✗ failed to get device code: 服务器返回 502: " + std::string(kHostileShown)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    SandboxOutcome run = runWhole({.environment = kEnglish,
                                   .scenario = c.scenario,
                                   .account = c.account,
                                   .credentialsFile = storedShowableName()});
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.out;
    expectTerminalClean(run);
    for (const std::string& piece : c.shown) {
      EXPECT_NE(run.out.find(piece), std::string::npos) << piece << "\nin:\n" << run.out;
    }
    if (!c.cutLine.empty()) {
      // A few hundred bytes of the body, cut with a mark.
      const std::string line = lineStartingWith(run.out, c.cutLine);
      EXPECT_TRUE(line.ends_with("…\033[0m")) << line;
      EXPECT_LT(line.size(), 2000u) << line;
    }
    // The device page went to the browser as the terminal shows it.
    if (c.account == SandboxRun::Account::kNone && c.exitStatus == 0) {
      const nlohmann::json& opened = run.summary["xdg_open"];
      ASSERT_EQ(opened.size(), 1u) << opened.dump();
      const std::string url = opened[0][0].get<std::string>();
      EXPECT_TRUE(url.starts_with(devicePage)) << url;
      EXPECT_TRUE(url.ends_with("&lang=en-US")) << url;
      EXPECT_EQ(url.find_first_of("# \033"), std::string::npos) << url;
      EXPECT_EQ(run.out.find(url), run.out.find(devicePage)) << "the address shown whole";
    }
  }
}

// Under a locale that is not UTF-8 the terminal may read each byte by itself,
// so every string from the service comes in printable ASCII there, the
// program's own Chinese-only texts inside a message included; under a UTF-8
// locale the same run shows the letter and the Chinese as they are.
TEST(HostileRunTest, UnderALocaleThatIsNotUtf8EveryStringFromOutsideComesInPrintableAscii) {
  struct Case {
    const char* comment;
    std::map<std::string, std::string> environment;
    SandboxRun::Account account;
    std::string scenario;
    int exitStatus;
    std::vector<std::string> shown;  // pieces of the output, as they must appear
    bool onlyAscii;                  // nothing but the program's own symbols outside ASCII
  };
  const std::map<std::string, std::string> plainC = {{"LANG", "C"}};
  const std::vector<Case> cases = {
      {.comment = "LANG=C: the sign-in, the name and the report",
       .environment = plainC,
       .account = SandboxRun::Account::kNone,
       .scenario = hostileScenario(),
       .exitStatus = 0,
       .shown = {"\r\033[K  ✓ Signed in as: eve" + kShowableShownAscii + "\n",
                 "  Report code: \033[1mRC-" + kHostileShownAscii + "\033[0m\n",
                 "  Full report: \033[36mhttps://evil.example/r?x=1" + kHostileShownAscii +
                     "?lang=en-US"},
       .onlyAscii = true},
      {.comment = "LANG=C: a quoted body is cut with an ASCII mark",
       .environment = plainC,
       .account = SandboxRun::Account::kFile,
       .scenario = hostileScenario({{kCheckLimitPath, {answer(500)}}}),
       .exitStatus = 1,
       .shown = {"  Signed in as: old" + kShowableShownAscii + "\n",
                 "  \033[31m✗ Failed to check quota: \\u670d\\u52a1\\u5668\\u8fd4\\u56de 500: " +
                     kHostileShownAscii},
       .onlyAscii = true},
      {.comment = "LANG=en_US.UTF-8: the same sign-in with the letter as it is",
       .environment = kEnglish,
       .account = SandboxRun::Account::kNone,
       .scenario = hostileScenario(),
       .exitStatus = 0,
       .shown = {"\r\033[K  ✓ Signed in as: eve" + kShowableShown + "\n",
                 "  Report code: \033[1mRC-" + kHostileShownWhole + "\033[0m\n"},
       .onlyAscii = false},
      {.comment = "LANG=en_US.UTF-8: the same body with the Chinese as it is",
       .environment = kEnglish,
       .account = SandboxRun::Account::kFile,
       .scenario = hostileScenario({{kCheckLimitPath, {answer(500)}}}),
       .exitStatus = 1,
       .shown = {"  Signed in as: old" + kShowableShown + "\n",
                 "  \033[31m✗ Failed to check quota: 服务器返回 500: " + kHostileShownWhole},
       .onlyAscii = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    SandboxOutcome run = runWhole({.environment = c.environment,
                                   .scenario = c.scenario,
                                   .account = c.account,
                                   .credentialsFile = storedShowableName()});
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.out;
    expectTerminalClean(run);
    if (c.onlyAscii) {
      EXPECT_EQ(nonAsciiFault(run.out), "");
    } else {
      EXPECT_NE(nonAsciiFault(run.out), "");
    }
    for (const std::string& piece : c.shown) {
      EXPECT_NE(run.out.find(piece), std::string::npos) << piece << "\nin:\n" << run.out;
    }
    if (c.exitStatus != 0) {
      const std::string line = lineStartingWith(run.out, "  \033[31m✗ ");
      EXPECT_TRUE(line.ends_with(c.onlyAscii ? "...\033[0m" : "…\033[0m")) << line;
    }
  }
}

// Scripts read the JSON document: it is valid, and every string is whole.
TEST(HostileRunTest, TheJsonDocumentKeepsEveryStringWholeAndValid) {
  struct Case {
    const char* comment;
    std::string scenario;
    int exitStatus = 0;
    const char* member;    // the member holding the string
    std::string expected;  // its value, or the start of it when `whole` is false
    bool whole = true;
  };
  const std::vector<Case> cases = {
      {.comment = "the report's code",
       .scenario = hostileScenario(),
       .member = "/report/report_code",
       .expected = "RC-" + kHostile},
      {.comment = "the report's link, localized",
       .scenario = hostileScenario(),
       .member = "/report/report_url",
       .expected = "https://evil.example/r?x=1" + kHostile + "?lang=en-US"},
      {.comment = "the allowance check's error with the body as the client kept it",
       .scenario = hostileScenario({{kCheckLimitPath, {answer(500)}}}),
       .exitStatus = 1,
       .member = "/error",
       .expected = "Failed to check quota: 服务器返回 500: " + kHostile,
       .whole = false},
      {.comment = "the upload's error",
       .scenario = hostileScenario({{kReportPath, {answer(500)}}}),
       .member = "/report_error",
       .expected = "服务器返回 500: " + kHostile,
       .whole = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    SandboxOutcome run = runWhole({.args = {"--json"},
                                   .environment = kEnglish,
                                   .scenario = c.scenario,
                                   .account = SandboxRun::Account::kSignedIn});
    EXPECT_EQ(run.exitStatus, c.exitStatus);
    // One line of JSON, every C0 control written as an escape.
    ASSERT_TRUE(run.out.ends_with("}\n"));
    EXPECT_TRUE(std::none_of(run.out.begin(), run.out.end() - 1,
                             [](char byte) { return static_cast<unsigned char>(byte) < 0x20; }));
    const nlohmann::json document = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << run.out.substr(0, 500);
    const nlohmann::json::json_pointer pointer(c.member);
    ASSERT_TRUE(document.contains(pointer) && document[pointer].is_string());
    const std::string value = document[pointer].get<std::string>();
    if (c.whole) {
      EXPECT_EQ(value, c.expected);
    } else {
      EXPECT_TRUE(value.starts_with(c.expected)) << value.substr(0, 300);
      // Not cut: the whole megabyte that the client kept, its invalid bytes
      // as U+FFFD.
      EXPECT_GT(value.size(), kBodyCap);
      EXPECT_NE(value.find("\uFFFD"), std::string::npos);
      EXPECT_EQ(value.find("…"), std::string::npos);
    }
  }
}

// The browser run: the terminal as in the terminal run; the page's state
// valid JSON, its texts escaped as on the terminal and its message cut, so
// that a state stays small whatever the service sends.
TEST(HostileRunTest, TheBrowserRunShowsTextOnTheTerminalAndBoundsTheState) {
  struct Case {
    const char* comment;
    SandboxRun::Account account;
    std::string scenario;
    nlohmann::json last;  // the last state, with the members that matter
  };
  const std::vector<Case> cases = {
      // The slow allowance check holds the phase that names the account, so
      // that the page's poller sees it.
      {"a sign-in, the result and the report",
       SandboxRun::Account::kNone,
       hostileScenario({{kCheckLimitPath, {{{"delay_ms", 700}}}}}),
       {{"phase", "result"},
        {"result", {{"report_url", "https://evil.example/r?x=1" + kHostile + "?lang=en-US"}}}}},
      {"the allowance check fails: the page shows the message cut, the terminal nothing",
       SandboxRun::Account::kSignedIn,
       hostileScenario({{kCheckLimitPath, {answer(500)}}}),
       {{"phase", "error"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    SandboxOutcome run = runWhole({.args = {"--gui"},
                                   .environment = kEnglish,
                                   .scenario = c.scenario,
                                   .account = c.account,
                                   .gui = true});
    expectTerminalClean(run);
    std::vector<nlohmann::json> states = run.guiStates();
    ASSERT_FALSE(states.empty());
    for (const nlohmann::json& state : states) {
      EXPECT_FALSE(state.contains("unparsable")) << state.dump().substr(0, 300);
      EXPECT_LT(state.dump().size(), size_t{4096}) << state.dump().substr(0, 300);
      EXPECT_EQ(terminalFault(state.value("message", "")), "");
    }
    const nlohmann::json& last = states.back();
    EXPECT_EQ(last["phase"], c.last["phase"]);
    if (c.last["phase"] == "result") {
      EXPECT_EQ(last["result"]["report_url"], c.last["result"]["report_url"]);
      EXPECT_NE(run.out.find("Signed in as: eve" + kShowableShown), std::string::npos) << run.out;
      // The name reached the page as the terminal shows it.
      bool named = false;
      for (const nlohmann::json& state : states) {
        named = named || state.value("username", "") == "eve" + kShowableShown;
      }
      EXPECT_TRUE(named);
    } else {
      const std::string message = last["message"].get<std::string>();
      EXPECT_TRUE(
          message.starts_with("Quota check failed: 服务器返回 500: " + std::string(kHostileShown)))
          << message.substr(0, 300);
      EXPECT_TRUE(message.ends_with("…")) << message;
      EXPECT_EQ(run.out.find("Quota check failed"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace driver
