// The terminal run: the JSON document's form and the report link in-process,
// and whole runs of the real program binary in the sandbox, where the
// stand-in plays the service and both probe servers under the program's
// built-in names and addresses.
#include "driver/cli_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/cli_output.h"
#include "testing/capture.h"
#include "testing/process.h"
#include "testing/sandbox_run.h"
#include "testing/whole_run_screen.h"
#include "ui/language.h"

namespace driver {
namespace {

using testsupport::answer;
using testsupport::answers;
using testsupport::authorizationOf;
using testsupport::expectTokensHidden;
using testsupport::kCheckLimitPath;
using testsupport::kChinese;
using testsupport::kDeviceCodePath;
using testsupport::kDeviceTokenPath;
using testsupport::kEnglish;
using testsupport::kPublicIP;
using testsupport::kReportCode;
using testsupport::kReportPath;
using testsupport::kStaleCredentials;
using testsupport::runWhole;
using testsupport::SandboxOutcome;
using testsupport::SandboxRun;
using testsupport::scenario;
using testsupport::Screen;
using testsupport::storedUser;

// --- In-process: the report link and the JSON document ---

class LanguageTest : public ::testing::Test {
 protected:
  // The language is process-wide state that ui::T and localizedReportURL read, so a case that
  // switched to "en" would change the texts of later in-process tests. TearDown runs after a
  // failed assertion too, and sets Chinese whatever the test chose.
  void TearDown() override { ui::SetLanguage("zh"); }
};

using LocalizedReportURLTest = LanguageTest;

// The suite name is an alias of LanguageTest. gtest takes the reported suite name from this token
// and the behaviour from the class behind it, so both suites built on the fixture share the
// language reset yet can be filtered separately.
TEST_F(LocalizedReportURLTest, EnglishAppendsTheSuffixToAnyURLButAnEmptyOne) {
  struct Case {
    const char* language;
    std::string url;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"en", "https://api.tarvo.example/nat-report/AB12-CD34",
       "https://api.tarvo.example/nat-report/AB12-CD34?lang=en-US"},
      // Plain text, with no look at a query already there.
      {"en", "https://x.example/r?a=1", "https://x.example/r?a=1?lang=en-US"},
      {"en", "", ""},
      // Chinese never changes the link.
      {"zh", "https://api.tarvo.example/nat-report/AB12-CD34",
       "https://api.tarvo.example/nat-report/AB12-CD34"},
      {"zh", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.language) + " " + c.url);
    // localizedReportURL takes no language argument but reads the current one, so it has to be set
    // before the call in each round. The cases alternate between languages and must not rely on
    // what the previous one left behind.
    ui::SetLanguage(c.language);
    EXPECT_EQ(localizedReportURL(c.url), c.expected);
  }
}

// A result with every member filled, so that the document tests below see each one written. Its
// values are repeated by hand in kFullConeJson: a change here needs the same change there.
nat::Result fullCone() {
  nat::Result result;
  result.PublicIP = "203.0.113.2";
  result.MappingBehavior = "EIM";
  result.FilteringBehavior = "EIF";
  result.NATType = "Full Cone NAT";
  result.NATLevel = 1;
  result.Connectivity = "优秀";
  result.DurationMs = 42;
  // Positional initialization: three mapped addresses, then the two filter flags. They come out as
  // mapped_addr_1 to mapped_addr_3, filter_test_1 and filter_test_2. The flags differ, so
  // exchanging them would change the document.
  result.RawData = {"203.0.113.2:4000", "203.0.113.2:4000", "203.0.113.2:4000", true, false};
  return result;
}

// The exact text of fullCone() inside a document, without spaces and in the written member order.
// It is a std::string rather than a literal so that the expectations below can join it to literals
// with +.
const std::string kFullConeJson =
    R"({"public_ip":"203.0.113.2","mapping_behavior":"EIM","filtering_behavior":"EIF",)"
    R"("nat_type":"Full Cone NAT","nat_level":1,"connectivity":"优秀","duration_ms":42,)"
    R"("raw_data":{"mapped_addr_1":"203.0.113.2:4000","mapped_addr_2":"203.0.113.2:4000",)"
    R"("mapped_addr_3":"203.0.113.2:4000","filter_test_1":true,"filter_test_2":false}})";

