#include "driver/run_sequence.h"

#include <string>
#include <utility>

#include "auth/device_flow.h"
#include "driver/terminal_progress.h"

namespace driver {
namespace {

class LiveServices : public RunServices {
 public:
  base::Expected<config::Credentials> loadCredentials() override {
    return config::LoadCredentials();
  }
  base::Expected<config::Credentials> signIn() override { return auth::Login(); }
  void clearCredentials() override {
    [[maybe_unused]] base::Status cleared = config::ClearCredentials();
  }
  void useToken(const std::string& token) override { client_ = api::Client::New(token); }
  base::Expected<api::LimitResponse> checkLimit() override { return client_->CheckLimit(); }
  // Both faces show the detection's steps on the terminal.
  base::Expected<nat::Result> detect() override {
    TerminalProgress progress;
    return nat::Detect(progress);
  }
  base::Expected<api::ReportResponse> submitReport(const api::ReportRequest& request) override {
    return client_->SubmitReport(request);
  }

 private:
  // The client in use, made before the first service call: replaced after a
  // renewed sign-in, so that its token serves the rest of the run, the report
  // upload included.
  std::optional<api::Client> client_;
};

// The report of a detection as the service files it.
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

RunOutcome stopped(RunOutcome outcome, RunStop stop, std::optional<base::Error> error = {}) {
  outcome.stop = stop;
  outcome.error = std::move(error);
  return outcome;
}

}  // namespace

RunOutcome runSequence(RunFace& face, DeviceSignIn signIn) {
  LiveServices services;
  return runSequence(face, signIn, services);
}

RunOutcome runSequence(RunFace& face, DeviceSignIn signIn, RunServices& services) {
  RunOutcome outcome;

  base::Expected<config::Credentials> stored = services.loadCredentials();
  // A file that cannot be read or parsed, or that holds no token, means that
  // nobody is signed in; why exactly does not matter to the user.
  if (stored && !stored->AccessToken.empty()) {
    face.usingStoredAccount(*stored);
    outcome.account = std::move(*stored);
  } else {
    if (signIn == DeviceSignIn::kNever) {
      return stopped(std::move(outcome), RunStop::kSignInRequired);
    }
    face.signingIn();
    base::Expected<config::Credentials> signedIn = services.signIn();
    if (!signedIn) {
      return stopped(std::move(outcome), RunStop::kSignInFailed, std::move(signedIn.error()));
    }
    outcome.account = std::move(*signedIn);
  }
  face.signedIn(*outcome.account);

  services.useToken(outcome.account->AccessToken);
  base::Expected<api::LimitResponse> limit = services.checkLimit();
  if (!limit && api::IsUnauthorized(limit.error())) {
    // The stored token is worthless now, whether or not a new sign-in follows.
    services.clearCredentials();
    if (signIn == DeviceSignIn::kNever) {
      return stopped(std::move(outcome), RunStop::kSessionExpired);
    }
    face.signingInAgain();
    // One renewed sign-in and one more check; a second 401 is an ordinary
    // failure of the check, so an account the service keeps refusing cannot
    // loop here. A failed sign-in stands in for the check's error.
    base::Expected<config::Credentials> renewed = services.signIn();
    if (renewed) {
      outcome.account = std::move(*renewed);
      services.useToken(outcome.account->AccessToken);
      limit = services.checkLimit();
    } else {
      limit = base::failure(std::move(renewed.error()));
    }
  }
  if (!limit) {
    return stopped(std::move(outcome), RunStop::kAllowanceCheckFailed, std::move(limit.error()));
  }
  outcome.allowance = *limit;
  // The service's verdict wins over its count.
  if (!limit->CanTest) return stopped(std::move(outcome), RunStop::kAllowanceExhausted);

  face.detecting(*limit);
  base::Expected<nat::Result> detected = services.detect();
  if (!detected) {
    return stopped(std::move(outcome), RunStop::kDetectionError, std::move(detected.error()));
  }
  outcome.result = std::move(*detected);
  face.detected(*outcome.result);

  // The test has been made; a report that cannot be filed does not undo
  // that, so the run is finished either way.
  base::Expected<api::ReportResponse> report =
      services.submitReport(reportRequestFor(*outcome.result));
  if (report) {
    outcome.report = std::move(*report);
  } else {
    outcome.reportError = std::move(report.error());
  }
  return outcome;
}

}  // namespace driver
