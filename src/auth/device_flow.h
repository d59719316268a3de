// Signing in with a device code that the user approves in the browser.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "api/client.h"
#include "base/error.h"
#include "base/spawn.h"
#include "build_config.h"
#include "config/credentials.h"

namespace auth {

// What Login uses from the world, replaceable in tests so that a sign-in can
// be driven against a stand-in service without waiting in real time or
// starting a browser.
struct LoginEnvironment {
  // The service's origin. The sign-in calls and the device page's address
  // both start with it, so a test that moves one moves the other.
  std::string baseUrl = build_config::kApiBaseUrl;
  // The monotonic clock and sleeping.
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<void(std::chrono::steady_clock::duration)> sleep =
      [](std::chrono::steady_clock::duration duration) { std::this_thread::sleep_for(duration); };
  // Opens the device page and returns at once.
  std::function<void(const std::string& url)> openBrowser = base::openInBrowser;
};

// Runs the whole sign-in: device code, the address and the code on the
// terminal, the browser, polling until approved, expired or timed out; on
// approval the credentials are saved and returned.
base::Expected<config::Credentials> Login();
base::Expected<config::Credentials> Login(const LoginEnvironment& environment);

}  // namespace auth