// The whole document is compared as text, not parsed, because parsing would hide member order,
// spacing and the closing newline. A member that should have been left out also shows up as a
// difference.
TEST(CliJSONDocumentTest, MembersInOrderAndEmptyOnesLeftOut) {
  struct Case {
    const char* comment;
    cliJSONOutput output;
    std::string expected;
  };
  // Members not named in a case keep their defaults, and those defaults are what must vanish from
  // the document. Emptiness is judged differently by type: an empty ErrorCode is left out, while a
  // Report that is set but holds two empty strings is still written. Designated initializers must
  // follow the declaration order of cliJSONOutput, so these cases also break at compile time if
  // its members are reordered.
  const std::vector<Case> cases = {
      {"a failure has exactly success, error_code and error",
       {.Success = false, .ErrorCode = "auth_required", .Error = "Run once"},
       "{\"success\":false,\"error_code\":\"auth_required\",\"error\":\"Run once\"}\n"},
      {"a success with its report",
       {.Success = true,
        .Result = fullCone(),
        .Report = api::ReportResponse{"AB12-CD34", "https://r.example/nat-report/AB12-CD34"}},
       "{\"success\":true,\"result\":" + kFullConeJson +
           ",\"report\":{\"report_code\":\"AB12-CD34\","
           "\"report_url\":\"https://r.example/nat-report/AB12-CD34\"}}\n"},
      {"a success whose upload failed",
       {.Success = true, .Result = fullCone(), .ReportError = "服务器返回 500: down"},
       "{\"success\":true,\"result\":" + kFullConeJson +
           ",\"report_error\":\"服务器返回 500: down\"}\n"},
      {"an empty report is still a report",
       {.Success = true, .Result = fullCone(), .Report = api::ReportResponse{}},
       "{\"success\":true,\"result\":" + kFullConeJson +
           ",\"report\":{\"report_code\":\"\",\"report_url\":\"\"}}\n"},
      {"every member at once keeps the record's order",
       {.Success = true,
        .ErrorCode = "c",
        .Error = "e",
        .Result = fullCone(),
        .Report = api::ReportResponse{"k", "u"},
        .ReportError = "r"},
       "{\"success\":true,\"error_code\":\"c\",\"error\":\"e\",\"result\":" + kFullConeJson +
           ",\"report\":{\"report_code\":\"k\",\"report_url\":\"u\"},\"report_error\":\"r\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    EXPECT_EQ(cliJSONDocument(c.output), c.expected);
  }
}

TEST(CliJSONDocumentTest, TextsAreEscapedForScriptsAndPages) {
  // In a C++ literal a \x escape takes in as many hex digits as follow it. The space after \x1f
  // and the exclamation mark after \xff end those escapes, so text put in their place must not
  // begin with a hex digit.
  cliJSONOutput output{.Success = false,
                       .ErrorCode = "detection_failed",
                       .Error = "a<b>&\"q\"\\ \b\t\n\f\r\x01\x1f \u2028\u2029 检测 \xff!"};
  EXPECT_EQ(cliJSONDocument(output),
            "{\"success\":false,\"error_code\":\"detection_failed\",\"error\":"
            "\"a\\u003cb\\u003e\\u0026\\\"q\\\"\\\\ \\b\\t\\n\\f\\r\\u0001\\u001f "
            "\\u2028\\u2029 检测 \\ufffd!\"}\n");
}

using WriteFailureAndExitStatusTest = LanguageTest;

TEST_F(WriteFailureAndExitStatusTest, WritesTheDocumentOrTheErrorLineAndGivesStatusOne) {
  {
    // The capture has to exist before the call and be finished before the text is compared. The
    // block ends its life before the second half starts a capture of its own on the same standard
    // output.
    testsupport::StdoutCapture capture;
    const int status = writeFailureAndExitStatus(true, "quota_exhausted", "no tests left");
    EXPECT_EQ(
        capture.finish(),
        "{\"success\":false,\"error_code\":\"quota_exhausted\",\"error\":\"no tests left\"}\n");
    EXPECT_EQ(status, 1);
  }
  {
    testsupport::StdoutCapture capture;
    // Same arguments as above except for the mode, so the difference in output comes from that
    // flag alone. The message is passed through as given, which is why no language is set here.
    const int status = writeFailureAndExitStatus(false, "quota_exhausted", "no tests left");
    // The code is for scripts only.
    EXPECT_EQ(capture.finish(), "  \033[31m✗ no tests left\033[0m\n");
    EXPECT_EQ(status, 1);
  }
}

// --- Whole runs of the program binary ---

const nlohmann::json kOnlyStandardStreams = {
    {"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}};

// The longest path through the program: no account is stored, so the run goes through sign-in,
// allowance check, detection and upload. Both languages run against the same scenario, so only the
// screen texts may differ.
TEST(WholeRunTest, SignsInDetectsAndReportsInEitherLanguage) {
  for (bool english : {true, false}) {
    SCOPED_TRACE(english ? "English" : "Chinese");
    const Screen screen(english);
    // Not const, because indexing a non-const nlohmann object with a missing key gives null. A
    // summary that lacks an entry then fails its comparison with a readable message; on a const
    // object the same lookup would have no defined result.
    SandboxOutcome run =
        runWhole({.environment = english ? kEnglish : kChinese, .scenario = scenario()});
    EXPECT_EQ(run.exitStatus, 0);
    // The single newline after the remaining-tests line is the one TerminalFace::detecting writes
    // before the detection, and the last one is written by runCLI after the report. Both bypass
    // the ui printing functions.
    EXPECT_EQ(run.out, screen.banner() + screen.signIn() + screen.remaining(7) + "\n" +
                           screen.fullConeDetection() + screen.report() + "\n");
    EXPECT_EQ(run.err, "");
    // The device page went to the browser, as the only argument.
    EXPECT_EQ(run.summary["xdg_open"],
              nlohmann::json::array({nlohmann::json::array({screen.devicePage()})}));
    // The browser it would start inherits nothing of the program's: not the
    // service client's kept-alive connection, only three streams on
    // /dev/null.
    EXPECT_EQ(run.summary["xdg_open_descriptors"], nlohmann::json::array({kOnlyStandardStreams}));
    EXPECT_EQ(storedUser(run), "tester");
    expectTokensHidden(run);

    // The report carries the detection's verdict and raw data, with the
    // account's token.
    std::vector<nlohmann::json> reports = run.requestsTo(kReportPath);
    // Fatal, since the lines below index the first report. It leaves the whole test, so a failure
    // in the English round also skips the Chinese one.
    ASSERT_EQ(reports.size(), 1u);
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with". The recorded header holds a hash in place of the token, and the hash itself is not
    // fixed here.
    EXPECT_EQ(authorizationOf(reports[0]).rfind("Bearer <redacted sha256=", 0), 0u);
    // The last argument turns exceptions off: a body that is missing or malformed gives a
    // discarded value, which is not an object, and the assertion on the next line then prints the
    // recorded request.
    nlohmann::json body = nlohmann::json::parse(reports[0].value("body", ""), nullptr, false);
    ASSERT_TRUE(body.is_object()) << reports[0].dump();
    EXPECT_EQ(body["public_ip"], kPublicIP);
    EXPECT_EQ(body["mapping_behavior"], "EIM");
    EXPECT_EQ(body["filtering_behavior"], "EIF");
    EXPECT_EQ(body["nat_type"], "Full Cone NAT");
    EXPECT_EQ(body["nat_level"], 1);
    // The duration is measured during the run, so its type can be checked but not its value.
    EXPECT_TRUE(body["duration_ms"].is_number_integer());
    EXPECT_EQ(body["client_os"], "linux/amd64");
    // The verdict's wording depends on the language. It is part of the JSON document on standard
    // output but not of the upload, which carries nat_type and nat_level.
    EXPECT_FALSE(body.contains("connectivity"));
    // In the upload raw_data is a string that itself contains JSON, while the command-line
    // document nests it as an object. That is why it needs a second parse here.
    ASSERT_TRUE(body["raw_data"].is_string());
    nlohmann::json raw = nlohmann::json::parse(body["raw_data"].get<std::string>(), nullptr, false);
    ASSERT_TRUE(raw.is_object());
    EXPECT_EQ(raw["filter_test_1"], true);
    EXPECT_EQ(raw["filter_test_2"], false);
    // The port is chosen at run time, so only the address is compared. The colon belongs to the
    // prefix: without it, a longer address starting with the same digits would pass as well.
    EXPECT_EQ(raw["mapped_addr_1"].get<std::string>().rfind(std::string(kPublicIP) + ":", 0), 0u);
  }
}

// NO_COLOR set and not empty leaves out every escape sequence, in either
// language: the same words, and carriage returns for the spinner.
TEST(WholeRunTest, NoColorLeavesOutEveryEscapeSequence) {
  struct Case {
    const char* comment = "";
    bool english = true;
    std::optional<std::string> noColor;
    bool coloured = true;
  };
  // Without the variable the run is coloured, as the sign-in's whole run above
  // shows in both languages.
  const Case cases[] = {
      {.comment = "English, set but empty", .english = true, .noColor = "", .coloured = true},
      {.comment = "English, set", .english = true, .noColor = "1", .coloured = false},
      {.comment = "Chinese, set", .english = false, .noColor = "1", .coloured = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    const Screen screen(c.english);
    std::map<std::string, std::string> environment = c.english ? kEnglish : kChinese;
    if (c.noColor) environment["NO_COLOR"] = *c.noColor;
    SandboxOutcome run = runWhole({.environment = environment, .scenario = scenario()});
    EXPECT_EQ(run.exitStatus, 0);
    const std::string coloured = screen.banner() + screen.signIn() + screen.remaining(7) + "\n" +
                                 screen.fullConeDetection() + screen.report() + "\n";
    if (c.coloured) {
      EXPECT_EQ(run.out, coloured);
    } else {
      EXPECT_EQ(run.out.find('\033'), std::string::npos) << run.out;
      EXPECT_EQ(run.out, screen.withoutColour(coloured));
    }
    EXPECT_EQ(run.err, "");
  }
}

// The language comes from the command line here, whereas most terminal runs in these tests set it
// through the environment.
TEST(WholeRunTest, StoredAccountSkipsTheSignIn) {
  const Screen screen(true);
  // No tests left to count, but the service still allows this one: no
  // remaining-tests line, and the test runs.
  SandboxOutcome run =
      runWhole({.args = {"--lang", "en"},
                .scenario = scenario({{"limit", {{"can_test", true}, {"remaining_tests", 0}}}}),
                .account = SandboxRun::Account::kSignedIn});
  EXPECT_EQ(run.exitStatus, 0);
  // With zero tests remaining, detecting() skips its info line but still writes the blank line,
  // hence the bare newline directly after the account line.
  EXPECT_EQ(run.out, screen.banner() + screen.storedAccount("tester") + "\n" +
                         screen.fullConeDetection() + screen.report() + "\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.summary["xdg_open"], nlohmann::json::array());
  EXPECT_TRUE(run.requestsTo(kDeviceCodePath).empty());
  // Using a stored account must not rewrite its file: the content is the same before and after the
  // run.
  EXPECT_EQ(run.summary["credentials_after"], run.summary["credentials_before"]);
  expectTokensHidden(run);
}

TEST(WholeRunTest, TerminalUploadFailureIsNotFatal) {
  const Screen screen(true);
  SandboxOutcome run = runWhole({.environment = kEnglish,
                                 .scenario = scenario(answers(kReportPath, {answer(500, "down")})),
                                 .account = SandboxRun::Account::kSignedIn});
  EXPECT_EQ(run.exitStatus, 0);
  // The prefix follows the run's language, but the cause comes from the client's error text, which
  // is Chinese even in an English run. The info line stands where the report would be, and the
  // closing newline is written either way.
  EXPECT_EQ(run.out, screen.banner() + screen.storedAccount("tester") + screen.remaining(7) + "\n" +
                         screen.fullConeDetection() +
                         Screen::info("Failed to upload report: 服务器返回 500: down") + "\n");
  EXPECT_EQ(run.err, "");
}

TEST(WholeRunTest, ExpiredSessionSignsInAgainAndUsesTheNewToken) {
  const Screen screen(true);
  SandboxOutcome run = runWhole({.environment = kEnglish,
                                 .scenario = scenario(),
                                 .account = SandboxRun::Account::kFile,
                                 .credentialsFile = kStaleCredentials});
  EXPECT_EQ(run.exitStatus, 0);
  // The order shows the control flow: the stored account is named before its token has been tried,
  // the first check then fails, and the sign-in follows. The remaining count appears once, because
  // detecting() is reached only after the second check has succeeded.
  EXPECT_EQ(run.out, screen.banner() + screen.storedAccount("old") +
                         Screen::info("Your session expired; please authorize again") +
                         screen.signIn() + screen.remaining(7) + "\n" + screen.fullConeDetection() +
                         screen.report() + "\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(storedUser(run), "tester");
  expectTokensHidden(run);
  EXPECT_EQ(run.out.find("stale-token-6f1c"), std::string::npos);

  // The upload went with the new token: the one of the second check.
  std::vector<nlohmann::json> checks = run.requestsTo(kCheckLimitPath);
  std::vector<nlohmann::json> reports = run.requestsTo(kReportPath);
  ASSERT_EQ(checks.size(), 2u);
  ASSERT_EQ(reports.size(), 1u);
  // The recorded headers contain hashes, yet equal hashes mean equal tokens. Check one differs
  // from check two, so the renewed token replaced the old one, and the report matches check two,
  // so the upload did not fall back to the token read at the start.
  EXPECT_NE(authorizationOf(checks[0]), authorizationOf(checks[1]));
  EXPECT_EQ(authorizationOf(reports[0]), authorizationOf(checks[1]));
}

// A stored record whose token no request can carry, or whose name no screen
// can show, would fail every run: it is removed, the terminal run signs in
// again, and the JSON run asks for a sign-in, with nothing sent to the service
// under the old record.
TEST(WholeRunTest, AStoredRecordThatCannotBeUsedIsRemovedSoThatNoRunIsBlocked) {
  const Screen screen(true);
  struct Case {
    const char* comment;
    nlohmann::json record;
  };
  const std::vector<Case> cases = {
      {"a header's end in the token",
       {{"access_token", "abc\r\nX-Evil: 1"}, {"user_id", 1}, {"username", "old"}}},
      {"an escape sequence in the name",
       {{"access_token", "abc"}, {"user_id", 1}, {"username", "old\033]52;c;aGk=\a"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    SandboxOutcome run = runWhole({.environment = kEnglish,
                                   .scenario = scenario(),
                                   .account = SandboxRun::Account::kFile,
                                   .credentialsFile = c.record.dump()});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, screen.banner() + screen.signIn() + screen.remaining(7) + "\n" +
                           screen.fullConeDetection() + screen.report() + "\n");
    EXPECT_EQ(storedUser(run), "tester");
    EXPECT_EQ(run.requestsTo(kCheckLimitPath).size(), 1u);

    SandboxOutcome json = runWhole({.args = {"--json"},
                                    .environment = kEnglish,
                                    .scenario = scenario(),
                                    .account = SandboxRun::Account::kFile,
                                    .credentialsFile = c.record.dump()});
    EXPECT_EQ(json.exitStatus, 1);
    EXPECT_EQ(json.out,
              R"({"success":false,"error_code":"auth_required","error":"Run once without --json )"
              R"(and complete authorization first"})"
              "\n");
    EXPECT_TRUE(json.summary["credentials_after"].is_null()) << json.summary.dump();
    EXPECT_TRUE(json.requestsTo(kCheckLimitPath).empty());
  }
}

// The diagnosis through the real binary in the sandbox, where the servers
// sit on the machine's own link: no gateway to ask, and no NAT on the path.
// The lab's whole runs try it behind real routers.
TEST(WholeRunTest, TheDiagnosisFollowsTheResultInEveryFace) {
  const Screen screen(true);
  SandboxOutcome terminal = runWhole({.args = {"--diagnose"},
                                      .environment = kEnglish,
                                      .scenario = scenario(),
                                      .account = SandboxRun::Account::kSignedIn});
  EXPECT_EQ(terminal.exitStatus, 0) << terminal.out;
  const std::string block =
      "\n  \033[2m━━━ Diagnosis ━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━\033[0m\n"
      "  Gateway: \033[1mnone (the server is on-link)\033[0m\n"
      "  Local address: \033[1m" +
      std::string(kPublicIP) + ":";
  const size_t at = terminal.out.find(block);
  ASSERT_NE(at, std::string::npos) << terminal.out;
  // Right after the result block, before the report's lines.
  EXPECT_EQ(terminal.out.find(screen.fullConeDetection()) + screen.fullConeDetection().size(), at)
      << terminal.out;
  const std::string rest = terminal.out.substr(at + block.size());
  EXPECT_NE(rest.find("\033[0m\n  Router: \033[1mnot asked: there is no gateway\033[0m\n"
                      "  Port mapping: \033[1mnot tried\033[0m\n"
                      "  Local port: \033[32m\033[1mkept ("),
            std::string::npos)
      << terminal.out;
  // Without a NAT nothing hands out ports or turns datagrams around.
  EXPECT_NE(rest.find(")\033[0m\n"
                      "  Port allocation: \033[1mnot measured\033[0m\n"
                      "  Hairpinning: \033[1mnot tried\033[0m\n"
                      "  In a game's words: \033[32m\033[1mOpen: connects with players of "
                      "every grade\033[0m\n"
                      "  Findings:\n"
                      "    • No NAT on this path: this machine holds the public address "
                      "itself\n\n  Report code: "),
            std::string::npos)
      << terminal.out;
  // The diagnosis is not part of the report.
  std::vector<nlohmann::json> reports = terminal.requestsTo(kReportPath);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].value("body", "").find("diagnosis"), std::string::npos);

  SandboxOutcome json = runWhole({.args = {"--json", "--diagnose"},
                                  .environment = kEnglish,
                                  .scenario = scenario(),
                                  .account = SandboxRun::Account::kSignedIn});
  EXPECT_EQ(json.exitStatus, 0) << json.out;
  const nlohmann::json document = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(document.is_object()) << json.out;
  const nlohmann::json& diagnosis = document["diagnosis"];
  EXPECT_EQ(diagnosis["way_out"]["known"], true);
  EXPECT_FALSE(diagnosis["way_out"].contains("gateway"));
  // No NAT: the local endpoint is the mapped one.
  EXPECT_EQ(diagnosis["way_out"]["local"], document["result"]["raw_data"]["mapped_addr_1"]);
  EXPECT_EQ(diagnosis["router"], nlohmann::json::array());
  EXPECT_EQ(diagnosis["mapping"], nlohmann::json({{"outcome", "not_tried"}, {"probe_orders", 0}}));
  EXPECT_EQ(diagnosis["ports"], nlohmann::json({{"local_port_kept", true},
                                                {"change", "none"},
                                                {"pattern", "not_measured"},
                                                {"bindings", 0},
                                                {"observed", nlohmann::json::array()}}));
  EXPECT_EQ(diagnosis["hairpin"],
            nlohmann::json({{"outcome", "not_tried"}, {"attempts", 0}, {"bindings", 0}}));
  EXPECT_EQ(diagnosis["game"]["grade"], "open");
  EXPECT_EQ(diagnosis["findings"],
            nlohmann::json::array(
                {{{"code", "no_nat"},
                  {"text", "No NAT on this path: this machine holds the public address itself"}}}));
  EXPECT_EQ(diagnosis["advice"], nlohmann::json::array());

  SandboxOutcome gui = runWhole({.args = {"--gui", "--diagnose"},
                                 .environment = kEnglish,
                                 .scenario = scenario(),
                                 .account = SandboxRun::Account::kSignedIn,
                                 .gui = true});
  std::vector<nlohmann::json> states = gui.guiStates();
  ASSERT_FALSE(states.empty()) << gui.out;
  EXPECT_EQ(states.back()["phase"], "result");
  EXPECT_EQ(states.back()["diagnosis"]["findings"], diagnosis["findings"]);
  EXPECT_EQ(states.back()["diagnosis"]["ports"]["pattern"], "not_measured");
  EXPECT_EQ(states.back()["diagnosis"]["game"], diagnosis["game"]);
}

TEST(WholeRunTest, TerminalFailuresShowOnlyTheMessage) {
  const nlohmann::json deviceCodeBusy = answers(kDeviceCodePath, {answer(500, "busy")});
  struct Case {
    const char* comment;
    bool english = true;
    SandboxRun::Account account = SandboxRun::Account::kFile;
    std::string scenario;
    std::string afterBanner;  // the expected output after the banner
    bool credentialsLeft = false;
  };
  const Screen en(true);
  const Screen zh(false);
  const std::string expired =
      en.storedAccount("old") + Screen::info("Your session expired; please authorize again");
  const std::vector<Case> cases = {
      {.comment = "the sign-in of a run without credentials fails: its text without a prefix",
       .account = SandboxRun::Account::kNone,
       .scenario = scenario(deviceCodeBusy),
       .afterBanner = Screen::error("failed to get device code: 服务器返回 500: busy")},
      {.comment = "the same in Chinese",
       .english = false,
       .account = SandboxRun::Account::kNone,
       .scenario = scenario(deviceCodeBusy),
       .afterBanner = Screen::error("获取设备码失败: 服务器返回 500: busy")},
      {.comment = "the renewed sign-in after a 401 fails: it stands in for the check's error",
       .scenario = scenario(deviceCodeBusy),
       .afterBanner = expired + Screen::error("Failed to check quota: failed to get device code: "
                                              "服务器返回 500: busy")},
      {.comment = "a second 401 after the renewed sign-in is an ordinary failure, not another "
                  "sign-in",
       .scenario = scenario(answers(kCheckLimitPath, {answer(401), answer(401)})),
       .afterBanner =
           expired + en.signIn() + Screen::error("Failed to check quota: 服务器返回 401"),
       .credentialsLeft = true},
      {.comment = "other allowance failures carry the service's answer",
       .english = false,
       .account = SandboxRun::Account::kSignedIn,
       .scenario = scenario(answers(kCheckLimitPath, {answer(403, "quota used up")})),
       .afterBanner = zh.storedAccount("tester") +
                      Screen::error("检查限额失败: 服务器返回 403: quota used up"),
       .credentialsLeft = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    const Screen screen(c.english);
    SandboxOutcome run = runWhole({.environment = c.english ? kEnglish : kChinese,
                                   .scenario = c.scenario,
                                   .account = c.account,
                                   .credentialsFile = kStaleCredentials});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, screen.banner() + c.afterBanner);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.summary["credentials_after"].is_string(), c.credentialsLeft);
    expectTokensHidden(run);
  }
}

TEST(WholeRunTest, JsonFailuresWriteOnlyTheDocument) {
  auto failure = [](const std::string& code, const std::string& message) {
    return R"({"success":false,"error_code":")" + code + R"(","error":")" + message + "\"}\n";
  };
  // Both attempts of the first probe order fail.
  const nlohmann::json probeDown =
      answers("/api/cli/probe-send.php", {answer(503, "down"), answer(503, "down")});
  struct Case {
    const char* comment;
    bool english = true;
    SandboxRun::Account account = SandboxRun::Account::kSignedIn;
    std::string scenario = testsupport::scenario();
    std::string expected;
    bool credentialsLeft = true;
  };
  const std::vector<Case> cases = {
      {.comment = "no credentials: no sign-in in JSON mode",
       .account = SandboxRun::Account::kNone,
       .expected =
           failure("auth_required", "Run once without --json and complete authorization first"),
       .credentialsLeft = false},
      {.comment = "no credentials, Chinese: the message as UTF-8",
       .english = false,
       .account = SandboxRun::Account::kNone,
       .expected = failure("auth_required", "请先不带 --json 运行一次并完成登录授权"),
       .credentialsLeft = false},
      {.comment = "a token the service refuses: the credentials are removed",
       .account = SandboxRun::Account::kFile,
       .expected =
           failure("auth_expired", "Session expired; run once without --json to authorize again"),
       .credentialsLeft = false},
      {.comment = "the allowance check fails otherwise",
       .scenario = scenario(answers(kCheckLimitPath, {answer(500, "busy")})),
       .expected = failure("quota_check_failed", "Failed to check quota: 服务器返回 500: busy")},
      {.comment = "no test allowed, although tests are left",
       .english = false,
       .scenario = scenario({{"limit", {{"can_test", false}, {"remaining_tests", 5}}}}),
       .expected = failure("quota_exhausted", "今日检测次数已用完，请明天再试或升级 VIP")},
      {.comment = "the probe API fails under an independent mapping",
       .scenario = scenario(probeDown),
       .expected = failure("detection_failed",
                           "Detection failed: unable to verify return traffic from a different "
                           "IP: 探测 API 返回 503: down")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    SandboxOutcome run = runWhole({.args = {"--json"},
                                   .environment = c.english ? kEnglish : kChinese,
                                   .scenario = c.scenario,
                                   .account = c.account,
                                   .credentialsFile = kStaleCredentials});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, c.expected);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.summary["credentials_after"].is_string(), c.credentialsLeft);
    EXPECT_TRUE(run.requestsTo(kDeviceCodePath).empty());
    EXPECT_TRUE(run.requestsTo(kDeviceTokenPath).empty());
    EXPECT_EQ(run.summary["xdg_open"], nlohmann::json::array());
    expectTokensHidden(run);
  }
}

