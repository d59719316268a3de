#include "driver/run_sequence.h"

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <utility>

#include "auth/device_flow.h"
#include "diag/diagnose.h"
#include "driver/terminal_progress.h"
#include "ui/language.h"

namespace driver {
namespace {

class LiveServices : public RunServices {
 public:
  explicit LiveServices(Diagnose diagnose) : diagnose_(diagnose) {}

  base::Expected<config::Credentials> loadCredentials() override {
    return config::LoadCredentials();
  }
  base::Expected<config::Credentials> signIn() override { return auth::Login(); }
  void clearCredentials() override {
    [[maybe_unused]] base::Status cleared = config::ClearCredentials();
  }
  base::Expected<api::LimitResponse> checkLimit(const std::string& token) override {
    return clientFor(token).CheckLimit();
  }
  // Both faces show the detection's steps on the terminal.
  // A run that diagnoses keeps the detection's socket for the hole punch.
  base::Expected<nat::Result> detect() override {
    TerminalProgress progress;
    return nat::Detect(progress,
                       diagnose_ == Diagnose::kAfterDetection ? &detectionSocket_ : nullptr);
  }
  diag::DiagnosisReport diagnose(const nat::Result& result) override {
    diag::DiagnosisReport report =
        diag::Diagnose(result, detectionSocket_ ? &*detectionSocket_ : nullptr);
    detectionSocket_.reset();
    return report;
  }
  base::Expected<api::ReportResponse> submitReport(const std::string& token,
                                                   const api::ReportRequest& request) override {
    return clientFor(token).SubmitReport(request);
  }

 private:
  // One client for each token in turn, so that the calls of one account
  // share its connection.
  api::Client& clientFor(const std::string& token) {
    if (!client_ || clientToken_ != token) {
      client_ = api::Client::New(token);
      clientToken_ = token;
    }
    return *client_;
  }

