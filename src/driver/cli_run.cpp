#include "driver/cli_run.h"

#include <string>
#include <utility>

#include "api/client.h"
#include "auth/device_flow.h"
#include "base/error.h"
#include "base/output.h"
#include "base/terminal_text.h"
#include "build_config.h"
#include "config/credentials.h"
#include "driver/cli_output.h"
#include "driver/terminal_progress.h"
#include "nat/detect.h"
#include "ui/language.h"
#include "ui/terminal.h"

namespace driver {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;

std::string joined(const char* label, std::string_view text) {
  std::string line(label);
  line += text;
  return line;
}

// Makes sure an account is signed in: the stored one, or in a terminal run a
// fresh sign-in. Gives the credentials, or the exit status of the failure.
tl::expected<config::Credentials, int> signedInAccount(bool json) {
  base::Expected<config::Credentials> stored = config::LoadCredentials();
  // A file that cannot be read or parsed, or that holds no token, means that
  // nobody is signed in; why exactly does not matter to the user.
  if (stored && !stored->AccessToken.empty()) {
    // Login announces whom it signed in itself; a stored account is named here,
    // by the run itself rather than through the presentation.
    if (!json) {
      base::writeStdout(
          "  " + joined(ui::T("已登录：", "Signed in as: "), base::terminalText(stored->Username)) +
          "\n");
    }
    return std::move(*stored);
  }
  // A script cannot approve a device code in a browser, so JSON mode never
  // starts a sign-in.
  if (json) {
    return tl::unexpected(writeFailureAndExitStatus(
        json, kAuthRequired,
        ui::T("请先不带 --json 运行一次并完成登录授权",
              "Run once without --json and complete authorization first")));
  }
  base::Expected<config::Credentials> signedIn = auth::Login();
  if (!signedIn) {
    return tl::unexpected(writeFailureAndExitStatus(json, kAuthFailed, signedIn.error().message()));
  }
  return std::move(*signedIn);
}

}  // namespace

int runCLI(bool json) {
  ui::SetQuiet(json);
  ui::PrintBanner(build_config::kVersion);

  tl::expected<config::Credentials, int> account = signedInAccount(json);
  if (!account) return account.error();

  api::Client client = api::Client::New(account->AccessToken);
  base::Expected<api::LimitResponse> limit = client.CheckLimit();
  if (!limit && api::IsUnauthorized(limit.error())) {
    // The stored token is worthless now in either mode. Should the file
    // resist removal, the next sign-in overwrites it, so the run goes on.
    [[maybe_unused]] base::Status cleared = config::ClearCredentials();
    if (json) {
      return writeFailureAndExitStatus(
          json, kAuthExpired,
          ui::T("登录已过期，请先不带 --json 重新授权",
                "Session expired; run once without --json to authorize again"));
    }
    ui::PrintInfo(ui::T("登录已过期，请重新授权", "Your session expired; please authorize again"));
    limit = signInAgainAndCheck(client);
  }
  if (!limit) {
    return writeFailureAndExitStatus(
        json, kQuotaCheckFailed,
        joined(ui::T("检查限额失败: ", "Failed to check quota: "), limit.error().message()));
  }
  // The service's verdict wins over its count.
  if (!limit->CanTest) {
    return writeFailureAndExitStatus(
        json, kQuotaExhausted,
        ui::T("今日检测次数已用完，请明天再试或升级 VIP",
              "Today's test quota is exhausted. Try again tomorrow or upgrade to VIP."));
  }
  if (limit->RemainingTests > 0) {
    ui::PrintInfo(joined(ui::T("今日剩余检测次数：", "Tests remaining today: "),
                         std::to_string(limit->RemainingTests)));
  }
  if (!json) base::writeStdout("\n");

  TerminalProgress progress;
  base::Expected<nat::Result> detected = nat::Detect(progress);
  if (!detected) {
    return writeFailureAndExitStatus(
        json, kDetectionFailed,
        joined(ui::T("检测失败: ", "Detection failed: "), detected.error().message()));
  }
  const nat::Result& result = *detected;
  ui::PrintResult(result.NATType, result.LevelName(), result.Connectivity, result.NATLevel);

  // The test has been made and shown; a report that cannot be filed does not
  // undo that, so an upload failure is reported and the run still succeeds.
  base::Expected<api::ReportResponse> report = client.SubmitReport(reportRequestFor(result));
  if (report) {
    report->ReportURL = localizedReportURL(report->ReportURL);
    ui::PrintReport(report->ReportCode, report->ReportURL);
  } else {
    ui::PrintInfo(
        joined(ui::T("报告上传失败: ", "Failed to upload report: "), report.error().message()));
  }

  if (!json) {
    base::writeStdout("\n");
    return kExitOk;
  }
  cliJSONOutput output{.Success = true, .Result = result};
  if (report) {
    output.Report = std::move(*report);
  } else {
    output.ReportError = report.error().message();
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

base::Expected<api::LimitResponse> signInAgainAndCheck(api::Client& client) {
  // One renewed sign-in and one more check; a second 401 is an ordinary
  // failure of the check, so an account the service keeps refusing cannot
  // loop here.
  base::Expected<config::Credentials> renewed = auth::Login();
  if (!renewed) return base::failure(renewed.error());
  // The new token serves the rest of the run, the report upload included.
  client = api::Client::New(renewed->AccessToken);
  return client.CheckLimit();
}

api::ReportRequest reportRequestFor(const nat::Result& result) {
  // The connectivity word is not sent: it is in the language of the run,
  // while everything the report holds reads the same in every language.
  return {
      .PublicIP = result.PublicIP,
      .MappingBehavior = result.MappingBehavior,
      .FilteringBehavior = result.FilteringBehavior,
      .NATType = result.NATType,
      .NATLevel = result.NATLevel,
      .RawData = result.RawJSON(),
      .DurationMs = result.DurationMs,
      .ClientOS = std::string(api::kPlatform),
  };
}

std::string localizedReportURL(std::string_view url) {
  std::string localized(url);
  // The report pages are Chinese unless told otherwise. The suffix goes on as
  // plain text: the service's report links are bare /nat-report/ paths.
  if (!localized.empty() && ui::currentLanguage() == "en") localized += "?lang=en-US";
  return localized;
}

}  // namespace driver