// The credentials directory as users meet it, one row for each way the run
// meets its rules (which config/credentials_test.cpp tries one by one): a
// directory that is used, here one of ours that others can write, which is
// tightened; and a refused one, which stops the run before any sign-in with
// a message that says what to do, on the terminal and in the JSON document.
TEST(WholeRunTest, TheCredentialsDirectoryIsUsedOnlyWhenItIsTheUsersOwnAndPrivate) {
  using Directory = SandboxRun::Directory;
  constexpr unsigned kNobody = 65534;
  struct Case {
    const char* comment;
    std::vector<std::string> args;
    SandboxRun::Account account = SandboxRun::Account::kSignedIn;
    Directory directory;
    int exitStatus = 1;
    // The expected output after the banner; HOME in it stands for the
    // program's home directory.
    std::string afterBanner;
    nlohmann::json tarvo;  // members of the directory's state afterwards
    std::optional<std::string> credentialsMode = "0600";
  };
  const Screen en(true);
  const std::vector<Case> cases = {
      {.comment = "a directory of ours that others can write: tightened and used",
       .directory = Directory{.mode = 0777},
       .exitStatus = 0,
       .afterBanner = en.storedAccount("tester") + en.remaining(7) + "\n" + en.fullConeDetection() +
                      en.report() + "\n",
       .tarvo = {{"mode", "0700"}, {"link", nullptr}}},
      {.comment = "a link to a directory that others can write: refused, not changed",
       .directory = Directory{.link = true, .mode = 0777},
       .afterBanner = Screen::error(
           "Not using the credentials directory HOME/.tarvo -> elsewhere: other users can write "
           "to it. Remove the link (rm HOME/.tarvo), or make the directory that it points to "
           "writable by you alone (chmod 700 HOME/elsewhere), then run again"),
       .tarvo = {{"mode", "0777"}, {"link", "elsewhere"}}},
      {.comment =
           "another user's directory in JSON mode: the sign-in's failure, not a missing sign-in",
       .args = {"--json"},
       .account = SandboxRun::Account::kNone,
       .directory = Directory{.owner = kNobody},
       .afterBanner =
           R"({"success":false,"error_code":"auth_failed","error":"Not using the credentials )"
           R"(directory HOME/.tarvo: it belongs to another user (uid 65534), not to you (uid )"
           R"(0). Run the program as its owner, or, with sudo for instance, remove the )"
           R"(directory (rm -r HOME/.tarvo) or make it yours (chown 0 HOME/.tarvo), then run )"
           R"(again"})"
           "\n",
       .tarvo = {{"owner", kNobody}, {"entries", nlohmann::json::array()}},
       .credentialsMode = std::nullopt},
  };
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    SandboxOutcome run = runWhole({.args = c.args,
                                   .environment = kEnglish,
                                   .scenario = scenario(),
                                   .account = c.account,
                                   .directory = c.directory});
    EXPECT_EQ(run.exitStatus, c.exitStatus);
    std::string expected = c.afterBanner;
    const std::string home = run.summary.value("home", "");
    for (size_t at = 0; (at = expected.find("HOME", at)) != std::string::npos;) {
      expected.replace(at, 4, home);
      at += home.size();
    }
    EXPECT_EQ(run.out, (c.args.empty() ? en.banner() : "") + expected);
    EXPECT_EQ(run.err, "");
    ASSERT_TRUE(run.summary["tarvo"].is_object()) << run.summary.dump();
    for (const auto& [key, value] : c.tarvo.items()) {
      EXPECT_EQ(run.summary["tarvo"][key], value) << key;
    }
    EXPECT_EQ(run.summary["credentials_mode"],
              c.credentialsMode ? nlohmann::json(*c.credentialsMode) : nlohmann::json());
    if (c.exitStatus != 0) {
      // Refused before the service was asked anything; the stored record
      // is as it was.
      EXPECT_TRUE(run.summary["requests"].empty()) << run.summary["requests"].dump();
      EXPECT_EQ(run.summary["xdg_open"], nlohmann::json::array());
      EXPECT_EQ(run.summary["credentials_after"], run.summary["credentials_before"]);
    }
    expectTokensHidden(run);
  }
}

