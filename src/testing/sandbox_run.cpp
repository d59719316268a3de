#include "testing/sandbox_run.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include "build_config.h"
#include "testing/process.h"

namespace testsupport {
namespace {

// Longer than any whole run takes, sign-in included, on a busy machine: it
// only catches a program that hangs.
constexpr std::chrono::seconds kProgramTimeout{180};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::vector<nlohmann::json> SandboxOutcome::requestsTo(const std::string& path) const {
  std::vector<nlohmann::json> found;
  for (const nlohmann::json& request : summary.value("requests", nlohmann::json::array())) {
    if (request.value("path", "") == path) found.push_back(request);
  }
  return found;
}

std::vector<std::string> SandboxOutcome::storedTokens() const {
  std::vector<std::string> tokens;
  for (const char* key : {"credentials_before", "credentials_after"}) {
    const nlohmann::json& text = summary.value(key, nlohmann::json());
    if (!text.is_string()) continue;
    nlohmann::json record = nlohmann::json::parse(text.get<std::string>(), nullptr, false);
    if (record.is_object() && !record.value("access_token", "").empty()) {
      tokens.push_back(record["access_token"].get<std::string>());
    }
  }
  return tokens;
}

std::vector<nlohmann::json> SandboxOutcome::guiStates() const {
  const nlohmann::json& gui = summary.value("gui", nlohmann::json::object());
  const nlohmann::json& states = gui.value("states", nlohmann::json::array());
  return {states.begin(), states.end()};
}

base::Expected<SandboxOutcome> runInSandbox(const SandboxRun& run) {
  TempDir out;
  // The program keeps its built-in values; the sandbox gives them to the
  // stand-in.
  std::vector<std::string> args = {"python3",        TARVO_SANDBOX_SCRIPT,
                                   "--program",      TARVO_PROGRAM_PATH,
                                   "--out",          out.path(),
                                   "--api-base-url", build_config::kApiBaseUrl,
                                   "--server-a",     build_config::kServerA,
                                   "--server-b",     build_config::kServerB,
                                   "--scenario",     run.scenario,
                                   "--timeout",      std::to_string(kProgramTimeout.count())};
  if (run.account == SandboxRun::Account::kSignedIn) args.push_back("--sign-in");
  if (run.account == SandboxRun::Account::kFile) {
    const std::string path = out.path() + "/credentials.given";
    std::ofstream(path, std::ios::binary) << run.credentialsFile;
    args.insert(args.end(), {"--credentials", path});
  }
  const auto octal = [](unsigned mode) {
    std::ostringstream text;
    text << std::oct << mode;
    return text.str();
  };
  if (run.directory.link) args.push_back("--tarvo-link");
  if (run.directory.mode) args.insert(args.end(), {"--tarvo-mode", octal(*run.directory.mode)});
  if (run.directory.owner) {
    args.insert(args.end(), {"--tarvo-owner", std::to_string(*run.directory.owner)});
  }
  if (run.directory.credentialsMode) {
    args.insert(args.end(), {"--credentials-mode", octal(*run.directory.credentialsMode)});
  }
  for (const std::string& name : run.directory.staleTemporaries) {
    args.insert(args.end(), {"--stale-temporary", name});
  }
  if (!run.home.empty()) args.insert(args.end(), {"--home", run.home});
  if (run.umask) args.insert(args.end(), {"--umask", octal(*run.umask)});
  if (run.noService) args.push_back("--no-service");
  if (run.gui) args.push_back("--gui");
  if (run.noBrowser) args.push_back("--no-browser");
  if (run.stdoutTo == SandboxRun::Stdout::kClosed) args.insert(args.end(), {"--stdout", "closed"});
  if (run.stdoutTo == SandboxRun::Stdout::kFull) args.insert(args.end(), {"--stdout", "full"});
  if (run.stdoutTo == SandboxRun::Stdout::kBrokenPipe) {
    args.insert(args.end(), {"--stdout", "broken-pipe"});
  }
  for (const auto& [name, value] : run.environment) {
    std::string assignment = name;
    assignment += '=';
    assignment += value;
    args.insert(args.end(), {"--env", std::move(assignment)});
  }
  args.push_back("--");
  args.insert(args.end(), run.args.begin(), run.args.end());

  // The harness's own work (namespaces, the stand-in's certificates) takes
  // a few seconds at most on top of the program's run.
  RunOptions options;
  options.timeout = kProgramTimeout + std::chrono::seconds(60);
  base::Expected<RunOutcome> harness = runProgram("/usr/bin/env", args, options);
  if (!harness) return base::failure(base::Error::wrap("sandbox", harness.error()));
  if (harness->exitStatus != 0) {
    return base::failure("sandbox failed (status " + std::to_string(harness->exitStatus) +
                         "): " + harness->err);
  }
  SandboxOutcome outcome;
  outcome.out = readFile(out.path() + "/stdout");
  outcome.err = readFile(out.path() + "/stderr");
  outcome.summary = nlohmann::json::parse(readFile(out.path() + "/summary.json"), nullptr, false);
  if (!outcome.summary.is_object()) return base::failure("sandbox: no readable summary.json");
  const nlohmann::json& status = outcome.summary["exit_status"];
  outcome.exitStatus = status.is_number_integer() ? status.get<int>() : -1;
  outcome.timedOut = outcome.summary.value("timed_out", false);
  const nlohmann::json& signal = outcome.summary["signal"];
  outcome.signal = signal.is_number_integer() ? signal.get<int>() : 0;
  return outcome;
}

}  // namespace testsupport
