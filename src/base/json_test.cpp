#include "base/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace base::json {
namespace {

using nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// Writing

struct EscapeCase {
  std::string input;
  std::string written;  // Without the surrounding quotation marks.
};

TEST(JsonEncodeTest, EscapesTextsByTheRules) {
  const std::vector<EscapeCase> cases = {
      {"plain text 123", "plain text 123"},
      // Quotation mark and backslash take a backslash.
      {"a\"b\\c", "a\\\"b\\\\c"},
      // Exactly five control characters have a short escape.
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      // The others below U+0020 use \u00XX with lower-case hex; DEL stays raw.
      {std::string("\x00\x01\x0b\x1b\x1f\x7f", 6), "\\u0000\\u0001\\u000b\\u001b\\u001f\x7f"},
      // HTML-significant characters.
      {"<b>&amp;</b>", "\\u003cb\\u003e\\u0026amp;\\u003c/b\\u003e"},
      // Line and paragraph separators, and the characters next to them raw.
      {"a\u2028b\u2029c\u2027\u202a", "a\\u2028b\\u2029c\u2027\u202a"},
      // Chinese text and other valid non-ASCII are written as they are.
      {"检测失败: é", "检测失败: é"},
      // Valid four-byte characters, up to the last code point.
      {"\U0001F600 \U0010FFFF", "\U0001F600 \U0010FFFF"},
      // A real U+FFFD is valid and stays as UTF-8.
      {"\uFFFD", "\uFFFD"},
      // The last code points before the surrogates and after them are valid.
      {"\xED\x9F\xBF\xEE\x80\x80", "\xED\x9F\xBF\xEE\x80\x80"},
  };
  for (const EscapeCase& c : cases) {
    EXPECT_EQ(encode(c.input), "\"" + c.written + "\"") << "input: " << c.input;
  }
}

TEST(JsonEncodeTest, ReplacesEachInvalidUtf8ByteOnItsOwn) {
  const std::string bad = "\\ufffd";
  const std::vector<EscapeCase> cases = {
      // A lone continuation byte.
      {"a\x80z", "a" + bad + "z"},
      // A lead byte at the end of the text.
      {"a\xC3", "a" + bad},
      // A three-byte sequence cut short: both bytes are bad, the next is fine.
      {"\xE2\x82z", bad + bad + "z"},
      // A four-byte sequence cut short before a valid character.
      {"\xF0\x9F\x98\xC3\xA9", bad + bad + bad + "\xC3\xA9"},
      // Overlong forms of "/" in two, three and four bytes.
      {"\xC0\xAF", bad + bad},
      {"\xE0\x80\xAF", bad + bad + bad},
      {"\xF0\x80\x80\xAF", bad + bad + bad + bad},
      // A surrogate (U+D800) encoded directly.
      {"\xED\xA0\x80", bad + bad + bad},
      // Above U+10FFFF, and lead bytes that never start a sequence.
      {"\xF4\x90\x80\x80", bad + bad + bad + bad},
      {"\xF5\xFE\xFF", bad + bad + bad},
      // A bad byte between good characters, with an escape after it.
      {"é\xFF<", "é" + bad + "\\u003c"},
  };
  for (const EscapeCase& c : cases) {
    EXPECT_EQ(encode(c.input), "\"" + c.written + "\"") << "written: " << c.written;
  }
}

TEST(JsonEncodeTest, WritesRecordsCompactlyInMemberOrderAndMapsSorted) {
  // A map is sorted whatever the order in which its keys were added.
  nlohmann::json map;
  map["report_url"] = "https://x.example/r?a=1&b=2";
  map["connectivity"] = "Good";
  map["nat_level"] = 2;

  ordered_json record;
  record["success"] = true;
  record["zeta"] = nullptr;
  record["alpha"] = ordered_json::array({-1, INT64_MIN, UINT64_MAX, false});
  record["<key>"] = map;
  record["empty_object"] = ordered_json::object();
  record["empty_array"] = ordered_json::array();

  EXPECT_EQ(encode(record),
            "{\"success\":true,\"zeta\":null,"
            "\"alpha\":[-1,-9223372036854775808,18446744073709551615,false],"
            "\"\\u003ckey\\u003e\":{\"connectivity\":\"Good\",\"nat_level\":2,"
            "\"report_url\":\"https://x.example/r?a=1\\u0026b=2\"},"
            "\"empty_object\":{},\"empty_array\":[]}");
}

TEST(JsonEncodeTest, LeavesFloatsToTheLibrary) {
  EXPECT_EQ(encode(1.5), "1.5");
  EXPECT_EQ(encode(ordered_json::array({0.1, -2.0})), "[0.1,-2.0]");
}

TEST(JsonEncodeIndentedTest, WritesTheCredentialsLayout) {
  ordered_json credentials;
  credentials["access_token"] = "tok<&>";
  credentials["user_id"] = 7;
  credentials["username"] = "bob";

  EXPECT_EQ(encodeIndented(credentials, "  "),
            "{\n"
            "  \"access_token\": \"tok\\u003c\\u0026\\u003e\",\n"
            "  \"user_id\": 7,\n"
            "  \"username\": \"bob\"\n"
            "}");
}

TEST(JsonEncodeIndentedTest, IndentsNestedValuesAndKeepsEmptyOnesShort) {
  ordered_json value;
  value["list"] = ordered_json::array({1, ordered_json::object({{"b", true}})});
  value["none"] = ordered_json::object();
  value["nothing"] = ordered_json::array();

  EXPECT_EQ(encodeIndented(value, "\t"),
            "{\n"
            "\t\"list\": [\n"
            "\t\t1,\n"
            "\t\t{\n"
            "\t\t\t\"b\": true\n"
            "\t\t}\n"
            "\t],\n"
            "\t\"none\": {},\n"
            "\t\"nothing\": []\n"
            "}");
  EXPECT_EQ(encodeIndented("a\nb", "  "), "\"a\\nb\"");
  EXPECT_EQ(encodeIndented(ordered_json::object(), "  "), "{}");
}

// ---------------------------------------------------------------------------
// Reading

struct Record {
  std::string token;
  int64_t id = 0;
  std::string name;
  bool flag = false;