// A run under a restrictive umask (0277 leaves the owner only read and search
// permission) signs in and keeps the account in a directory and a file with
// their own permissions, and the next run, under the usual umask, uses it.
TEST(WholeRunTest, AnAccountKeptUnderARestrictiveUmaskServesTheNextRun) {
  const Screen en(true);
  const testsupport::TempDir home;
  SandboxOutcome first = runWhole(
      {.environment = kEnglish, .scenario = scenario(), .home = home.path(), .umask = 0277});
  EXPECT_EQ(first.exitStatus, 0);
  EXPECT_EQ(first.out, en.banner() + en.signIn() + en.remaining(7) + "\n" + en.fullConeDetection() +
                           en.report() + "\n");
  ASSERT_TRUE(first.summary["tarvo"].is_object()) << first.summary.dump();
  EXPECT_EQ(first.summary["tarvo"]["mode"], "0700");
  EXPECT_EQ(first.summary["credentials_mode"], "0600");

  // Each run has a stand-in of its own, which does not know the token that
  // the first one issued: the stored account is read, and then renewed.
  SandboxOutcome second = runWhole(
      {.environment = kEnglish, .scenario = scenario(), .home = home.path(), .umask = 022});
  EXPECT_EQ(second.exitStatus, 0);
  EXPECT_EQ(second.summary["credentials_before"], first.summary["credentials_after"]);
  EXPECT_EQ(second.out, en.banner() + en.storedAccount("tester") +
                            Screen::info("Your session expired; please authorize again") +
                            en.signIn() + en.remaining(7) + "\n" + en.fullConeDetection() +
                            en.report() + "\n");
  EXPECT_EQ(second.summary["tarvo"]["mode"], "0700");
  EXPECT_EQ(second.summary["credentials_mode"], "0600");
  expectTokensHidden(second);
}

