// The client of the online service's API: the device sign-in calls, the daily
// allowance and the report upload, over HTTPS with the program's fixed
// headers. Errors are Chinese texts that callers put a context in front of.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/http_client.h"

namespace api {

// The platform this program runs on, as the service names it: the program is
// built for Linux on x86-64 only.
inline constexpr std::string_view kPlatform = "linux/amd64";

struct DeviceCodeResponse {
  std::string DeviceCode;
  std::string UserCode;
  int64_t ExpiresIn = 0;
  int64_t Interval = 0;
};

struct DeviceTokenResponse {
  std::string Status;
  std::string AccessToken;
  int64_t UserID = 0;
  std::string Username;
};

struct LimitResponse {
  bool CanTest = false;
  int64_t RemainingTests = 0;
};

struct ReportRequest {
  std::string PublicIP;
  std::string MappingBehavior;
  std::string FilteringBehavior;
  std::string NATType;
  int64_t NATLevel = 0;
  std::string RawData;
  int64_t DurationMs = 0;
  std::string ClientOS;
};

struct ReportResponse {
  std::string ReportCode;
  std::string ReportURL;
};

// The JSON form of a ReportResponse ("report_code", "report_url"), as the
// terminal run's JSON document embeds it.
nlohmann::ordered_json toJson(const ReportResponse& response);

// Decodes a 200 answer's body into a fresh record: keys matched exactly or
// else ignoring case, unknown keys skipped, null and absent keys leaving a
// field empty. Defined for the four answer records above.
template <class Record>
base::Expected<Record> decodeAnswer(std::string_view body);

// A non-200 answer of CheckLimit, found in an error chain with
// error.find<HTTPError>().
class HTTPError : public base::ErrorDetail {
 public:
  HTTPError(int statusCode, std::string body);
  int StatusCode;
  std::string Body;
  // "服务器返回 %d: %s", or "服务器返回 %d" when the body is empty.
  std::string Error() const;
};

// True when `error` or any cause in its chain is an HTTPError with status 401.
bool IsUnauthorized(const base::Error& error);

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
