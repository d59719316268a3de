// The sign-in against the stand-in service over verified HTTPS, on a clock
// of the test's own: the test's sleep moves the clock on instead of waiting,
// and the browser is a recorder, so whole sign-ins take milliseconds.
#include "auth/device_flow.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/capture.h"
#include "testing/environment.h"
#include "testing/process.h"
#include "testing/standin.h"
#include "testing/standin_test.h"
#include "ui/language.h"
#include "ui/terminal.h"

namespace auth {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using nlohmann::json;

constexpr const char* kDeviceCodePath = "/api/cli/device-code.php";
constexpr const char* kDeviceTokenPath = "/api/cli/device-token.php";
constexpr const char* kCheckLimitPath = "/api/cli/check-limit.php";

// What the terminal shows along a sign-in, as the terminal's own functions
// write it: their bytes are checked beside them, and here which of them a
// sign-in shows, in what order and with what.
std::string shown(const std::function<void()>& print) {
  testsupport::StdoutCapture capture;
  print();
  return capture.finish();
}

std::string authInfo(const std::string& url, const std::string& code) {
  return shown([&] { ui::PrintAuthInfo(url, code); });
}

// The waiting lines of the first `count` cycles.
std::string progress(int count) {
  return shown([&] {
    for (uint64_t cycle = 0; cycle < static_cast<uint64_t>(count); ++cycle) {
      ui::PrintSignInWaiting(cycle);
    }
  });
}

std::string signedIn(const std::string& username) {
  return shown([&] { ui::PrintSignedIn(username); });
}

std::string expired() {
  return shown([] { ui::PrintDeviceCodeExpired(); });
}

struct LoginRun {
  base::Expected<config::Credentials> result;
  std::string out;                  // everything written to standard output
  std::vector<Duration> sleeps;     // every sleep asked for, in order
  std::vector<std::string> opened;  // every address given to the browser
};

class LoginTest : public testsupport::StandInTest {
 protected:
  void SetUp() override {
    // The credentials go to a home of their own.
    startStandIn({{"HOME", home_.path()}});
    if (HasFatalFailure()) return;
    ui::SetLanguage("en");
  }

  void TearDown() override {
    ui::SetLanguage("zh");
    ui::SetQuiet(false);
  }

  void setScenario(const json& scenario) {
    ASSERT_TRUE(standIn_->setScenario(scenario.dump()).has_value());
  }

  // Runs Login on the test's clock, which starts at an arbitrary moment and
  // moves only when Login sleeps or the browser takes `browserStart`.
  LoginRun login(Duration browserStart = 0s) {
    Clock::time_point time = Clock::time_point() + 1000h;
    std::vector<Duration> sleeps;
    std::vector<std::string> opened;
    LoginEnvironment environment;
    environment.baseUrl = standIn_->apiBaseUrl();
    environment.now = [&] { return time; };
    environment.sleep = [&](Duration duration) {
      sleeps.push_back(duration);
      time += duration;
    };
    environment.openBrowser = [&](const std::string& url) {
      opened.push_back(url);
      time += browserStart;
    };
    testsupport::StdoutCapture capture;
    auto result = Login(environment);
    return {std::move(result), capture.finish(), std::move(sleeps), std::move(opened)};
  }

  std::vector<json> requestsTo(const std::string& path) const {
    std::vector<json> found;
    for (auto& request : standIn_->requests()) {
      if (request.value("path", "") == path) found.push_back(std::move(request));
    }
    return found;
  }

  // The address for a device code, given here in its percent-encoded form.
  std::string pageAddress(const std::string& encodedCode) const {
    return standIn_->apiBaseUrl() + "/device?code=" + encodedCode +
           "&lang=" + (ui::currentLanguage() == "en" ? "en-US" : "zh-CN");
  }

