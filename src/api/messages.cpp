#include "api/messages.h"

#include <array>
#include <utility>

#include "base/json.h"

namespace api {
namespace {

// The bindings of each answer record to its JSON keys.
std::array<base::json::Field, 4> fieldsOf(DeviceCodeResponse& record) {
  return {{{"device_code", &record.DeviceCode},
           {"user_code", &record.UserCode},
           {"expires_in", &record.ExpiresIn},
           {"interval", &record.Interval}}};
}

std::array<base::json::Field, 4> fieldsOf(DeviceTokenResponse& record) {
  return {{{"status", &record.Status},
           {"access_token", &record.AccessToken},
           {"user_id", &record.UserID},
           {"username", &record.Username}}};
}

std::array<base::json::Field, 2> fieldsOf(LimitResponse& record) {
  return {{{"can_test", &record.CanTest}, {"remaining_tests", &record.RemainingTests}}};
}

std::array<base::json::Field, 2> fieldsOf(ReportResponse& record) {
  return {{{"report_code", &record.ReportCode}, {"report_url", &record.ReportURL}}};
}

}  // namespace

std::string serverReturned(int status) { return "服务器返回 " + std::to_string(status); }

// The body goes into the text as it came, neither trimmed nor escaped: the
// JSON document carries it whole, and the terminal shows it as text, cut to
// a few hundred bytes (ui/terminal.h).
std::string serverReturned(int status, std::string_view body) {
  std::string message = serverReturned(status);
  message.append(": ").append(body);
  return message;
}

// A fresh record, so that fields already written before a failure are
// dropped with it.
template <class Record>
base::Expected<Record> decodeAnswer(std::string_view body) {
  Record record;
  const auto fields = fieldsOf(record);
  if (auto decoded = base::json::decodeObject(body, fields); !decoded) {
    return base::failure(decoded.error());
  }
  return record;
}

template base::Expected<DeviceCodeResponse> decodeAnswer(std::string_view);
template base::Expected<DeviceTokenResponse> decodeAnswer(std::string_view);
template base::Expected<LimitResponse> decodeAnswer(std::string_view);
template base::Expected<ReportResponse> decodeAnswer(std::string_view);

nlohmann::ordered_json toJson(const ReportResponse& response) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["report_code"] = response.ReportCode;
  json["report_url"] = response.ReportURL;
  return json;
}

HTTPError::HTTPError(int statusCode, std::string body)
    : StatusCode(statusCode), Body(std::move(body)) {}

std::string HTTPError::Error() const {
  return Body.empty() ? serverReturned(StatusCode) : serverReturned(StatusCode, Body);
}

bool IsUnauthorized(const base::Error& error) {
  const HTTPError* found = error.find<HTTPError>();
  return found != nullptr && found->StatusCode == 401;
}

}  // namespace api
