// The terminal run: sign-in, allowance check, detection, result and report,
// shown on the terminal or, with the JSON flag, as one JSON document.
#pragma once

namespace driver {

// Runs one test in the terminal and returns the process's exit status.
int runCLI(bool json);

}  // namespace driver
