/*
 * Checks the choice of the run's language, the cleaning and quoting of the value it rests on, and
 * the picking and filling of texts. The resolving tests pass arguments and an environment in and
 * compare the returned language or error, so they leave the current language alone. The error rows
 * also run through normalizing and quoting, since the message shows the lower-cased, quoted value.
 * The tests at the end do change the current language, which is shared by the whole process, and
 * so run on a fixture that resets it.
 */
#include "ui/language.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/terminal_text.h"
#include "base/utf8.h"

namespace ui {
namespace {

using Environment = std::map<std::string, std::string>;

// The returned lookup holds only a reference to `environment`, so the map must outlive it. A name
// mapped to "" comes back as an empty string and an absent name as nothing, which lets the table
// tell an empty variable from an unset one.
EnvironmentLookup lookupIn(const Environment& environment) {
  return [&environment](const std::string& name) -> std::optional<std::string> {
    auto found = environment.find(name);
    if (found == environment.end()) return std::nullopt;
    return found->second;
  };
}

// Rows use designated initializers, which must follow the order of these members; a member left
// out is empty.
struct ResolveCase {
  const char* comment;
  std::vector<std::string> args;
  Environment environment;
  // The expected language, or else the expected error text.
  std::string language;
  // Decides which way a row is checked: empty means that resolving must succeed and give
  // `language`, anything else is the complete message expected.
  std::string error;
};

// Built on the first call and kept until the program ends, so the reference that lookupIn takes to
// a row's environment stays valid.
const std::vector<ResolveCase>& resolveCases() {
  // Two rows look alike but take different paths. "--lang=" leaves the value empty, so LANG is
  // read; "fr_FR.UTF-8" then becomes "fr_fr.utf-8" and is refused, because the option was seen.
  // "--lang=  " is not empty, so the locale is never read; trimming empties it afterwards, and an
  // empty value means "zh" even though LANG is English. The row with "ÉN" needs the C library to
  // have C.UTF-8, as without it the É would keep its case.
  static const std::vector<ResolveCase> cases = {
      {.comment = "locale only, Chinese",
       .environment = {{"LANG", "zh_CN.UTF-8"}},
       .language = "zh"},
      {.comment = "locale only, English",
       .environment = {{"LANG", "en_US.UTF-8"}},
       .language = "en"},
      {.comment = "nothing set means Chinese", .language = "zh"},
      {.comment = "all three empty means Chinese",
       .environment = {{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", ""}},
       .language = "zh"},
      {.comment = "C locale gives English", .environment = {{"LANG", "C"}}, .language = "en"},
      {.comment = "POSIX locale gives English",
       .environment = {{"LANG", "POSIX"}},
       .language = "en"},
      {.comment = "C.UTF-8 gives English", .environment = {{"LANG", "C.UTF-8"}}, .language = "en"},
      {.comment = "a foreign locale gives English",
       .environment = {{"LANG", "fr_FR.UTF-8"}},
       .language = "en"},
      {.comment = "an empty LC_ALL is skipped",
       .environment = {{"LC_ALL", ""}, {"LANG", "en_GB.UTF-8"}},
       .language = "en"},
      {.comment = "the first non-empty variable wins",
       .environment = {{"LC_ALL", "zh_TW.UTF-8"}, {"LANG", "en_US.UTF-8"}},
       .language = "zh"},
      {.comment = "LC_MESSAGES comes before LANG",
       .environment = {{"LC_MESSAGES", "en_US.UTF-8"}, {"LANG", "zh_CN.UTF-8"}},
       .language = "en"},
      {.comment = "option in capitals", .args = {"--lang=EN"}, .language = "en"},
      {.comment = "option with spaces around the value", .args = {"--lang= en "}, .language = "en"},
      {.comment = "option value with Unicode spaces around it",
       .args = {"--lang=\u3000en\u00a0"},
       .language = "en"},
      {.comment = "separate value with a region", .args = {"--lang", "En_us"}, .language = "en"},
      {.comment = "separate value with a script",
       .args = {"--lang", "zh-Hant"},
       .environment = {{"LANG", "en_US.UTF-8"}},
       .language = "zh"},
      {.comment = "attached value with a region", .args = {"--lang=ZH_cn"}, .language = "zh"},
      {.comment = "anything after zh is Chinese", .args = {"--lang=zhx"}, .language = "zh"},
      {.comment = "an English word is not English",
       .args = {"--lang", "english"},
       .error = "unsupported language \"english\"; use zh or en"},
      {.comment = "an encoding suffix needs en_ or en-",
       .args = {"--lang=en.UTF-8"},
       .error = "unsupported language \"en.utf-8\"; use zh or en"},
      {.comment = "an option value never falls back to the locale",
       .args = {"--lang=fr"},
       .environment = {{"LANG", "en_US.UTF-8"}},
       .error = "unsupported language \"fr\"; use zh or en"},
      {.comment = "an empty option value takes the locale, but strictly",
       .args = {"--lang="},
       .environment = {{"LANG", "fr_FR.UTF-8"}},
       .error = "unsupported language \"fr_fr.utf-8\"; use zh or en"},
      {.comment = "an empty option value with an English locale",
       .args = {"--lang="},
       .environment = {{"LANG", "en_US.UTF-8"}},
       .language = "en"},
      {.comment = "an empty option value without a locale", .args = {"--lang="}, .language = "zh"},
      {.comment = "a blank option value is Chinese",
       .args = {"--lang=  "},
       .environment = {{"LANG", "en_US.UTF-8"}},
       .language = "zh"},
      {.comment = "the last option wins (attached)",
       .args = {"--lang", "en", "--lang=zh"},
       .language = "zh"},
      {.comment = "the last option wins (separate)",
       .args = {"--lang=zh", "--lang", "en"},
       .language = "en"},
      {.comment = "a trailing --lang fails whatever came before",
       .args = {"--lang=en", "--lang"},
       .error = "--lang requires zh or en"},
      {.comment = "--lang alone",
       .args = {"--lang"},
       .environment = {{"LANG", "en_US.UTF-8"}},
       .error = "--lang requires zh or en"},
      {.comment = "a value that is itself an option is read again",
       .args = {"--lang", "--lang=en"},
       .language = "en"},
      {.comment = "--lang as the value of --lang",
       .args = {"--lang", "--lang"},
       .error = "--lang requires zh or en"},
      {.comment = "--help as the value",
       .args = {"--lang", "--help"},
       .error = "unsupported language \"--help\"; use zh or en"},
      {.comment = "a single dash is no option",
       .args = {"-lang", "en"},
       .environment = {{"LANG", "zh_CN.UTF-8"}},
       .language = "zh"},
      {.comment = "capitals are no option",
       .args = {"--LANG=en"},
       .environment = {{"LANG", "zh_CN.UTF-8"}},
       .language = "zh"},
      {.comment = "a longer name is no option",
       .args = {"--language=en"},
       .environment = {{"LANG", "zh_CN.UTF-8"}},
       .language = "zh"},
      {.comment = "other arguments are ignored",
       .args = {"--json", "-v", "--gui=1"},
       .environment = {{"LANG", "en_US.UTF-8"}},
       .language = "en"},
      {.comment = "the message shows the lower-cased Unicode value",
       .args = {"--lang=ÉN"},
       .error = "unsupported language \"én\"; use zh or en"},
      {.comment = "the message escapes control characters",
       .args = {"--lang=e\x01n\t"},
       .error = "unsupported language \"e\\x01n\"; use zh or en"},
      {.comment = "the message keeps Chinese as it is",
       .args = {"--lang=中文"},
       .error = "unsupported language \"中文\"; use zh or en"},
  };
  return cases;
}

TEST(ResolveLanguageTest, Cases) {
  for (const ResolveCase& c : resolveCases()) {
    // Adds the row's description to a failure, which otherwise would show only the line shared by
    // all rows.
    SCOPED_TRACE(c.comment);
    base::Expected<std::string> got = ResolveLanguage(c.args, lookupIn(c.environment));
    if (c.error.empty()) {
      // ASSERT rather than EXPECT, because the next line dereferences the result. A failure here
      // leaves the test, so later rows do not run.
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.language);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(ResolveLanguageTest, ReadsTheProcessEnvironmentByDefault) {
  const char* saved = std::getenv("LC_ALL");
  // Copied before the first setenv, which may invalidate the pointer that getenv returned. Nothing
  // and an empty string are kept apart, so that a variable that was not set is removed again
  // rather than left empty.
  const std::optional<std::string> restore =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  // LC_ALL is the first variable consulted, so whatever LC_MESSAGES and LANG hold on the machine
  // cannot change the answer.
  ASSERT_EQ(setenv("LC_ALL", "en_AU.UTF-8", 1), 0);
  base::Expected<std::string> english = ResolveLanguage({});
  ASSERT_EQ(setenv("LC_ALL", "zh_SG.UTF-8", 1), 0);
  base::Expected<std::string> chinese = ResolveLanguage({});
  // The variable is put back before the results are checked, since a failing ASSERT below would
  // return and leave it changed for later tests.
  if (restore) {
    setenv("LC_ALL", restore->c_str(), 1);
  } else {
    unsetenv("LC_ALL");
  }
  ASSERT_TRUE(english.has_value());
  ASSERT_TRUE(chinese.has_value());
  EXPECT_EQ(*english, "en");
  EXPECT_EQ(*chinese, "zh");
}

TEST(NormalizeLanguageValueTest, TrimsAndLowerCases) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {" EN_us\t\n", "en_us"},
      {"\u3000Zh-Hant\u00a0\u2003", "zh-hant"},  // ideographic, no-break and em spaces
      {"\u0085en\u2028", "en"},                  // next line and line separator
      {"\u200bEN", "\u200ben"},                  // a zero-width space is not white space
      {"En Us", "en us"},                        // inner space is kept
      {"ÉΣİ", "éσi"},                            // Unicode lower case, not just ASCII
      {"\xff"
       "EN",
       "\uFFFDen"},                  // an invalid byte becomes U+FFFD
      {"\xe4\xb8", "\uFFFD\uFFFD"},  // a cut-off sequence, byte by byte
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalizeLanguageValue(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(QuoteTextTest, EscapesWhatCannotBeSeen) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"fr", R"("fr")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
      {"中文 é", "\"中文 é\""},                           // printable, shown as they are
      {"\u00a0\u3000", R"("\u00a0\u3000")"},              // spaces other than U+0020
      {"\u0085\u2028", R"("\u0085\u2028")"},              // C1 control, line separator
      {"\u200b\ufeff\u00ad", R"("\u200b\ufeff\u00ad")"},  // invisible format characters
      {"\ue000", R"("\ue000")"},                          // private use
      {"\U000E0001", R"("\U000e0001")"},                  // a format character above U+FFFF
      {"\U0001F600", "\"\U0001F600\""},                   // an emoji is printable
      {"\xff", R"("\xff")"},                              // an invalid byte
      {"\uFFFD", "\"\uFFFD\""},                           // the replacement character itself
      {"", R"("")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quoteText(c.input), c.expected) << "input: " << c.input;
  }
}

// A quoted message hides nothing that the terminal is kept from seeing, and
// shows it in the same escape: one table of format characters serves both,
// and a second one that lacks a character fails here.
TEST(QuoteTextTest, EscapesWhatTerminalTextEscapesInTheSameForm) {
  // Offending runes are collected and compared once after the loop, so a gap in the tables shows
  // up as a list instead of stopping at the first rune.
  std::vector<char32_t> shownRaw;
  std::vector<char32_t> shownOtherwise;
  for (char32_t rune = 0; rune <= 0x10FFFF; ++rune) {
    // Surrogates are not characters and have no valid UTF-8 form.
    if (rune >= 0xD800 && rune <= 0xDFFF) continue;
    std::string text;
    base::appendRune(text, rune);
    const std::string shown = base::terminalText(text, base::TerminalCharset::kUtf8);
    // The comparison goes one way only: quoting may escape runes that the terminal text leaves
    // alone.
    if (shown == text) continue;
    const std::string quoted = quoteText(text);
    if (quoted == '"' + text + '"') shownRaw.push_back(rune);
    // Controls have escapes of their own in a quoted message (\n, \u0085).
    if (rune >= 0xA0 && quoted != '"' + shown + '"') shownOtherwise.push_back(rune);
  }
  EXPECT_EQ(shownRaw, std::vector<char32_t>{});
  EXPECT_EQ(shownOtherwise, std::vector<char32_t>{});
}

// A test that calls SetLanguage belongs on this fixture. TearDown also runs after a failed ASSERT,
// so one failure does not turn later tests English.
class LanguageTest : public ::testing::Test {
 protected:
  // Every test leaves the process in Chinese, the state it starts in.
  void TearDown() override { SetLanguage("zh"); }
};

TEST_F(LanguageTest, TPicksChineseUntilEnglishIsSet) {
  // STREQ compares the characters; EXPECT_EQ on two `const char*` would compare addresses.
  EXPECT_STREQ(T("开始检测", "Starting detection"), "开始检测");
  EXPECT_EQ(currentLanguage(), "zh");
  SetLanguage("zh");
  EXPECT_STREQ(T("开始检测", "Starting detection"), "开始检测");
  SetLanguage("en");
  EXPECT_STREQ(T("开始检测", "Starting detection"), "Starting detection");
  EXPECT_EQ(currentLanguage(), "en");
}

TEST_F(LanguageTest, OnlyExactlyEnMakesEnglish) {
  for (const char* code : {"EN", "fr", "en_US", " en", ""}) {
    // Starts from English so that the fall back to "zh" is visible; from Chinese, a call that did
    // nothing would pass as well.
    SetLanguage("en");
    SetLanguage(code);
    EXPECT_EQ(currentLanguage(), "zh") << "code: " << code;
    EXPECT_STREQ(T("中", "en"), "中") << "code: " << code;
  }
}

TEST_F(LanguageTest, TFillsEachLanguagesSentenceByPosition) {
  // A lambda, so that T runs again after the language changes. With the values "3" and "5", {1} is
  // "5" and {0} is "3" in both sentences, though they appear in opposite order.
  const auto sentence = [] { return T("{1} 次中有 {0} 次", "{0} of {1}", {"3", "5"}); };
  EXPECT_EQ(sentence(), "5 次中有 3 次");
  SetLanguage("en");
  EXPECT_EQ(sentence(), "3 of 5");
}

// In "{0}{1}" the first value, "{1}", goes straight to the output, and the scan resumes after the
// placeholder in the original text, giving "{1}" followed by "}{". In "{10}" the character after
// the digit is not a closing brace, so the opening brace is copied alone and the rest follows as
// text. "{2}" stays because only positions 0 and 1 have values.
TEST_F(LanguageTest, TInsertsValuesAsTheyAre) {
  struct Case {
    const char* name;
    const char* text;
    const char* expected;
  };
  // The values are "{1}" and "}{".
  const Case cases[] = {
      {.name = "a value is never read for placeholders", .text = "{0}{1}", .expected = "{1}}{"},
      {.name = "a placeholder twice", .text = "{1}-{1}", .expected = "}{-}{"},
      {.name = "braces around no digit", .text = "{x} {} {", .expected = "{x} {} {"},
      {.name = "two digits", .text = "{10}", .expected = "{10}"},
      {.name = "a placeholder without a value", .text = "a {2}", .expected = "a {2}"},
      {.name = "no placeholder", .text = "plain", .expected = "plain"},
  };
  for (const Case& c : cases) {
    // The same text is passed for both languages, so the result does not depend on which one is
    // current.
    EXPECT_EQ(T(c.text, c.text, {"{1}", "}{"}), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace ui
