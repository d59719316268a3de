// The language of the run: Chinese ("zh", the default) or English ("en").
// It is decided once at start-up from the command line or the locale
// variables, and every user-facing text is then picked with T.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ui {

// Reads one environment variable: its value, or nothing when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The lookup that reads this process's environment.
std::optional<std::string> processEnvironment(const std::string& name);

// Decides the language from `args` (the arguments after the program name):
// the last "--lang VALUE" or "--lang=VALUE" wins; without a value, the first
// non-empty one of LC_ALL, LC_MESSAGES and LANG. Gives "zh" or "en", or an
// error whose message is meant for the user as it is. Changes nothing.
base::Expected<std::string> ResolveLanguage(const std::vector<std::string>& args,
                                            const EnvironmentLookup& lookup = processEnvironment);

// Makes the current language "en" when `code` is exactly "en", and "zh" for
// any other value. Called once at start-up, before any second thread exists.
void SetLanguage(std::string_view code);

// The current language: "zh" until SetLanguage says otherwise, then "zh" or "en".
std::string_view currentLanguage();

// Picks the text of the current language: `en` in an English run, `zh`
// otherwise. It returns one of its own arguments, so callers pass texts that
// outlive the use of the result (in practice, string literals).
const char* T(const char* zh, const char* en);

// T for a sentence with values in it: the picked text with each placeholder
// "{0}" to "{9}" replaced by the value at that position, so that each
// language orders the sentence as it needs. Values go in as they are, never
// read for placeholders; a placeholder without a value stays as it is.
std::string T(const char* zh, const char* en, std::initializer_list<std::string_view> values);

// Quotes `text` for a message: between double quotes, with `"` and `\`
// escaped, control and other non-printable characters written as escapes
// (\n, \x01, \u00a0, \U000e0001), invalid UTF-8 bytes as \xNN, and printable
// characters, Chinese included, as they are. Exposed for its tests.
std::string quoteText(std::string_view text);

// Removes leading and trailing Unicode white space and lower-cases the rest
// (Unicode simple case mapping); invalid UTF-8 bytes become U+FFFD. Exposed
// for its tests.
std::string normalizeLanguageValue(std::string_view value);

}  // namespace ui
