// The run behind both faces, with fake outside calls: where it stops for each
// way a sign-in, an allowance check, a detection or an upload can go, where
// a diagnosis comes in when one is asked for, and the order of the calls and
// of what the face is told on the way there.
#include "driver/run_sequence.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "ui/language.h"

namespace driver {
namespace {

using Log = std::vector<std::string>;

// The service's answer to a token it no longer accepts.
base::Error refusal() { return base::Error::withDetail("服务器返回 401", api::HTTPError(401, "")); }

// Builds a credentials record with the two fields the cases vary. UserID is fixed at 7, and no
// expectation here reads it; the token and the name are what show up in the log, so give each
// account in a case its own token wherever the test must tell which one was used.
config::Credentials account(std::string token, std::string name) {
  return {.AccessToken = std::move(token), .UserID = 7, .Username = std::move(name)};
}

// What the outside calls answer, in the order in which they are asked.
struct Script {
  // The default is a plain failure with no RefusedDirectory detail, so resolveAccount takes it as
  // nobody signed in. A case that leaves this field out therefore starts at the sign-in stage, or
  // stops with kSignInRequired under kNever.
  base::Expected<config::Credentials> stored = base::failure("no file");
  // Queues, unlike the single values below, because one run can sign in and check the allowance
  // more than once: resolveAccount may sign in first, and checkAllowance may sign in again and
  // check a second time. Each answer is used up by one call, and an empty queue states that no
  // such call is expected.
  std::deque<base::Expected<config::Credentials>> signIns;
  std::deque<base::Expected<api::LimitResponse>> limits;
  // Detection, report and diagnosis succeed unless a case says otherwise, so a case scripts only
  // the stage it is about. One value each is enough, since runSequence makes each of these calls
  // at most once.
  base::Expected<nat::Result> detection = nat::Result{.NATType = "Full Cone NAT", .NATLevel = 1};
  base::Expected<api::ReportResponse> report = api::ReportResponse{"AB12", "https://r/AB12"};
  // Must hold at least one finding: RecordingFace::diagnosed and the table test read findings[0]
  // without looking at the size.
  diag::DiagnosisReport diagnosis{.diagnosis = {.findings = {diag::Finding::kRouterOnlyNat}}};
};

// Each call and each announcement goes into one log, so that the order
// between the two is checked as well.
class FakeServices : public RunServices {
 public:
  // The log is kept by reference, so it must outlive this object, and the face of the same run
  // must be given the same one. The script is taken by value, since next() uses up its queues.
  FakeServices(Script script, Log& log) : script_(std::move(script)), log_(log) {}

  base::Expected<config::Credentials> loadCredentials() override {
    log_.push_back("load");
    // Returned as a copy; the script keeps its own record.
    return script_.stored;
  }
  base::Expected<config::Credentials> signIn() override {
    log_.push_back("sign in");
    return next(script_.signIns);
  }
  // The log entry is the whole effect. script_.stored stays as it was, which the run cannot
  // notice, since it loads the credentials only once.
  void clearCredentials() override { log_.push_back("clear"); }
  base::Expected<api::LimitResponse> checkLimit(const std::string& token) override {
    // The token is part of the entry, so the log proves which account was checked: "check t1" for
    // the stored one, then "check t2" after a renewed sign-in.
    log_.push_back("check " + token);
    return next(script_.limits);
  }
  base::Expected<nat::Result> detect() override {
    log_.push_back("detect");
    return script_.detection;
  }
  diag::DiagnosisReport diagnose(const nat::Result& result) override {
    // The NAT type in the entry shows that the result of detect() is what reached the diagnosis.
    log_.push_back("diagnose " + result.NATType);
    return script_.diagnosis;
  }
  base::Expected<api::ReportResponse> submitReport(const std::string& token,
                                                   const api::ReportRequest& request) override {
    // Records both inputs that earlier stages decide: the token of the account in use at the end,
    // and the NAT type that reportRequestFor copied from the result.
    log_.push_back("upload " + token + " " + request.NATType);
    return script_.report;
  }

