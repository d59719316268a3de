// What whole runs of the program binary in the sandbox share: a service in
// good order with fixed codes, the expected terminal output piece by piece,
// and checks on what a run left behind.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "build_config.h"
#include "testing/plain_screen.h"
#include "testing/sandbox_run.h"
#include "testing/step_lines.h"

namespace testsupport {

inline constexpr const char* kCheckLimitPath = "/api/cli/check-limit.php";
inline constexpr const char* kReportPath = "/api/cli/nat-test.php";
inline constexpr const char* kDeviceCodePath = "/api/cli/device-code.php";
inline constexpr const char* kDeviceTokenPath = "/api/cli/device-token.php";

// The program's traffic comes from this address inside the sandbox, so it is
// the public address that the stand-in reports.
inline constexpr const char* kPublicIP = "203.0.113.2";
inline constexpr const char* kReportCode = "AB12-CD34";
// The report page at the built-in service, whichever address the build gives it.
inline const std::string kReportURL =
    std::string(build_config::kApiBaseUrl) + "/nat-report/" + kReportCode;
inline constexpr const char* kUserCode = "WXYZ-2345";
inline constexpr const char* kDeviceCode = "dev-code-1";

// A service in good order with fixed codes, so that whole outputs can be
// compared byte for byte; `changes` replace or add members.
inline std::string scenario(const nlohmann::json& changes = nlohmann::json::object()) {
  nlohmann::json base = {
      {"device",
       {{"device_code", kDeviceCode},
        {"user_code", kUserCode},
        {"interval", 1},
        {"expires_in", 60}}},
      {"limit", {{"can_test", true}, {"remaining_tests", 7}}},
      {"report", {{"report_code", kReportCode}, {"report_url", kReportURL}}},
  };
  for (const auto& [key, value] : changes.items()) base[key] = value;
  return base.dump();
}

// Scripted answers of one endpoint.
inline nlohmann::json answers(const std::string& path, const std::vector<nlohmann::json>& list) {
  return {{"endpoints", {{path, list}}}};
}

inline nlohmann::json answer(int status, const std::string& body = "") {
  nlohmann::json a = {{"status", status}};
  if (!body.empty()) a["body"] = body;
  return a;
}

inline const std::map<std::string, std::string> kEnglish = {{"LANG", "en_US.UTF-8"}};
inline const std::map<std::string, std::string> kChinese = {{"LANG", "zh_CN.UTF-8"}};

// The expected terminal output, piece by piece, in one language.
class Screen {
 public:
  explicit Screen(bool english) : english_(english) {}

  std::string pick(const std::string& zh, const std::string& en) const {
    return english_ ? en : zh;
  }