  testsupport::TempDir home_;
};

TEST_F(LoginTest, ApprovalAfterPendingPollsSavesAndReturnsTheAccount) {
  for (const char* language : {"en", "zh"}) {
    SCOPED_TRACE(language);
    ui::SetLanguage(language);
    // Eleven pending answers, so that the spinner comes round to its first
    // frame again.
    json sequence = json::array();
    for (int i = 0; i < 11; ++i) sequence.push_back("pending");
    sequence.push_back("ok");
    const std::string deviceCode = std::string("dc-1_") + language;
    setScenario({{"device",
                  {{"device_code", deviceCode},
                   {"user_code", "WXYZ-1234"},
                   {"interval", 5},
                   {"expires_in", 600},
                   {"sequence", sequence},
                   {"account", {{"username", "bob"}, {"user_id", 77}}}}}});
    const size_t pollsBefore = requestsTo(kDeviceTokenPath).size();

    LoginRun run = login();
    ASSERT_TRUE(run.result.has_value()) << run.result.error().message();

    const std::string url = pageAddress(deviceCode);
    EXPECT_EQ(run.opened, std::vector<std::string>{url});
    EXPECT_EQ(run.out, authInfo(url, "WXYZ-1234") + progress(12) + signedIn("bob"));
    EXPECT_EQ(run.sleeps, std::vector<Duration>(12, 5s));

    EXPECT_FALSE(run.result->AccessToken.empty());
    EXPECT_EQ(run.result->UserID, 77);
    EXPECT_EQ(run.result->Username, "bob");
    auto stored = config::LoadCredentials();
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    EXPECT_EQ(stored->AccessToken, run.result->AccessToken);
    EXPECT_EQ(stored->UserID, 77);
    EXPECT_EQ(stored->Username, "bob");
    // The token is the one the service issued: it is accepted.
    auto limit = api::Client::New(stored->AccessToken, standIn_->apiBaseUrl()).CheckLimit();
    EXPECT_TRUE(limit.has_value()) << limit.error().message();

    const auto polls = requestsTo(kDeviceTokenPath);
    ASSERT_EQ(polls.size() - pollsBefore, 12u);
    EXPECT_EQ(json::parse(polls.back().at("body").get<std::string>()),
              json({{"device_code", deviceCode}}));
  }
  // The sign-in itself goes without a token.
  for (const auto& request : standIn_->requests()) {
    if (request.at("path") == kCheckLimitPath) continue;
    for (const auto& header : request.at("headers")) {
      EXPECT_NE(header.at(0).get<std::string>(), "Authorization") << request.at("path");
    }
  }
}

// Quiet, as in a run whose standard output is a JSON document, the sign-in
// shows nothing at all: every byte of it goes through the terminal's functions.
TEST_F(LoginTest, AnExpiredCodeEndsTheSignInAndQuietSilencesAllOfIt) {
  ui::SetLanguage("zh");
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "quiet" : "shown");
    ui::SetQuiet(quiet);
    setScenario({{"device",
                  {{"device_code", quiet ? "dc-quiet" : "dc-shown"},
                   {"user_code", "U"},
                   {"interval", 3},
                   {"sequence", {"pending", "expired"}}}}});

    LoginRun run = login();
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error().message(), "设备码已过期");
    EXPECT_EQ(run.result.error().cause(), nullptr);
    ui::SetQuiet(false);
    EXPECT_EQ(run.out, quiet ? "" : authInfo(run.opened.at(0), "U") + progress(2) + expired());
    EXPECT_EQ(run.sleeps, std::vector<Duration>(2, 3s));
    EXPECT_FALSE(config::LoadCredentials().has_value());
  }
}