 private:
  // A call that the script did not expect fails the test instead of
  // answering.
  template <class T>
  static base::Expected<T> next(std::deque<base::Expected<T>>& answers) {
    // Tested first because front() on an empty deque is undefined behaviour. ADD_FAILURE marks the
    // test as failed but does not leave the function, so an error still has to be returned for the
    // run to end in its normal way.
    if (answers.empty()) {
      ADD_FAILURE() << "one call more than scripted";
      return base::failure("unscripted");
    }
    // The answer is moved out before pop_front destroys the element it came from.
    base::Expected<T> answer = std::move(answers.front());
    answers.pop_front();
    return answer;
  }

  Script script_;
  Log& log_;
};

// Writes each announcement with a leading "> ", which sets it apart from the service calls in the
// shared log. It overrides every method of RunFace; one added there without an override here would
// go unrecorded, because the base versions do nothing.
class RecordingFace : public RunFace {
 public:
  explicit RecordingFace(Log& log) : log_(log) {}
  void usingStoredAccount(const config::Credentials& a) override {
    log_.push_back("> stored " + a.Username);
  }
  void signingIn() override { log_.push_back("> signing in"); }
  void signedIn(const config::Credentials& a) override {
    log_.push_back("> signed in " + a.Username);
  }
  void signingInAgain() override { log_.push_back("> signing in again"); }
  void detecting(const api::LimitResponse& allowance) override {
    // The count shows that the face was given the service's own answer: kAllowed yields ">
    // detecting 3".
    log_.push_back("> detecting " + std::to_string(allowance.RemainingTests));
  }
  void detected(const nat::Result& result) override {
    log_.push_back("> detected " + result.NATType);
  }
  void diagnosing() override { log_.push_back("> diagnosing"); }
  void diagnosed(const diag::DiagnosisReport& report) override {
    // Names the first finding only, so the list must not be empty.
    log_.push_back(std::string("> diagnosed ") + diag::findingName(report.diagnosis.findings[0]));
  }

