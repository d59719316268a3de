// The tool's look on a terminal: banner, section rules, numbered steps, the
// result block, report lines, error and info lines. Colour comes from ANSI
// escape sequences, written whether or not standard output is a terminal.
// Every line goes to standard output in one write, at once; SetQuiet(true)
// silences all of it, for runs whose standard output is a JSON document.
// The text arguments are shown as text, never as terminal control: control
// characters appear as visible escapes and invalid UTF-8 as U+FFFD
// (base::terminalText); an error or info message longer than a few hundred
// bytes is cut, with a mark.
#pragma once

#include <string_view>

namespace ui {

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