namespace fs = std::filesystem;

// One entry of a file tree as lstat and the entry's content show it.
struct Entry {
  unsigned type = 0;
  unsigned mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
  std::string content;  // a file's bytes or a link's target
  bool operator==(const Entry&) const = default;
};
using Snapshot = std::map<std::string, Entry>;

void addEntry(Snapshot& snapshot, const fs::path& path) {
  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
  Entry entry{.type = info.st_mode & S_IFMT,
              .mode = info.st_mode & 07777,
              .owner = info.st_uid,
              .group = info.st_gid};
  if (S_ISLNK(info.st_mode)) entry.content = fs::read_symlink(path).string();
  if (S_ISREG(info.st_mode)) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    entry.content = content.str();
  }
  snapshot[path.string()] = entry;
}

// Everything under `root` but the subtree at `left`.
Snapshot snapshotOf(const fs::path& root, const fs::path& left) {
  Snapshot snapshot;
  addEntry(snapshot, root);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path() == left) {
      it.disable_recursion_pending();
      continue;
    }
    addEntry(snapshot, it->path());
  }
  return snapshot;
}

// The commands that a refusal's advice gives, in the order it gives them:
// each in parentheses (full-width ones in Chinese), starting with the name of
// a command.
std::vector<std::string> commandsIn(const std::string& message) {
  static const std::regex command(R"((?:\(|（)((?:rm|chmod|chown) [^()（）]*)(?:\)|）))");
  std::vector<std::string> found;
  for (auto it = std::sregex_iterator(message.begin(), message.end(), command);
       it != std::sregex_iterator(); ++it) {
    found.push_back((*it)[1]);
  }
  return found;
}

