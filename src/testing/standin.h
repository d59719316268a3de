// The stand-in for the online service and the two probe servers
// (lab/standin/), started by a test on free loopback ports in a temporary run
// directory, steered through its scenario file and read through its logs.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "testing/environment.h"
#include "testing/process.h"

namespace testsupport {

struct StandInOptions {
  // More command-line arguments for the stand-in (e.g. "--auto-approve").
  std::vector<std::string> extraArgs;
};

class StandIn {
 public:
  // Starts the stand-in in loopback mode and waits until it is ready.
  static base::Expected<StandIn> start(const StandInOptions& options = {});

  StandIn(StandIn&&) noexcept = default;
  StandIn& operator=(StandIn&&) noexcept = default;
  ~StandIn();

  // What the stand-in wrote to its ready file.
  const nlohmann::json& ready() const { return ready_; }
  std::string apiBaseUrl() const { return ready_.at("api_base_url").get<std::string>(); }
  std::string caFile() const { return ready_.at("ca_file").get<std::string>(); }
  std::string serverA() const { return ready_.at("server_a").get<std::string>(); }
  std::string serverB() const { return ready_.at("server_b").get<std::string>(); }
  int stunPort(size_t index) const { return ready_.at("stun_ports").at(index).get<int>(); }
  int probePort() const { return ready_.at("probe_port").get<int>(); }
  int altPort() const { return ready_.at("alt_port").get<int>(); }
  const std::string& runDir() const { return runDir_->path(); }

  // The environment under which an HTTPS client trusts exactly the stand-in's
  // certificate authority and no proxy of the machine's gets in the way; the
  // client reads it when it is made.
  ScopedEnvironment::Changes clientEnvironment() const;

  // Replaces the scenario (a JSON object as text); it applies from the next
  // request on.
  base::Status setScenario(std::string_view scenarioJson) const;

  // Every HTTPS request received so far, and every STUN and probe event.
  std::vector<nlohmann::json> requests() const;
  std::vector<nlohmann::json> udpEvents() const;

  // Stops the process and waits for it; also done on destruction.
  void stop();

 private:
  StandIn() = default;
  std::unique_ptr<TempDir> runDir_;
  std::unique_ptr<ChildProcess> process_;
  nlohmann::json ready_;
};

}  // namespace testsupport