TEST_F(LoginTest, TheDeadlineCountsFromTheBrowserStartAndIsTestedBeforeEachCycle) {
  struct Case {
    const char* name;
    int64_t expiresIn;
    Duration browserStart;
    int cycles;  // progress lines, sleeps and polls before the time-out
  };
  const Case cases[] = {
      {"lifetime zero", 0, 0s, 0},
      {"negative lifetime", -5, 0s, 0},
      // Cycles start at 0 s and 5 s; the second poll, at 10 s, comes after
      // the deadline, and the third cycle does not start.
      {"lifetime six, interval five", 6, 0s, 2},
      // Measured from before the browser, the deadline would have passed
      // before the second cycle.
      {"slow browser start", 6, 2s, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setScenario({{"device",
                  {{"device_code", "code-" + std::to_string(&c - cases)},
                   {"user_code", "U"},
                   {"interval", 5},
                   {"expires_in", c.expiresIn}}}});
    const size_t pollsBefore = requestsTo(kDeviceTokenPath).size();

    LoginRun run = login(c.browserStart);
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error().message(), "authorization timed out");
    EXPECT_EQ(run.result.error().cause(), nullptr);
    ASSERT_EQ(run.opened.size(), 1u);
    // After a spinner line the time-out ends it, so that the error starts a
    // line of its own.
    EXPECT_EQ(run.out, authInfo(run.opened[0], "U") + progress(c.cycles) +
                           (c.cycles > 0 ? shown([] { ui::EndSignInWaiting(); }) : ""));
    EXPECT_EQ(run.sleeps, std::vector<Duration>(static_cast<size_t>(c.cycles), 5s));
    EXPECT_EQ(requestsTo(kDeviceTokenPath).size() - pollsBefore, static_cast<size_t>(c.cycles));
  }
}

TEST_F(LoginTest, FailedPollsAndUndecidedAnswersKeepThePollingGoing) {
  // A server error, statuses that are neither "ok" nor "expired" (other
  // spellings among them), undecodable answers, and an "ok" whose connection
  // breaks in the middle of the body; then the service's own answers.
  setScenario({{"endpoints",
                {{kDeviceTokenPath,
                  {{{"status", 500}, {"body", "oops"}},
                   {{"json", {{"status", "OK"}}}},
                   {{"json", {{"status", "denied"}}}},
                   {{"json", {{"status", ""}}}},
                   {{"json", {{"status", "EXPIRED"}}}},
                   {{"body", "not json"}},
                   {{"json", {{"status", 5}}}},
                   {{"json", {{"status", "ok"}}}, {"cut", true}}}}}},
               {"device", {{"user_code", "U"}, {"sequence", {"pending", "ok"}}}}});

  LoginRun run = login();
  ASSERT_TRUE(run.result.has_value()) << run.result.error().message();
  EXPECT_EQ(run.result->Username, "tester");
  EXPECT_EQ(run.out, authInfo(run.opened.at(0), "U") + progress(10) + signedIn("tester"));
  EXPECT_EQ(requestsTo(kDeviceTokenPath).size(), 10u);
}

TEST_F(LoginTest, ThePollDelayIsTheIntervalButAtLeastThreeSeconds) {
  const int64_t huge = INT64_MAX;
  const Duration century = std::chrono::seconds(int64_t{100} * 365 * 24 * 60 * 60);
  struct Case {
    const char* name;
    json interval;  // null: the key is left out
    Duration delay;
  };
  const Case cases[] = {
      {"zero", 0, 3s},
      {"one", 1, 3s},
      {"two", 2, 3s},
      {"negative", -4, 3s},
      {"absent", nullptr, 3s},
      {"three", 3, 3s},
      {"ten", 10, 10s},
      // Beyond what the clock can count; held at a century instead.
      {"huge", huge, century},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The code is unknown to the service, so every poll fails; one cycle
    // fits into the second of lifetime, and the sleep of it is the delay.
    json answer = {{"device_code", "unknown"}, {"user_code", "U"}, {"expires_in", 1}};
    if (!c.interval.is_null()) answer["interval"] = c.interval;
    setScenario({{"endpoints", {{kDeviceCodePath, {{{"json", answer}}}}}}});

    LoginRun run = login();
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error().message(), "authorization timed out");
    EXPECT_EQ(run.sleeps, std::vector<Duration>{c.delay});
  }
}