std::string replaced(std::string text, const std::map<std::string, std::string>& names) {
  for (const auto& [name, value] : names) {
    for (size_t at = 0; (at = text.find(name, at)) != std::string::npos; at += value.size()) {
      text.replace(at, name.size(), value);
    }
  }
  return text;
}

// Every piece of advice that a refused credentials directory gets, followed
// as the user would: each command that the message gives is run by a shell,
// one alternative at a time in a fresh setting. Outside the user's own place
// (HOME/.tarvo, a link or a directory), nothing changes but a directory that
// the advice names by its real path as the user's own; and the next run is
// no longer refused, and keeps the account. The shared directories stand in
// for /tmp (sticky, writable by all, owned by root, who runs these tests)
// and for another user's.
TEST(WholeRunTest, FollowingTheAdviceForARefusedDirectoryEndsTheRefusalAndHarmsNothingElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give directories to another user";
  constexpr uid_t kNobody = 65534;
  struct Case {
    const char* comment;
    // Puts something at HOME/.tarvo, given HOME/.tarvo and the world beside
    // the home.
    std::function<void(const fs::path& tarvo, const fs::path& world)> place;
    // HOME and WORLD stand for the two directories.
    std::string english;
    std::string chinese;
    std::vector<std::string> commands;
  };
  const auto linkTo = [](const char* name) {
    return [name](const fs::path& tarvo, const fs::path& world) {
      fs::create_directory_symlink(world / name, tarvo);
    };
  };
  const Case cases[] = {
      {.comment = "a link to a shared directory that all can write, sticky like /tmp",
       .place = linkTo("shared"),
       .english = "Not using the credentials directory HOME/.tarvo -> WORLD/shared: other users "
                  "can write to it. Remove the link (rm HOME/.tarvo), then run again",
       .chinese =
           "不使用凭证目录 HOME/.tarvo -> WORLD/shared：其他用户可以写入它。请删除这个链接（rm "
           "HOME/.tarvo），然后重新运行",
       .commands = {"rm HOME/.tarvo"}},
      {.comment = "a link to a directory of ours that others can write",
       .place = linkTo("mine"),
       .english = "Not using the credentials directory HOME/.tarvo -> WORLD/mine: other users can "
                  "write to it. Remove the link (rm HOME/.tarvo), or make the directory that it "
                  "points to writable by you alone (chmod 700 WORLD/mine), then run again",
       .chinese =
           "不使用凭证目录 HOME/.tarvo -> WORLD/mine：其他用户可以写入它。请删除这个链接（rm "
           "HOME/.tarvo），或让它指向的目录只有你可以写入（chmod 700 WORLD/mine），然后重新运行",
       .commands = {"rm HOME/.tarvo", "chmod 700 WORLD/mine"}},
      {.comment = "a link to another user's directory",
       .place = linkTo("theirs"),
       .english =
           "Not using the credentials directory HOME/.tarvo -> WORLD/theirs: it belongs to another "
           "user (uid 65534), not to you (uid 0). Remove the link (rm HOME/.tarvo), then run again",
       .chinese = "不使用凭证目录 HOME/.tarvo -> WORLD/theirs：它属于另一个用户（uid "
                  "65534），而不是你（uid 0）。请删除这个链接（rm HOME/.tarvo），然后重新运行",
       .commands = {"rm HOME/.tarvo"}},
      {.comment = "another user's directory in the home, as a run under sudo leaves it",
       .place =
           [](const fs::path& tarvo, const fs::path&) {
             fs::create_directory(tarvo);
             ASSERT_EQ(::chown(tarvo.c_str(), kNobody, kNobody), 0);
           },
       .english = "Not using the credentials directory HOME/.tarvo: it belongs to another user "
                  "(uid 65534), not to you (uid 0). Run the program as its owner, or, with sudo "
                  "for instance, remove the directory (rm -r HOME/.tarvo) or make it yours (chown "
                  "0 HOME/.tarvo), then run again",
       .chinese = "不使用凭证目录 HOME/.tarvo：它属于另一个用户（uid 65534），而不是你（uid "
                  "0）。请以它的所有者身份运行本程序，或者（例如使用 sudo）删除该目录（rm -r "
                  "HOME/.tarvo）或把它改为属于你（chown 0 HOME/.tarvo），然后重新运行",
       .commands = {"rm -r HOME/.tarvo", "chown 0 HOME/.tarvo"}},
      {.comment = "a file",
       .place = [](const fs::path& tarvo, const fs::path&) { std::ofstream(tarvo) << "x"; },
       .english = "Not using the credentials directory HOME/.tarvo: it is not a directory. Remove "
                  "it (rm HOME/.tarvo) or rename it, then run again",
       .chinese = "不使用凭证目录 HOME/.tarvo：它不是目录。请删除它（rm "
                  "HOME/.tarvo）或将它改名，然后重新运行",
       .commands = {"rm HOME/.tarvo"}},
      {.comment = "a link to a file elsewhere",
       .place = linkTo("file"),
       .english = "Not using the credentials directory HOME/.tarvo -> WORLD/file: it does not lead "
                  "to a directory. Remove the link (rm HOME/.tarvo), then run again",
       .chinese = "不使用凭证目录 HOME/.tarvo -> WORLD/file：它没有指向目录。请删除这个链接（rm "
                  "HOME/.tarvo），然后重新运行",
       .commands = {"rm HOME/.tarvo"}},
      {.comment = "a link to nothing",
       .place = linkTo("nothing"),
       .english = "Not using the credentials directory HOME/.tarvo -> WORLD/nothing: it does not "
                  "lead to a directory. Remove the link (rm HOME/.tarvo), then run again",
       .chinese = "不使用凭证目录 HOME/.tarvo -> WORLD/nothing：它没有指向目录。请删除这个链接（rm "
                  "HOME/.tarvo），然后重新运行",
       .commands = {"rm HOME/.tarvo"}},
  };
  const Screen en(true);
  const Screen zh(false);
  for (const Case& c : cases) {
    for (size_t alternative = 0; alternative < c.commands.size(); ++alternative) {
      SCOPED_TRACE(std::string(c.comment) + ", alternative " + std::to_string(alternative + 1));
      // The home and, beside it, what others share or own, each directory
      // with a file of another user's in it.
      const testsupport::TempDir root;
      const fs::path home = fs::path(root.path()) / "home";
      const fs::path world = fs::path(root.path()) / "world";
      const fs::path tarvo = home / ".tarvo";
      const std::map<std::string, std::string> names = {{"HOME", home.string()},
                                                        {"WORLD", world.string()}};
      struct Shared {
        const char* name;
        mode_t mode;
        uid_t owner;
      };
      for (const auto& [name, mode, owner] :
           {Shared{"", 0755, 0}, Shared{"shared", 01777, 0}, Shared{"mine", 0777, 0},
            Shared{"theirs", 0755, kNobody}}) {
        const fs::path directory = world / name;
        fs::create_directories(directory);
        ASSERT_EQ(::chmod(directory.c_str(), mode), 0);
        ASSERT_EQ(::chown(directory.c_str(), owner, owner), 0);
        const fs::path note = directory / "note";
        std::ofstream(note) << "someone's note";
        ASSERT_EQ(::chown(note.c_str(), kNobody, kNobody), 0);
      }
      std::ofstream(world / "file") << "a file of its own";
      fs::create_directory(home);
      ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
      c.place(tarvo, world);
      const Snapshot before = snapshotOf(root.path(), tarvo);

      std::vector<std::vector<std::string>> given;
      for (const Screen* screen : {&en, &zh}) {
        const bool english = screen == &en;
        // Once is enough for the Chinese text.
        if (!english && alternative > 0) continue;
        SandboxOutcome refused = runWhole({.environment = english ? kEnglish : kChinese,
                                           .scenario = scenario(),
                                           .home = home.string()});
        EXPECT_EQ(refused.exitStatus, 1);
        const std::string message = replaced(english ? c.english : c.chinese, names);
        EXPECT_EQ(refused.out, screen->banner() + Screen::error(message));
        EXPECT_TRUE(refused.summary["requests"].empty());
        given.push_back(commandsIn(message));
      }
      std::vector<std::string> expected;
      expected.reserve(c.commands.size());
      for (const std::string& command : c.commands) expected.push_back(replaced(command, names));
      for (const std::vector<std::string>& commands : given) ASSERT_EQ(commands, expected);

      const std::string& command = given[0][alternative];
      base::Expected<testsupport::RunOutcome> followed =
          testsupport::runProgram("/bin/sh", {"-c", command});
      ASSERT_TRUE(followed.has_value()) << followed.error().message();
      ASSERT_EQ(followed->exitStatus, 0) << command << ": " << followed->err;

      // A directory that the advice names for chmod is the user's own and
      // not shared on purpose, and changes in nothing but its mode.
      Snapshot wanted = before;
      std::smatch named;
      if (std::regex_match(command, named, std::regex("chmod 700 (.*)"))) {
        ASSERT_TRUE(wanted.contains(named[1].str())) << command;
        Entry& changed = wanted[named[1].str()];
        EXPECT_EQ(changed.owner, ::geteuid());
        EXPECT_EQ(changed.mode & S_ISVTX, 0u) << "a directory shared on purpose";
        changed.mode = 0700;
      }
      EXPECT_EQ(snapshotOf(root.path(), tarvo), wanted) << "after " << command;

      SandboxOutcome next =
          runWhole({.environment = kEnglish, .scenario = scenario(), .home = home.string()});
      EXPECT_EQ(next.exitStatus, 0) << next.out;
      EXPECT_EQ(next.out, en.banner() + en.signIn() + en.remaining(7) + "\n" +
                              en.fullConeDetection() + en.report() + "\n");
      EXPECT_EQ(storedUser(next), "tester");
    }
  }
}

