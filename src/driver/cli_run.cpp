#include "driver/cli_run.h"

#include <string>
#include <utility>

#include "api/client.h"
#include "base/error.h"
#include "base/output.h"
#include "build_config.h"
#include "config/credentials.h"
#include "driver/cli_output.h"
#include "driver/diagnosis_view.h"
#include "driver/exit_status.h"
#include "driver/run_sequence.h"
#include "nat/detect.h"
#include "ui/language.h"
#include "ui/terminal.h"

namespace driver {
namespace {

// The terminal along the run; in JSON mode the presentation is silenced.
class TerminalFace : public RunFace {
 public:
  void usingStoredAccount(const config::Credentials& account) override {
    // A sign-in announces whom it signed in itself; a stored account is named
    // here.
    ui::PrintStoredAccount(account.Username);
  }

  void signingInAgain() override { ui::PrintSessionExpired(); }

  void detecting(const api::LimitResponse& allowance) override {
    ui::PrintAllowance(allowance.RemainingTests);
  }

  void detected(const nat::Result& result) override {
    ui::PrintResult(result.NATType, result.LevelName(), result.Connectivity, result.NATLevel);
  }

  // Right under the result block, which it explains, and before the report's
  // lines, which the upload after it prints.
  void diagnosed(const diag::DiagnosisReport& report) override {
    ui::PrintDiagnosis(diagnosisLines(report));
  }
};

// The code and message with which a run that stopped early ends.
struct Failure {
  const char* code;
  std::string message;
};

Failure failureOf(const RunOutcome& outcome) {
  const std::string cause = outcome.error ? outcome.error->message() : "";
  switch (outcome.stop) {
    case RunStop::kSignInRequired:
      return {kAuthRequired, ui::T("请先不带 --json 运行一次并完成登录授权",
                                   "Run once without --json and complete authorization first")};
    case RunStop::kSignInFailed:
      return {kAuthFailed, cause};
    case RunStop::kSessionExpired:
      return {kAuthExpired, ui::T("登录已过期，请先不带 --json 重新授权",
                                  "Session expired; run once without --json to authorize again")};
    case RunStop::kAllowanceCheckFailed:
      return {kQuotaCheckFailed, ui::T("检查限额失败: ", "Failed to check quota: ") + cause};
    case RunStop::kAllowanceExhausted:
      return {kQuotaExhausted,
              ui::T("今日检测次数已用完，请明天再试或升级 VIP",
                    "Today's test quota is exhausted. Try again tomorrow or upgrade to VIP.")};
    case RunStop::kDetectionError:
    case RunStop::kFinished:  // not asked for: only a run that stopped early fails
      break;
  }
  return {kDetectionFailed, ui::T("检测失败: ", "Detection failed: ") + cause};
}

}  // namespace

int runCLI(bool json, Diagnose diagnose) {
  // In JSON mode the document is all that standard output carries; this one
  // switch keeps every terminal line of the run off it.
  ui::SetQuiet(json);
  ui::PrintBanner(build_config::kVersion);

  TerminalFace face;
  RunOutcome outcome =
      runSequence(face, json ? DeviceSignIn::kNever : DeviceSignIn::kAllowed, diagnose);
  if (outcome.stop != RunStop::kFinished) {
    const Failure failure = failureOf(outcome);
    return writeFailureAndExitStatus(json, failure.code, failure.message);
  }

  // The test has been made and shown; a report that cannot be filed does not
  // undo that, so an upload failure is reported and the run still succeeds.
  if (outcome.report) {
    outcome.report->ReportURL = localizedReportURL(outcome.report->ReportURL);
    ui::PrintReport(outcome.report->ReportCode, outcome.report->ReportURL);
  } else {
    ui::PrintReportNotUploaded(outcome.reportError->message());
  }
  ui::PrintRunEnd();
  if (!json) return kExitOk;

  cliJSONOutput output{.Success = true,
                       .Result = std::move(outcome.result),
                       .Diagnosis = std::move(outcome.diagnosis)};
  if (outcome.report) {
    output.Report = std::move(outcome.report);
  } else {
    output.ReportError = outcome.reportError->message();
  }
  // A script reads the document, not the terminal: when it could not be
  // written in full (standard output closed, a full disk), the run has not
  // delivered its result and must not end as a success.
  if (!base::writeStdoutChecked(cliJSONDocument(output))) return kExitFailure;
  return kExitOk;
}

int writeFailureAndExitStatus(bool json, std::string_view code, std::string_view message) {
  if (json) {
    base::writeStdout(cliJSONDocument(
        {.Success = false, .ErrorCode = std::string(code), .Error = std::string(message)}));
  } else {
    // The code is for scripts; a person reads the message alone.
    ui::PrintError(message);
  }
  return kExitFailure;
}

std::string localizedReportURL(std::string_view url) {
  std::string localized(url);
  // The report pages are Chinese unless told otherwise. The suffix goes on as
  // plain text: the service's report links are bare /nat-report/ paths.
  if (!localized.empty() && ui::currentLanguage() == "en") localized += "?lang=en-US";
  return localized;
}

}  // namespace driver
