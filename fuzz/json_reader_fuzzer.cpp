// Feeds arbitrary bytes to the record reader, and checks the writer against the
// library's parser: whatever the library parses must come back unchanged from
// the writer's text, and the writer's text must keep to the escaping rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace {

using nlohmann::ordered_json;

// The writer recurses once per nesting level; the program's own records nest
// two levels deep, so deeper documents are parsed but not written back.
constexpr int kMaxWriteDepth = 200;

// Every byte of the writer's compact output must be printable or part of a
// multi-byte character, with no raw "<", ">", "&", U+2028 or U+2029.
void checkEscaping(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20U || c == '<' || c == '>' || c == '&') std::abort();
  }
  if (text.find("\u2028") != std::string_view::npos) std::abort();
  if (text.find("\u2029") != std::string_view::npos) std::abort();
}

// Encodes `value`, checks the text, and returns what the library reads back.
ordered_json writeAndReadBack(const ordered_json& value) {
  const std::string written = base::json::encode(value);
  checkEscaping(written);
  // A parse failure here also means that the writer let invalid UTF-8 through.
  ordered_json reread = ordered_json::parse(written, nullptr, /*allow_exceptions=*/false);
  if (reread.is_discarded()) std::abort();
  return reread;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string token;
  int64_t id = 0;
  bool flag = false;
  const base::json::Field fields[] = {{"access_token", &token}, {"user_id", &id}, {"flag", &flag}};
  const base::Status status = base::json::decodeObject(text, fields);

  int maxDepth = 0;
  const ordered_json parsed = ordered_json::parse(
      text,
      [&maxDepth](int depth, ordered_json::parse_event_t, ordered_json&) {
        if (depth > maxDepth) maxDepth = depth;
        return true;
      },
      /*allow_exceptions=*/false);

  // The reader must agree with the library on what is malformed: syntax errors
  // are exactly those that carry the library's message.
  const bool readerFoundSyntaxError =
      !status.has_value() && status.error().message().starts_with("[json.exception.");
  if (parsed.is_discarded() != readerFoundSyntaxError) std::abort();

  if (!parsed.is_discarded() && maxDepth <= kMaxWriteDepth) {
    if (writeAndReadBack(parsed) != parsed) std::abort();
  }

  // The input as one text value exercises the escaping of arbitrary bytes,
  // invalid UTF-8 included. Only replaced bytes may change, so text that comes
  // back without a replacement character must come back whole; and a second
  // pass must change nothing.
  const ordered_json asText = std::string(text);
  const ordered_json reread = writeAndReadBack(asText);
  if (reread.get_ref<const std::string&>().find("\uFFFD") == std::string::npos &&
      reread != asText) {
    std::abort();
  }
  if (writeAndReadBack(reread) != reread) std::abort();
  return 0;
}
