// The tool's look on a terminal: banner, section rules, numbered steps, the
// result block, report lines, error and info lines. Colour comes from ANSI
// escape sequences, written whether or not standard output is a terminal.
// Every line goes to standard output in one write, at once; SetQuiet(true)
// silences all of it, for runs whose standard output is a JSON document.
// The text arguments are shown as text, never as terminal control: control
// and format characters appear as visible escapes and invalid UTF-8 as U+FFFD
// (base::terminalText); an error or info message longer than a few hundred
// bytes is cut, with a mark. Texts that may come from outside (the device page
// address and code, the report code and link, error and info messages) are
// shown in the terminal's character set: under a locale that is not UTF-8,
// everything but printable ASCII in them is escaped. The program's own words
// (titles, step names and details, the result, the labels) are written in
// UTF-8 whatever the locale, as the language of the run asks.
#pragma once

#include <string>
#include <string_view>

#include "base/terminal_text.h"
#include "ui/language.h"

namespace ui {

// The terminal's character set as the locale variables give it, read as the C
// library reads them for character handling: the first of LC_ALL, LC_CTYPE
// and LANG that is set and not empty names the locale, and it decodes UTF-8
// when its codeset (after the dot, before any "@") is UTF-8, in any case and
// with or without the hyphen. No locale, "C", "POSIX" and a locale without a
// codeset mean a terminal that is not taken to decode UTF-8. Whether the
// locale is installed does not matter: what is asked is what the user's
// terminal expects.
base::TerminalCharset ResolveTerminalCharset(const EnvironmentLookup& lookup = processEnvironment);

// Sets the character set that OutsideText writes for; UTF-8 until then.
// Called once at start-up, before any second thread exists.
void SetTerminalCharset(base::TerminalCharset charset);

// Text that may come from outside, as this terminal may show it; for the
// direct writes of other rooms (a user name, the status page address).
std::string OutsideText(std::string_view text);

// Switches every printing operation below off (true) or on (false). Called at
// most once, on the main thread, before anything is printed.
void SetQuiet(bool q);

void PrintBanner(std::string_view version);
void PrintSection(std::string_view title);
// The sign-in section: the device page address and the code to enter there.
void PrintAuthInfo(std::string_view url, std::string_view code);
// One progress line "[step/total] name detail ✓" (or ✗ when not ok); the name
// is padded to 24 code points so that the details line up.
void PrintStep(int step, int total, std::string_view name, std::string_view detail, bool ok);
// The result block; the level picks the colour of the level name.
void PrintResult(std::string_view natType, std::string_view levelName,
                 std::string_view connectivity, int level);
void PrintReport(std::string_view code, std::string_view url);
void PrintError(std::string_view message);
void PrintInfo(std::string_view message);

}  // namespace ui
