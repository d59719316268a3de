// The tool's look on a terminal: every byte the program shows there is written
// by a function below named for what it shows, each block in one write.
// Text arguments never control the terminal (base::terminalText); those that
// may come from outside are shown in the terminal's character set.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/terminal_text.h"
#include "ui/language.h"

namespace ui {

// The terminal's character set from the first non-empty of LC_ALL, LC_CTYPE
// and LANG, as the C library reads it: UTF-8 when its codeset is (any case,
// hyphen or not), else kOther, whether or not the locale is installed.
base::TerminalCharset ResolveTerminalCharset(const EnvironmentLookup& lookup = processEnvironment);

// Sets the character set that text from outside is written in; UTF-8 until
// then. Called once at start-up, before any second thread exists.
void SetTerminalCharset(base::TerminalCharset charset);

// Whether the operations below write escape sequences: the colours, and the
// erase that clears the sign-in's waiting line. Off when NO_COLOR is set and
// not empty, whatever its value, and on otherwise.
enum class Colour { kOn, kOff };
Colour ResolveColour(const EnvironmentLookup& lookup = processEnvironment);

// Sets whether escape sequences are written; on until then. Called once at
// start-up, before any second thread exists.
void SetColour(Colour colour);

// Switches every printing operation below off (true) or on (false), but for
// PrintCommandLineError, whose line goes to standard error. Called at most
// once, on the main thread, before anything is printed.
void SetQuiet(bool q);

// The answers to --help and --version.
void PrintUsage();
void PrintVersion(std::string_view version);
// A command line that the program cannot run, on standard error: `message`
// as it is, since it is made for the terminal (a value of the user's is
// quoted in it).
void PrintCommandLineError(std::string_view message);

void PrintBanner(std::string_view version);
void PrintSection(std::string_view title);
// The sign-in section: the device page address and the code to enter there.
void PrintAuthInfo(std::string_view url, std::string_view code);
// The line that says the sign-in waits for approval, with frame `cycle` of
// its spinner. It starts with a carriage return and has no line feed, so
// each frame overwrites the one before.
void PrintSignInWaiting(uint64_t cycle);
// The verdicts that replace the waiting line, erasing it first: the approval,
// with the name of the account, and the device code's expiry.
void PrintSignedIn(std::string_view username);
void PrintDeviceCodeExpired();
// Ends the waiting line without a verdict, so that whatever is shown next
// starts a line of its own.
void EndSignInWaiting();
// The account that a run uses from the credentials file.
void PrintStoredAccount(std::string_view username);
// The service refused the stored account, and a new sign-in starts.
void PrintSessionExpired();
// The allowance before the detection: the tests left today when the service
// counts any, then the blank line that sets the detection apart.
void PrintAllowance(int64_t remainingTests);
// One progress line "[step/total] name detail ✓" (or ✗ when not ok); the name
// is padded to 24 code points so that the details line up.
void PrintStep(int step, int total, std::string_view name, std::string_view detail, bool ok);
// The result block; the level picks the colour of the level name.
void PrintResult(std::string_view natType, std::string_view levelName,
                 std::string_view connectivity, int level);

// The diagnosis as the terminal shows it, its words already in the run's
// language: the facts as label and value, then the findings and the advice,
// one line each.
struct DiagnosisLines {
  // How a value reads: as a plain fact, or as good or bad news.
  enum class Tone { kPlain, kGood, kBad };
  struct Fact {
    // Ends in the language's colon, as the result block's labels do.
    std::string label;
    // The program's own words and the addresses it writes.
    std::string value;
    Tone tone = Tone::kPlain;
    // What the router said in its own words, shown as outside text after the
    // value; empty for none.
    std::string note;
  };
  std::vector<Fact> facts;
  std::vector<std::string> findings;
  std::vector<std::string> advice;
};
// The diagnosis block under the result block; a list without lines is left
// out with its heading.
void PrintDiagnosis(const DiagnosisLines& lines);
void PrintReport(std::string_view code, std::string_view url);
// Why the report could not be uploaded, in place of its code and link.
void PrintReportNotUploaded(std::string_view reason);
// The blank line that closes a terminal run's output.
void PrintRunEnd();
void PrintError(std::string_view message);
void PrintInfo(std::string_view message);

// The browser run: its heading with the status page's address, which a
// browser is asked to open, and what to do if none opens.
void PrintStatusPageAddress(std::string_view url);
// The status server could not start, and why.
void PrintStatusServerFailed(std::string_view message);
// The closing line once the result is on the page.
void PrintResultOnPage();

}  // namespace ui
