// The program's entry point: the argument vector in, the exit status out.
#include <string>
#include <vector>

#include "base/output.h"
#include "base/privacy.h"
#include "driver/entry.h"

int main(int argc, char** argv) {
  // Before the first secret reaches memory. Should the kernel refuse, the run
  // goes on: the user can do nothing about it.
  [[maybe_unused]] const base::Status privateMemory = base::makeNonDumpable();
  base::holdStandardStreams();
  base::ignoreBrokenPipes();
  // argv[0] is the program name; a process started without even that gets an
  // empty argument list, which is the plain terminal run.
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return driver::runMain(args);
}