TEST_F(LoginTest, AnApprovalIsTakenAsItComesEvenWithoutTokenIdOrName) {
  struct Case {
    const char* name;
    json scenario;
    config::Credentials expected;
  };
  const Case cases[] = {
      {"no access_token",
       {{"device", {{"sequence", {{{"status", "ok"}, {"omit", {"access_token"}}}}}}}},
       {"", 1001, "tester"}},
      {"nothing but the status",
       {{"endpoints", {{kDeviceTokenPath, {{{"json", {{"status", "ok"}}}}}}}}},
       {"", 0, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setScenario(c.scenario);
    LoginRun run = login();
    ASSERT_TRUE(run.result.has_value()) << run.result.error().message();
    EXPECT_EQ(run.result->AccessToken, "");
    EXPECT_EQ(run.result->UserID, c.expected.UserID);
    EXPECT_EQ(run.result->Username, c.expected.Username);
    EXPECT_TRUE(run.out.ends_with(signedIn(c.expected.Username))) << run.out;
    auto stored = config::LoadCredentials();
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    EXPECT_EQ(stored->AccessToken, "");
    EXPECT_EQ(stored->UserID, c.expected.UserID);
    EXPECT_EQ(stored->Username, c.expected.Username);
  }
}

// The device code and the user name come from the service: the code cannot
// change the address beyond its own value, and the name cannot mislead on the
// terminal (a name with controls is not kept at all: see below).
// A name that reorders and hides text: it can be shown, escaped.
const std::string kReorderedName = "eve\u202Egpj.exe\u200B\u2066";

TEST_F(LoginTest, TheDeviceCodeIsPercentEncodedAndTheNameShownAsText) {
  struct Case {
    const char* name;
    std::string deviceCode;
    std::string encoded;
  };
  const Case cases[] = {
      {"letters, digits, - and _ stay", "Ab-9_z", "Ab-9_z"},
      // Standing in the address as they came, these would add a parameter, a
      // fragment or a space to it; encoded, they are the code's value alone.
      {"ampersand, space, equals sign", "dc&1 x=y", "dc%261%20x%3Dy"},
      {"fragment, query, percent, slash", "a#b?c%d/e", "a%23b%3Fc%25d%2Fe"},
      {"control and non-ASCII bytes", "\033[2J检", "%1B%5B2J%E6%A3%80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setScenario({{"device",
                  {{"device_code", c.deviceCode},
                   {"user_code", "U"},
                   {"sequence", {"ok"}},
                   {"account", {{"username", kReorderedName}}}}}});
    LoginRun run = login();
    ASSERT_TRUE(run.result.has_value()) << run.result.error().message();
    const std::string url = pageAddress(c.encoded);
    EXPECT_EQ(run.opened, std::vector<std::string>{url});
    // The terminal shows the name as text (the terminal's tests check how);
    // the sign-in hands it over as the service gave it.
    EXPECT_EQ(run.out, authInfo(url, "U") + progress(1) + signedIn(run.result->Username));
    // The name is stored as the service gave it; only the terminal shows it escaped.
    EXPECT_EQ(run.result->Username, kReorderedName);
    // The poll carries the code itself, not its encoded form.
    EXPECT_EQ(json::parse(requestsTo(kDeviceTokenPath).back().at("body").get<std::string>()),
              json({{"device_code", c.deviceCode}}));
  }
}

