// The one JSON document that a terminal run in JSON mode writes, for scripts
// that call the tool: a failure with its code and message, or the result with
// the report (or with the reason why the report could not be uploaded), and
// the diagnosis where it was asked for.
#pragma once

#include <optional>
#include <string>

#include "api/messages.h"
#include "diag/report.h"
#include "nat/result.h"

namespace driver {

// The error codes of the document.
inline constexpr const char* kAuthRequired = "auth_required";
inline constexpr const char* kAuthFailed = "auth_failed";
inline constexpr const char* kAuthExpired = "auth_expired";
inline constexpr const char* kQuotaCheckFailed = "quota_check_failed";
inline constexpr const char* kQuotaExhausted = "quota_exhausted";
inline constexpr const char* kDetectionFailed = "detection_failed";

struct cliJSONOutput {
  bool Success = false;
  std::string ErrorCode;
  std::string Error;
  std::optional<nat::Result> Result;
  std::optional<diag::DiagnosisReport> Diagnosis;
  std::optional<api::ReportResponse> Report;
  std::string ReportError;
};

// The document as it goes to standard output: compact, members in the order
// of the record, empty texts and absent records left out ("success" never),
// followed by one line feed.
std::string cliJSONDocument(const cliJSONOutput& output);

}  // namespace driver
