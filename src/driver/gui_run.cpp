#include "driver/gui_run.h"

#include "base/output.h"
#include "ui/language.h"

namespace driver {

// Scaffolding until the browser run is built: it only says that the run is
// not there yet and fails, so that nobody mistakes it for a finished test.
int runGUI() {
  base::writeStdout(ui::T("浏览器模式尚未提供\n", "The browser run is not available yet\n"));
  return 1;
}

}  // namespace driver
