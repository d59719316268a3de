#include "driver/entry.h"

namespace driver {
int runMain(const std::vector<std::string>&) { return 0; }
}  // namespace driver
