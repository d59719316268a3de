#pragma once

#include <string>
#include <string_view>

#include "driver/run_sequence.h"

namespace driver {

// The terminal run: sign-in when needed, the allowance check, the detection,
// the result, the diagnosis where asked for, and the report upload; with
// `json`, one JSON document on standard output instead of the presentation.
// Returns the exit status: 0 when the test ran (also when only the upload
// failed), 1 on a failure.
int runCLI(bool json, Diagnose diagnose);

// Ends the terminal run on a failure: in JSON mode the failure document with
// `code` and `message`, otherwise the message as an error line. Returns the
// exit status 1, which the caller hands up to main.
int writeFailureAndExitStatus(bool json, std::string_view code, std::string_view message);

// The report URL for the current language: "?lang=en-US" appended in an
// English run when the URL is not empty.
std::string localizedReportURL(std::string_view url);

}  // namespace driver
