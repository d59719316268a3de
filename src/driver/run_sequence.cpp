#include "driver/run_sequence.h"

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <utility>

#include "auth/device_flow.h"
#include "driver/terminal_progress.h"
#include "ui/language.h"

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

// `path` as one word of a command for the shell: as it is when it holds
// nothing that the shell treats specially, else in single quotes, so that a
// command copied from a message acts on that path and nothing else.
std::string shellWord(const std::string& path) {
  constexpr std::string_view kPlain =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_@%+=:,./-";
  // A leading dash would make the path an option.
  const std::string word = path.starts_with('-') ? "./" + path : path;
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
  std::string where = refused.path;
  if (linked) where += " -> " + refused.linkTarget;
  std::string message = ui::T("不使用凭证目录 ", "Not using the credentials directory ") + where;
  const std::string path = shellWord(refused.path);
  const std::string removeLink = ui::T("请删除这个链接（rm ", "Remove the link (rm ") + path;
  const std::string thenRunAgain = ui::T("，然后重新运行", ", then run again");
  // Only a directory of the user's own, found under its real path, may be
  // changed in place of the link.
  const bool ownTarget = linked && !refused.realPath.empty() && refused.owner == refused.user;
  const std::string realPath = shellWord(refused.realPath);
  switch (refused.reason) {
    case Reason::kOtherOwner:
      message += ui::T("：它属于另一个用户（uid ", ": it belongs to another user (uid ") +
                 std::to_string(refused.owner) +
                 ui::T("），而不是你（uid ", "), not to you (uid ") + std::to_string(refused.user);
      if (linked)
        return message + ui::T("）。", "). ") + removeLink + ui::T("）", ")") + thenRunAgain;
      return message +
             ui::T("）。请以它的所有者身份运行本程序，或者（例如使用 sudo）删除该目录（rm -r ",
                   "). Run the program as its owner, or, with sudo for instance, remove the "
                   "directory (rm -r ") +
             path + ui::T("）或把它改为属于你（chown ", ") or make it yours (chown ") +
             std::to_string(refused.user) + " " + path + ui::T("）", ")") + thenRunAgain;
    case Reason::kOthersCanWrite:
      message += ui::T("：其他用户可以写入它。", ": other users can write to it. ") + removeLink;
      if (ownTarget && (refused.mode & S_ISVTX) == 0) {
        message += ui::T("），或让它指向的目录只有你可以写入（chmod 700 ",
                         "), or make the directory that it points to writable by you alone "
                         "(chmod 700 ") +
                   realPath;
      }
      return message + ui::T("）", ")") + thenRunAgain;
    case Reason::kNoAccess:
      message += ui::T("：它不允许你读取、写入和进入。",
                       ": it does not let you read, write and enter it. ") +
                 removeLink;
      if (ownTarget) {
        message += ui::T("），或在它指向的目录上给自己这些权限（chmod u+rwx ",
                         "), or give yourself these permissions on the directory that it points "
                         "to (chmod u+rwx ") +
                   realPath;
      }
      return message + ui::T("）", ")") + thenRunAgain;
    case Reason::kNotADirectory:
      break;
  }
  if (linked) {
    return message + ui::T("：它没有指向目录。", ": it does not lead to a directory. ") +
           removeLink + ui::T("）", ")") + thenRunAgain;
  }
  return message + ui::T("：它不是目录。请删除它（rm ", ": it is not a directory. Remove it (rm ") +
         path + ui::T("）或将它改名", ") or rename it") + thenRunAgain;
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
  services.useToken(account.AccessToken);
  base::Expected<api::LimitResponse> limit = services.checkLimit();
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
      services.useToken(account.AccessToken);
      limit = services.checkLimit();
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
      services.submitReport(reportRequestFor(*outcome.result));
  if (report) {
    outcome.report = std::move(*report);
  } else {
    outcome.reportError = std::move(report.error());
  }
}

}  // namespace

RunOutcome runSequence(RunFace& face, DeviceSignIn signIn) {
  LiveServices services;
  return runSequence(face, signIn, services);
}

RunOutcome runSequence(RunFace& face, DeviceSignIn signIn, RunServices& services) {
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

  uploadReport(services, outcome);
  return outcome;
}

}  // namespace driver
