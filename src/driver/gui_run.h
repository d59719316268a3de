// The browser run: the same test as the terminal run, followed on a status
// page that the program serves on the loopback interface.
#pragma once

#include "driver/run_sequence.h"

namespace driver {

// Runs the browser run, with the diagnosis where asked for. Returns the exit
// status 1 when the status page's server cannot start; otherwise serves the
// page until the process is ended from outside and never returns.
int runGUI(Diagnose diagnose);

}  // namespace driver
