#include "driver/entry.h"

#include <string>

#include "base/error.h"
#include "build_config.h"
#include "driver/cli_run.h"
#include "driver/exit_status.h"
#include "driver/gui_run.h"
#include "driver/run_sequence.h"
#include "ui/language.h"
#include "ui/terminal.h"

namespace driver {

int runMain(const std::vector<std::string>& args) {
  // The language comes first, so that a bad --lang value wins over every
  // other argument, --help and --version included.
  base::Expected<std::string> language = ui::ResolveLanguage(args);
  if (!language) {
    ui::PrintCommandLineError(language.error().message());
    return kExitLanguageError;
  }
  ui::SetLanguage(*language);
  // The character set comes from the locale's own variables, apart from the
  // language: a run in either language may write to a terminal of either kind.
  ui::SetTerminalCharset(ui::ResolveTerminalCharset());
  ui::SetColour(ui::ResolveColour());

  // Options are matched exactly; near variants (-json, --JSON, --gui=1) are
  // ignored like any other unknown argument. Whichever of help and version
  // comes first answers.
  bool json = false;
  Diagnose diagnose = Diagnose::kSkip;
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      ui::PrintUsage();
      return kExitOk;
    }
    if (arg == "--version" || arg == "-version") {
      ui::PrintVersion(build_config::kVersion);
      return kExitOk;
    }
    if (arg == "--json") json = true;
    if (arg == "--diagnose") diagnose = Diagnose::kAfterDetection;
  }

  // The browser run shows its progress on the page and on the terminal, so a
  // JSON flag beside --gui has no effect.
  for (const std::string& arg : args) {
    if (arg == "--gui" || arg == "-gui") return runGUI(diagnose);
  }
  return runCLI(json, diagnose);
}

}  // namespace driver
