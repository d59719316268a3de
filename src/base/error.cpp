#include "base/error.h"

namespace base {

Error Error::wrap(std::string_view context, Error cause) {
  std::string message;
  message.reserve(context.size() + 2 + cause.message().size());
  message.append(context).append(": ").append(cause.message());
  Error error(std::move(message));
  error.cause_ = std::make_shared<const Error>(std::move(cause));
  return error;
}

Error Error::fromErrno(std::string_view context, int err) {
  std::error_code code(err, std::generic_category());
  std::string message(context);
  message.append(": ").append(code.message());
  return Error(std::move(message), code);
}

bool Error::has(std::errc code) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->code_ == code) return true;
  }
  return false;
}

}  // namespace base
