// A test fixture for the probe and detection tests: the stand-in service on
// loopback, a probe client that trusts its test CA, and helpers to read its
// logs and to change its scenario while the code under test is running.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "nat/probe.h"
#include "testing/environment.h"
#include "testing/standin.h"
#include "testing/standin_test.h"

namespace testsupport {

inline constexpr std::string_view kProbePath = "/api/cli/probe-send.php";

class StandInFixture : public StandInTest {
 protected:
  void SetUp() override {
    startStandIn();
    if (HasFatalFailure()) return;
    setScenario("{}");
  }

  void TearDown() override {
    // The probe client read its trust store, the stand-in's test CA, when
    // its first order created it; the next test starts with a new one.
    probeClient_ = {};
    environment_.reset();
  }

  // Sets the stand-in's scenario. Unless the scenario says otherwise, probe
  // datagrams go out before the API answers the order: a marker that is let
  // through then waits in the socket's queue when the listening window
  // opens, so that whether it is seen never depends on how quickly the
  // stand-in runs. The tests of the real waits use their own scenarios.
  void setScenario(std::string_view json) {
    nlohmann::json scenario = nlohmann::json::parse(json, nullptr, false);
    ASSERT_TRUE(scenario.is_object()) << json;
    nlohmann::json& probe = scenario["probe"];
    if (probe.is_null()) probe = nlohmann::json::object();
    if (probe.is_object() && !probe.contains("before_answer")) probe["before_answer"] = true;
    ASSERT_TRUE(standIn_->setScenario(scenario.dump())) << json;
  }

  // Short listening windows keep the tests quick; the waits that matter are
  // still a good deal longer than the stand-in's few milliseconds of work.
  nat::ProbeSettings probeSettings() {
    nat::ProbeSettings settings;
    settings.apiUrl = standIn_->apiBaseUrl() + std::string(kProbePath);
    settings.listenWindow = std::chrono::seconds(1);
    settings.pauseBetweenAttempts = std::chrono::milliseconds(200);
    return settings;
  }

  nat::stunServer serverA() const {
    return {
        standIn_->serverA(), {standIn_->stunPort(0), standIn_->stunPort(1)}, standIn_->probePort()};
  }
  nat::stunServer serverB() const {
    return {
        standIn_->serverB(), {standIn_->stunPort(0), standIn_->stunPort(1)}, standIn_->probePort()};
  }

  std::vector<nlohmann::json> probeRequests() const {
    std::vector<nlohmann::json> found;
    for (auto& request : standIn_->requests()) {
      if (request.value("path", "") == kProbePath) found.push_back(std::move(request));
    }
    return found;
  }

  std::vector<nlohmann::json> udpEventsOfKind(std::string_view kind) const {
    std::vector<nlohmann::json> found;
    for (auto& event : standIn_->udpEvents()) {
      if (event.value("kind", "") == kind) found.push_back(std::move(event));
    }
    return found;
  }

  // For the tests of single probes; a detection makes its own.
  nat::ProbeClient probeClient_;
};

}  // namespace testsupport
