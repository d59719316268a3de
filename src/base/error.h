// Errors as values. An Error carries the message a user may see, an optional
// machine-readable code, an optional typed detail and an optional cause. Wrapping
// gives "context: cause" and keeps the cause reachable, so code further up can
// still find a specific failure (a time-out, an HTTP status) inside a chain.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

namespace base {

// Typed information that a caller may look for in a chain. Derive from it for a
// failure that needs more than its text, such as an HTTP status.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::error_code code) : message_(std::move(message)), code_(code) {}

  // An error whose message is "context: <cause's message>", keeping the cause.
  static Error wrap(std::string_view context, Error cause);

  // An error from an errno value: "context: strerror(err)" with the errno as code.
  static Error fromErrno(std::string_view context, int err);

  // An error that carries a typed detail; `message` is what the user sees.
  template <class Detail>
  static Error withDetail(std::string message, Detail detail) {
    static_assert(std::is_base_of_v<ErrorDetail, Detail>);
    Error error(std::move(message));
    error.detail_ = std::make_shared<const Detail>(std::move(detail));
    return error;
  }

  const std::string& message() const { return message_; }
  std::error_code code() const { return code_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any cause in its chain has the given code.
  bool has(std::errc code) const;

  // The first detail of the given type in this error or its causes, or null.
  template <class Detail>
  const Detail* find() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (auto* found = dynamic_cast<const Detail*>(e->detail_.get())) return found;
    }
    return nullptr;
  }

 private:
  std::string message_;
  std::error_code code_;
  std::shared_ptr<const ErrorDetail> detail_;
  std::shared_ptr<const Error> cause_;
};

// The result of an operation that can fail. [[nodiscard]] so that no failure is
// dropped by accident; tl::expected supplies the value access and monadic members.
template <class T>
class [[nodiscard]] Expected : public tl::expected<T, Error> {
 public:
  using tl::expected<T, Error>::expected;
  Expected(tl::expected<T, Error> other)  // NOLINT(google-explicit-constructor)
      : tl::expected<T, Error>(std::move(other)) {}
};

using Status = Expected<void>;

// `return base::failure(Error("..."));` from a function returning Expected<T>.
inline tl::unexpected<Error> failure(Error error) {
  return tl::unexpected<Error>(std::move(error));
}
inline tl::unexpected<Error> failure(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}

}  // namespace base
