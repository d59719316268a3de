#include "testing/standin.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<nlohmann::json> readJsonLines(const std::string& path) {
  std::vector<nlohmann::json> records;
  std::istringstream lines(readFile(path));
  for (std::string line; std::getline(lines, line);) {
    // The stand-in appends whole lines; a line still being written has no
    // newline yet and parses as discarded, so it is left for the next read.
    nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_discarded()) records.push_back(std::move(record));
  }
  return records;
}

}  // namespace

base::Expected<StandIn> StandIn::start(const StandInOptions& options) {
  StandIn standIn;
  standIn.runDir_ = std::make_unique<TempDir>();
  const std::string& dir = standIn.runDir_->path();
  if (dir.empty()) return base::failure("stand-in: no temporary directory");

  std::vector<std::string> args = {std::string(TARVO_SOURCE_DIR) + "/lab/standin/standin.py",
                                   "--run-dir", dir, "--mode", "loopback"};
  args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
  const std::string logPath = dir + "/standin.log";
  auto process = ChildProcess::start("python3", args, logPath);
  if (!process) return base::failure(base::Error::wrap("stand-in", process.error()));
  standIn.process_ = std::make_unique<ChildProcess>(std::move(*process));

  // Generating the certificates takes a moment on first start. The wait ends
  // with the ready file or the stand-in's exit; the limit only catches a
  // stand-in that hangs, and leaves room for a very busy machine.
  const std::string readyPath = dir + "/ready.json";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!std::filesystem::exists(readyPath)) {
    if (!standIn.process_->running()) {
      return base::failure("stand-in exited before it was ready:\n" + readFile(logPath));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return base::failure("stand-in not ready after 120 s:\n" + readFile(logPath));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  standIn.ready_ = nlohmann::json::parse(readFile(readyPath), nullptr, false);
  if (standIn.ready_.is_discarded()) return base::failure("stand-in: unreadable ready.json");
  return standIn;
}

StandIn::~StandIn() { stop(); }

void StandIn::stop() {
  if (process_) process_->stop();
}

base::Status StandIn::setScenario(std::string_view scenarioJson) const {
  // Written beside the scenario file and renamed over it, so that the
  // stand-in never reads half a scenario.
  const std::string path = runDir() + "/scenario.json";
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << scenarioJson;
    if (!out.flush()) return base::failure("cannot write " + temporary);
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error) return base::failure("cannot rename scenario: " + error.message());
  return {};
}

ScopedEnvironment::Changes StandIn::clientEnvironment() const {
  return {
      {"SSL_CERT_FILE", caFile()},   {"SSL_CERT_DIR", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
      {"https_proxy", std::nullopt}, {"ALL_PROXY", std::nullopt},    {"all_proxy", std::nullopt},
      {"NO_PROXY", std::nullopt},    {"no_proxy", std::nullopt},
  };
}

std::vector<nlohmann::json> StandIn::requests() const {
  return readJsonLines(runDir() + "/requests.jsonl");
}

std::vector<nlohmann::json> StandIn::udpEvents() const {
  return readJsonLines(runDir() + "/udp.jsonl");
}

}  // namespace testsupport
