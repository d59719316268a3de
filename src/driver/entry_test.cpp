// The command line of the real program binary: exit statuses and the exact
// bytes on standard output and standard error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/process.h"
#include "testing/sandbox_run.h"

namespace {

const std::string kUsageZh =
    "用法: tarvo-nat-test [--gui] [--json] [--lang zh|en] [--diagnose] [--version]\n"
    "  --json  仅在已有登录凭证时输出机器可读 JSON\n"
    "  --diagnose  检测后检查路由器与 NAT 层数，并给出建议\n";
const std::string kUsageEn =
    "Usage: tarvo-nat-test [--gui] [--json] [--lang zh|en] [--diagnose] [--version]\n"
    "  --json  Emit machine-readable JSON (requires existing credentials)\n"
    "  --diagnose  After the test, examine the router and the NAT layers, with advice\n";
const std::string kVersion = "1.1.1\n";

// What each run writes tells which one was started. Without stored
// credentials, the JSON run fails at once with its document.
const std::string kJsonRunEn =
    "{\"success\":false,\"error_code\":\"auth_required\","
    "\"error\":\"Run once without --json and complete authorization first\"}\n";
constexpr int kRunStatus = 1;

using Locale = std::map<std::string, std::string>;

struct CommandCase {
  const char* comment;
  std::vector<std::string> args;
  Locale locale;  // the locale variables set; the others are removed
  int status;
  std::string out;
  std::string err;
};

const Locale kEnglish = {{"LANG", "en_US.UTF-8"}};

const std::vector<CommandCase>& commandCases() {
  static const std::vector<CommandCase> cases = {
      // Help and version.
      {"help without a locale is Chinese", {"--help"}, {}, 0, kUsageZh, ""},
      {"-h in an English locale", {"-h"}, kEnglish, 0, kUsageEn, ""},
      {"an unknown locale gives English", {"-h"}, {{"LC_ALL", "C"}}, 0, kUsageEn, ""},
      {"--lang= attached, then -h", {"--lang=en", "-h"}, {}, 0, kUsageEn, ""},
      {"--lang zh overrides the locale", {"--lang", "zh", "-h"}, kEnglish, 0, kUsageZh, ""},
      {"--version", {"--version"}, {}, 0, kVersion, ""},
      {"-version", {"-version"}, kEnglish, 0, kVersion, ""},
      {"version before help", {"--version", "--help"}, {}, 0, kVersion, ""},
      {"help before version", {"--help", "--version"}, kEnglish, 0, kUsageEn, ""},
      {"--json before --help", {"--json", "--help"}, kEnglish, 0, kUsageEn, ""},
      {"--gui before --help", {"--gui", "-h"}, kEnglish, 0, kUsageEn, ""},
      {"--gui before --version", {"--gui", "--version"}, {}, 0, kVersion, ""},
      {"--diagnose before --help", {"--diagnose", "--help"}, kEnglish, 0, kUsageEn, ""},

      // Language errors win over everything and print nothing else.
      {"--lang as the last argument", {"--lang"}, kEnglish, 2, "", "--lang requires zh or en\n"},
      {"--lang last, after --help", {"--help", "--lang"}, {}, 2, "", "--lang requires zh or en\n"},
      {"--help taken as the language value",
       {"--lang", "--help"},
       {},
       2,
       "",
       "unsupported language \"--help\"; use zh or en\n"},
      {"a rejected value before --version",
       {"--lang=FR", "--version"},
       kEnglish,
       2,
       "",
       "unsupported language \"fr\"; use zh or en\n"},

      // Mode dispatch.
      {"--json", {"--json"}, kEnglish, kRunStatus, kJsonRunEn, ""},
      {"repeated --json", {"--json", "--json"}, kEnglish, kRunStatus, kJsonRunEn, ""},
      // A run that stops before its detection has nothing to diagnose.
      {"--diagnose with --json, nobody signed in",
       {"--diagnose", "--json"},
       kEnglish,
       kRunStatus,
       kJsonRunEn,
       ""},
      {"--json in Chinese",
       {"--json"},
       {},
       kRunStatus,
       "{\"success\":false,\"error_code\":\"auth_required\","
       "\"error\":\"请先不带 --json 运行一次并完成登录授权\"}\n",
       ""},
  };
  return cases;
}

TEST(CommandLineTest, StatusAndOutput) {
  testsupport::TempDir home;
  for (const CommandCase& c : commandCases()) {
    SCOPED_TRACE(c.comment);
    // Only the variables of the case decide the language; HOME points at an
    // empty directory so that no stored sign-in of the machine is used.
    std::map<std::string, std::optional<std::string>> changes = {{"LC_ALL", std::nullopt},
                                                                 {"LC_MESSAGES", std::nullopt},
                                                                 {"LANG", std::nullopt},
                                                                 {"HOME", home.path()}};
    for (const auto& [name, value] : c.locale) changes[name] = value;
    testsupport::RunOptions options;
    options.environment = testsupport::environmentWith(changes);

    base::Expected<testsupport::RunOutcome> run =
        testsupport::runProgram(TARVO_PROGRAM_PATH, c.args, options);
    ASSERT_TRUE(run.has_value()) << run.error().message();
    EXPECT_EQ(run->exitStatus, c.status);
    EXPECT_EQ(run->out, c.out);
    EXPECT_EQ(run->err, c.err);
  }
}

// The plain terminal run without stored credentials starts a sign-in, so it
// runs in the sandbox, where the service's address refuses every connection.
// The banner and the sign-in's failure show that this run was started.
struct PlainRunCase {
  const char* comment;
  std::vector<std::string> args;
  Locale locale;
  bool english;
};

TEST(CommandLineTest, PlainTerminalRun) {
  const std::vector<PlainRunCase> cases = {
      {"no arguments: the terminal run in the locale's language", {}, kEnglish, true},
      {"no arguments, Chinese locale", {}, {{"LANG", "zh_CN.UTF-8"}}, false},
      // Near variants are ignored: the plain terminal run.
      {"-json", {"-json"}, kEnglish, true},
      {"--JSON", {"--JSON"}, kEnglish, true},
      {"--json=true", {"--json=true"}, kEnglish, true},
      {"--gui=1", {"--gui=1"}, kEnglish, true},
      {"-v", {"-v"}, kEnglish, true},
      {"version without dashes", {"version"}, kEnglish, true},
      {"-help", {"-help"}, kEnglish, true},
      {"--HELP", {"--HELP"}, {}, false},
  };
  for (const PlainRunCase& c : cases) {
    SCOPED_TRACE(c.comment);
    base::Expected<testsupport::SandboxOutcome> run =
        testsupport::runInSandbox({.args = c.args, .environment = c.locale, .noService = true});
    ASSERT_TRUE(run.has_value()) << run.error().message();
    EXPECT_EQ(run->exitStatus, 1);
    const std::string banner = c.english
                                   ? "\n  \033[1mTARVO Precise NAT Detection Tool\033[0m v1.1.1\n\n"
                                   : "\n  \033[1mTARVO 精准 NAT 检测工具\033[0m v1.1.1\n\n";
    // Without any locale the terminal is not taken to decode UTF-8, so the
    // message, which may quote the service, comes in printable ASCII.
    const std::string message = c.english ? "failed to get device code: 网络请求失败: "
                                : c.locale.empty()
                                    ? "\\u83b7\\u53d6\\u8bbe\\u5907\\u7801\\u5931\\u8d25: "
                                      "\\u7f51\\u7edc\\u8bf7\\u6c42\\u5931\\u8d25: "
                                    : "获取设备码失败: 网络请求失败: ";
    const std::string failure = "  \033[31m✗ " + message;
    EXPECT_EQ(run->out.rfind(banner + failure, 0), 0u) << run->out;
    EXPECT_TRUE(run->out.ends_with("\033[0m\n")) << run->out;
    EXPECT_EQ(run->err, "");
  }
}

// The browser run serves its page until it is interrupted, so it runs in the
// sandbox, which follows its phases and then ends it. Its start lines, never
// a JSON document, show that it was started; without a service its sign-in
// fails, and the page says so.
TEST(CommandLineTest, BrowserRun) {
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"--gui", {"--gui"}},
      {"-gui", {"-gui"}},
      {"--gui with --json", {"--gui", "--json"}},
      {"--json with --gui", {"--json", "--gui"}},
      {"repeated --gui", {"--gui", "-gui"}},
      {"--lang value is not an option of its own", {"--lang", "en", "--gui"}},
  };
  for (const auto& [comment, args] : cases) {
    SCOPED_TRACE(comment);
    base::Expected<testsupport::SandboxOutcome> run = testsupport::runInSandbox(
        {.args = args, .environment = kEnglish, .noService = true, .gui = true});
    ASSERT_TRUE(run.has_value()) << run.error().message();
    const nlohmann::json& url = run->summary["gui"]["url"];
    ASSERT_TRUE(url.is_string()) << run->out;
    EXPECT_EQ(run->out, "\n  TARVO Precise NAT Detection Tool (GUI mode)\n  Browser opened: " +
                            url.get<std::string>() +
                            "\n  If it did not open, visit the URL above manually\n\n");
    EXPECT_EQ(run->err, "");
    std::vector<nlohmann::json> states = run->guiStates();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back()["phase"], "error");
    EXPECT_EQ(states.back()["message"].get<std::string>().rfind(
                  "Sign-in failed: failed to get device code: 网络请求失败: ", 0),
              0u)
        << states.back().dump();
    EXPECT_EQ(run->signal, SIGINT);
  }
}

