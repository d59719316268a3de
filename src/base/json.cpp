#include "base/json.h"

#include <charconv>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/ascii.h"
#include "base/hex.h"
#include "base/utf8.h"

namespace base::json {
namespace {

using nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// Writing

std::string_view shortEscape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return {};
  }
}

void appendString(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80U) {
      // Each byte that does not belong to a well-formed sequence is replaced on
      // its own; the bytes after it are judged afresh.
      const DecodedRune rune = decodeRune(text.substr(i));
      const size_t length = rune.width;
      const std::string_view sequence = text.substr(i, length);
      if (!rune.valid) {
        out.append("\\ufffd");
        i += 1;
        continue;
      }
      // The line and paragraph separators end a line inside a JavaScript
      // string literal, so a page that embeds this JSON must not see them raw.
      if (sequence == "\u2028") {
        out.append("\\u2028");
      } else if (sequence == "\u2029") {
        out.append("\\u2029");
      } else {
        out.append(sequence);
      }
      i += length;
      continue;
    }
    if (const std::string_view escape = shortEscape(c); !escape.empty()) {
      out.append(escape);
    } else if (c < 0x20U || c == '<' || c == '>' || c == '&') {
      // "<", ">" and "&" are escaped so that JSON placed inside HTML can neither
      // open or close a tag nor start an entity.
      out.append("\\u00");
      appendHex(out, c, 2);
    } else {
      out.push_back(static_cast<char>(c));
    }
    i += 1;
  }
  out.push_back('"');
}

template <class Integer>
void appendInteger(std::string& out, Integer value) {
  char buffer[24];
  const auto [end, error] = std::to_chars(std::begin(buffer), std::end(buffer), value);
  static_cast<void>(error);  // 24 characters hold every 64-bit integer.
  out.append(std::begin(buffer), end);
}

class Writer {
 public:
  // An empty indent gives the compact form.
  explicit Writer(std::string_view indent) : indent_(indent) {}

  void write(const ordered_json& value, size_t depth) {
    switch (value.type()) {
      case ordered_json::value_t::null:
        out_.append("null");
        break;
      case ordered_json::value_t::boolean:
        out_.append(value.get<bool>() ? "true" : "false");
        break;
      case ordered_json::value_t::number_integer:
        appendInteger(out_, value.get<ordered_json::number_integer_t>());
        break;
      case ordered_json::value_t::number_unsigned:
        appendInteger(out_, value.get<ordered_json::number_unsigned_t>());
        break;
      case ordered_json::value_t::string:
        appendString(out_, value.get_ref<const ordered_json::string_t&>());
        break;
      case ordered_json::value_t::object:
        writeObject(value.get_ref<const ordered_json::object_t&>(), depth);
        break;
      case ordered_json::value_t::array:
        writeArray(value.get_ref<const ordered_json::array_t&>(), depth);
        break;
      case ordered_json::value_t::number_float:
      case ordered_json::value_t::binary:
      case ordered_json::value_t::discarded:
        // The program never writes these; the library's form is good enough.
        out_.append(value.dump());
        break;
    }
  }

  std::string take() { return std::move(out_); }

 private:
  void writeObject(const ordered_json::object_t& object, size_t depth) {
    writeItems('{', '}', object, depth, [&](const auto& item) {
      appendString(out_, item.first);
      out_.push_back(':');
      if (!indent_.empty()) out_.push_back(' ');
      write(item.second, depth + 1);
    });
  }

  void writeArray(const ordered_json::array_t& array, size_t depth) {
    writeItems('[', ']', array, depth, [&](const auto& element) { write(element, depth + 1); });
  }

  // The items between `open` and `close`, separated by commas; when indenting,
  // each on a line of its own and the closing mark on the next.
  template <class Items, class WriteItem>
  void writeItems(char open, char close, const Items& items, size_t depth,
                  const WriteItem& writeItem) {
    out_.push_back(open);
    if (!items.empty()) {
      bool first = true;
      for (const auto& item : items) {
        if (!first) out_.push_back(',');
        first = false;
        newLine(depth + 1);
        writeItem(item);
      }
      newLine(depth);
    }
    out_.push_back(close);
  }

  void newLine(size_t depth) {
    if (indent_.empty()) return;
    out_.push_back('\n');
    for (size_t i = 0; i < depth; ++i) out_.append(indent_);
  }

  std::string_view indent_;
  std::string out_;
};

// ---------------------------------------------------------------------------
// Reading

// ASCII case folding, plus the two non-ASCII letters whose case partners are
// ASCII letters: the Kelvin sign folds to "k" and the long s to "s". Field keys
// are ASCII, so no other non-ASCII character in a document key can match them.
bool equalIgnoringCase(std::string_view documentKey, std::string_view fieldKey) {
  size_t i = 0;
  size_t j = 0;
  while (i < documentKey.size() && j < fieldKey.size()) {
    const char target = asciiLower(fieldKey[j]);
    const std::string_view rest = documentKey.substr(i);
    if (target == 'k' && rest.starts_with("\u212a")) {
      i += std::string_view("\u212a").size();
    } else if (target == 's' && rest.starts_with("\u017f")) {
      i += std::string_view("\u017f").size();
    } else if (asciiLower(documentKey[i]) == target) {
      i += 1;
    } else {
      return false;
    }
    j += 1;
  }
  return i == documentKey.size() && j == fieldKey.size();
}

const Field* findField(std::span<const Field> fields, std::string_view key) {
  for (const Field& field : fields) {
    if (field.key == key) return &field;
  }
  for (const Field& field : fields) {
    if (equalIgnoringCase(key, field.key)) return &field;
  }
  return nullptr;
}

