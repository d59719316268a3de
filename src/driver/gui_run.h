// The browser run: the same test as the terminal run, followed on a status
// page that the program serves on the loopback interface.
#pragma once

namespace driver {

// Runs the browser run and returns the process's exit status.
int runGUI();

}  // namespace driver
