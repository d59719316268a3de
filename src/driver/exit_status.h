// The program's exit statuses, which main hands to the system as they come.
#pragma once

namespace driver {

inline constexpr int kExitOk = 0;
// The run did not deliver what it was started for.
inline constexpr int kExitFailure = 1;
// The command line names no language the program speaks.
inline constexpr int kExitLanguageError = 2;

}  // namespace driver
