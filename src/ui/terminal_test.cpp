/*
 * Checks, byte for byte, what the terminal operations write to standard output. A case pairs a
 * call with its expected bytes; the fixture picks the language, captures the output while the call
 * runs and compares the two. Language, character set, colour and quietness are process-wide
 * settings that the operations read as they print, so a test sets them before the capture and the
 * fixture puts them back afterwards. The two resolvers that read the environment get a map in its
 * place and touch none of those settings. Expected strings are spelled out or built by small
 * helpers here rather than taken from the code under test, so a changed space or escape sequence
 * shows up as a failure.
 */
#include "ui/terminal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/capture.h"
#include "testing/plain_screen.h"
#include "ui/language.h"

namespace ui {
namespace {

// Takes a string rather than a char because the rule character "━" is three bytes in UTF-8, which
// std::string(count, char) cannot repeat. A count of zero or less gives an empty string.
std::string repeat(std::string_view piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

// The section line as the look of the tool defines it: three heavy rules
// before the title and forty-four after it, all dim.
std::string section(std::string_view title) {
  // The title goes in as given, without any escaping, so a test whose title holds control
  // characters must pass the form it expects to see. An empty title leaves the two spaces around
  // it next to each other.
  return "  \033[2m" + repeat("━", 3) + " " + std::string(title) + " " + repeat("━", 44) +
         "\033[0m\n";
}

// A diagnosis block's content as the driver hands it over: labels, values and
// sentences in one language, a router's note of its own.
DiagnosisLines someDiagnosis() {
  using Tone = DiagnosisLines::Tone;
  // The first fact leaves tone and note at their defaults, a plain value without parentheses; the
  // second has both a tone and a note, the third a tone alone. The printing code does not
  // translate these strings, so they stay English in a Chinese run and only the headings and the
  // parentheses change.
  return {
      .facts =
          {{.label = "Gateway: ", .value = "192.168.1.1"},
           {.label = "UPnP IGD: ", .value = "answered", .tone = Tone::kGood, .note = "Connected"},
           {.label = "Port mapping: ", .value = "made, but blocked", .tone = Tone::kBad}},
      .findings = {"F1", "F2"},
      .advice = {"A1"},
  };
}

// Shared by the tests that print. The settings they change outlive a single test, so the fixture
// restores them after each one and a test may change them without cleaning up itself.
class TerminalTest : public ::testing::Test {
 protected:
  // Runs after a failed assertion as well, so a test that stops early cannot leave the next one
  // silent, uncoloured or in another character set.
  void TearDown() override {
    SetQuiet(false);
    SetLanguage("zh");
    SetTerminalCharset(base::TerminalCharset::kUtf8);
    SetColour(Colour::kOn);
  }

  // Runs `print` in the given language and returns what it wrote. The language has to be set
  // first, because the operations choose their words at the moment they print. It stays set after
  // the return, so each call names its own language.
  static std::string captured(std::string_view language, const std::function<void()>& print) {
    SetLanguage(language);
    testsupport::StdoutCapture capture;
    print();
    return capture.finish();
  }

  // One call, or a few in a row, with the complete output expected in one language. `print` is a
  // std::function so that a case can capture local strings of its test.
  struct PrintCase {
    const char* comment;
    const char* language;
    // May call several operations; their outputs are then compared as one joined string.
    std::function<void()> print;
    std::string expected;
  };

  // Goes through the whole list even when a case fails, since EXPECT_EQ records the failure and
  // carries on.
  static void expectWrites(const std::vector<PrintCase>& cases) {
    for (const PrintCase& c : cases) {
      // All cases fail on the same source line below, so the trace is what tells which one it was.
      SCOPED_TRACE(c.comment);
      EXPECT_EQ(captured(c.language, c.print), c.expected);
    }
  }
};

// Full output of the main operations with colour on and a UTF-8 terminal. A name in a step line is
// filled up to 24 characters, and one more space always separates it from the detail. "Getting
// public IP..." has 20 characters, so 4 + 1 = 5 spaces follow; "获取公网 IP..." has 10, so 14 + 1 do,
// although it takes more bytes and columns than that. Sums such as 14 + 1 in the expected strings
// keep the two parts apart.
TEST_F(TerminalTest, WritesExactBytes) {
  const std::vector<PrintCase> cases = {
      {"banner, English", "en", [] { PrintBanner("1.1.1"); },
       "\n  \033[1mTARVO Precise NAT Detection Tool\033[0m v1.1.1\n\n"},
      {"banner, Chinese", "zh", [] { PrintBanner("1.1.1"); },
       "\n  \033[1mTARVO 精准 NAT 检测工具\033[0m v1.1.1\n\n"},
      {"section", "en", [] { PrintSection("Starting detection"); }, section("Starting detection")},
      {"section with an empty title keeps its rule counts", "en", [] { PrintSection(""); },
       std::string("  \033[2m━━━  ") + repeat("━", 44) + "\033[0m\n"},
      {"sign-in info, English", "en",
       [] { PrintAuthInfo("https://svc.test/device?code=X&lang=en", "ABCD-EFGH"); },
       section("Sign in") + "  Open in your browser: \033[36mhttps://svc.test/device?code=X&lang=en"
                            "\033[0m\n  Device code: \033[1m\033[33mABCD-EFGH\033[0m\n\n"},
      {"sign-in info, Chinese, full-width colons without a space", "zh",
       [] { PrintAuthInfo("https://svc.test/device", "WXYZ"); },
       section("登录") + "  请在浏览器中打开：\033[36mhttps://svc.test/device\033[0m\n"
                         "  设备码：\033[1m\033[33mWXYZ\033[0m\n\n"},
      {"step: a 20-character name gets four spaces of padding", "en",
       [] { PrintStep(1, 4, "Getting public IP...", "203.0.113.7:40000", true); },
       "  [1/4] Getting public IP...     203.0.113.7:40000 \033[32m✓\033[0m\n"},
      {"step: padding counts Chinese characters, not bytes or columns", "zh",
       [] { PrintStep(2, 4, "获取公网 IP...", "详情", true); },
       std::string("  [2/4] 获取公网 IP...") + repeat(" ", 14 + 1) + "详情 \033[32m✓\033[0m\n"},
      {"step: a name of exactly 24 characters is not padded", "en",
       [] { PrintStep(3, 4, "abcdefghijklmnopqrstuvwx", "d", true); },
       "  [3/4] abcdefghijklmnopqrstuvwx d \033[32m✓\033[0m\n"},
      {"step: a longer name is written whole; failure gets the red cross", "en",
       [] { PrintStep(4, 4, "Testing filtering through Server B", "timeout", false); },
       "  [4/4] Testing filtering through Server B timeout \033[31m✗\033[0m\n"},
      {"step: an invalid UTF-8 byte is shown as U+FFFD and counts as one character", "en",
       [] {
         // The literal is split after \xff because a hex escape takes in every hex digit that
         // follows, and c and d are hex digits. Shown, the name is a, b, U+FFFD, c, d: five
         // characters, hence 19 spaces of padding. The empty detail still has its own space on
         // either side.
         PrintStep(1, 1,
                   "ab\xff"
                   "cd",
                   "", true);
       },
       std::string("  [1/1] ab\uFFFDcd") + repeat(" ", 19 + 1) + " \033[32m✓\033[0m\n"},
      {"step: an escaped control is padded by the characters shown", "en",
       [] { PrintStep(1, 1, "a\033b", "", true); },
       std::string("  [1/1] a\\x1bb") + repeat(" ", 18 + 1) + " \033[32m✓\033[0m\n"},
      {"step: negative numbers keep their sign", "en", [] { PrintStep(-1, 0, "n", "d", true); },
       std::string("  [-1/0] n") + repeat(" ", 23 + 1) + "d \033[32m✓\033[0m\n"},
      {"result, English, level 2 in blue", "en",
       [] { PrintResult("Restricted Cone NAT", "NAT2", "Good", 2); },
       std::string("\n") + section("Test result") +
           "  NAT type: \033[1mRestricted Cone NAT\033[0m\n"
           "  NAT level: \033[34m\033[1mNAT2\033[0m\n"
           "  Connectivity: Good\n"},
      {"result, Chinese, level 4 in red, two spaces after the connectivity label", "zh",
       [] { PrintResult("对称型 NAT", "NAT4", "差", 4); },
       std::string("\n") + section("检测结果") +
           "  NAT 类型：\033[1m对称型 NAT\033[0m\n"
           "  NAT 等级：\033[31m\033[1mNAT4\033[0m\n"
           "  连接性：  差\n"},
      {"report, English", "en", [] { PrintReport("R-42", "https://svc.test/r/42?lang=en-US"); },
       "\n  Report code: \033[1mR-42\033[0m\n"
       "  Full report: \033[36mhttps://svc.test/r/42?lang=en-US\033[0m\n"},
      {"report, Chinese, an empty link is still framed", "zh", [] { PrintReport("R-7", ""); },
       "\n  检测码：\033[1mR-7\033[0m\n  完整报告：\033[36m\033[0m\n"},
      {"error", "en", [] { PrintError("Detection failed: 超时"); },
       "  \033[31m✗ Detection failed: 超时\033[0m\n"},
      {"info", "zh", [] { PrintInfo("今日剩余检测次数：3"); },
       "  \033[2m今日剩余检测次数：3\033[0m\n"},
  };
  // The cases carry their language themselves, so English and Chinese ones can stand in one list.
  expectWrites(cases);
}

// Each of these lines in both languages: the English bytes, then the Chinese.
TEST_F(TerminalTest, WritesEachLineInBothLanguages) {
  // Holds both languages side by side for one call, so that a text present in only one of them
  // cannot go unnoticed.
  struct Case {
    const char* comment;
    // Runs once per language, so it must not depend on anything an earlier run left behind.
    std::function<void()> print;
    std::string english;
    std::string chinese;
  };
  const Case cases[] = {
      // The command line's answers.
      {"usage", [] { PrintUsage(); },
       "Usage: tarvo-nat-test [--gui] [--json] [--lang zh|en] [--diagnose] [--version]\n"
       "  --json  Emit machine-readable JSON (requires existing credentials)\n"
       "  --diagnose  After the test, examine the router and the NAT layers, with advice\n",
       "用法: tarvo-nat-test [--gui] [--json] [--lang zh|en] [--diagnose] [--version]\n"
       "  --json  仅在已有登录凭证时输出机器可读 JSON\n"
       "  --diagnose  检测后检查路由器与 NAT 层数，并给出建议\n"},
      {"version", [] { PrintVersion("1.1.1"); }, "1.1.1\n", "1.1.1\n"},

      // The sign-in's waiting line has no line feed: each frame starts with a
      // carriage return over the one before, and a verdict erases the whole
      // line first.
      {"the spinner's frames in order",
       [] {
         // Ten cycles show every frame exactly once and in order. The calls share one capture, so
         // the expected string also proves that nothing, not even a line feed, comes between two
         // frames.
         for (uint64_t cycle = 0; cycle < 10; ++cycle) PrintSignInWaiting(cycle);
       },
       "\r  ⠋ Waiting for authorization...\r  ⠙ Waiting for authorization..."
       "\r  ⠹ Waiting for authorization...\r  ⠸ Waiting for authorization..."
       "\r  ⠼ Waiting for authorization...\r  ⠴ Waiting for authorization..."
       "\r  ⠦ Waiting for authorization...\r  ⠧ Waiting for authorization..."
       "\r  ⠇ Waiting for authorization...\r  ⠏ Waiting for authorization...",
       "\r  ⠋ 等待授权中...\r  ⠙ 等待授权中...\r  ⠹ 等待授权中...\r  ⠸ 等待授权中..."
       "\r  ⠼ 等待授权中...\r  ⠴ 等待授权中...\r  ⠦ 等待授权中...\r  ⠧ 等待授权中..."
       "\r  ⠇ 等待授权中...\r  ⠏ 等待授权中..."},
      {"the eleventh cycle comes round to the first frame, and a count beyond any sign-in "
       "still picks one",
       [] {
         // The frame is the cycle modulo the ten frames, so cycle 10 gives index 0 again.
         PrintSignInWaiting(10);
         // UINT64_MAX is 18446744073709551615, which leaves 5 modulo 10 and so picks the sixth
         // frame, ⠴.
         PrintSignInWaiting(UINT64_MAX);
       },
       "\r  ⠋ Waiting for authorization...\r  ⠴ Waiting for authorization...",
       "\r  ⠋ 等待授权中...\r  ⠴ 等待授权中..."},
      {"approval", [] { PrintSignedIn("bob"); }, "\r\033[K  ✓ Signed in as: bob\n",
       "\r\033[K  ✓ 登录成功，用户：bob\n"},
      {"approval of an account without a name", [] { PrintSignedIn(""); },
       "\r\033[K  ✓ Signed in as: \n", "\r\033[K  ✓ 登录成功，用户：\n"},
      {"expiry", [] { PrintDeviceCodeExpired(); },
       "\r\033[K  ✗ Device code expired; run the tool again\n",
       "\r\033[K  ✗ 设备码已过期，请重新运行\n"},
      {"the waiting line ended without a verdict", [] { EndSignInWaiting(); }, "\n", "\n"},

      // The terminal run's account, allowance and end.
      {"stored account", [] { PrintStoredAccount("alice"); }, "  Signed in as: alice\n",
       "  已登录：alice\n"},
      {"the session expired", [] { PrintSessionExpired(); },
       "  \033[2mYour session expired; please authorize again\033[0m\n",
       "  \033[2m登录已过期，请重新授权\033[0m\n"},
      {"tests left, then the blank line", [] { PrintAllowance(7); },
       "  \033[2mTests remaining today: 7\033[0m\n\n", "  \033[2m今日剩余检测次数：7\033[0m\n\n"},
      {"no count, or a negative one: only the blank line",
       [] {
         // Zero and negative counts both fail the test for more than zero tests, so neither prints
         // the sentence. Each call still writes its blank line, which makes two line feeds here.
         PrintAllowance(0);
         PrintAllowance(-2);
       },
       "\n\n", "\n\n"},
      {"the upload failed", [] { PrintReportNotUploaded("服务器返回 500: down"); },
       "  \033[2mFailed to upload report: 服务器返回 500: down\033[0m\n",
       "  \033[2m报告上传失败: 服务器返回 500: down\033[0m\n"},
      {"the end of the run", [] { PrintRunEnd(); }, "\n", "\n"},

      // The diagnosis under the result block: values bold, good and bad news
      // in the colours of the best and the worst level, the router's own
      // words dim in the language's parentheses.
      {"a diagnosis with findings and advice", [] { PrintDiagnosis(someDiagnosis()); },
       std::string("\n") + section("Diagnosis") +
           "  Gateway: \033[1m192.168.1.1\033[0m\n"
           "  UPnP IGD: \033[32m\033[1manswered\033[0m\033[2m (Connected)\033[0m\n"
           "  Port mapping: \033[31m\033[1mmade, but blocked\033[0m\n"
           "  Findings:\n    • F1\n    • F2\n"
           "  Advice:\n    → A1\n",
       std::string("\n") + section("诊断") +
           "  Gateway: \033[1m192.168.1.1\033[0m\n"
           "  UPnP IGD: \033[32m\033[1manswered\033[0m\033[2m（Connected）\033[0m\n"
           "  Port mapping: \033[31m\033[1mmade, but blocked\033[0m\n"
           "  发现：\n    • F1\n    • F2\n"
           "  建议：\n    → A1\n"},
      {"a list without lines goes with its heading",
       [] { PrintDiagnosis({.facts = {{.label = "L: ", .value = "v"}}, .findings = {"F"}}); },
       std::string("\n") + section("Diagnosis") + "  L: \033[1mv\033[0m\n  Findings:\n    • F\n",
       std::string("\n") + section("诊断") + "  L: \033[1mv\033[0m\n  发现：\n    • F\n"},

      // The browser run's lines.
      {"the status page's address", [] { PrintStatusPageAddress("http://127.0.0.1:40123/"); },
       "\n  TARVO Precise NAT Detection Tool (GUI mode)\n"
       "  Browser opened: http://127.0.0.1:40123/\n"
       "  If it did not open, visit the URL above manually\n\n",
       "\n  TARVO NAT 精准检测工具 (GUI 模式)\n"
       "  浏览器已打开: http://127.0.0.1:40123/\n"
       "  如未自动打开，请手动访问上方地址\n\n"},
      {"the server did not start", [] { PrintStatusServerFailed("listen: Permission denied"); },
       "Failed to start GUI: listen: Permission denied\n",
       "启动 GUI 失败: listen: Permission denied\n"},
      {"the result is on the page", [] { PrintResultOnPage(); },
       "\n  The result is displayed in the GUI. Close the terminal to exit.\n",
       "\n  GUI 已显示结果，关闭终端即可退出\n"},
  };
  // Both languages are checked even if the first comparison fails, and the two runs use the same
  // callable, so a difference between them comes from the language alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    EXPECT_EQ(captured("en", c.print), c.english);
    EXPECT_EQ(captured("zh", c.print), c.chinese);
  }
}

// Text from a service or a file reaches every operation; none of it may
// control the terminal. The program's own sequences stay as they are.
TEST_F(TerminalTest, EveryTextArgumentIsShownAsText) {
  // OSC 52 (clipboard), a cursor move with a fake line, a C1 CSI, a
  // right-to-left override, an invalid byte.
  const std::string hostile = "\033]52;c;aGk=\a\033[1A\r  Open: x\u009b2J\u202Egpj.exe\xff";
  const std::string shown = "\\x1b]52;c;aGk=\\x07\\x1b[1A\\x0d  Open: x\\x9b2J\\u202egpj.exe\uFFFD";
  // One place where a text argument comes out. `print` receives the raw text, while `expected`
  // wraps the form already escaped in the operation's own sequences; keeping the two apart shows
  // that only the argument is escaped.
  struct Sink {
    const char* comment;
    std::function<void(const std::string&)> print;
    // Builds the whole output around the text, so an escape sequence lost from the frame fails the
    // case as surely as a raw one let through.
    std::function<std::string(const std::string&)> expected;
  };
  const std::vector<Sink> sinks = {
      {"banner version", [](const std::string& t) { PrintBanner(t); },
       [](const std::string& t) {
         return "\n  \033[1mTARVO Precise NAT Detection Tool\033[0m v" + t + "\n\n";
       }},
      {"section title", [](const std::string& t) { PrintSection(t); },
       [](const std::string& t) { return section(t); }},
      {"device page address", [](const std::string& t) { PrintAuthInfo(t, "C"); },
       [](const std::string& t) {
         return section("Sign in") + "  Open in your browser: \033[36m" + t +
                "\033[0m\n  Device code: \033[1m\033[33mC\033[0m\n\n";
       }},
      {"user code", [](const std::string& t) { PrintAuthInfo("U", t); },
       [](const std::string& t) {
         return section("Sign in") +
                "  Open in your browser: \033[36mU\033[0m\n  Device code: \033[1m\033[33m" + t +
                "\033[0m\n\n";
       }},
      {"step detail", [](const std::string& t) { PrintStep(1, 1, "n", t, true); },
       [](const std::string& t) {
         // The name "n" is one character: 23 spaces of padding and the separating one make 24.
         return std::string("  [1/1] n") + repeat(" ", 24) + t + " \033[32m✓\033[0m\n";
       }},
      {"result texts", [](const std::string& t) { PrintResult(t, t, t, 1); },
       [](const std::string& t) {
         // All three arguments carry the text at once; level 1 puts the level name in green.
         return std::string("\n") + section("Test result") + "  NAT type: \033[1m" + t +
                "\033[0m\n  NAT level: \033[32m\033[1m" + t + "\033[0m\n  Connectivity: " + t +
                "\n";
       }},
      {"report code and link", [](const std::string& t) { PrintReport(t, t); },
       [](const std::string& t) {
         return "\n  Report code: \033[1m" + t + "\033[0m\n  Full report: \033[36m" + t +
                "\033[0m\n";
       }},
      {"error", [](const std::string& t) { PrintError(t); },
       [](const std::string& t) { return "  \033[31m✗ " + t + "\033[0m\n"; }},
      {"info", [](const std::string& t) { PrintInfo(t); },
       [](const std::string& t) { return "  \033[2m" + t + "\033[0m\n"; }},
      {"version", [](const std::string& t) { PrintVersion(t); },
       [](const std::string& t) { return t + "\n"; }},
      {"the signed-in account's name", [](const std::string& t) { PrintSignedIn(t); },
       [](const std::string& t) { return "\r\033[K  ✓ Signed in as: " + t + "\n"; }},
      {"the stored account's name", [](const std::string& t) { PrintStoredAccount(t); },
       [](const std::string& t) { return "  Signed in as: " + t + "\n"; }},
      {"why the report was not uploaded", [](const std::string& t) { PrintReportNotUploaded(t); },
       [](const std::string& t) { return "  \033[2mFailed to upload report: " + t + "\033[0m\n"; }},
      {"the status page's address", [](const std::string& t) { PrintStatusPageAddress(t); },
       [](const std::string& t) {
         return "\n  TARVO Precise NAT Detection Tool (GUI mode)\n  Browser opened: " + t +
                "\n  If it did not open, visit the URL above manually\n\n";
       }},
      {"why the status server did not start",
       [](const std::string& t) { PrintStatusServerFailed(t); },
       [](const std::string& t) { return "Failed to start GUI: " + t + "\n"; }},
      {"every text of a diagnosis",
       [](const std::string& t) {
         // Label, value, finding and advice take the path for the program's own words, the note
         // the path for outside text with its length limit. On a UTF-8 terminal both give the same
         // result for a text this short, so one expected form serves for all five.
         PrintDiagnosis(
             {.facts = {{.label = t, .value = t, .note = t}}, .findings = {t}, .advice = {t}});
       },
       [](const std::string& t) {
         return std::string("\n") + section("Diagnosis") + "  " + t + "\033[1m" + t +
                "\033[0m\033[2m (" + t + ")\033[0m\n  Findings:\n    • " + t +
                "\n  Advice:\n    → " + t + "\n";
       }},
  };
  for (const Sink& sink : sinks) {
    SCOPED_TRACE(sink.comment);
    // The lambda holds `sink` by reference, which is fine because captured() runs it before
    // returning.
    EXPECT_EQ(captured("en", [&] { sink.print(hostile); }), sink.expected(shown));
  }
}

// Under a locale that is not UTF-8 the terminal may read the bytes of a
// UTF-8 character as C1 controls, so text that may come from outside is
// written in printable ASCII. The program's own words stay UTF-8, as the
// language of the run asks.
TEST_F(TerminalTest, UnderALocaleThatIsNotUtf8OutsideTextComesInPrintableAscii) {
  // Four characters for four situations: a Chinese one, a Latin one outside ASCII, a right-to-left
  // override and a symbol. Together they take 3 + 2 + 3 + 3 = 11 bytes, a number the length limit
  // below depends on.
  const std::string text = "检\u00DB\u202E✓";
  const std::string ascii = "\\u68c0\\u00db\\u202e\\u2713";
  // The program's own words: only the override is escaped, because it is a control in any
  // character set. This is nine characters long as shown.
  const std::string own = "检\u00DB\\u202e✓";
  // Stays in force for all the cases below, until the test switches back to UTF-8 near its end.
  SetTerminalCharset(base::TerminalCharset::kOther);
  // The cut info line shows that the 400-byte limit counts the message before escaping. The text
  // uses 11 bytes, so 389 of the 500 x's remain; the escaped line is longer than 400, and the mark
  // is three dots because "…" is not ASCII.
  const std::vector<PrintCase> cases = {
      {"the device page address and the code, Chinese labels", "zh",
       [&] { PrintAuthInfo(text, text); },
       section("登录") + "  请在浏览器中打开：\033[36m" + ascii +
           "\033[0m\n  设备码：\033[1m\033[33m" + ascii + "\033[0m\n\n"},
      {"the report code and link", "en", [&] { PrintReport(text, text); },
       "\n  Report code: \033[1m" + ascii + "\033[0m\n  Full report: \033[36m" + ascii +
           "\033[0m\n"},
      {"an error, which may quote a service", "en", [&] { PrintError(text); },
       "  \033[31m✗ " + ascii + "\033[0m\n"},
      {"the names of the signed-in and the stored account", "zh",
       [&] {
         // No waiting line was printed before, yet the erase sequence is written all the same: a
         // verdict does not keep track of whether there is a line to replace.
         PrintSignedIn(text);
         PrintStoredAccount(text);
       },
       "\r\033[K  ✓ 登录成功，用户：" + ascii + "\n  已登录：" + ascii + "\n"},
      {"the status page's address and why its server did not start", "en",
       [&] {
         PrintStatusPageAddress(text);
         PrintStatusServerFailed(text);
       },
       "\n  TARVO Precise NAT Detection Tool (GUI mode)\n  Browser opened: " + ascii +
           "\n  If it did not open, visit the URL above manually\n\nFailed to start GUI: " + ascii +
           "\n"},
      {"a router's note in a diagnosis; the rest is the program's own", "zh",
       [&] {
         // Puts one text in every role, so that the expected line shows both treatments next to
         // each other. There is no advice, hence no heading for it.
         PrintDiagnosis(
             {.facts = {{.label = text, .value = text, .note = text}}, .findings = {text}});
       },
       std::string("\n") + section("诊断") + "  " + own + "\033[1m" + own + "\033[0m\033[2m（" +
           ascii + "）\033[0m\n  发现：\n    • " + own + "\n"},
      {"an info line, whole or cut with an ASCII mark", "zh",
       [&] { PrintInfo(text + std::string(500, 'x')); },
       "  \033[2m" + ascii + std::string(400 - text.size(), 'x') + "...\033[0m\n"},
      {"the program's own words", "zh",
       [&] {
         // Three operations in one capture. None of them shows outside text, so the Chinese
         // character and the tick stay UTF-8 even under this character set.
         PrintSection(text);
         PrintStep(1, 4, text, text, true);
         PrintResult(text, text, text, 1);
       },
       // Nine characters shown: the name is padded by fifteen.
       section(own) + "  [1/4] " + own + std::string(15 + 1, ' ') + own + " \033[32m✓\033[0m\n\n" +
           section("检测结果") + "  NAT 类型：\033[1m" + own +
           "\033[0m\n  NAT 等级：\033[32m\033[1m" + own + "\033[0m\n  连接性：  " + own + "\n"},
  };
  expectWrites(cases);
  // The same text from outside on a UTF-8 terminal keeps its characters.
  SetTerminalCharset(base::TerminalCharset::kUtf8);
  // Expects the form with the override escaped, not the raw text: a UTF-8 terminal gets the
  // readable characters back, but not the control.
  EXPECT_EQ(captured("en", [&] { PrintStoredAccount(text); }), "  Signed in as: " + own + "\n");
}

using Environment = std::map<std::string, std::string>;

// Stands in for the process environment. The returned function refers to the map rather than
// copying it, so the map must outlive every call of it; below, it belongs to the case being
// tested.
EnvironmentLookup lookupIn(const Environment& environment) {
  return [&environment](const std::string& name) -> std::optional<std::string> {
    const auto found = environment.find(name);
    // An absent name gives no value, while a name set to nothing gives an empty string. The
    // resolvers are to treat the two alike, and the cases need to be able to present both.
    if (found == environment.end()) return std::nullopt;
    return found->second;
  };
}

// Needs no fixture: the resolver only returns its answer and leaves the character set in use
// untouched.
TEST(ResolveTerminalCharsetTest, TheFirstSetLocaleVariableNamesTheCodeset) {
  constexpr auto kUtf8 = base::TerminalCharset::kUtf8;
  constexpr auto kOther = base::TerminalCharset::kOther;
  struct Case {
    const char* comment;
    Environment environment;
    base::TerminalCharset expected;
  };
  // The first variable that is not empty decides, even when it names no codeset: LC_ALL=C ends the
  // search although LANG says UTF-8. The codeset is what follows the dot, up to an @, reduced to
  // lower-case letters and digits. "de_DE.UTF-8@euro" thus gives "utf8" and matches, while
  // "en_US.UTF-16" gives "utf16" and does not.
  const Case cases[] = {
      {"no locale at all", {}, kOther},
      {"C", {{"LANG", "C"}}, kOther},
      {"POSIX", {{"LANG", "POSIX"}}, kOther},
      {"C.UTF-8", {{"LANG", "C.UTF-8"}}, kUtf8},
      {"a UTF-8 locale", {{"LANG", "en_US.UTF-8"}}, kUtf8},
      // The C library compares codesets by letters and digits, in any case.
      {"utf8 in lower case without the hyphen", {{"LANG", "zh_CN.utf8"}}, kUtf8},
      {"with a modifier", {{"LANG", "de_DE.UTF-8@euro"}}, kUtf8},
      {"no codeset: the locale's own 8-bit one", {{"LANG", "en_US"}}, kOther},
      {"a Chinese codeset that is not UTF-8", {{"LANG", "zh_CN.GB18030"}}, kOther},
      {"Latin-1", {{"LANG", "fr_FR.ISO-8859-1"}}, kOther},
      {"UTF-16 is not UTF-8", {{"LANG", "en_US.UTF-16"}}, kOther},
      {"LC_ALL wins", {{"LC_ALL", "C"}, {"LC_CTYPE", "C.UTF-8"}, {"LANG", "en_US.UTF-8"}}, kOther},
      {"LC_CTYPE comes before LANG", {{"LC_CTYPE", "C.UTF-8"}, {"LANG", "C"}}, kUtf8},
      {"an empty variable counts as unset", {{"LC_ALL", ""}, {"LANG", "en_US.UTF-8"}}, kUtf8},
      // LC_MESSAGES picks the language, not the character set.
      {"LC_MESSAGES is not read", {{"LC_MESSAGES", "en_US.UTF-8"}}, kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    EXPECT_EQ(ResolveTerminalCharset(lookupIn(c.environment)), c.expected);
  }
}

// Only the returned choice is tested; the colour in use does not change, so there is nothing to
// restore.
TEST(ResolveColourTest, NoColorSetAndNotEmptyTurnsColourOff) {
  struct Case {
    const char* comment;
    Environment environment;
    Colour expected;
  };
  const Case cases[] = {
      {"not set", {}, Colour::kOn},
      {"set but empty", {{"NO_COLOR", ""}}, Colour::kOn},
      {"set", {{"NO_COLOR", "1"}}, Colour::kOff},
      // Whatever the value says: only its presence counts.
      {"a value that reads as no", {{"NO_COLOR", "0"}}, Colour::kOff},
      {"white space only is not empty", {{"NO_COLOR", " "}}, Colour::kOff},
      {"the name is matched exactly", {{"no_color", "1"}, {"NO_COLOUR", "1"}}, Colour::kOn},
      {"the terminal's kind is not asked", {{"TERM", "dumb"}}, Colour::kOn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    EXPECT_EQ(ResolveColour(lookupIn(c.environment)), c.expected);
  }
}

// A message may quote a megabyte of an answer's body; the terminal shows a
// few hundred bytes of it, cut before a character that does not fit.
TEST_F(TerminalTest, ErrorAndInfoMessagesAreCutWithAMark) {
  // 398 bytes, then a three-byte character that would end at byte 401.
  const std::string head = "服务器返回 500: " + std::string(398 - 21, 'x');
  // An ASSERT, because the cut tested below lies at an exact offset and the remaining checks would
  // mean nothing with another length. The prefix is five Chinese characters of three bytes and six
  // ASCII characters, 21 bytes, which 377 x's bring to 398.
  ASSERT_EQ(head.size(), 398u);
  const std::string message = head + "检" + std::string(1 << 20, 'y');
  // The cut falls back to byte 398 instead of splitting the character. The mark is added on top of
  // the limit: its three bytes bring the shown text to 401.
  EXPECT_EQ(captured("en", [&] { PrintError(message); }), "  \033[31m✗ " + head + "…\033[0m\n");
  EXPECT_EQ(captured("en", [&] { PrintInfo(message); }), "  \033[2m" + head + "…\033[0m\n");
  // Up to the limit a message is whole.
  const std::string whole = head + "ab";
  // 398 + 2 is exactly 400 bytes, the longest message that is shown without a mark.
  EXPECT_EQ(captured("en", [&] { PrintInfo(whole); }), "  \033[2m" + whole + "\033[0m\n");
}

// Levels 2, 3 and 4 have colours of their own; any other number, here 0, 1, 5 and -1, falls back
// to green.
TEST_F(TerminalTest, LevelPicksTheColourOfTheLevelName) {
  struct Case {
    int level;
    const char* colour;
  };
  const Case cases[] = {
      {0, "\033[32m"}, {1, "\033[32m"}, {2, "\033[34m"},  {3, "\033[33m"},
      {4, "\033[31m"}, {5, "\033[32m"}, {-1, "\033[32m"},
  };
  for (const Case& c : cases) {
    const std::string out = captured("en", [&] { PrintResult("t", "L", "c", c.level); });
    // Looks for the whole line, from the label to the reset, so the colour must come before the
    // bold and apply to the level name itself.
    EXPECT_NE(out.find(std::string("  NAT level: ") + c.colour + "\033[1mL\033[0m\n"),
              std::string::npos)
        << "level " << c.level << ": " << out;
    // The connectivity value is never coloured.
    EXPECT_TRUE(out.ends_with("  Connectivity: c\n")) << "level " << c.level;
  }
}

// Without colour the terminal gets the same words, and no byte of any escape
// sequence, from every operation: text from outside cannot bring one either.
TEST_F(TerminalTest, WithoutColourEveryOperationWritesTheWordsAndNoEscape) {
  // Each entry runs four times, coloured and plain in two languages, so it must write the same
  // words every time. A verdict comes with the waiting line it replaces, because that is where the
  // two looks differ in more than colours: one erases, the other writes spaces. Some texts bring
  // an escape character of their own, which must come out as visible text.
  const std::vector<std::function<void()>> operations = {
      [] { PrintBanner("1.1.1"); },
      [] { PrintSection("s"); },
      [] { PrintAuthInfo("https://svc.test/device", "ABCD"); },
      [] { PrintStep(1, 4, "n", "d", true); },
      [] { PrintStep(2, 4, "n", "\033[31md", false); },
      [] {
        // Levels 0 to 4 pass through every colour a level name can have.
        for (int level = 0; level <= 4; ++level) PrintResult("t", "NAT1", "c", level);
      },
      [] { PrintDiagnosis(someDiagnosis()); },
      [] { PrintReport("R-1", "https://svc.test/r/1"); },
      [] { PrintError("e \033[2J"); },
      [] { PrintInfo("i"); },
      [] { PrintUsage(); },
      [] { PrintVersion("1.1.1"); },
      [] {
        PrintSignInWaiting(0);
        PrintSignInWaiting(1);
        PrintSignedIn("bob");
      },
      [] {
        PrintSignInWaiting(0);
        PrintDeviceCodeExpired();
      },
      [] {
        PrintSignInWaiting(0);
        EndSignInWaiting();
      },
      [] { PrintStoredAccount("n"); },
      [] { PrintSessionExpired(); },
      [] { PrintAllowance(3); },
      [] { PrintReportNotUploaded("r"); },
      [] { PrintRunEnd(); },
      [] { PrintStatusPageAddress("http://127.0.0.1:1/"); },
      [] { PrintStatusServerFailed("e"); },
      [] { PrintResultOnPage(); },
  };
  // The waiting line's bytes, which the blank before a verdict covers.
  const std::map<std::string, std::size_t> waitingLineBytes = {
      {"en", std::string("  ⠋ Waiting for authorization...").size()},
      {"zh", std::string("  ⠋ 等待授权中...").size()},
  };
  for (const auto& [language, bytes] : waitingLineBytes) {
    for (std::size_t i = 0; i < operations.size(); ++i) {
      SCOPED_TRACE(language + " operation " + std::to_string(i));
      // Set again for every operation, since the plain run of the one before left colour off.
      SetColour(Colour::kOn);
      const std::string coloured = captured(language, operations[i]);
      SetColour(Colour::kOff);
      const std::string plain = captured(language, operations[i]);
      // Checked apart from the comparison below, so that the promise of no escape byte does not
      // rest on the helper that strips them.
      EXPECT_EQ(plain.find('\033'), std::string::npos) << plain;
      // The coloured output without its sequences serves as the expected text, so the words need
      // not be listed again. The helper is given the waiting line's length because the erase has
      // no plain equal other than that many spaces.
      EXPECT_EQ(plain, testsupport::withoutEscapes(coloured, bytes));
    }
  }

  // A few lines byte for byte.
  SetColour(Colour::kOff);
  // The blank has one space per byte of the waiting line. In English that is two spaces, a
  // three-byte frame, a space and 28 letters and signs, 34 in all; in Chinese the words take 18
  // bytes, which makes 24.
  const std::vector<PrintCase> cases = {
      {"banner", "en", [] { PrintBanner("1.1.1"); },
       "\n  TARVO Precise NAT Detection Tool v1.1.1\n\n"},
      {"a failed step: the cross stays, uncoloured", "en",
       [] { PrintStep(4, 4, "Testing filtering", "timeout", false); },
       "  [4/4] Testing filtering        timeout ✗\n"},
      {"the verdict blanks the waiting line with spaces between carriage returns", "en",
       [] {
         PrintSignInWaiting(0);
         PrintSignedIn("bob");
       },
       std::string("\r  ⠋ Waiting for authorization...\r").append(34, ' ') +
           "\r  ✓ Signed in as: bob\n"},
      {"the same in Chinese, a blank as long as its shorter line", "zh",
       [] {
         PrintSignInWaiting(0);
         PrintDeviceCodeExpired();
       },
       std::string("\r  ⠋ 等待授权中...\r").append(24, ' ') + "\r  ✗ 设备码已过期，请重新运行\n"},
  };
  expectWrites(cases);
}

// Calls every operation that writes to standard output. PrintCommandLineError is left out because
// it writes to standard error and ignores the switch.
TEST_F(TerminalTest, QuietSilencesEveryOperation) {
  SetQuiet(true);
  // One capture around all the calls is enough, as a single byte from any of them makes the result
  // non-empty.
  const std::string out = captured("en", [] {
    PrintBanner("1.1.1");
    PrintSection("s");
    PrintAuthInfo("u", "c");
    PrintStep(1, 4, "n", "d", false);
    PrintResult("t", "NAT1", "c", 1);
    PrintReport("c", "u");
    PrintError("e");
    PrintInfo("i");
    PrintUsage();
    PrintVersion("1.1.1");
    PrintSignInWaiting(0);
    PrintSignedIn("n");
    PrintDeviceCodeExpired();
    EndSignInWaiting();
    PrintStoredAccount("n");
    PrintSessionExpired();
    // A positive count reaches both of its writes, the sentence and the blank line, so both have
    // to be silent.
    PrintAllowance(3);
    PrintReportNotUploaded("r");
    PrintRunEnd();
    PrintStatusPageAddress("u");
    PrintStatusServerFailed("e");
    PrintResultOnPage();
    PrintDiagnosis(someDiagnosis());
  });
  EXPECT_EQ(out, "");

  // The switch also turns printing back on.
  SetQuiet(false);
  EXPECT_EQ(captured("en", [] { PrintInfo("i"); }), "  \033[2mi\033[0m\n");
}

}  // namespace
}  // namespace ui
