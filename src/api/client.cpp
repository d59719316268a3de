#include "api/client.h"

#include <chrono>
#include <cstddef>
#include <utility>

#include "base/json.h"
#include "build_config.h"

namespace api {
namespace {

constexpr std::string_view kDeviceCodePath = "/api/cli/device-code.php";
constexpr std::string_view kDeviceTokenPath = "/api/cli/device-token.php";
constexpr std::string_view kCheckLimitPath = "/api/cli/check-limit.php";
constexpr std::string_view kReportPath = "/api/cli/nat-test.php";

constexpr auto kTimeout = std::chrono::seconds(10);
// Answers are read up to this size; the rest is never downloaded.
constexpr size_t kMaxBodyBytes = 1048576;

std::string userAgent() {
  std::string agent = "TARVO-NAT-CLI/";
  agent.append(build_config::kVersion).append(" (").append(kPlatform).append(")");
  return agent;
}

nlohmann::ordered_json toJson(const ReportRequest& request) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["public_ip"] = request.PublicIP;
  json["mapping_behavior"] = request.MappingBehavior;
  json["filtering_behavior"] = request.FilteringBehavior;
  json["nat_type"] = request.NATType;
  json["nat_level"] = request.NATLevel;
  // The service takes the raw observations as one string holding JSON text,
  // not as a nested object.
  json["raw_data"] = request.RawData;
  json["duration_ms"] = request.DurationMs;
  json["client_os"] = request.ClientOS;
  return json;
}

}  // namespace

Client::Client(std::string token, std::string baseUrl)
    : token_(std::move(token)), baseUrl_(std::move(baseUrl)) {}

Client Client::New(std::string token) { return New(std::move(token), build_config::kApiBaseUrl); }

Client Client::New(std::string token, std::string baseUrl) {
  Client client(std::move(token), std::move(baseUrl));
  auto created = base::HttpClient::create({.totalTimeout = kTimeout});
  if (created) {
    client.httpClient_ = std::make_shared<base::HttpClient>(std::move(*created));
  } else {
    client.creationError_ = std::move(created.error());
  }
  return client;
}

Client::Exchange Client::exchange(std::string_view method, std::string_view path,
                                  const std::optional<nlohmann::ordered_json>& body) {
  if (creationError_) return {.error = creationError_};
  base::HttpRequest request;
  request.method = std::string(method);
  request.url = baseUrl_ + std::string(path);
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("User-Agent", userAgent());
  if (!token_.empty()) request.headers.emplace_back("Authorization", "Bearer " + token_);
  if (body) request.body = base::json::encode(*body);
  request.maxBodyBytes = kMaxBodyBytes;

  auto response = httpClient_->send(request);
  if (!response) return {.error = std::move(response.error())};
  if (response->bodyError) return {.status = response->status, .error = response->bodyError};
  return {.status = response->status, .body = std::move(response->body)};
}

base::Expected<DeviceCodeResponse> Client::RequestDeviceCode() {
  Exchange answer =
      exchange("POST", kDeviceCodePath, nlohmann::ordered_json{{"client_info", kPlatform}});
  if (answer.error) return base::failure(base::Error::wrap("网络请求失败", *answer.error));
  if (answer.status != 200) return base::failure(serverReturned(answer.status, answer.body));
  auto decoded = decodeAnswer<DeviceCodeResponse>(answer.body);
  if (!decoded) return base::failure(base::Error::wrap("解析响应失败", decoded.error()));
  return decoded;
}

base::Expected<DeviceTokenResponse> Client::PollDeviceToken(std::string_view deviceCode) {
  Exchange answer =
      exchange("POST", kDeviceTokenPath, nlohmann::ordered_json{{"device_code", deviceCode}});
  if (answer.error) return base::failure(*answer.error);
  // The sign-in shows this text; the body stays out of it.
  if (answer.status != 200) return base::failure(serverReturned(answer.status));
  return decodeAnswer<DeviceTokenResponse>(answer.body);
}

base::Expected<LimitResponse> Client::CheckLimit() {
  Exchange answer = exchange("GET", kCheckLimitPath, std::nullopt);
  if (answer.error) return base::failure(*answer.error);
  if (answer.status != 200) {
    HTTPError error(answer.status, std::move(answer.body));
    std::string message = error.Error();
    return base::failure(base::Error::withDetail(std::move(message), std::move(error)));
  }
  return decodeAnswer<LimitResponse>(answer.body);
}

base::Expected<ReportResponse> Client::SubmitReport(const ReportRequest& request) {
  Exchange answer = exchange("POST", kReportPath, toJson(request));
  if (answer.error) return base::failure(*answer.error);
  if (answer.status != 200) return base::failure(serverReturned(answer.status, answer.body));
  return decodeAnswer<ReportResponse>(answer.body);
}

}  // namespace api