// A NAT that gives the socket another mapping while the test runs (here from
// the first refresh on, during the different-IP probe's first window) fails
// the detection instead of giving a verdict; Server B is never asked.
TEST(WholeRunTest, JsonMappingChangedDuringTheTest) {
  SandboxOutcome run =
      runWhole({.args = {"--json"},
                .environment = kEnglish,
                .scenario = scenario({{"filtering", "APDF"}, {"stun", {{"remap_a1_from", 2}}}}),
                .account = SandboxRun::Account::kSignedIn});
  EXPECT_EQ(run.exitStatus, 1);
  std::vector<std::string> reported;
  for (const auto& event : run.summary["udp_events"]) {
    if (event.value("kind", "") != "stun") continue;
    // Checked before looking at whether the request was answered, so even a lost request to
    // another server fails the test. The list below, in contrast, takes in answered requests only,
    // in the order of the events.
    EXPECT_EQ(event.value("server", ""), "A") << event.dump();
    if (event.value("answered", false)) reported.push_back(event.value("reported", ""));
  }
  // Binding 1, binding 2 (the same endpoint) and the first refresh.
  ASSERT_EQ(reported.size(), 3u);
  EXPECT_EQ(reported[0], reported[1]);
  EXPECT_NE(reported[2], reported[0]);
  // The ports differ from run to run, so the expected message is put together from the endpoints
  // the service reported: the original one first, then the changed one.
  EXPECT_EQ(run.out, R"({"success":false,"error_code":"detection_failed","error":")"
                     "Detection failed: the NAT changed the mapping during the test: " +
                         reported[0] + " → " + reported[2] + "\"}\n");
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(run.requestsTo(kReportPath).empty());
}