const char* fieldKind(const Field& field) {
  if (std::holds_alternative<std::string*>(field.target)) return "a string";
  if (std::holds_alternative<int64_t*>(field.target)) return "an integer in the 64-bit range";
  return "true or false";
}

// Receives the parser's events and stores the top-level object's members in the
// caller's record without building a document tree. The parser keeps its own
// stack of open containers, so deep nesting costs memory, not stack.
class RecordReader {
 public:
  using Json = nlohmann::json;

  explicit RecordReader(std::span<const Field> fields) : fields_(fields) {}

  // The first failure: a syntax error if there is one, else the first wrong type.
  std::optional<Error> takeError() {
    if (syntaxError_) return std::move(syntaxError_);
    return std::move(typeError_);
  }

  bool null() {
    // A null leaves the record or the field untouched.
    return true;
  }
  bool boolean(bool value) { return store(value, value ? "true" : "false"); }
  bool number_integer(Json::number_integer_t value) {
    return store(int64_t{value}, std::to_string(value));
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    // The parser reports every non-negative integer this way; only those above
    // the int64 range are out of reach of an integer field.
    if (value <= static_cast<Json::number_unsigned_t>(INT64_MAX)) {
      return store(static_cast<int64_t>(value), std::to_string(value));
    }
    return store(std::monostate{}, std::to_string(value));
  }
  bool number_float(Json::number_float_t, const Json::string_t& literal) {
    return store(std::monostate{}, literal);
  }
  bool string(Json::string_t& value) { return store(std::move(value), "a string"); }
  bool binary(Json::binary_t&) {
    // JSON text has no binary values; only the binary formats produce this.
    return true;
  }
  bool start_object(std::size_t) { return enter(Container::kObject); }
  bool end_object() { return leave(); }
  bool start_array(std::size_t) { return enter(Container::kArray); }
  bool end_array() { return leave(); }
  bool key(Json::string_t& name) {
    if (isMemberOfRecord()) {
      currentKey_ = name;
      currentField_ = findField(fields_, name);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    syntaxError_ = Error(error.what());
    return false;
  }

 private:
  // Whether the value now being read is a member of the top-level object.
  enum class Container { kObject, kArray };
  bool enter(Container container) {
    if (depth_ > 0) {
      noteContainer(container == Container::kObject ? "an object" : "an array");
    } else if (container == Container::kObject) {
      topLevelIsObject_ = true;
    } else {
      noteTypeError("json: expected an object, not an array");
    }
    depth_ += 1;
    return true;
  }
  bool leave() {
    depth_ -= 1;
    return true;
  }

  bool isMemberOfRecord() const { return depth_ == 1 && topLevelIsObject_; }

  // Stores a scalar into the current field if its type fits. `value` is
  // std::monostate for a number that no field can hold; `shown` describes the
  // value in an error message.
  template <class Value>
  bool store(Value value, std::string_view shown) {
    if (depth_ == 0) {
      noteTypeError("json: expected an object, not " + describe(value, shown));
      return true;
    }
    if (!isMemberOfRecord() || currentField_ == nullptr) return true;
    const bool stored = std::visit(
        [&](auto* target) {
          using Target = std::remove_pointer_t<decltype(target)>;
          if constexpr (std::is_same_v<Target, Value>) {
            *target = std::move(value);
            return true;
          } else {
            return false;
          }
        },
        currentField_->target);
    if (!stored) noteWrongType(describe(value, shown));
    return true;
  }

  template <class Value>
  static std::string describe(const Value&, std::string_view shown) {
    if constexpr (std::is_same_v<Value, std::string> || std::is_same_v<Value, bool>) {
      return std::string(shown);
    } else {
      return "the number " + std::string(shown);
    }
  }

  void noteContainer(const char* kind) {
    if (isMemberOfRecord() && currentField_ != nullptr) noteWrongType(kind);
  }

  void noteWrongType(std::string_view got) {
    std::string message = "json: \"";
    message.append(currentKey_).append("\" must be ").append(fieldKind(*currentField_));
    message.append(", not ").append(got);
    noteTypeError(std::move(message));
  }

  void noteTypeError(std::string message) {
    if (!typeError_) typeError_ = Error(std::move(message));
  }

  std::span<const Field> fields_;
  size_t depth_ = 0;
  bool topLevelIsObject_ = false;
  std::string currentKey_;
  const Field* currentField_ = nullptr;
  std::optional<Error> syntaxError_;
  std::optional<Error> typeError_;
};

}  // namespace

std::string encode(const ordered_json& value) {
  Writer writer("");
  writer.write(value, 0);
  return writer.take();
}

std::string encodeIndented(const ordered_json& value, std::string_view indent) {
  Writer writer(indent);
  writer.write(value, 0);
  return writer.take();
}

Status decodeObject(std::string_view text, std::span<const Field> fields) {
  RecordReader reader(fields);
  // Strict: the value must be followed by nothing but white space. The parser
  // reports syntax errors through the reader, so nothing is thrown here.
  const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &reader,
                                                nlohmann::json::input_format_t::json,
                                                /*strict=*/true, /*ignore_comments=*/false);
  if (std::optional<Error> error = reader.takeError()) return failure(std::move(*error));
  if (!parsed) return failure("json: the text is not a JSON value");
  // The parser takes a NUL byte for the end of the input, so whatever follows
  // one has not been looked at. Inside a text a NUL is a syntax error already;
  // anywhere else in a parsed document it is trailing data.
  if (text.find('\0') != std::string_view::npos) {
    return failure("json: trailing data after a NUL byte");
  }
  return {};
}

}  // namespace base::json
