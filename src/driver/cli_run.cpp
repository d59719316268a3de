#include "driver/cli_run.h"

#include "base/output.h"
#include "ui/language.h"

namespace driver {

// Scaffolding until the terminal run is built: it only says that the run is
// not there yet and fails, so that nobody mistakes it for a finished test.
int runCLI(bool json) {
  base::writeStdout(json ? ui::T("JSON 检测尚未提供\n", "The JSON run is not available yet\n")
                         : ui::T("终端检测尚未提供\n", "The terminal run is not available yet\n"));
  return 1;
}

}  // namespace driver
