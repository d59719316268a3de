#pragma once

#include <string>
#include <string_view>

namespace driver {

// The terminal run: sign-in when needed, the allowance check, the detection,
// the result and the report upload; with `json`, one JSON document on
// standard output instead of the presentation. Returns the exit status: 0
// when the test ran (also when only the upload failed), 1 on a failure.
int runCLI(bool json);

// The report URL for the current language: "?lang=en-US" appended in an
// English run when the URL is not empty.
std::string localizedReportURL(std::string_view url);

}  // namespace driver
