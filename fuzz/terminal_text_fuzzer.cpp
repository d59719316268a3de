// Feeds arbitrary bytes to the terminal sanitiser: whatever comes in, what goes
// out holds no control character and is valid UTF-8; text that has neither a
// control character nor an invalid byte comes out unchanged; and a cut text is
// no longer than its limit allows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/terminal_text.h"
#include "base/utf8.h"

namespace {

bool isControl(char32_t rune) { return rune < 0x20 || (rune >= 0x7F && rune <= 0x9F); }

// Whether `text` is valid UTF-8 free of controls, checked byte by byte here
// rather than with the decoder, so that a fault there shows up too.
bool isCleanText(std::string_view text) {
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
    if (isControl(rune)) return false;
    i += width;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string shown = base::terminalText(text);
  if (!isCleanText(shown)) std::abort();
  if (isCleanText(text) && shown != text) std::abort();
  // Every input byte gives at most four bytes: "\x" and two digits, or U+FFFD
  // (three bytes) for one invalid byte.
  if (shown.size() > 4 * text.size()) std::abort();

  // The first byte picks a limit, so that cuts land everywhere in the text.
  const std::size_t limit = size == 0 ? 0 : data[0];
  const std::string cut = base::terminalText(text, limit);
  if (!isCleanText(cut)) std::abort();
  if (text.size() <= limit) {
    if (cut != shown) std::abort();
  } else {
    if (!cut.ends_with(base::kCutMark)) std::abort();
    const std::string_view body(cut.data(), cut.size() - base::kCutMark.size());
    // What is shown of a cut text is a prefix of what is shown of the whole.
    if (!shown.starts_with(body)) std::abort();
    if (body.size() > 4 * limit) std::abort();
  }
  return 0;
}