// An approved account whose token no request could carry, or whose name no
// screen could show, is refused and never stored: kept, it would fail every
// later run.
TEST_F(LoginTest, AnAccountThatCouldNotBeSentOrShownIsRefusedAndNotStored) {
  const std::string badToken =
      "cannot use the credentials that the service sent: the access token must be at most 4096 "
      "visible ASCII characters";
  const std::string badName =
      "cannot use the credentials that the service sent: the user name must be at most 256 "
      "bytes, without control characters";
  struct Case {
    const char* comment;
    std::string token;
    std::string username;
    std::string error;  // empty: the account is kept
  };
  const std::vector<Case> cases = {
      {"a header's end and another header in the token", "abc\r\nX-Evil: 1", "eve", badToken},
      {"a lone line feed", "abc\ndef", "eve", badToken},
      {"a NUL", std::string("abc\0def", 7), "eve", badToken},
      {"a space", "abc def", "eve", badToken},
      {"a tab", "abc\tdef", "eve", badToken},
      {"DEL", "abc\x7f", "eve", badToken},
      {"outside ASCII", "t\u00e9", "eve", badToken},
      {"one byte past the length", std::string(4097, 'a'), "eve", badToken},
      {"an escape sequence in the name", "tok", "eve\033[2J", badName},
      {"a line feed in the name", "tok", "eve\nroot", badName},
      {"a C1 control in the name", "tok", "eve\u009b1m", badName},
      {"a name one byte too long", "tok", std::string(257, 'n'), badName},
      {"both at their limits", std::string(4096, '~'), std::string(256, 'n'), ""},
      {"a name in another script", "tok", "\u0645\u0631\u064a\u0645 \u674e", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    std::filesystem::remove_all(home_.path() + "/.tarvo");
    setScenario({{"endpoints",
                  {{kDeviceTokenPath,
                    {{{"json",
                       {{"status", "ok"},
                        {"access_token", c.token},
                        {"user_id", 5},
                        {"username", c.username}}}}}}}}});
    LoginRun run = login();
    const bool stored = std::filesystem::exists(home_.path() + "/.tarvo/credentials.json");
    if (c.error.empty()) {
      ASSERT_TRUE(run.result.has_value()) << run.result.error().message();
      EXPECT_EQ(run.result->AccessToken, c.token);
      EXPECT_TRUE(stored);
      continue;
    }
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error().message(), c.error);
    EXPECT_FALSE(stored);
    EXPECT_EQ(run.out.find("Signed in as"), std::string::npos) << run.out;
  }
  ui::SetLanguage("zh");
  setScenario({{"endpoints",
                {{kDeviceTokenPath,
                  {{{"json", {{"status", "ok"}, {"access_token", "a b"}, {"username", "e"}}}}}}}}});
  LoginRun run = login();
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(run.result.error().message(),
            "无法使用服务返回的登录凭证: 访问令牌须为不超过 4096 个可见 ASCII 字符");
  setScenario({{"endpoints",
                {{kDeviceTokenPath,
                  {{{"json", {{"status", "ok"}, {"access_token", "t"}, {"username", "e\r"}}}}}}}}});
  run = login();
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(run.result.error().message(),
            "无法使用服务返回的登录凭证: 用户名须不超过 256 字节且不含控制字符");
}

TEST_F(LoginTest, AFailedDeviceCodeRequestEndsTheSignInBeforeAnythingIsShown) {
  setScenario({{"endpoints", {{kDeviceCodePath, {{{"status", 500}, {"body", "busy"}}}}}}});
  LoginRun run = login();
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(run.result.error().message(), "failed to get device code: 服务器返回 500: busy");
  ASSERT_NE(run.result.error().cause(), nullptr);
  EXPECT_EQ(run.result.error().cause()->message(), "服务器返回 500: busy");
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.opened.empty());
  EXPECT_TRUE(run.sleeps.empty());
}

TEST_F(LoginTest, AnApprovalThatCannotBeSavedIsAnErrorWithoutTheSuccessLine) {
  const testsupport::ScopedEnvironment noHome({{"HOME", std::nullopt}});
  setScenario({{"device", {{"user_code", "U"}, {"sequence", {"ok"}}}}});
  LoginRun run = login();
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(run.result.error().message(), "failed to save credentials: HOME is not set");
  ASSERT_NE(run.result.error().cause(), nullptr);
  EXPECT_EQ(run.result.error().cause()->message(), "HOME is not set");
  EXPECT_EQ(run.out, authInfo(run.opened.at(0), "U") + progress(1));
}

}  // namespace
}  // namespace auth