  std::optional<api::Client> client_;
  std::string clientToken_;
  Diagnose diagnose_;
  std::optional<base::UdpSocket> detectionSocket_;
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

// `path` as one word of a command for the shell: as it is when it holds
// nothing that the shell treats specially, else in single quotes, so that a
// command copied from a message acts on that path and nothing else.
std::string shellWord(const std::string& path) {
  constexpr std::string_view kPlain =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_@%+=:,./-";
  // A leading dash would make the path an option.
  std::string word = path.starts_with('-') ? "./" + path : path;
  if (!word.empty() && word.find_first_not_of(kPlain) == std::string::npos) return word;
  std::string quoted = "'";
  for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// What the user reads when the credentials directory is refused, and what to
// do about it. A link shows where it leads, as ls -l shows it. Advice for a
// link never acts through the link, since chmod and chown follow it to a
// directory that may be shared (for root, ~/.tarvo may lead to /tmp): the
// link is removed, or a directory of the user's own is changed under its
// real path, said to be the one the link leads to. A sticky directory that
// others can write is shared on purpose, and is only left.
std::string refusedDirectoryMessage(const config::RefusedDirectory& refused) {
  using Reason = config::RefusedDirectory::Reason;
  const bool linked = !refused.linkTarget.empty();
  // Only a directory of the user's own, found under its real path, may be
  // changed in place of the link.
  const bool ownTarget = linked && !refused.realPath.empty() && refused.owner == refused.user;
  const std::string where = linked ? refused.path + " -> " + refused.linkTarget : refused.path;
  const std::string path = shellWord(refused.path);
  const std::string real = shellWord(refused.realPath);
  const std::string owner = std::to_string(refused.owner);
  const std::string user = std::to_string(refused.user);
  switch (refused.reason) {
    case Reason::kOtherOwner:
      if (linked) {
        return ui::T(
            "不使用凭证目录 {0}：它属于另一个用户（uid {1}），而不是你（uid {2}）。请删除这个链接"
            "（rm {3}），然后重新运行",
            "Not using the credentials directory {0}: it belongs to another user (uid {1}), not "
            "to you (uid {2}). Remove the link (rm {3}), then run again",
            {where, owner, user, path});
      }
      return ui::T(
          "不使用凭证目录 {0}：它属于另一个用户（uid {1}），而不是你（uid {2}）。请以它的所有者身"
          "份运行本程序，或者（例如使用 sudo）删除该目录（rm -r {3}）或把它改为属于你（chown {2} "
          "{3}），然后重新运行",
          "Not using the credentials directory {0}: it belongs to another user (uid {1}), not to "
          "you (uid {2}). Run the program as its owner, or, with sudo for instance, remove the "
          "directory (rm -r {3}) or make it yours (chown {2} {3}), then run again",
          {where, owner, user, path});
    case Reason::kOthersCanWrite:
      if (ownTarget && (refused.mode & S_ISVTX) == 0) {
        return ui::T(
            "不使用凭证目录 {0}：其他用户可以写入它。请删除这个链接（rm {1}），或让它指向的目录只"
            "有你可以写入（chmod 700 {2}），然后重新运行",
            "Not using the credentials directory {0}: other users can write to it. Remove the "
            "link (rm {1}), or make the directory that it points to writable by you alone (chmod "
            "700 {2}), then run again",
            {where, path, real});
      }
      return ui::T(
          "不使用凭证目录 {0}：其他用户可以写入它。请删除这个链接（rm {1}），然后重新运行",
          "Not using the credentials directory {0}: other users can write to it. Remove the link "
          "(rm {1}), then run again",
          {where, path});
    case Reason::kNoAccess:
      if (ownTarget) {
        return ui::T(
            "不使用凭证目录 {0}：它不允许你读取、写入和进入。请删除这个链接（rm {1}），或在它指向"
            "的目录上给自己这些权限（chmod u+rwx {2}），然后重新运行",
            "Not using the credentials directory {0}: it does not let you read, write and enter "
            "it. Remove the link (rm {1}), or give yourself these permissions on the directory "
            "that it points to (chmod u+rwx {2}), then run again",
            {where, path, real});
      }
      return ui::T(
          "不使用凭证目录 {0}：它不允许你读取、写入和进入。请删除这个链接（rm {1}），然后重新运行",
          "Not using the credentials directory {0}: it does not let you read, write and enter it. "
          "Remove the link (rm {1}), then run again",
          {where, path});
    case Reason::kNotADirectory:
      if (linked) {
        return ui::T(
            "不使用凭证目录 {0}：它没有指向目录。请删除这个链接（rm {1}），然后重新运行",
            "Not using the credentials directory {0}: it does not lead to a directory. Remove "
            "the link (rm {1}), then run again",
            {where, path});
      }
      return ui::T(
          "不使用凭证目录 {0}：它不是目录。请删除它（rm {1}）或将它改名，然后重新运行",
          "Not using the credentials directory {0}: it is not a directory. Remove it (rm {1}) or "
          "rename it, then run again",
          {where, path});
  }
  return {};
}

// Where a stage ended the run, and why; the stages below give one in place of
// what they would have got.
struct Stop {
  RunStop where;
  std::optional<base::Error> why;
};
template <class T>
using StageResult = tl::expected<T, Stop>;

RunOutcome stopped(RunOutcome outcome, Stop stop) {
  outcome.stop = stop.where;
  outcome.error = std::move(stop.why);
  return outcome;
}

// The account the run goes on with: the stored one, or else one from a new
// device sign-in where the run may start one.
StageResult<config::Credentials> resolveAccount(RunFace& face, DeviceSignIn signIn,
                                                RunServices& services) {
  base::Expected<config::Credentials> stored = services.loadCredentials();
  // A directory that the credentials may not be kept in stops the run before
  // a sign-in, which could not be kept there either; the user has to act.
  if (const config::RefusedDirectory* refused =
          stored ? nullptr : stored.error().find<config::RefusedDirectory>()) {
    return tl::unexpected(
        Stop{RunStop::kSignInFailed, base::Error(refusedDirectoryMessage(*refused))});
  }
  // A record whose token no request can carry, or whose name no screen can
  // show, would fail every run: it is removed, and nobody is signed in.
  if (stored && config::unusableField(*stored) != config::UnusableField::kNone) {
    services.clearCredentials();
    stored = base::failure("unusable credentials");
  }
  // Any other file that cannot be read or parsed, or that holds no token,
  // means that nobody is signed in; why exactly does not matter to the user.
  if (stored && !stored->AccessToken.empty()) {
    face.usingStoredAccount(*stored);
    return std::move(*stored);
  }
  if (signIn == DeviceSignIn::kNever) return tl::unexpected(Stop{RunStop::kSignInRequired, {}});
  face.signingIn();
  base::Expected<config::Credentials> signedIn = services.signIn();
  if (!signedIn) return tl::unexpected(Stop{RunStop::kSignInFailed, std::move(signedIn.error())});
  return std::move(*signedIn);
}

// The service's allowance for `account`. A refused token is cleared and, where
// the run may sign in, renewed once; `account` is then the renewed one.
StageResult<api::LimitResponse> checkAllowance(RunFace& face, DeviceSignIn signIn,
                                               RunServices& services,
                                               config::Credentials& account) {
  base::Expected<api::LimitResponse> limit = services.checkLimit(account.AccessToken);
  if (!limit && api::IsUnauthorized(limit.error())) {
    // The stored token is worthless now, whether or not a new sign-in follows.
    services.clearCredentials();
    if (signIn == DeviceSignIn::kNever) return tl::unexpected(Stop{RunStop::kSessionExpired, {}});
    face.signingInAgain();
    // One renewed sign-in and one more check; a second 401 is an ordinary
    // failure of the check, so an account the service keeps refusing cannot
    // loop here. A failed sign-in stands in for the check's error.
    base::Expected<config::Credentials> renewed = services.signIn();
    if (renewed) {
      account = std::move(*renewed);
      limit = services.checkLimit(account.AccessToken);
    } else {
      limit = base::failure(std::move(renewed.error()));
    }
  }
  if (!limit) return tl::unexpected(Stop{RunStop::kAllowanceCheckFailed, std::move(limit.error())});
  return *limit;
}

// The detection's report filed with the service. The test has been made; a
// report that cannot be filed does not undo that, so the outcome holds either
// the service's answer or why there is none.
void uploadReport(RunServices& services, RunOutcome& outcome) {
  base::Expected<api::ReportResponse> report =
      services.submitReport(outcome.account->AccessToken, reportRequestFor(*outcome.result));
  if (report) {
    outcome.report = std::move(*report);
  } else {
    outcome.reportError = std::move(report.error());
  }
}

}  // namespace

RunOutcome runSequence(RunFace& face, DeviceSignIn signIn, Diagnose diagnose) {
  LiveServices services(diagnose);
  return runSequence(face, signIn, services, diagnose);
}

RunOutcome runSequence(RunFace& face, DeviceSignIn signIn, RunServices& services,
                       Diagnose diagnose) {
  RunOutcome outcome;

  StageResult<config::Credentials> account = resolveAccount(face, signIn, services);
  if (!account) return stopped(std::move(outcome), std::move(account.error()));
  outcome.account = std::move(*account);
  face.signedIn(*outcome.account);

  StageResult<api::LimitResponse> allowance =
      checkAllowance(face, signIn, services, *outcome.account);
  if (!allowance) return stopped(std::move(outcome), std::move(allowance.error()));
  outcome.allowance = *allowance;
  // The service's verdict wins over its count.
  if (!allowance->CanTest) return stopped(std::move(outcome), {RunStop::kAllowanceExhausted, {}});

  face.detecting(*allowance);
  base::Expected<nat::Result> detected = services.detect();
  if (!detected) {
    return stopped(std::move(outcome), {RunStop::kDetectionError, std::move(detected.error())});
  }
  outcome.result = std::move(*detected);
  face.detected(*outcome.result);

  // Facts beside the verdict, never inside it: the report below is the
  // detection's alone. The diagnosis comes first so that a face can show it
  // right under the result, where it belongs, before the report's lines.
  if (diagnose == Diagnose::kAfterDetection) {
    face.diagnosing();
    outcome.diagnosis = services.diagnose(*outcome.result);
    face.diagnosed(*outcome.diagnosis);
  }

  uploadReport(services, outcome);
  return outcome;
}

}  // namespace driver
