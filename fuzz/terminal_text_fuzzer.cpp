// Feeds arbitrary bytes to the terminal sanitiser, for a UTF-8 terminal and
// for one that is not: whatever comes in, what goes out is valid UTF-8 and
// holds no control, format or separator character, and for a terminal that is
// not UTF-8 nothing but printable ASCII; text that has none of what is escaped
// and no invalid byte comes out unchanged; and a cut text is no longer than
// its limit allows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/terminal_text.h"

namespace {

using base::TerminalCharset;

bool isControl(char32_t rune) { return rune < 0x20 || (rune >= 0x7F && rune <= 0x9F); }

// Unicode's format characters (Cf) and the line and paragraph separators,
// written out here rather than taken from the sanitiser, so that a fault in
// its table shows up too.
bool isFormatOrSeparator(char32_t rune) {
  return rune == 0x00AD || (rune >= 0x0600 && rune <= 0x0605) || rune == 0x061C || rune == 0x06DD ||
         rune == 0x070F || rune == 0x0890 || rune == 0x0891 || rune == 0x08E2 || rune == 0x180E ||
         (rune >= 0x200B && rune <= 0x200F) || (rune >= 0x2028 && rune <= 0x202E) ||
         (rune >= 0x2060 && rune <= 0x2064) || (rune >= 0x2066 && rune <= 0x206F) ||
         rune == 0xFEFF || (rune >= 0xFFF9 && rune <= 0xFFFB) || rune == 0x110BD ||
         rune == 0x110CD || (rune >= 0x13430 && rune <= 0x1343F) ||
         (rune >= 0x1BCA0 && rune <= 0x1BCA3) || (rune >= 0x1D173 && rune <= 0x1D17A) ||
         rune == 0xE0001 || (rune >= 0xE0020 && rune <= 0xE007F);
}

bool isShownAsItIs(char32_t rune, TerminalCharset charset) {
  if (charset == TerminalCharset::kOther) return rune >= 0x20 && rune < 0x7F;
  return !isControl(rune) && !isFormatOrSeparator(rune);
}

// Whether `text` is valid UTF-8 of characters that `charset` shows as they
// are, checked byte by byte here rather than with the decoder, so that a
// fault there shows up too.
bool isCleanText(std::string_view text, TerminalCharset charset) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t width = 0;
    char32_t rune = 0;
    if (lead < 0x80) {
      width = 1;
      rune = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      width = 2;
      rune = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      width = 3;
      rune = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      width = 4;
      rune = lead & 0x07u;
    } else {
      return false;
    }
    if (i + width > text.size()) return false;
    for (std::size_t k = 1; k < width; ++k) {
      const auto byte = static_cast<unsigned char>(text[i + k]);
      if ((byte & 0xC0) != 0x80) return false;
      rune = (rune << 6) | (byte & 0x3Fu);
    }
    const char32_t minimum = width == 3 ? 0x800 : width == 4 ? 0x10000 : 0;
    if (rune < minimum || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return false;
    if (!isShownAsItIs(rune, charset)) return false;
    i += width;
  }
  return true;
}

void check(std::string_view text, std::size_t limit, TerminalCharset charset) {
  // Every input byte gives at most "\x" and two digits for a control, or
  // U+FFFD for an invalid one; for a terminal that is not UTF-8, "\ufffd"
  // for an invalid byte is the most. A character of two bytes or more never
  // gives more per byte: "\u" and four digits for two or three bytes, "\U"
  // and eight for four.
  const std::size_t perByte = charset == TerminalCharset::kUtf8 ? 4 : 6;

  const std::string shown = base::terminalText(text, charset);
  if (!isCleanText(shown, charset)) std::abort();
  if (isCleanText(text, charset) && shown != text) std::abort();
  if (shown.size() > perByte * text.size()) std::abort();

  const std::string cut = base::terminalText(text, limit, charset);
  if (!isCleanText(cut, charset)) std::abort();
  if (text.size() <= limit) {
    if (cut != shown) std::abort();
    return;
  }
  const std::string_view mark =
      charset == TerminalCharset::kUtf8 ? base::kCutMark : base::kAsciiCutMark;
  if (!cut.ends_with(mark)) std::abort();
  const std::string_view body(cut.data(), cut.size() - mark.size());
  // What is shown of a cut text is a prefix of what is shown of the whole.
  if (!shown.starts_with(body)) std::abort();
  if (body.size() > perByte * limit) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first byte picks a limit, so that cuts land everywhere in the text.
  const std::size_t limit = size == 0 ? 0 : data[0];
  check(text, limit, TerminalCharset::kUtf8);
  check(text, limit, TerminalCharset::kOther);
  return 0;
}