// The program holds the access token in memory, so another process of the
// same user must neither read that memory through /proc nor attach to it, and
// a crash must leave no core file. The kernel shows a process that is not
// dumpable by giving its memory file in /proc to root; as root, the program runs as
// nobody here, so that the owner tells the two apart. The browser run is used
// because it stays alive; its sign-in goes to a proxy on loopback that refuses
// the connection, so nothing leaves the machine.
TEST(CommandLineTest, TheProgramKeepsItsMemoryFromOtherProcessesOfTheUser) {
  const bool root = ::geteuid() == 0;
  const uid_t user = root ? 65534 : ::geteuid();
  const gid_t group = root ? 65534 : ::getegid();
  testsupport::TempDir home;
  ASSERT_EQ(::chown(home.path().c_str(), user, group), 0);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(testsupport::freeTcpPort());
  const std::vector<std::string> environment = {"HOME=" + home.path(), "PATH=/nonexistent",
                                                "LANG=C.UTF-8", "HTTPS_PROXY=" + proxy,
                                                "https_proxy=" + proxy};
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  std::string program = TARVO_PROGRAM_PATH;
  std::string gui = "--gui";
  std::array<char*, 3> argv = {program.data(), gui.data(), nullptr};

  std::array<int, 2> out{};
  ASSERT_EQ(::pipe2(out.data(), O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(null, 2) < 0) {
      ::_exit(126);
    }
    if (root && (::setgroups(0, nullptr) != 0 || ::setresgid(group, group, group) != 0 ||
                 ::setresuid(user, user, user) != 0)) {
      ::_exit(126);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The first line on standard output comes after start-up, so the program
  // has made itself what it makes itself by then.
  char first = 0;
  ssize_t got = 0;
  do {
    got = ::read(out[0], &first, 1);
  } while (got < 0 && errno == EINTR);
  struct stat entry {};
  const int stated = ::stat(("/proc/" + std::to_string(pid) + "/mem").c_str(), &entry);
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  std::string uids;
  while (std::getline(status, line)) {
    if (line.starts_with("Uid:")) uids = line;
  }
  ::kill(pid, SIGKILL);
  int waited = 0;
  ::waitpid(pid, &waited, 0);
  ::close(out[0]);

  ASSERT_EQ(got, 1) << "the program wrote nothing (status " << waited << ")";
  ASSERT_EQ(stated, 0);
  // The process is the user's, its memory file root's.
  EXPECT_TRUE(uids.starts_with("Uid:\t" + std::to_string(user) + "\t")) << uids;
  EXPECT_EQ(entry.st_uid, 0u);
}

}  // namespace
