// The base of test fixtures that talk to the stand-in: it is started before
// each test, and this process gets the environment of the stand-in's clients
// (its CA trusted, no proxy) so that the machine's own settings decide
// nothing.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "testing/environment.h"
#include "testing/standin.h"

namespace testsupport {

class StandInTest : public ::testing::Test {
 protected:
  void SetUp() override { startStandIn(); }

  // Starts the stand-in and sets the client environment, with `more` on top
  // (a HOME of the test's own, say). Fixtures that need more call this from
  // their SetUp and stop when HasFatalFailure() says it failed.
  void startStandIn(const ScopedEnvironment::Changes& more = {}) {
    auto started = StandIn::start();
    ASSERT_TRUE(started.has_value()) << started.error().message();
    standIn_.emplace(std::move(*started));
    ScopedEnvironment::Changes changes = standIn_->clientEnvironment();
    for (const auto& [name, value] : more) changes[name] = value;
    environment_.emplace(changes);
  }

  std::optional<StandIn> standIn_;
  std::optional<ScopedEnvironment> environment_;
};

}  // namespace testsupport