// The parts of a success document that no scenario fixes: the detection
// socket's port and the duration.
struct Measured {
  // One address is enough, as an endpoint-independent mapping gives the same one for all three
  // measurements.
  std::string mappedAddress;
  int64_t durationMs = 0;
};

// Gives nothing when the output is not a document with a usable result, so that the callers can
// stop with the actual output in the message. An empty output ends here too, as it parses to a
// discarded value.
std::optional<Measured> measured(const std::string& document) {
  nlohmann::json parsed = nlohmann::json::parse(document, nullptr, false);
  // Indexing by key needs an object, so that test comes first and the short circuit protects the
  // lookup. A failure document has no "result", reads as null there and gives nothing.
  if (!parsed.is_object() || !parsed["result"].is_object()) return std::nullopt;
  const nlohmann::json& result = parsed["result"];
  if (!result["duration_ms"].is_number_integer() || !result["raw_data"].is_object() ||
      !result["raw_data"]["mapped_addr_1"].is_string()) {
    return std::nullopt;
  }
  return Measured{result["raw_data"]["mapped_addr_1"].get<std::string>(),
                  result["duration_ms"].get<int64_t>()};
}

// Puts the measured values into otherwise fixed text, so the callers can still compare the whole
// output byte for byte. Writing the first address three times also checks that the second and
// third are equal to it. The connectivity text is the English one, so this fits English runs only.
std::string fullConeResult(const Measured& m) {
  const std::string mapped = "\"" + m.mappedAddress + "\"";
  return std::string(R"({"public_ip":")") + kPublicIP +
         R"(","mapping_behavior":"EIM","filtering_behavior":"EIF","nat_type":"Full Cone NAT",)" +
         R"("nat_level":1,"connectivity":"Excellent","duration_ms":)" +
         std::to_string(m.durationMs) + R"(,"raw_data":{"mapped_addr_1":)" + mapped +
         R"(,"mapped_addr_2":)" + mapped + R"(,"mapped_addr_3":)" + mapped +
         R"(,"filter_test_1":true,"filter_test_2":false}})";
}

TEST(WholeRunTest, JsonSuccessCarriesTheResultAndTheLocalizedReport) {
  // A link holding "&" comes out as \u0026, with the English suffix after it.
  SandboxOutcome run =
      runWhole({.args = {"--json", "--lang=en"},
                .scenario = scenario(
                    {{"report",
                      {{"report_code", kReportCode},
                       {"report_url", "https://api.tarvo.example/nat-report/AB12-CD34?a=1&b=2"}}}}),
                .account = SandboxRun::Account::kSignedIn});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.err, "");
  std::optional<Measured> m = measured(run.out);
  ASSERT_TRUE(m.has_value()) << run.out;
  EXPECT_EQ(run.out,
            R"({"success":true,"result":)" + fullConeResult(*m) +
                R"(,"report":{"report_code":"AB12-CD34","report_url":)"
                R"("https://api.tarvo.example/nat-report/AB12-CD34?a=1\u0026b=2?lang=en-US"}})"
                "\n");
  EXPECT_EQ(m->mappedAddress.rfind(std::string(kPublicIP) + ":", 0), 0u);
  expectTokensHidden(run);
}

// The JSON counterpart of TerminalUploadFailureIsNotFatal: "success" speaks for the detection, and
// a script has to look for report_error to learn that the upload failed. The exact comparison also
// shows that no empty "report" is written beside it.
TEST(WholeRunTest, JsonUploadFailureIsStillASuccess) {
  SandboxOutcome run = runWhole({.args = {"--json"},
                                 .environment = kEnglish,
                                 .scenario = scenario(answers(kReportPath, {answer(500, "down")})),
                                 .account = SandboxRun::Account::kSignedIn});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.err, "");
  std::optional<Measured> m = measured(run.out);
  ASSERT_TRUE(m.has_value()) << run.out;
  // The upload error's own text, without the terminal line's prefix.
  EXPECT_EQ(run.out, R"({"success":true,"result":)" + fullConeResult(*m) +
                         R"(,"report_error":"服务器返回 500: down"})" + "\n");
  expectTokensHidden(run);
}

// A script learns of a JSON run's outcome from the document. When the document
// could not be written, the run must not end as a success: standard output
// closed from the start (nothing opened later may take its place and swallow
// the document), on /dev/full, or a pipe whose reader has gone (`| head -c1`),
// which must not end the program by SIGPIPE before its detection and report.
// A failure document ends with status 1 in any case, and the terminal face
// ignores failed writes, as a completed terminal run always ends with status 0.
TEST(WholeRunTest, AJsonDocumentThatCannotBeWrittenIsNoSuccess) {
  struct Case {
    const char* comment;
    std::vector<std::string> args;
    SandboxRun::Account account;
    SandboxRun::Stdout stdoutTo;
    int exitStatus;
  };
  using Account = SandboxRun::Account;
  using Stdout = SandboxRun::Stdout;
  const std::vector<Case> cases = {
      {.comment = "success document, stdout closed",
       .args = {"--json"},
       .account = Account::kSignedIn,
       .stdoutTo = Stdout::kClosed,
       .exitStatus = 1},
      {.comment = "success document, disk full",
       .args = {"--json"},
       .account = Account::kSignedIn,
       .stdoutTo = Stdout::kFull,
       .exitStatus = 1},
      {.comment = "failure document, stdout closed",
       .args = {"--json"},
       .account = Account::kNone,
       .stdoutTo = Stdout::kClosed,
       .exitStatus = 1},
      {.comment = "failure document, disk full",
       .args = {"--json"},
       .account = Account::kNone,
       .stdoutTo = Stdout::kFull,
       .exitStatus = 1},
      {.comment = "terminal run, disk full",
       .args = {},
       .account = Account::kSignedIn,
       .stdoutTo = Stdout::kFull,
       .exitStatus = 0},
      {.comment = "success document, reader gone",
       .args = {"--json"},
       .account = Account::kSignedIn,
       .stdoutTo = Stdout::kBrokenPipe,
       .exitStatus = 1},
      {.comment = "failure document, reader gone",
       .args = {"--json"},
       .account = Account::kNone,
       .stdoutTo = Stdout::kBrokenPipe,
       .exitStatus = 1},
      {.comment = "terminal run, reader gone",
       .args = {},
       .account = Account::kSignedIn,
       .stdoutTo = Stdout::kBrokenPipe,
       .exitStatus = 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    SandboxOutcome run = runWhole({.args = c.args,
                                   .environment = kEnglish,
                                   .scenario = scenario(),
                                   .account = c.account,
                                   .stdoutTo = c.stdoutTo});
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exitStatus, c.exitStatus);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    // The signed-in runs went through to the report: only the output failed.
    EXPECT_EQ(run.requestsTo(kReportPath).size(), c.account == Account::kSignedIn ? 1u : 0u);
    EXPECT_EQ(run.summary["credentials_after"], run.summary["credentials_before"]);
  }
}

}  // namespace
}  // namespace driver