  std::vector<Field> fields() {
    return {{"access_token", &token}, {"user_id", &id}, {"username", &name}, {"flag", &flag}};
  }
};

struct Decoded {
  Status status;
  Record record;
};

Decoded decodeRecord(std::string_view text, Record start = {}) {
  Decoded decoded{{}, std::move(start)};
  const std::vector<Field> fields = decoded.record.fields();
  decoded.status = decodeObject(text, fields);
  return decoded;
}

TEST(JsonDecodeTest, ReadsEveryFieldType) {
  const Decoded d = decodeRecord(
      " {\"access_token\":\"t\\u003c\\u00e9\\ud83d\\ude00\",\"user_id\":-42,"
      "\"username\":\"bob\",\"flag\":true}\n\t");
  ASSERT_TRUE(d.status.has_value()) << d.status.error().message();
  EXPECT_EQ(d.record.token, "t<é\U0001F600");
  EXPECT_EQ(d.record.id, -42);
  EXPECT_EQ(d.record.name, "bob");
  EXPECT_TRUE(d.record.flag);
}

TEST(JsonDecodeTest, AcceptsTheWholeInt64Range) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-0", 0},
  };
  for (const auto& [literal, expected] : cases) {
    const Decoded d = decodeRecord("{\"user_id\":" + literal + "}");
    ASSERT_TRUE(d.status.has_value()) << literal << ": " << d.status.error().message();
    EXPECT_EQ(d.record.id, expected) << literal;
  }
}

