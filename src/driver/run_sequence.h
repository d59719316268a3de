// The one test run behind both faces of the program: the account, the
// allowance, the detection and the report upload, in this order. The terminal
// run and the browser run differ only in what they show along the way and in
// how they show where the run stopped; both are given here as a face.
#pragma once

#include <optional>
#include <string>

#include "api/client.h"
#include "base/error.h"
#include "config/credentials.h"
#include "diag/report.h"
#include "nat/result.h"

namespace driver {

// Whether the run may start a device sign-in when nobody is signed in or the
// service refused the stored token. A script cannot approve a device code in a
// browser, so the JSON document's run never does.
enum class DeviceSignIn { kAllowed, kNever };

// Whether the run diagnoses the way out and the router after a successful
// detection (--diagnose). Without it the run is the test alone.
enum class Diagnose { kSkip, kAfterDetection };

// Where a run stopped. Every stop but kFinished is a failure of the run; a
// finished run may still have failed to upload its report.
enum class RunStop {
  kFinished,
  kSignInRequired,        // nobody signed in, and no sign-in allowed
  kSignInFailed,          // the sign-in of a run without a stored account, or the
                          // credentials directory, where none could be kept
  kSessionExpired,        // the stored token refused, and no new sign-in allowed
  kAllowanceCheckFailed,  // the allowance check, or the renewed sign-in before it
  kAllowanceExhausted,    // the service allows no test today
  kDetectionError,        // the detection found no result
};

struct RunOutcome {
  RunStop stop = RunStop::kFinished;
  // Why the run stopped; absent for kFinished and for the stops that are
  // decisions rather than failures (kSignInRequired, kSessionExpired,
  // kAllowanceExhausted).
  std::optional<base::Error> error;
  // What the run got before it stopped. The account is the one in use: the
  // renewed one after a refused token.
  std::optional<config::Credentials> account;
  std::optional<api::LimitResponse> allowance;
  std::optional<nat::Result> result;
  // The diagnosis after the detection, where the run was asked for one.
  std::optional<diag::DiagnosisReport> diagnosis;
  // A finished run holds one of the two: the service's answer to the upload,
  // its report link as the service sent it, or why the upload failed.
  std::optional<api::ReportResponse> report;
  std::optional<base::Error> reportError;
};

// What a face shows while the run goes on. Each call comes at the moment the
// run reaches that point; a face leaves out what it does not show.
class RunFace {
 public:
  virtual ~RunFace() = default;
  // The stored account is used.
  virtual void usingStoredAccount(const config::Credentials& /*account*/) {}
  // Nobody is signed in, and the device sign-in starts now.
  virtual void signingIn() {}
  // The run goes on with `account`, stored or just signed in.
  virtual void signedIn(const config::Credentials& /*account*/) {}
  // The service refused the stored token, whose credentials are gone now;
  // a new sign-in starts.
  virtual void signingInAgain() {}
  // The allowance permits a test, and the detection starts now.
  virtual void detecting(const api::LimitResponse& /*allowance*/) {}
  // The detection is done; the diagnosis, where asked for, or else the
  // report upload starts now.
  virtual void detected(const nat::Result& /*result*/) {}
  // The diagnosis starts now, only where the run was asked for one.
  virtual void diagnosing() {}
  // The diagnosis is done, and the report upload starts now.
  virtual void diagnosed(const diag::DiagnosisReport& /*report*/) {}
};

// The outside calls of a run. The program uses the real ones; the run's own
// tests give it fakes, so that every way a run can stop is tried without a
// service, a sign-in or a network.
class RunServices {
 public:
  virtual ~RunServices() = default;
  virtual base::Expected<config::Credentials> loadCredentials() = 0;
  // The device sign-in, which saves the credentials it gets.
  virtual base::Expected<config::Credentials> signIn() = 0;
  // Removes the stored credentials; whether that worked does not matter to
  // the run, since the next sign-in replaces them anyway.
  virtual void clearCredentials() = 0;
  // The service calls send `token`, the account's in use.
  virtual base::Expected<api::LimitResponse> checkLimit(const std::string& token) = 0;
  virtual base::Expected<nat::Result> detect() = 0;
  // Cannot fail: a step that fails is a fact of the report.
  virtual diag::DiagnosisReport diagnose(const nat::Result& result) = 0;
  virtual base::Expected<api::ReportResponse> submitReport(const std::string& token,
                                                           const api::ReportRequest& request) = 0;
};

// Runs the test against the real credentials file, service and servers.
RunOutcome runSequence(RunFace& face, DeviceSignIn signIn, Diagnose diagnose = Diagnose::kSkip);
RunOutcome runSequence(RunFace& face, DeviceSignIn signIn, RunServices& services,
                       Diagnose diagnose = Diagnose::kSkip);

}  // namespace driver
