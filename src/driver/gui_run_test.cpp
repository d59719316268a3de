// The browser run through the real program binary: the phases as its state
// endpoint shows them, the terminal output beside them, and the process
// serving on until it is interrupted. The service and both probe servers are
// played by the stand-in inside the sandbox.
#include "driver/gui_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/process.h"
#include "testing/sandbox_run.h"
#include "testing/whole_run_screen.h"

namespace driver {
namespace {

using testsupport::answers;
using testsupport::expectTokensHidden;
using testsupport::kCheckLimitPath;
using testsupport::kChinese;
using testsupport::kDeviceCodePath;
using testsupport::kEnglish;
using testsupport::kPublicIP;
using testsupport::kReportPath;
using testsupport::kReportURL;
using testsupport::kStaleCredentials;
using testsupport::runWhole;
using testsupport::SandboxOutcome;
using testsupport::SandboxRun;
using testsupport::scenario;
using testsupport::Screen;
using testsupport::storedUser;

// Long enough that a phase waiting on the service is seen by a poller that
// looks every few milliseconds, even on a busy machine that keeps the poller
// from running for a second.
constexpr int kHoldMs = 1500;

nlohmann::json held() { return {{"delay_ms", kHoldMs}}; }

// The scripted answers of several endpoints at once.
nlohmann::json endpoints(
    const std::vector<std::pair<std::string, std::vector<nlohmann::json>>>& list) {
  nlohmann::json all = nlohmann::json::object();
  for (const auto& [path, queue] : list) all[path] = queue;
  return {{"endpoints", all}};
}

nlohmann::json state(const std::string& phase, const std::string& message,
                     const std::string& username = "") {
  nlohmann::json s = {{"phase", phase}, {"message", message}};
  if (!username.empty()) s["username"] = username;
  return s;
}

// The result object of a full cone seen from the sandbox's client address.
nlohmann::json fullConeResultState(const std::string& connectivity, const std::string& reportURL) {
  return {{"phase", "result"},
          {"result",
           {{"connectivity", connectivity},
            {"filtering_behavior", "EIF"},
            {"level_name", "NAT1"},
            {"mapping_behavior", "EIM"},
            {"nat_level", 1},
            {"nat_type", "Full Cone NAT"},
            {"public_ip", kPublicIP},
            {"report_url", reportURL}}}};
}

std::string startLines(const Screen& screen, const std::string& url) {
  return "\n  " +
         screen.pick("TARVO NAT 精准检测工具 (GUI 模式)",
                     "TARVO Precise NAT Detection Tool (GUI mode)") +
         "\n  " + screen.pick("浏览器已打开: ", "Browser opened: ") + url + "\n  " +
         screen.pick("如未自动打开，请手动访问上方地址",
                     "If it did not open, visit the URL above manually") +
         "\n\n";
}

std::string closingLine(const Screen& screen) {
  return screen.pick("\n  GUI 已显示结果，关闭终端即可退出\n",
                     "\n  The result is displayed in the GUI. Close the terminal to exit.\n");
}

struct BrowserCase {
  const char* name;  // the test's name
  const char* comment;
  bool english = true;
  SandboxRun::Account account = SandboxRun::Account::kSignedIn;
  nlohmann::json scenarioChanges;
  std::vector<nlohmann::json> states;  // after the initial one
  // The terminal output after the start lines.
  std::string terminal;
  // Whether a credentials file is left, and for whom.
  std::optional<std::string> storedUser;
  // A machine without a desktop: no xdg-open to start.
  bool noBrowser = false;
};

// Test listings name a case rather than dump its bytes.
[[maybe_unused]] void PrintTo(const BrowserCase& c, std::ostream* os) { *os << c.name; }

std::vector<nlohmann::json> operator+(std::vector<nlohmann::json> head,
                                      const std::vector<nlohmann::json>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Each case is a test of its own, so that the runs, a few seconds each, go in
// parallel.
std::vector<BrowserCase> browserCases() {
  const Screen en(true);
  const Screen zh(false);
  const std::string reportEn = kReportURL + "?lang=en-US";
  const nlohmann::json probeDown = nlohmann::json::array(
      {{{"status", 503}, {"body", "down"}}, {{"status", 503}, {"body", "down"}}});
  const std::vector<nlohmann::json> signedInAndDetecting = {
      state("detecting", "Signed in; starting detection...", "tester"),
      state("detecting", "Running precise NAT detection...")};
  const BrowserCase stored{
      .name = "StoredCredentials",
      .comment = "stored credentials: detecting with the stored name, then the result",
      .scenarioChanges = endpoints({{kCheckLimitPath, {held()}}, {kReportPath, {held()}}}),
      .states = signedInAndDetecting + std::vector{fullConeResultState("Excellent", reportEn)},
      .terminal = en.fullConeDetection() + en.report() + closingLine(en),
      .storedUser = "tester"};
  BrowserCase noDesktop = stored;
  noDesktop.name = "NoDesktopBrowser";
  noDesktop.comment = "no desktop browser: the same start lines, and the run goes on";
  noDesktop.noBrowser = true;
  return {
      stored,
      {.name = "NoCredentialsChinese",
       .comment = "no credentials: a sign-in first, in Chinese",
       .english = false,
       .account = SandboxRun::Account::kNone,
       .scenarioChanges = endpoints(
           {{kDeviceCodePath, {held()}}, {kCheckLimitPath, {held()}}, {kReportPath, {held()}}}),
       .states = {state("login", "需要登录，正在获取设备码..."),
                  state("detecting", "已登录，正在检测...", "tester"),
                  state("detecting", "正在进行 NAT 精准检测..."),
                  fullConeResultState("优秀", kReportURL)},
       .terminal = zh.signIn() + zh.fullConeDetection() + zh.report() + closingLine(zh),
       .storedUser = "tester"},
      {.name = "ExpiredTokenRenewedSignIn",
       .comment =
           "a stored token answered with 401: back to login, a renewed sign-in, no name after it",
       .account = SandboxRun::Account::kFile,
       .scenarioChanges = endpoints(
           {{kCheckLimitPath, {held()}}, {kDeviceCodePath, {held()}}, {kReportPath, {held()}}}),
       .states = {state("detecting", "Signed in; starting detection...", "old"),
                  state("login", "Session expired; please authorize again..."),
                  state("detecting", "Running precise NAT detection..."),
                  fullConeResultState("Excellent", reportEn)},
       .terminal = en.signIn() + en.fullConeDetection() + en.report() + closingLine(en),
       .storedUser = "tester"},
      {.name = "SignInFails",
       .comment = "the sign-in fails",
       .account = SandboxRun::Account::kNone,
       .scenarioChanges =
           answers(kDeviceCodePath, {{{"status", 500}, {"body", "busy"}, {"delay_ms", kHoldMs}}}),
       .states = {state("login", "Sign-in required; getting a device code..."),
                  state("error",
                        "Sign-in failed: failed to get device code: 服务器返回 500: busy")}},
      {.name = "AllowanceRefused",
       .comment = "the allowance is refused although tests are left",
       .scenarioChanges = {{"limit", {{"can_test", false}, {"remaining_tests", 5}}},
                           {"endpoints", {{kCheckLimitPath, {held()}}}}},
       .states = {state("detecting", "Signed in; starting detection...", "tester"),
                  state("error", "Test quota exhausted")},
       .storedUser = "tester"},
      {.name = "RenewedSignInFails",
       .comment = "the renewed sign-in after a 401 fails: its error stands for the check's",
       .english = false,
       .account = SandboxRun::Account::kFile,
       .scenarioChanges = endpoints(
           {{kCheckLimitPath, {held()}},
            {kDeviceCodePath, {{{"status", 500}, {"body", "busy"}, {"delay_ms", kHoldMs}}}}}),
       .states = {state("detecting", "已登录，正在检测...", "old"),
                  state("login", "登录已过期，请重新授权..."),
                  state("error", "限额检查失败: 获取设备码失败: 服务器返回 500: busy")}},
      {.name = "DetectionFails",
       .comment = "the detection fails",
       .scenarioChanges =
           endpoints({{kCheckLimitPath, {held()}}, {"/api/cli/probe-send.php", probeDown}}),
       .states = signedInAndDetecting +
                 std::vector{state("error",
                                   "Detection failed: unable to verify return traffic from a "
                                   "different IP: 探测 API 返回 503: down")},
       // The detection's own progress, up to the step that failed.
       .terminal = Screen::section("Starting detection") +
                   Screen::step(1, "Getting public IP...", kPublicIP, true) +
                   Screen::step(2, "Testing mapping behavior...", "Endpoint Independent", true) +
                   Screen::step(3, "Testing filtering behavior...", "probe unavailable", false),
       .storedUser = "tester"},
      {.name = "UploadFails",
       .comment = "the upload fails: the result without a report link, and no report block",
       .scenarioChanges =
           endpoints({{kCheckLimitPath, {held()}},
                      {kReportPath, {{{"status", 500}, {"body", "down"}, {"delay_ms", kHoldMs}}}}}),
       .states = signedInAndDetecting + std::vector{fullConeResultState("Excellent", "")},
       .terminal = en.fullConeDetection() + closingLine(en),
       .storedUser = "tester"},
      noDesktop,
  };
}

class BrowserRunTest : public ::testing::TestWithParam<BrowserCase> {};

TEST_P(BrowserRunTest, PublishesEachPhaseAndServesOnAfterTheLast) {
  const BrowserCase& c = GetParam();
  SCOPED_TRACE(c.comment);
  const Screen en(true);
  const Screen zh(false);
  const Screen& screen = c.english ? en : zh;
  SandboxOutcome run = runWhole({.args = {"--gui"},
                                 .environment = c.english ? kEnglish : kChinese,
                                 .scenario = scenario(c.scenarioChanges),
                                 .account = c.account,
                                 .credentialsFile = kStaleCredentials,
                                 .gui = true,
                                 .noBrowser = c.noBrowser});
  const nlohmann::json& gui = run.summary["gui"];
  ASSERT_TRUE(gui.is_object()) << run.out;
  ASSERT_TRUE(gui["url"].is_string()) << run.out;
  const std::string url = gui["url"].get<std::string>();
  EXPECT_TRUE(url.ends_with(c.english ? "&lang=en" : "&lang=zh")) << url;

  // The initial state is gone before a poller can see it; every later one
  // is held by a slow answer of the service, so the whole sequence shows.
  std::vector<nlohmann::json> states = run.guiStates();
  if (!states.empty() &&
      states.front() == state("login", screen.pick("正在初始化...", "Initializing..."))) {
    states.erase(states.begin());
  }
  EXPECT_EQ(nlohmann::json(states), nlohmann::json(c.states));

  // The run does not end by itself: once the last phase has settled the
  // program still runs and its page is still served; the interrupt ends it
  // the default way.
  EXPECT_TRUE(gui["alive_after_final"].get<bool>());
  EXPECT_TRUE(gui["served_after_final"].get<bool>());
  EXPECT_EQ(run.signal, SIGINT);
  EXPECT_FALSE(run.timedOut);

  // Failures are on the page only: runGUI writes no line of its own.
  EXPECT_EQ(run.out, startLines(screen, url) + c.terminal);
  EXPECT_EQ(run.err, "");
  // The page's address went to the browser once. A sign-in opens its device
  // page too; each xdg-open runs detached, so the order of their records is
  // not the program's.
  if (!c.noBrowser) {
    const nlohmann::json& opened = run.summary["xdg_open"];
    EXPECT_EQ(std::count(opened.begin(), opened.end(), nlohmann::json::array({url})), 1)
        << opened.dump();
    // Neither the status server's sockets nor the service client's
    // connection reach the browser: only three streams on /dev/null.
    const nlohmann::json onlyStandardStreams = {
        {"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}};
    const nlohmann::json& inherited = run.summary["xdg_open_descriptors"];
    EXPECT_EQ(inherited.size(), opened.size());
    for (const nlohmann::json& descriptors : inherited) {
      EXPECT_EQ(descriptors, onlyStandardStreams);
    }
  }
  EXPECT_EQ(storedUser(run), c.storedUser);
  expectTokensHidden(run);
}

INSTANTIATE_TEST_SUITE_P(Phases, BrowserRunTest, ::testing::ValuesIn(browserCases()),
                         [](const auto& param) { return std::string(param.param.name); });

// A server that cannot listen ends the run with one line on standard output
// and exit status 1, before anything else happens. The kernel refuses the
// listening socket as it would in a process out of descriptors.
TEST(BrowserRunStartTest, AServerThatCannotStartEndsTheRun) {
  testsupport::TempDir home;
  for (bool english : {true, false}) {
    testsupport::RunOptions options;
    options.environment =
        testsupport::environmentWith({{"HOME", home.path()},
                                      {"LC_ALL", std::nullopt},
                                      {"LANG", english ? "en_US.UTF-8" : "zh_CN.UTF-8"}});
    base::Expected<testsupport::RunOutcome> run =
        testsupport::runProgram(TARVO_WITHOUT_TCP_PATH, {TARVO_PROGRAM_PATH, "--gui"}, options);
    ASSERT_TRUE(run.has_value()) << run.error().message();
    EXPECT_EQ(run->exitStatus, 1);
    EXPECT_EQ(run->out, std::string(english ? "Failed to start GUI" : "启动 GUI 失败") +
                            ": listen tcp 127.0.0.1:0: Too many open files\n");
    EXPECT_EQ(run->err, "");
  }
}

}  // namespace
}  // namespace driver
