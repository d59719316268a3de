// The client of the online service's API: the device sign-in calls, the daily
// allowance and the report upload, over HTTPS with the program's fixed
// headers. Errors are Chinese texts that callers put a context in front of.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/messages.h"
#include "base/error.h"
#include "base/http_client.h"

namespace api {

class Client {
 public:
  // A client with a 10-second total time-out per exchange, sending `token`
  // as a bearer token (no Authorization header when it is empty), to the
  // built-in service or to `baseUrl` (tests).
  static Client New(std::string token);
  static Client New(std::string token, std::string baseUrl);

  base::Expected<DeviceCodeResponse> RequestDeviceCode();
  base::Expected<DeviceTokenResponse> PollDeviceToken(std::string_view deviceCode);
  base::Expected<LimitResponse> CheckLimit();
  base::Expected<ReportResponse> SubmitReport(const ReportRequest& request);

 private:
  Client(std::string token, std::string baseUrl);

  // What one exchange brought back. `status` is 0 when no answer arrived;
  // `error` is set when nothing arrived or the body could not be read, and
  // then `body` is empty. Every status counts as a completed exchange.
  struct Exchange {
    int status = 0;
    std::string body;
    std::optional<base::Error> error;
  };
  // The one exchange all four calls go through: `body` is sent as JSON, or
  // no body at all goes out without one.
  Exchange exchange(std::string_view method, std::string_view path,
                    const std::optional<nlohmann::ordered_json>& body);

  std::string token_;
  std::string baseUrl_;
  // Made by New; when libcurl could not make it, every exchange fails with
  // this error instead.
  std::shared_ptr<base::HttpClient> httpClient_;
  std::optional<base::Error> creationError_;
};

}  // namespace api
