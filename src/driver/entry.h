#pragma once

#include <string>
#include <vector>

namespace driver {

// Runs the program with the arguments that follow the program name and
// returns the exit status.
int runMain(const std::vector<std::string>& args);

}  // namespace driver
