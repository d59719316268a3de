#include "driver/cli_output.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "driver/diagnosis_view.h"

namespace driver {

std::string cliJSONDocument(const cliJSONOutput& output) {
  nlohmann::ordered_json document;
  document["success"] = output.Success;
  if (!output.ErrorCode.empty()) document["error_code"] = output.ErrorCode;
  if (!output.Error.empty()) document["error"] = output.Error;
  if (output.Result) document["result"] = output.Result->toJson();
  if (output.Diagnosis) {
    document["diagnosis"] = diagnosisJson(*output.Diagnosis, RouterText::kAsSent);
  }
  if (output.Report) document["report"] = api::toJson(*output.Report);
  if (!output.ReportError.empty()) document["report_error"] = output.ReportError;
  return base::json::encode(document) + "\n";
}

}  // namespace driver
