// JSON as this program writes and reads it.
//
// Writing: records are built as nlohmann::ordered_json, whose members keep their
// insertion order, so a record is written in the order its fields are declared.
// A map is built as an nlohmann::json object, which keeps its keys sorted, and
// may be stored inside an ordered_json as it is. The library's own serializer is
// not used because peers and the status page rely on an escaping it cannot do:
// "<", ">", "&", U+2028 and U+2029 escaped, short escapes for exactly five
// control characters, and every byte that is not valid UTF-8 replaced.
//
// Reading: a document is decoded straight into the caller's record through a
// list of Fields, each binding a JSON key to one member of the record.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace base::json {

// The compact form: no white space between tokens and no line break at the end.
// Texts and keys are UTF-8 with only the characters above escaped; integers are
// decimal. Floats are rendered by the library's number formatting, and
// non-finite ones as null. The writer recurses once per nesting level, which is
// fine for the shallow records the program builds.
std::string encode(const nlohmann::ordered_json& value);

// One member or element per line, each line indented by `indent` once per
// nesting level, a space after every colon, empty objects and arrays kept as {}
// and [], and no line break after the last closing bracket. Escaping is that of
// encode().
std::string encodeIndented(const nlohmann::ordered_json& value, std::string_view indent);

// Binds the JSON key `key` to one member of the caller's record. Keys are ASCII.
struct Field {
  std::string_view key;
  std::variant<std::string*, int64_t*, bool*> target;
};

// Decodes `text`, which must be exactly one JSON value with nothing but white
// space after it, into the members that `fields` point to.
//
// A top-level null leaves every member untouched; any other value but an object
// is an error. Each member of the object is taken in document order (a key that
// occurs twice is applied twice, so the later one wins) and goes to the field
// whose key equals it exactly, or else to the first field whose key equals it
// ignoring letter case. Members without a field are skipped whatever they hold;
// a null leaves its field untouched. A text field takes only a string, a boolean
// field only true or false, and an integer field only an integer literal within
// the int64 range: 1.5, 1.0, 1e2 and 9223372036854775808 are all errors.
//
// Members are written as they are met, so on error some of them may already
// hold new values: decode into a fresh record and drop it when this fails.
// Malformed text (empty text and trailing data included) fails with the JSON
// library's own message and wins over a wrong type anywhere in the document;
// otherwise the first wrong type fails with a message naming its key.
Status decodeObject(std::string_view text, std::span<const Field> fields);

}  // namespace base::json