TEST(JsonDecodeTest, MatchesKeysExactlyOrElseIgnoringCase) {
  struct Case {
    const char* text;
    Record expected;
  };
  const std::vector<Case> cases = {
      // Keys in capitals, or in mixed case.
      {R"({"ACCESS_TOKEN":"a","User_Id":5,"USERNAME":"b","Flag":true})", {"a", 5, "b", true}},
      // The Kelvin sign and the long s are case partners of "k" and "s".
      {"{\"access_to\u212Aen\":\"k\",\"u\u017Fername\":\"s\"}", {"k", 0, "s", false}},
      // Other non-ASCII letters match nothing.
      {"{\"us\u00C9rname\":\"x\",\"\u00FCser_id\":1}", {"", 0, "", false}},
      // Unknown keys are skipped whatever they hold, numbers no field could take included.
      {R"({"extra":{"user_id":9,"deep":[1,{"a":null}]},"list":[1,2],"f":1.5e300,)"
       R"("big":123456789012345678901234567890,"username":"kept"})",
       {"", 0, "kept", false}},
      // A key that occurs twice is applied twice, in document order.
      {R"({"username":"first","USERNAME":"second"})", {"", 0, "second", false}},
      {R"({"USERNAME":"second","username":"first"})", {"", 0, "first", false}},
      // Absent keys leave the fresh record as it is.
      {"{}", {"", 0, "", false}},
  };
  for (const Case& c : cases) {
    const Decoded d = decodeRecord(c.text);
    ASSERT_TRUE(d.status.has_value()) << c.text << ": " << d.status.error().message();
    EXPECT_EQ(d.record.token, c.expected.token) << c.text;
    EXPECT_EQ(d.record.id, c.expected.id) << c.text;
    EXPECT_EQ(d.record.name, c.expected.name) << c.text;
    EXPECT_EQ(d.record.flag, c.expected.flag) << c.text;
  }
}

TEST(JsonDecodeTest, ExactMatchBeatsCaseInsensitiveMatchWhateverTheFieldOrder) {
  for (const bool upperFirst : {true, false}) {
    std::string upper;
    std::string lower;
    const Field upperField{"Name", &upper};
    const Field lowerField{"name", &lower};
    const std::vector<Field> fields = upperFirst ? std::vector<Field>{upperField, lowerField}
                                                 : std::vector<Field>{lowerField, upperField};
    ASSERT_TRUE(decodeObject(R"({"name":"l","Name":"u"})", fields).has_value());
    EXPECT_EQ(lower, "l");
    EXPECT_EQ(upper, "u");

    // Without an exact match the first field in the list that folds equal takes it.
    ASSERT_TRUE(decodeObject(R"({"NAME":"x"})", fields).has_value());
    EXPECT_EQ(upperFirst ? upper : lower, "x");
    EXPECT_EQ(upperFirst ? lower : upper, upperFirst ? "l" : "u");
  }
}

TEST(JsonDecodeTest, NullLeavesFieldsAndRecordUntouched) {
  const Record start{"kept", 7, "bob", true};
  for (const char* text : {R"({"access_token":null,"user_id":null,"username":null,"flag":null})",
                           "null", " null \n"}) {
    const Decoded d = decodeRecord(text, start);
    ASSERT_TRUE(d.status.has_value()) << text << ": " << d.status.error().message();
    EXPECT_EQ(d.record.token, "kept") << text;
    EXPECT_EQ(d.record.id, 7) << text;
    EXPECT_EQ(d.record.name, "bob") << text;
    EXPECT_TRUE(d.record.flag) << text;
  }
}

TEST(JsonDecodeTest, RejectsMalformedTextWithTheLibrarysMessage) {
  const std::vector<std::string> cases = {
      // Empty text and white space only.
      "",
      " \n",
      // Cut short, a missing value, a trailing comma.
      R"({"access_token":"x")",
      R"({"user_id":})",
      R"({"user_id":1,})",
      // Trailing data after a complete value.
      "{} {}",
      "{}x",
      "null null",
      // Not JSON at all: single quotes, a comment, a bare word, a leading zero.
      "{'user_id':1}",
      "{} // note",
      "{\"username\":bob}",
      R"({"user_id":01})",
      // A raw control character and invalid UTF-8 inside a text.
      "{\"username\":\"a\nb\"}",
      "{\"username\":\"\xFF\"}",
      // A number too large for any floating-point value, even under an unknown key.
      R"({"other":1e400})",
      // Malformed text is reported even after a wrong type.
      R"({"user_id":"x",)",
  };
  for (const std::string& text : cases) {
    const Decoded d = decodeRecord(text);
    ASSERT_FALSE(d.status.has_value()) << text;
    EXPECT_TRUE(d.status.error().message().starts_with("[json.exception."))
        << text << ": " << d.status.error().message();
  }
  EXPECT_EQ(decodeRecord("").status.error().message(),
            "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error "
            "while parsing value - unexpected end of input; expected '[', '{', or a literal");
}

