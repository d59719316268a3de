// A test fixture for the probe and detection tests: the stand-in service on
// loopback, a probe client that trusts its test CA, and helpers to read its
// logs and to change its scenario while the code under test is running.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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
  void SetUp() override { startStandIn(); }

  void TearDown() override {
    // The probe client read its trust store, the stand-in's test CA, when
    // its first order created it; the next test starts with a new one.
    probeClient_ = {};
    environment_.reset();
  }

  void setScenario(std::string_view json) { ASSERT_TRUE(standIn_->setScenario(json)) << json; }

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

// Switches the stand-in to another scenario as soon as it has logged a given
// number of probe orders, so that a later attempt of the code under test
// meets other conditions than an earlier one.
class ScenarioAfterOrders {
 public:
  ScenarioAfterOrders(const StandIn& standIn, size_t orders, std::string scenario)
      : thread_([&standIn, orders, scenario = std::move(scenario), this] {
          while (!done_) {
            size_t seen = 0;
            for (const auto& event : standIn.udpEvents()) {
              if (event.value("kind", "") == "order") ++seen;
            }
            if (seen >= orders) {
              switched_ = standIn.setScenario(scenario).has_value();
              return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  ~ScenarioAfterOrders() {
    done_ = true;
    thread_.join();
  }
  ScenarioAfterOrders(const ScenarioAfterOrders&) = delete;
  ScenarioAfterOrders& operator=(const ScenarioAfterOrders&) = delete;

  bool switched() const { return switched_; }

 private:
  std::atomic<bool> done_{false};
  std::atomic<bool> switched_{false};
  std::thread thread_;
};

}  // namespace testsupport