 private:
  Log& log_;
};

// The 3 is repeated in the expectations, as "> detecting 3" in cases() and as RemainingTests in
// the test of a finished run, so all of them change together.
const api::LimitResponse kAllowed{.CanTest = true, .RemainingTests = 3};

// One run and what it must lead to. The defaults describe a finished run that may sign in and does
// not diagnose, so a case names only what differs. Designated initializers have to follow the
// order of the fields, so moving a field here means reordering the cases too.
struct Case {
  const char* comment;
  DeviceSignIn signIn = DeviceSignIn::kAllowed;
  Diagnose diagnose = Diagnose::kSkip;
  Script script;
  RunStop stop = RunStop::kFinished;
  std::string error;  // empty: no error
  // The complete log, compared as a whole: a missing, extra or misplaced entry fails the case just
  // as a wrong one does.
  Log log;
  // The first finding of the outcome's diagnosis; empty: the outcome has none.
  std::string diagnosis;
};

// Joins log pieces into one expected log. The left side is taken by value, so a named piece such
// as storedAlice is copied and can be used again in the next case. A bare braced list cannot be an
// operand of +, which is why literal pieces are written as Log{...}.
Log operator+(Log head, const Log& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The cases share the log pieces below, each covering one stretch of the run, so that an expected
// log is the sum of the stretches the run passes through before it stops.
std::vector<Case> cases() {
  // Ends with the first allowance check, so it serves both the runs that go on and those that the
  // check stops. A stored account is announced twice: by resolveAccount as stored, then by
  // runSequence as the one in use.
  const Log storedAlice = {"load", "> stored alice", "> signed in alice", "check t1"};
  // Fits only a run with the default detection and the allowance kAllowed. A case whose detection
  // fails lists the first two entries itself, because "> detected" never comes.
  const Log detected = {"> detecting 3", "detect", "> detected Full Cone NAT"};
  // The face hears of the diagnosis before the call starts and again once it is done, so a change
  // that announces it late breaks the order here.
  const Log diagnosed = {"> diagnosing", "diagnose Full Cone NAT", "> diagnosed router_only_nat"};
  // What checkAllowance adds after a refused token: the credentials are cleared before the new
  // sign-in, and the second check carries the new token. There is no second "> signed in", since
  // only runSequence announces that, before the check. After storedAlice the log thus reads: check
  // t1, clear, > signing in again, sign in, check t2.
  const Log renewedAfterRefusal = {"clear", "> signing in again", "sign in", "check t2"};
  return {
      {.comment = "a stored account runs through without a sign-in",
       .script = {.stored = account("t1", "alice"), .limits = {kAllowed}},
       .log = storedAlice + detected + Log{"upload t1 Full Cone NAT"}},
      {.comment = "a file without a token counts as nobody signed in",
       .script = {.stored = account("", "alice"),
                  .signIns = {account("t2", "bob")},
                  .limits = {kAllowed}},
       .log = Log{"load", "> signing in", "sign in", "> signed in bob", "check t2"} + detected +
              Log{"upload t2 Full Cone NAT"}},
      {.comment = "a stored token that no request can carry is removed, and a sign-in follows",
       .script = {.stored = account("t1\r\nX-Evil: 1", "alice"),
                  .signIns = {account("t2", "bob")},
                  .limits = {kAllowed}},
       .log = Log{"load", "clear", "> signing in", "sign in", "> signed in bob", "check t2"} +
              detected + Log{"upload t2 Full Cone NAT"}},
      {.comment = "a stored name that no screen can show: removed, and no sign-in where none "
                  "may start",
       .signIn = DeviceSignIn::kNever,
       .script = {.stored = account("t1", "alice\033[2J")},
       .stop = RunStop::kSignInRequired,
       .log = {"load", "clear"}},
      {.comment = "nobody signed in and no sign-in allowed: nothing else is asked",
       .signIn = DeviceSignIn::kNever,
       .stop = RunStop::kSignInRequired,
       .log = {"load"}},
      {.comment = "the first sign-in fails with its own error",
       .script = {.signIns = {base::failure("授权已过期")}},
       .stop = RunStop::kSignInFailed,
       .error = "授权已过期",
       .log = {"load", "> signing in", "sign in"}},
      {.comment = "a refused token is cleared also when no new sign-in may follow",
       .signIn = DeviceSignIn::kNever,
       .script = {.stored = account("t1", "alice"), .limits = {base::failure(refusal())}},
       .stop = RunStop::kSessionExpired,
       .log = storedAlice + Log{"clear"}},
      {.comment = "after a refused token the renewed account's token serves the upload",
       .script = {.stored = account("t1", "alice"),
                  .signIns = {account("t2", "alice")},
                  .limits = {base::failure(base::Error::wrap("检查", refusal())), kAllowed}},
       .log = storedAlice + renewedAfterRefusal + detected + Log{"upload t2 Full Cone NAT"}},
      {.comment = "a failed renewed sign-in stands in for the check's error",
       .script = {.stored = account("t1", "alice"),
                  .signIns = {base::failure("获取设备码失败")},
                  .limits = {base::failure(refusal())}},
       .stop = RunStop::kAllowanceCheckFailed,
       .error = "获取设备码失败",
       .log = storedAlice + Log{"clear", "> signing in again", "sign in"}},
      {.comment = "a second refusal is an ordinary failure of the check, not another sign-in",
       .script = {.stored = account("t1", "alice"),
                  .signIns = {account("t2", "alice")},
                  .limits = {base::failure(refusal()), base::failure(refusal())}},
       .stop = RunStop::kAllowanceCheckFailed,
       .error = "服务器返回 401",
       .log = storedAlice + renewedAfterRefusal},
      {.comment = "any other failure of the check keeps the stored account",
       .script = {.stored = account("t1", "alice"),
                  .limits = {base::failure(
                      base::Error::withDetail("服务器返回 500", api::HTTPError(500, "")))}},
       .stop = RunStop::kAllowanceCheckFailed,
       .error = "服务器返回 500",
       .log = storedAlice},
      {.comment = "the service's verdict wins over a count above zero",
       .script = {.stored = account("t1", "alice"),
                  .limits = {api::LimitResponse{.CanTest = false, .RemainingTests = 5}}},
       .stop = RunStop::kAllowanceExhausted,
       .log = storedAlice},
      {.comment = "a diagnosis asked for comes after the result is shown and before the upload",
       .diagnose = Diagnose::kAfterDetection,
       .script = {.stored = account("t1", "alice"), .limits = {kAllowed}},
       .log = storedAlice + detected + diagnosed + Log{"upload t1 Full Cone NAT"},
       .diagnosis = "router_only_nat"},
      {.comment = "the JSON document's run diagnoses too, and a failed upload keeps the diagnosis",
       .signIn = DeviceSignIn::kNever,
       .diagnose = Diagnose::kAfterDetection,
       .script = {.stored = account("t1", "alice"),
                  .limits = {kAllowed},
                  .report = base::failure("服务器返回 500")},
       .log = storedAlice + detected + diagnosed + Log{"upload t1 Full Cone NAT"},
       .diagnosis = "router_only_nat"},
      {.comment = "a failed detection is neither diagnosed nor uploaded",
       .diagnose = Diagnose::kAfterDetection,
       .script = {.stored = account("t1", "alice"),
                  .limits = {kAllowed},
                  .detection = base::failure("获取映射地址1失败")},
       .stop = RunStop::kDetectionError,
       .error = "获取映射地址1失败",
       .log = storedAlice + Log{"> detecting 3", "detect"}},
      {.comment = "nor is a run that the allowance stops",
       .diagnose = Diagnose::kAfterDetection,
       .script = {.stored = account("t1", "alice"),
                  .limits = {api::LimitResponse{.CanTest = false, .RemainingTests = 0}}},
       .stop = RunStop::kAllowanceExhausted,
       .log = storedAlice},
  };
}

TEST(RunSequenceTest, StopsWhereEachFailureOrDecisionLeaves) {
  // The reference is not const because each script is moved out below. The temporary vector lives
  // until the loop ends.
  for (Case& c : cases()) {
    // All cases run inside one test, so this text is what tells which of them a failed expectation
    // belongs to.
    SCOPED_TRACE(c.comment);
    Log log;
    // Only the script is moved from; the expected values in c stay intact for the checks below.
    FakeServices services(std::move(c.script), log);
    RecordingFace face(log);
    const RunOutcome outcome = runSequence(face, c.signIn, services, c.diagnose);
    EXPECT_EQ(outcome.stop, c.stop);
    // An absent error is read as empty text, the form in which Case states that none is expected.
    EXPECT_EQ(outcome.error ? outcome.error->message() : "", c.error);
    EXPECT_EQ(log, c.log);
    // Checked on the outcome as well as in the log, since a diagnosis that was shown must also
    // remain in what the run returns, even when the upload after it fails.
    EXPECT_EQ(outcome.diagnosis ? diag::findingName(outcome.diagnosis->diagnosis.findings[0]) : "",
              c.diagnosis);
  }
}

TEST(RunSequenceTest, AFinishedRunHoldsWhatItGotAndTheUploadsOutcome) {
  Log log;
  // The longest way to a finished run: t1 is refused, the sign-in gives bob with t2, and the
  // second check allows the test.
  FakeServices services({.stored = account("t1", "alice"),
                         .signIns = {account("t2", "bob")},
                         .limits = {base::failure(refusal()), kAllowed}},
                        log);
  RecordingFace face(log);
  RunOutcome outcome = runSequence(face, DeviceSignIn::kAllowed, services);
  ASSERT_EQ(outcome.stop, RunStop::kFinished);
  // ASSERT rather than EXPECT, because the lines below dereference all four values.
  ASSERT_TRUE(outcome.account && outcome.allowance && outcome.result && outcome.report);
  EXPECT_EQ(outcome.account->Username, "bob");  // the renewed account is the one in use
  EXPECT_EQ(outcome.allowance->RemainingTests, 3);
  EXPECT_EQ(outcome.result->NATType, "Full Cone NAT");
  // The link as the service sent it: each face puts its language on it.
  EXPECT_EQ(outcome.report->ReportURL, "https://r/AB12");
  // uploadReport sets either report or reportError, so a report that arrived leaves this one
  // empty.
  EXPECT_FALSE(outcome.reportError);

  // A failed upload still finishes the run, with the result and the reason.
  Log failedLog;
  // A second set of fakes with its own script and log, since the first run used up its queued
  // answers.
  FakeServices failing({.stored = account("t1", "alice"),
                        .limits = {kAllowed},
                        .report = base::failure("服务器返回 500")},
                       failedLog);
  RecordingFace failedFace(failedLog);
  // kNever does not stop this run: the stored token is accepted, so no sign-in is needed.
  outcome = runSequence(failedFace, DeviceSignIn::kNever, failing);
  EXPECT_EQ(outcome.stop, RunStop::kFinished);
  // An upload failure goes to reportError alone; error belongs to the stops, and a finished run
  // has none.
  EXPECT_FALSE(outcome.error);
  EXPECT_TRUE(outcome.result);
  EXPECT_FALSE(outcome.report);
  ASSERT_TRUE(outcome.reportError);
  EXPECT_EQ(outcome.reportError->message(), "服务器返回 500");
}

// A credentials directory that cannot be trusted stops the run before a
// sign-in, whose record could not be kept there either; the user reads what
// to do in the run's language. Advice for a link acts on the link, or on the
// real path of a directory of the user's own, never through the link, and
// every path in a command reaches the shell as one word.
TEST(RunSequenceTest, ARefusedCredentialsDirectoryStopsTheRunBeforeASignIn) {
  using Reason = config::RefusedDirectory::Reason;
  // The facts about a directory from which the advice is chosen. The defaults describe a plain
  // directory of the user's own, and a case overrides what it needs: {.owner = 0} alone makes it
  // another user's.
  struct Place {
    std::string path = "/home/ann/.tarvo";
    std::string linkTarget;  // empty: no link
    std::string realPath;
    mode_t mode = 0700;
    // Equal to the user set in the lambda below. With a link target and a real path given as well,
    // that equality is what makes ownTarget true and brings in the advice to change the directory
    // itself.
    uid_t owner = 1000;
  };
  // Builds the error that loading would give for such a directory, with the RefusedDirectory
  // detail attached.
  auto refused = [](Reason reason, const Place& place) {
    config::RefusedDirectory detail;
    detail.reason = reason;
    detail.path = place.path;
    detail.linkTarget = place.linkTarget;
    detail.realPath = place.realPath;
    detail.mode = place.mode;
    detail.owner = place.owner;
    detail.user = 1000;
    // The detail sits beneath an outer context, so the cases also prove that find() reaches it
    // there. Neither "a context" nor "technical" appears in an expected message, because
    // resolveAccount replaces the error with one built from the detail.
    return base::Error::wrap("a context", base::Error::withDetail("technical", detail));
  };
  struct RefusalCase {
    const char* comment;
    base::Error error;
    std::string english;
    std::string chinese;
  };
  // Whole messages are compared, so a changed word in refusedDirectoryMessage has to be changed
  // here in both languages. For the sticky link, 01777 has the S_ISVTX bit, so only removal of the
  // link is advised although the owner matches; 0775 lacks it and adds the chmod. In the last case
  // shellWord quotes the path for its space, while -it's first becomes ./-it's and is then quoted
  // with its apostrophe escaped.
  const RefusalCase cases[] = {
      {"another user's directory", refused(Reason::kOtherOwner, {.owner = 0}),
       "Not using the credentials directory /home/ann/.tarvo: it belongs to another user (uid 0), "
       "not to you (uid 1000). Run the program as its owner, or, with sudo for instance, remove "
       "the directory (rm -r /home/ann/.tarvo) or make it yours (chown 1000 /home/ann/.tarvo), "
       "then run again",
       "不使用凭证目录 /home/ann/.tarvo：它属于另一个用户（uid 0），而不是你（uid "
       "1000）。请以它的所有者身份运行本程序，或者（例如使用 sudo）删除该目录（rm -r "
       "/home/ann/.tarvo）或把它改为属于你（chown 1000 /home/ann/.tarvo），然后重新运行"},
      // chown and rm -r would reach the other user's directory through the link.
      {"a link to another user's directory",
       refused(Reason::kOtherOwner, {.linkTarget = "/srv/x", .realPath = "/srv/x", .owner = 0}),
       "Not using the credentials directory /home/ann/.tarvo -> /srv/x: it belongs to another "
       "user (uid 0), not to you (uid 1000). Remove the link (rm /home/ann/.tarvo), then run "
       "again",
       "不使用凭证目录 /home/ann/.tarvo -> /srv/x：它属于另一个用户（uid 0），而不是你（uid "
       "1000）。请删除这个链接（rm /home/ann/.tarvo），然后重新运行"},
      {"a link to a directory of ours that others can write: the real path to tighten",
       refused(Reason::kOthersCanWrite,
               {.linkTarget = "../shared", .realPath = "/home/shared", .mode = 0775}),
       "Not using the credentials directory /home/ann/.tarvo -> ../shared: other users can write "
       "to it. Remove the link (rm /home/ann/.tarvo), or make the directory that it points to "
       "writable by you alone (chmod 700 /home/shared), then run again",
       "不使用凭证目录 /home/ann/.tarvo -> ../shared：其他用户可以写入它。请删除这个链接（rm "
       "/home/ann/.tarvo），或让它指向的目录只有你可以写入（chmod 700 "
       "/home/shared），然后重新运行"},
      // A sticky directory that all can write is shared on purpose: /tmp,
      // which is root's own.
      {"a link to a sticky directory that all can write",
       refused(Reason::kOthersCanWrite, {.linkTarget = "/tmp", .realPath = "/tmp", .mode = 01777}),
       "Not using the credentials directory /home/ann/.tarvo -> /tmp: other users can write to "
       "it. Remove the link (rm /home/ann/.tarvo), then run again",
       "不使用凭证目录 /home/ann/.tarvo -> /tmp：其他用户可以写入它。请删除这个链接（rm "
       "/home/ann/.tarvo），然后重新运行"},
      {"a link to a directory of ours that we cannot use",
       refused(Reason::kNoAccess, {.linkTarget = "/data/t", .realPath = "/data/t", .mode = 0500}),
       "Not using the credentials directory /home/ann/.tarvo -> /data/t: it does not let you "
       "read, write and enter it. Remove the link (rm /home/ann/.tarvo), or give yourself these "
       "permissions on the directory that it points to (chmod u+rwx /data/t), then run again",
       "不使用凭证目录 /home/ann/.tarvo -> /data/t：它不允许你读取、写入和进入。请删除这个链接（rm "
       "/home/ann/.tarvo），或在它指向的目录上给自己这些权限（chmod u+rwx /data/t），然后重新运行"},
      {"not a directory", refused(Reason::kNotADirectory, {}),
       "Not using the credentials directory /home/ann/.tarvo: it is not a directory. Remove it "
       "(rm /home/ann/.tarvo) or rename it, then run again",
       "不使用凭证目录 /home/ann/.tarvo：它不是目录。请删除它（rm "
       "/home/ann/.tarvo）或将它改名，然后重新运行"},
      {"a link to something that is not a directory",
       refused(Reason::kNotADirectory, {.linkTarget = "/etc/passwd"}),
       "Not using the credentials directory /home/ann/.tarvo -> /etc/passwd: it does not lead to "
       "a directory. Remove the link (rm /home/ann/.tarvo), then run again",
       "不使用凭证目录 /home/ann/.tarvo -> /etc/passwd：它没有指向目录。请删除这个链接（rm "
       "/home/ann/.tarvo），然后重新运行"},
      // The shell would split the first path in two, and take the second
      // for an option; and no path is read as a part of the message.
      {"paths that the shell would split or take for an option",
       refused(
           Reason::kOthersCanWrite,
           {.path = "/home/a b/.tarvo", .linkTarget = "{path}", .realPath = "-it's", .mode = 0777}),
       "Not using the credentials directory /home/a b/.tarvo -> {path}: other users can write to "
       "it. Remove the link (rm '/home/a b/.tarvo'), or make the directory that it points to "
       "writable by you alone (chmod 700 './-it'\\''s'), then run again",
       "不使用凭证目录 /home/a b/.tarvo -> {path}：其他用户可以写入它。请删除这个链接（rm '/home/a "
       "b/.tarvo'），或让它指向的目录只有你可以写入（chmod 700 './-it'\\''s'），然后重新运行"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.comment);
    // The outcome must not depend on this choice: the directory is examined before the sign-in
    // rule, so even kNever gives kSignInFailed here and not kSignInRequired.
    for (const DeviceSignIn signIn : {DeviceSignIn::kAllowed, DeviceSignIn::kNever}) {
      for (const bool english : {true, false}) {
        // Set before the run, because the text is put together while resolveAccount stops it; a
        // later change of language would not alter a message already made.
        ui::SetLanguage(english ? "en" : "zh");
        Log log;
        // No sign-in is scripted, so an attempt at one would also fail through next().
        FakeServices services({.stored = base::failure(c.error)}, log);
        RecordingFace face(log);
        const RunOutcome outcome = runSequence(face, signIn, services);
        EXPECT_EQ(outcome.stop, RunStop::kSignInFailed);
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->message(), english ? c.english : c.chinese);
        // Loading is the only step: nothing is cleared, no sign-in starts, and the face is told
        // nothing.
        EXPECT_EQ(log, Log{"load"});
      }
    }
  }
  // The last pass of the loop already leaves zh set; stating it here keeps that so for later tests
  // even if the order of the passes changes.
  ui::SetLanguage("zh");
}

}  // namespace
}  // namespace driver