// The library stops at a NUL byte as if the text ended there; what follows
// is trailing data all the same.
TEST(JsonDecodeTest, RejectsDataAfterANulByte) {
  using namespace std::string_literals;
  for (const std::string& text :
       {"{}\0"s, "{}\0{\"user_id\":\"x\"}"s, "null\0garbage"s, "{\"user_id\":1} \0 "s}) {
    const Decoded d = decodeRecord(text);
    ASSERT_FALSE(d.status.has_value()) << text;
    EXPECT_EQ(d.status.error().message(), "json: trailing data after a NUL byte");
  }
  // Inside a text it is the library's syntax error, as any raw control character.
  const Decoded inText = decodeRecord("{\"username\":\"a\0b\"}"s);
  ASSERT_FALSE(inText.status.has_value());
  EXPECT_TRUE(inText.status.error().message().starts_with("[json.exception."));
}

TEST(JsonDecodeTest, RejectsWrongTypesNamingTheKey) {
  struct Case {
    const char* text;
    const char* message;
  };
  const std::vector<Case> cases = {
      // Text fields take strings only.
      {R"({"access_token":5})", R"(json: "access_token" must be a string, not the number 5)"},
      {R"({"username":false})", R"(json: "username" must be a string, not false)"},
      {R"({"USERNAME":{"a":1}})", R"(json: "USERNAME" must be a string, not an object)"},
      {R"({"username":["bob"]})", R"(json: "username" must be a string, not an array)"},
      // Integer fields take integer literals within int64 only.
      {R"({"user_id":"7"})",
       R"(json: "user_id" must be an integer in the 64-bit range, not a string)"},
      {R"({"user_id":true})",
       R"(json: "user_id" must be an integer in the 64-bit range, not true)"},
      {R"({"user_id":1.5})",
       R"(json: "user_id" must be an integer in the 64-bit range, not the number 1.5)"},
      {R"({"user_id":1.0})",
       R"(json: "user_id" must be an integer in the 64-bit range, not the number 1.0)"},
      {R"({"user_id":1e2})",
       R"(json: "user_id" must be an integer in the 64-bit range, not the number 1e2)"},
      {R"({"user_id":9223372036854775808})",
       R"(json: "user_id" must be an integer in the 64-bit range, not the number 9223372036854775808)"},
      {R"({"user_id":-9223372036854775809})",
       R"(json: "user_id" must be an integer in the 64-bit range, not the number -9223372036854775809)"},
      // Boolean fields take true and false only.
      {R"({"flag":"true"})", R"(json: "flag" must be true or false, not a string)"},
      {R"({"flag":1})", R"(json: "flag" must be true or false, not the number 1)"},
      // The first wrong type in the document is the one reported.
      {R"({"flag":0,"user_id":"x"})", R"(json: "flag" must be true or false, not the number 0)"},
      // Only an object (or null) can fill a record.
      {"[]", "json: expected an object, not an array"},
      {R"([{"user_id":1}])", "json: expected an object, not an array"},
      {R"("text")", "json: expected an object, not a string"},
      {"5", "json: expected an object, not the number 5"},
      {"true", "json: expected an object, not true"},
  };
  for (const Case& c : cases) {
    const Decoded d = decodeRecord(c.text);
    ASSERT_FALSE(d.status.has_value()) << c.text;
    EXPECT_EQ(d.status.error().message(), c.message) << c.text;
  }
}

TEST(JsonRoundTripTest, ReadsBackWhatItWrites) {
  const Record written{"<tok&en>\u2028\t\x01\"\\", INT64_MIN, "用户 \U0001F600", true};
  ordered_json value;
  value["access_token"] = written.token;
  value["user_id"] = written.id;
  value["username"] = written.name;
  value["flag"] = written.flag;

  for (const std::string& text : {encode(value), encodeIndented(value, "  ")}) {
    const Decoded d = decodeRecord(text);
    ASSERT_TRUE(d.status.has_value()) << text << ": " << d.status.error().message();
    EXPECT_EQ(d.record.token, written.token);
    EXPECT_EQ(d.record.id, written.id);
    EXPECT_EQ(d.record.name, written.name);
    EXPECT_EQ(d.record.flag, written.flag);
  }
}

}  // namespace
}  // namespace base::json
