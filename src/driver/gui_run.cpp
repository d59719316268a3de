#include "driver/gui_run.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/client.h"
#include "base/error.h"
#include "base/spawn.h"
#include "base/terminal_text.h"
#include "config/credentials.h"
#include "driver/cli_run.h"
#include "driver/diagnosis_view.h"
#include "driver/exit_status.h"
#include "driver/run_sequence.h"
#include "gui/gui_server.h"
#include "gui/status_site.h"
#include "nat/detect.h"
#include "ui/language.h"
#include "ui/terminal.h"

namespace driver {
namespace {

// A message on the page is cut as the terminal cuts it: an error that quotes
// a megabyte from the service would otherwise travel with every poll.
constexpr std::size_t kMessageLimit = 400;
// Longer than any report link of the service; a longer one is not shown.
constexpr std::size_t kReportURLLimit = 2048;

// Text from outside as the page shows it: the page writes it as text, never
// as markup, but controls and the characters that reorder or hide text would
// still mislead the reader, so they are shown as escapes, as on the terminal.
std::string pageText(std::string_view text, std::size_t limit) {
  return base::terminalText(text, limit, base::TerminalCharset::kUtf8);
}

// The page polls the server, so a phase reaches it by being handed over
// whole; nothing changes a state once it is published. Whatever the service
// sends, a state stays within a few kilobytes.
class Publisher {
 public:
  explicit Publisher(gui::GUIServer& server) : server_(server) {}

  void phase(std::string phase, std::string_view message, std::string_view username = "") {
    server_.SetState(std::make_shared<const gui::GUIState>(
        gui::GUIState{.Phase = std::move(phase),
                      .Message = pageText(message, kMessageLimit),
                      .Username = pageText(username, config::kMaxUsernameBytes)}));
  }

  void result(nlohmann::json result, std::optional<nlohmann::ordered_json> diagnosis) {
    server_.SetState(std::make_shared<const gui::GUIState>(gui::GUIState{
        .Phase = "result", .Result = std::move(result), .Diagnosis = std::move(diagnosis)}));
  }

 private:
  gui::GUIServer& server_;
};

// The status page along the run; the terminal shows the sign-in and the
// detection's own progress as in the terminal run.
class PageFace : public RunFace {
 public:
  explicit PageFace(Publisher& publish) : publish_(publish) {}

  void signingIn() override {
    // The sign-in shows the code on the terminal and opens the device page
    // itself; the page only says that it is under way.
    publish_.phase("login", ui::T("需要登录，正在获取设备码...",
                                  "Sign-in required; getting a device code..."));
  }

  void signedIn(const config::Credentials& account) override {
    publish_.phase("detecting", ui::T("已登录，正在检测...", "Signed in; starting detection..."),
                   account.Username);
  }

  void signingInAgain() override {
    // No name is shown for the renewed account.
    publish_.phase(
        "login", ui::T("登录已过期，请重新授权...", "Session expired; please authorize again..."));
  }

  void detecting(const api::LimitResponse& /*allowance*/) override {
    // The remaining count is shown nowhere in this mode.
    publish_.phase("detecting",
                   ui::T("正在进行 NAT 精准检测...", "Running precise NAT detection..."));
  }

  // The diagnosis takes a few seconds of its own after the detection.
  void diagnosing() override {
    publish_.phase("detecting", ui::T("正在诊断路由器与网络路径...",
                                      "Diagnosing the router and the way out..."));
  }

 private:
  Publisher& publish_;
};

// Everything after the server is up. Returns when the run has reached its
// last phase, which stays on the page from then on.
void runPhases(Publisher& publish, Diagnose diagnose) {
  PageFace face(publish);
  RunOutcome outcome = runSequence(face, DeviceSignIn::kAllowed, diagnose);
  const std::string cause = outcome.error ? outcome.error->message() : "";
  switch (outcome.stop) {
    case RunStop::kSignInFailed:
      publish.phase("error", ui::T("登录失败: ", "Sign-in failed: ") + cause);
      return;
    case RunStop::kAllowanceCheckFailed:
      publish.phase("error", ui::T("限额检查失败: ", "Quota check failed: ") + cause);
      return;
    case RunStop::kAllowanceExhausted:
      publish.phase("error", ui::T("检测次数已用完", "Test quota exhausted"));
      return;
    case RunStop::kDetectionError:
      publish.phase("error", ui::T("检测失败: ", "Detection failed: ") + cause);
      return;
    case RunStop::kSignInRequired:
    case RunStop::kSessionExpired:
      // Not reached: this run allows a sign-in, so it never stops for want of
      // one.
      return;
    case RunStop::kFinished:
      break;
  }
  const nat::Result& result = *outcome.result;

  // The page simply shows no report button when the upload failed; the result
  // itself stands either way.
  const std::string reportURL = outcome.report ? localizedReportURL(outcome.report->ReportURL) : "";
  std::optional<nlohmann::ordered_json> diagnosis;
  if (outcome.diagnosis) diagnosis = diagnosisJson(*outcome.diagnosis, RouterText::kShowable);
  publish.result(
      gui::resultJson({.NATType = result.NATType,
                       .NATLevel = result.NATLevel,
                       .LevelName = result.LevelName(),
                       .PublicIP = result.PublicIP,
                       .MappingBehavior = result.MappingBehavior,
                       .FilteringBehavior = result.FilteringBehavior,
                       .Connectivity = result.Connectivity,
                       .ReportURL = reportURL.size() <= kReportURLLimit ? reportURL : ""}),
      std::move(diagnosis));

  // The terminal keeps the order of the terminal run: result, diagnosis,
  // report.
  ui::PrintResult(result.NATType, result.LevelName(), result.Connectivity, result.NATLevel);
  if (outcome.diagnosis) ui::PrintDiagnosis(diagnosisLines(*outcome.diagnosis));
  if (!reportURL.empty()) ui::PrintReport(outcome.report->ReportCode, reportURL);
  ui::PrintResultOnPage();
}

}  // namespace

int runGUI(Diagnose diagnose) {
  std::unique_ptr<gui::GUIServer> server = gui::GUIServer::NewGUIServer();
  base::Expected<std::string> url = server->Start();
  if (!url) {
    ui::PrintStatusServerFailed(url.error().message());
    return kExitFailure;
  }

  // The address goes to the terminal before a browser is asked to open it,
  // so the user has it whatever the browser does.
  ui::PrintStatusPageAddress(*url);
  base::openInBrowser(*url);

  Publisher publish(*server);
  runPhases(publish, diagnose);

  // The page keeps being served until the process is ended from outside.
  server->Wait();
}

}  // namespace driver
