#include "nat/stun.h"

#include <array>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "testing/stun_messages.h"

namespace nat {
namespace {

using base::Ipv4Endpoint;
using Bytes = std::vector<uint8_t>;

using namespace testsupport::stun_messages;

TEST(BuildBindingRequestTest, IsAHeaderWithoutAttributes) {
  const Bytes expected{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 0x01, 0x02,
                       0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c};
  const auto request = buildBindingRequest(kId);
  EXPECT_EQ(Bytes(request.begin(), request.end()), expected);
}

using Expected = std::variant<Ipv4Endpoint, std::string>;

void expectOutcome(const base::Expected<Ipv4Endpoint>& actual, const Expected& expected,
                   const std::string& label) {
  if (const auto* endpoint = std::get_if<Ipv4Endpoint>(&expected)) {
    ASSERT_TRUE(actual.has_value()) << label << ": " << actual.error().message();
    EXPECT_EQ(actual->toString(), endpoint->toString()) << label;
  } else {
    ASSERT_FALSE(actual.has_value()) << label << ": accepted " << actual->toString();
    EXPECT_EQ(actual.error().message(), std::get<std::string>(expected)) << label;
  }
}

struct ParseCase {
  const char* label;
  Bytes datagram;
  Expected expected;
};

TEST(ParseSTUNResponseTest, AcceptsAndRejectsAsTheWireFormatSays) {
  const Bytes emptyAttribute = attribute(0x8028, {});
  const ParseCase cases[] = {
      // The usual answer of a current server.
      {"xor only", message({xorMapped(kMapped)}), kMapped},
      // The answer of an old server.
      {"mapped only", message({mapped(kMapped)}), kMapped},
      // XOR-MAPPED-ADDRESS wins whichever comes first.
      {"mapped then xor", message({mapped(kDecoy), xorMapped(kMapped)}), kMapped},
      {"xor then mapped", message({xorMapped(kMapped), mapped(kDecoy)}), kMapped},
      // Of two MAPPED-ADDRESS attributes the last one counts.
      {"two mapped", message({mapped(kDecoy), mapped(kMapped)}), kMapped},
      // An unusable later MAPPED-ADDRESS does not replace a usable one.
      {"mapped then ipv6 mapped", message({mapped(kMapped), mapped(kDecoy, 0x02)}), kMapped},
      // An unusable XOR-MAPPED-ADDRESS is skipped, not fatal.
      {"ipv6 xor then mapped", message({xorMapped(kDecoy, 0x02), mapped(kMapped)}), kMapped},
      {"short xor then mapped",
       message({attribute(0x0020, {0x00, 0x01, 0x12, 0x34}), mapped(kMapped)}), kMapped},
      // A value of length 5 is followed by three padding bytes.
      {"odd length then xor", message({software("abcde"), xorMapped(kMapped)}), kMapped},
      // Address values longer than 8 bytes are read from their first 8 bytes.
      {"long mapped value",
       message({attribute(0x0001, concat(addressValue(kMapped), {9})), xorMapped(kDecoy, 0x02)}),
       kMapped},
      {"long xor value",
       message({attribute(0x0020, concat(xorAddressValue(kMapped), {1, 2, 3, 4}))}), kMapped},
      // An attribute with no value is skipped like any unknown one.
      {"empty attribute then mapped", message({emptyAttribute, mapped(kMapped)}), kMapped},
      // The cookie is not examined.
      {"wrong cookie",
       [] {
         Bytes bytes = message({xorMapped(kMapped)});
         bytes[4] = 0x00;
         bytes[7] = 0xFF;
         return bytes;
       }(),
       kMapped},
      // Bytes after 20 + L are ignored, even when they look like an attribute.
      {"trailing attribute outside the length",
       concat(message({mapped(kMapped)}), xorMapped(kDecoy)), kMapped},
      // A final odd-length attribute whose padding lies outside the length.
      {"final value without padding",
       withLengthField(concat(message({mapped(kMapped)}), {0x80, 0x22, 0x00, 0x01, 'x'}), 12 + 5),
       kMapped},
      // Fewer than 4 bytes left before the end end the walk without an error.
      {"stray bytes at the end", withLengthField(concat(message({mapped(kMapped)}), {0, 0}), 14),
       kMapped},

      // Fewer than 20 bytes, whatever they hold.
      {"empty", {}, std::string("响应太短")},
      {"19 bytes", truncated(message({}), 19), std::string("响应太短")},
      {"19 bytes of another type", truncated(message({}, 0x0111), 19), std::string("响应太短")},
      // Other message types, in four lower-case hexadecimal digits.
      {"error response", message({xorMapped(kMapped)}, 0x0111),
       std::string("非 Binding Response: 0x0111")},
      {"echoed request", message({}, 0x0001), std::string("非 Binding Response: 0x0001")},
      // The type is checked before the length.
      {"odd type, bad length", withLengthField(message({}, 0xABCD), 40),
       std::string("非 Binding Response: 0xabcd")},
      // A length field that claims more than arrived.
      {"cut short", truncated(message({xorMapped(kMapped)}), 28), std::string("消息长度不匹配")},
      {"length beyond datagram", withLengthField(message({}), 4), std::string("消息长度不匹配")},
      // The length is checked before the transaction ID.
      {"bad length, wrong id", withIdByte(withLengthField(message({}), 4), 0, 0xFF),
       std::string("消息长度不匹配")},
      // The ID must match to the last byte.
      {"wrong id", withIdByte(message({xorMapped(kMapped)}), 11, 0x00),
       std::string("transaction ID 不匹配")},
      // No usable address attribute.
      {"no attributes", message({}), std::string("未找到映射地址属性")},
      {"ipv6 only", message({xorMapped(kMapped, 0x02)}), std::string("未找到映射地址属性")},
      {"unknown only", message({software("server"), emptyAttribute}),
       std::string("未找到映射地址属性")},
      {"only stray bytes", withLengthField(concat(message({}), {0, 1, 0}), 3),
       std::string("未找到映射地址属性")},
      // An attribute running past 20 + L rejects the whole answer, even after
      // a usable MAPPED-ADDRESS and even when more bytes arrived than L says.
      {"attribute past the end",
       withLengthField(message({mapped(kMapped), xorMapped(kDecoy)}), 12 + 8),
       std::string("STUN 属性长度越界")},
      {"attribute past the length, not the datagram",
       withLengthField(message({mapped(kDecoy), mapped(kMapped)}), 12 + 6),
       std::string("STUN 属性长度越界")},
      // A usable XOR-MAPPED-ADDRESS returns before the broken attribute is seen.
      {"xor before attribute past the end",
       withLengthField(message({xorMapped(kMapped), mapped(kDecoy)}), 12 + 8), kMapped},
  };
  for (const ParseCase& c : cases) {
    expectOutcome(parseSTUNResponse(c.datagram, kId), c.expected, c.label);
  }
}

TEST(ParseSTUNResponseTest, ReadsThePublishedSampleResponse) {
  // The IPv4 sample response of the STUN test vectors (RFC 5769, 2.2): a
  // SOFTWARE value of 11 bytes, XOR-MAPPED-ADDRESS, MESSAGE-INTEGRITY and
  // FINGERPRINT, which this client does not check.
  const Bytes sample{0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01,
                     0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b,
                     0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20,
                     0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
                     0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3,
                     0x8c, 0x74, 0x89, 0xf9, 0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7,
                     0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};
  const TransactionId id{0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
  expectOutcome(parseSTUNResponse(sample, id), Ipv4Endpoint{{192, 0, 2, 1}, 32853}, "sample");
}

TEST(ParseAddressAttributeTest, DecodesBothForms) {
  struct Case {
    const char* label;
    base::Expected<Ipv4Endpoint> (*parse)(std::span<const uint8_t>);
    Bytes value;
    Expected expected;
  };
  const Case cases[] = {
      // The XOR-MAPPED-ADDRESS value of the published sample.
      {"xor sample",
       parseXORMappedAddress,
       {0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43},
       Ipv4Endpoint{{192, 0, 2, 1}, 32853}},
      // The same bytes read plainly.
      {"plain",
       parseMappedAddress,
       {0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43},
       Ipv4Endpoint{{225, 18, 166, 67}, 41287}},
      // Byte 0 is not examined; bytes after the 8th are ignored.
      {"xor reserved byte set",
       parseXORMappedAddress,
       {0xFF, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43, 0x01},
       Ipv4Endpoint{{192, 0, 2, 1}, 32853}},
      {"plain reserved byte set",
       parseMappedAddress,
       {0x7F, 0x01, 0x00, 0x00, 0, 0, 0, 0, 0xFF},
       Ipv4Endpoint{{0, 0, 0, 0}, 0}},
      // Too short, also when the family is wrong as well.
      {"xor empty", parseXORMappedAddress, {}, std::string("XOR-MAPPED-ADDRESS 太短")},
      {"xor 7 bytes",
       parseXORMappedAddress,
       {0x00, 0x02, 0, 0, 0, 0, 0},
       std::string("XOR-MAPPED-ADDRESS 太短")},
      {"plain 7 bytes",
       parseMappedAddress,
       {0x00, 0x01, 0, 0, 0, 0, 0},
       std::string("MAPPED-ADDRESS 太短")},
      // Any family but IPv4.
      {"xor ipv6", parseXORMappedAddress, xorAddressValue(kMapped, 0x02), std::string("非 IPv4")},
      {"plain family 0", parseMappedAddress, addressValue(kMapped, 0x00), std::string("非 IPv4")},
  };
  for (const Case& c : cases) expectOutcome(c.parse(c.value), c.expected, c.label);
}

}  // namespace
}  // namespace nat
