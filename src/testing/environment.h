// Setting environment variables for the length of a test.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace testsupport {

// Sets (a value) and removes (std::nullopt) environment variables for the
// lifetime of the object and puts the earlier values back afterwards. Tests
// use it for the variables that the code under test reads, such as HOME,
// SSL_CERT_FILE and the proxy settings; the machine's own must not decide a
// test.
class ScopedEnvironment {
 public:
  using Changes = std::map<std::string, std::optional<std::string>>;

  explicit ScopedEnvironment(const Changes& changes) {
    for (const auto& [name, value] : changes) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
      apply(name, value);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) apply(name, value);
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  Changes saved_;
};

}  // namespace testsupport
