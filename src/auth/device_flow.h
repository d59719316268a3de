// Signing in with a device code that the user approves in the browser.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "api/client.h"
#include "base/error.h"
#include "config/credentials.h"

namespace auth {

// What Login uses from the world, replaceable in tests so that a sign-in can
// be driven without waiting in real time or starting a browser.
struct LoginEnvironment {
  // Makes the service client for the sign-in calls (an empty token).
  std::function<api::Client()> newClient = [] { return api::Client::New(""); };
  // The monotonic clock and sleeping.
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<void(std::chrono::steady_clock::duration)> sleep;  // default: this thread sleeps
  // Opens the device page; the default starts xdg-open without waiting.
  std::function<void(const std::string& url)> openBrowser;
};

// Runs the whole sign-in: device code, the address and the code on the
// terminal, the browser, polling until approved, expired or timed out; on
// approval the credentials are saved and returned.
base::Result<config::Credentials> Login();
base::Result<config::Credentials> Login(const LoginEnvironment& environment);

}  // namespace auth
