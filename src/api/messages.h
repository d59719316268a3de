// The records of the online service's API and the texts of its failures,
// free of the HTTPS client that exchanges them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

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

// "服务器返回 <status>", and with ": <body>" after it (the body as it came).
std::string serverReturned(int status);
std::string serverReturned(int status, std::string_view body);

}  // namespace api
