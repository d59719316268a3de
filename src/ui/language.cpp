#include "ui/language.h"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <cstdlib>

#include "base/hex.h"
#include "base/terminal_text.h"
#include "base/utf8.h"

namespace ui {
namespace {

// Points at one of two literals, so it needs no constructor at start-up.
constinit std::string_view currentLang = "zh";

constexpr std::string_view kLangOption = "--lang";
constexpr std::string_view kLangPrefix = "--lang=";
constexpr std::array<const char*, 3> kLocaleVariables = {"LC_ALL", "LC_MESSAGES", "LANG"};

// The locale whose character classes answer lower-casing and printability of
// non-ASCII text. It is made on first use only: a run whose language value is
// plain ASCII, which is almost every run, never pays for it. It is used with
// the *_l functions, so the process's global locale stays untouched. Null
// when the C library has no C.UTF-8, in which case non-ASCII text keeps its
// case.
locale_t unicodeLocale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return locale;
}

bool isAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Unicode white space (the White_Space property).
bool isWhiteSpace(char32_t rune) {
  switch (rune) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return rune >= 0x2000 && rune <= 0x200A;
  }
}

// Space separators other than the ASCII space (category Zs). They look like
// a plain space on the screen, so quoting shows them as escapes.
bool isWideSpace(char32_t rune) {
  return rune == 0xA0 || rune == 0x1680 || (rune >= 0x2000 && rune <= 0x200A) || rune == 0x202F ||
         rune == 0x205F || rune == 0x3000;
}

bool isPrivateUse(char32_t rune) { return (rune >= 0xE000 && rune <= 0xF8FF) || rune >= 0xF0000; }

// Whether quoting may show `rune` as it is: letters, marks, numbers,
// punctuation, symbols and the ASCII space. The C library's class "print"
// also admits format characters, private-use characters and other spaces,
// which would hide what the user typed, so those are excluded here.
bool isPrintable(char32_t rune) {
  if (rune < 0x80) return rune >= 0x20 && rune < 0x7F;
  if (rune < 0xA0 || isWideSpace(rune) || isPrivateUse(rune) || base::isFormatOrSeparator(rune)) {
    return false;
  }
  const locale_t locale = unicodeLocale();
  return locale == locale_t{} || iswprint_l(static_cast<wint_t>(rune), locale) != 0;
}

char32_t toLower(char32_t rune) {
  if (rune < 0x80) {
    return rune >= U'A' && rune <= U'Z' ? rune + (U'a' - U'A') : rune;
  }
  const locale_t locale = unicodeLocale();
  if (locale == locale_t{}) return rune;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(rune), locale));
}

std::string_view trimWhiteSpace(std::string_view text) {
  while (!text.empty()) {
    const base::DecodedRune first = base::decodeRune(text);
    if (!first.valid || !isWhiteSpace(first.rune)) break;
    text.remove_prefix(first.width);
  }
  // Walking backwards through UTF-8 is error-prone; the white space at the
  // end is found by decoding forwards and remembering where it began.
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const base::DecodedRune rune = base::decodeRune(text.substr(pos));
    pos += rune.width;
    if (!rune.valid || !isWhiteSpace(rune.rune)) end = pos;
  }
  return text.substr(0, end);
}

void appendEscapedRune(std::string& out, char32_t rune) {
  if (rune == U'"' || rune == U'\\') {
    out += '\\';
    out += static_cast<char>(rune);
    return;
  }
  if (isPrintable(rune)) {
    base::appendRune(out, rune);
    return;
  }
  switch (rune) {
    case U'\a':
      out += "\\a";
      return;
    case U'\b':
      out += "\\b";
      return;
    case U'\f':
      out += "\\f";
      return;
    case U'\n':
      out += "\\n";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\t':
      out += "\\t";
      return;
    case U'\v':
      out += "\\v";
      return;
    default:
      base::appendEscape(out, rune, base::C1Escape::kAsCodePoint);
      return;
  }
}

}  // namespace

std::optional<std::string> processEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const base::DecodedRune rune = base::decodeRune(text);
    if (rune.valid) {
      appendEscapedRune(out, rune.rune);
    } else {
      out += "\\x";
      base::appendHex(out, static_cast<unsigned char>(text[0]), 2);
    }
    text.remove_prefix(rune.width);
  }
  out += '"';
  return out;
}

std::string normalizeLanguageValue(std::string_view value) {
  const std::string_view trimmed = trimWhiteSpace(value);
  std::string lowered;
  lowered.reserve(trimmed.size());
  if (isAscii(trimmed)) {
    for (char c : trimmed) lowered += static_cast<char>(toLower(static_cast<unsigned char>(c)));
    return lowered;
  }
  for (std::string_view rest = trimmed; !rest.empty();) {
    const base::DecodedRune rune = base::decodeRune(rest);
    base::appendRune(lowered, toLower(rune.rune));
    rest.remove_prefix(rune.width);
  }
  return lowered;
}

base::Expected<std::string> ResolveLanguage(const std::vector<std::string>& args,
                                            const EnvironmentLookup& lookup) {
  std::string value;
  bool optionSeen = false;
  // The argument after "--lang" is examined in its turn as well, so that
  // "--lang --lang=en" reads as two options; the later one wins.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.starts_with(kLangPrefix)) {
      value = arg.substr(kLangPrefix.size());
      optionSeen = true;
    } else if (arg == kLangOption) {
      if (i + 1 == args.size()) return base::failure("--lang requires zh or en");
      value = args[i + 1];
      optionSeen = true;
    }
  }

  if (value.empty()) {
    for (const char* name : kLocaleVariables) {
      std::optional<std::string> found = lookup(name);
      if (found && !found->empty()) {
        value = std::move(*found);
        break;
      }
    }
  }

  const std::string v = normalizeLanguageValue(value);
  // Chinese is tested first: it is the answer when nothing is known.
  if (v.empty() || v.starts_with("zh")) return std::string("zh");
  if (v == "en" || v.starts_with("en_") || v.starts_with("en-")) return std::string("en");
  // A locale that is neither Chinese nor English (C, POSIX, fr_FR...) still
  // gets an answer, but a language the user asked for by name must be one we
  // speak.
  if (!optionSeen) return std::string("en");
  return base::failure("unsupported language " + quoteText(v) + "; use zh or en");
}

void SetLanguage(std::string_view code) { currentLang = code == "en" ? "en" : "zh"; }

std::string_view currentLanguage() { return currentLang; }

const char* T(const char* zh, const char* en) { return currentLang == "en" ? en : zh; }

std::string T(const char* zh, const char* en, std::initializer_list<std::string_view> values) {
  std::string_view text = T(zh, en);
  std::string out;
  for (std::size_t open = text.find('{'); open != std::string_view::npos; open = text.find('{')) {
    out.append(text.substr(0, open));
    text.remove_prefix(open);
    const bool placeholder = text.size() >= 3 && text[1] >= '0' && text[1] <= '9' &&
                             text[2] == '}' &&
                             static_cast<std::size_t>(text[1] - '0') < values.size();
    if (placeholder) {
      out.append(values.begin()[text[1] - '0']);
      text.remove_prefix(3);
    } else {
      out += '{';
      text.remove_prefix(1);
    }
  }
  out.append(text);
  return out;
}

}  // namespace ui