  std::string banner() const {
    return "\n  \033[1m" + pick("TARVO 精准 NAT 检测工具", "TARVO Precise NAT Detection Tool") +
           "\033[0m v1.1.1\n\n";
  }
  static std::string section(const std::string& title) { return sectionLine(title); }
  static std::string info(const std::string& message) {
    return "  \033[2m" + message + "\033[0m\n";
  }
  static std::string error(const std::string& message) {
    return "  \033[31m✗ " + message + "\033[0m\n";
  }
  std::string storedAccount(const std::string& name) const {
    return "  " + pick("已登录：", "Signed in as: ") + name + "\n";
  }
  std::string devicePage() const {
    return std::string(build_config::kApiBaseUrl) + "/device?code=" + kDeviceCode +
           "&lang=" + pick("zh-CN", "en-US");
  }
  // A sign-in that the stand-in approves at the first poll.
  std::string signIn() const {
    return section(pick("登录", "Sign in")) + "  " +
           pick("请在浏览器中打开：", "Open in your browser: ") + "\033[36m" + devicePage() +
           "\033[0m\n" + "  " + pick("设备码：", "Device code: ") + "\033[1m\033[33m" + kUserCode +
           "\033[0m\n\n" + "\r" + waitingLine() + "\r\033[K  ✓ " +
           pick("登录成功，用户：", "Signed in as: ") + "tester\n";
  }
  // The sign-in's waiting line at its first frame, after its carriage return.
  std::string waitingLine() const {
    return "  ⠋ " + pick("等待授权中...", "Waiting for authorization...");
  }
  // The same screen under NO_COLOR.
  std::string withoutColour(const std::string& coloured) const {
    return withoutEscapes(coloured, waitingLine().size());
  }
  std::string remaining(int count) const {
    return info(pick("今日剩余检测次数：", "Tests remaining today: ") + std::to_string(count));
  }
  // The detection under the stand-in's default NAT: a full cone, its steps
  // and then its result.
  std::string fullConeDetection() const { return fullConeSteps() + fullConeResult(); }
  std::string fullConeSteps() const {
    return section(pick("开始检测", "Starting detection")) +
           step(1, pick("获取公网 IP...", "Getting public IP..."), kPublicIP, true) +
           step(2, pick("测试端口映射行为...", "Testing mapping behavior..."),
                "Endpoint Independent", true) +
           step(3, pick("测试端口过滤行为...", "Testing filtering behavior..."),
                "Endpoint Independent", true) +
           step(4, pick("验证外部可达性...", "Verifying external reachability..."),
                pick("完全可达", "fully reachable"), true);
  }
  std::string fullConeResult() const {
    std::string block = "\n";
    block += section(pick("检测结果", "Test result"));
    return block + "  " + pick("NAT 类型：", "NAT type: ") + "\033[1mFull Cone NAT\033[0m\n" +
           "  " + pick("NAT 等级：", "NAT level: ") + "\033[32m\033[1mNAT1\033[0m\n" + "  " +
           pick("连接性：  ", "Connectivity: ") + pick("优秀", "Excellent") + "\n";
  }
  // One step line of the detection.
  static std::string step(int number, const std::string& name, const std::string& detail, bool ok) {
    return stepLine(number, name, detail, ok);
  }

  std::string report() const {
    return "\n  " + pick("检测码：", "Report code: ") + "\033[1m" + kReportCode + "\033[0m\n" +
           "  " + pick("完整报告：", "Full report: ") + "\033[36m" + kReportURL +
           pick("", "?lang=en-US") + "\033[0m\n";
  }

 private:
  bool english_;
};

inline SandboxOutcome runWhole(const SandboxRun& run) {
  base::Expected<SandboxOutcome> outcome = runInSandbox(run);
  if (!outcome) {
    ADD_FAILURE() << outcome.error().message();
    return {};
  }
  EXPECT_FALSE(outcome->timedOut);
  return std::move(*outcome);
}

// The access token goes only into the Authorization header: never to the
// terminal, never into an error text.
inline void expectTokensHidden(const SandboxOutcome& outcome) {
  for (const std::string& token : outcome.storedTokens()) {
    EXPECT_EQ(outcome.out.find(token), std::string::npos) << "token on standard output";
    EXPECT_EQ(outcome.err.find(token), std::string::npos) << "token on standard error";
  }
}

inline std::optional<std::string> storedUser(const SandboxOutcome& outcome) {
  const nlohmann::json& text = outcome.summary["credentials_after"];
  if (!text.is_string()) return std::nullopt;
  nlohmann::json record = nlohmann::json::parse(text.get<std::string>(), nullptr, false);
  if (!record.is_object() || !record["username"].is_string()) return "";
  return record["username"].get<std::string>();
}

inline std::string authorizationOf(const nlohmann::json& request) {
  for (const nlohmann::json& header : request.value("headers", nlohmann::json::array())) {
    if (header.is_array() && header.size() == 2 && header[0] == "Authorization") {
      return header[1].get<std::string>();
    }
  }
  return "";
}

// A stored account whose token the service no longer knows.
inline const std::string kStaleCredentials =
    R"({"access_token": "stale-token-6f1c", "user_id": 7, "username": "old"})";

}  // namespace testsupport
