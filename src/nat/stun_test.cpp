#include "nat/stun.h"

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "nat/binding.h"
#include "nat/detection_socket.h"
#include "testing/fake_stun_server.h"

namespace nat {
namespace {

using base::Ipv4Endpoint;
using base::UdpSocket;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Building datagrams by hand. These helpers are written from the wire format,
// not from the parser, so that a misreading does not hide in both.

const TransactionId kId{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c};
const Ipv4Endpoint kMapped{{198, 51, 100, 7}, 40001};
const Ipv4Endpoint kDecoy{{203, 0, 113, 5}, 1234};

void appendUint16(Bytes& bytes, uint16_t value) {
  bytes.push_back(static_cast<uint8_t>(value >> 8));
  bytes.push_back(static_cast<uint8_t>(value & 0xFF));
}

// An attribute with its value padded to a multiple of four. The padding bytes
// are not zero, so a reader that does not skip them would misread the next one.
Bytes attribute(uint16_t type, const Bytes& value) {
  Bytes bytes;
  appendUint16(bytes, type);
  appendUint16(bytes, static_cast<uint16_t>(value.size()));
  bytes.insert(bytes.end(), value.begin(), value.end());
  while (bytes.size() % 4 != 0) bytes.push_back(0xEE);
  return bytes;
}

Bytes addressValue(const Ipv4Endpoint& endpoint, uint8_t family = 0x01) {
  const auto& a = endpoint.address;
  return {0x00,
          family,
          static_cast<uint8_t>(endpoint.port >> 8),
          static_cast<uint8_t>(endpoint.port & 0xFF),
          a[0],
          a[1],
          a[2],
          a[3]};
}

Bytes xorAddressValue(const Ipv4Endpoint& endpoint, uint8_t family = 0x01) {
  Bytes value = addressValue(endpoint, family);
  const uint8_t cookie[] = {0x21, 0x12, 0xA4, 0x42};
  value[2] ^= cookie[0];
  value[3] ^= cookie[1];
  for (size_t i = 0; i < 4; ++i) value[4 + i] ^= cookie[i];
  return value;
}

Bytes mapped(const Ipv4Endpoint& endpoint, uint8_t family = 0x01) {
  return attribute(0x0001, addressValue(endpoint, family));
}

Bytes xorMapped(const Ipv4Endpoint& endpoint, uint8_t family = 0x01) {
  return attribute(0x0020, xorAddressValue(endpoint, family));
}

Bytes software(const std::string& text) {
  return attribute(0x8022, Bytes(text.begin(), text.end()));
}

// A whole message whose length field covers exactly the given attributes.
Bytes message(const std::vector<Bytes>& attributes, uint16_t type = 0x0101,
              std::span<const uint8_t> id = kId) {
  Bytes body;
  for (const Bytes& a : attributes) body.insert(body.end(), a.begin(), a.end());
  Bytes bytes;
  appendUint16(bytes, type);
  appendUint16(bytes, static_cast<uint16_t>(body.size()));
  bytes.insert(bytes.end(), {0x21, 0x12, 0xA4, 0x42});
  bytes.insert(bytes.end(), id.begin(), id.end());
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

Bytes withLengthField(Bytes bytes, uint16_t length) {
  bytes[2] = static_cast<uint8_t>(length >> 8);
  bytes[3] = static_cast<uint8_t>(length & 0xFF);
  return bytes;
}

Bytes withIdByte(Bytes bytes, size_t index, uint8_t value) {
  bytes[8 + index] = value;
  return bytes;
}

Bytes truncated(Bytes bytes, size_t size) {
  bytes.resize(size);
  return bytes;
}

Bytes concat(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// ---------------------------------------------------------------------------
// The codec on bytes.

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

// ---------------------------------------------------------------------------
// The binding against a scripted responder on loopback.

using testsupport::FakeStunServer;
using testsupport::From;
using testsupport::seenFromLoopback;

// A response to `request` as a correct server gives it.
Bytes answer(const Bytes& request, const Ipv4Endpoint& client) {
  return testsupport::stunAnswer(request, client);
}

UdpSocket openClient() { return testsupport::openStunClient(); }

base::Expected<Ipv4Endpoint> askServer(UdpSocket& client, const FakeStunServer& server,
                                       std::chrono::milliseconds attemptTimeout = 2000ms,
                                       LossTally* attempts = nullptr) {
  PlainDetectionSocket socket(client);
  auto mapped = stunBinding(socket, server.endpoint(), BindingTiming{attemptTimeout});
  if (attempts != nullptr) *attempts = socket.lossSoFar(UdpSocket::Clock::now());
  return mapped;
}

TEST(StunBindingTest, ReturnsTheAnsweredEndpointWithAFreshIdEachCall) {
  auto server = FakeStunServer::start(
      [](FakeStunServer& s, int, const Bytes& request, const Ipv4Endpoint& client) {
        s.send(From::kServer, client, answer(request, client));
      });
  ASSERT_NE(server, nullptr);
  UdpSocket client = openClient();

  auto first = askServer(client, *server);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, seenFromLoopback(client));
  auto second = askServer(client, *server);
  ASSERT_TRUE(second.has_value()) << second.error().message();

  server->stop();
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 2U);
  const Bytes header{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  for (const Bytes& request : requests) {
    ASSERT_EQ(request.size(), 20U);
    EXPECT_EQ(Bytes(request.begin(), request.begin() + 8), header);
  }
  // Each call draws its own transaction ID.
  EXPECT_NE(requests[0], requests[1]);
}

TEST(StunBindingTest, AcceptsALateAnswerAndRepeatsTheSameRequest) {
  // The server answers only from the Nth request on, and with the transaction
  // ID of the first: an answer to attempt 1 that arrives during attempt N.
  for (const int answeredFrom : {2, 3}) {
    Bytes firstRequest;
    auto server = FakeStunServer::start([&firstRequest, answeredFrom](FakeStunServer& s, int number,
                                                                      const Bytes& request,
                                                                      const Ipv4Endpoint& client) {
      if (number == 1) firstRequest = request;
      if (number >= answeredFrom) s.send(From::kServer, client, answer(firstRequest, client));
    });
    ASSERT_NE(server, nullptr);
    UdpSocket client = openClient();

    LossTally attempts;
    auto mapped = askServer(client, *server, 1000ms, &attempts);
    ASSERT_TRUE(mapped.has_value()) << answeredFrom << ": " << mapped.error().message();
    EXPECT_EQ(*mapped, seenFromLoopback(client));
    // Each attempt is a round trip for the detection's loss count: the
    // unanswered ones lost, the last answered.
    EXPECT_EQ(attempts, (LossTally{.answered = 1, .lost = answeredFrom - 1}));

    server->stop();
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), static_cast<size_t>(answeredFrom));
    for (const Bytes& request : requests) EXPECT_EQ(request, requests[0]);
  }
}

TEST(StunBindingTest, GivesUpAfterThreeSilentAttempts) {
  auto server =
      FakeStunServer::start([](FakeStunServer&, int, const Bytes&, const Ipv4Endpoint&) {});
  ASSERT_NE(server, nullptr);
  UdpSocket client = openClient();

  LossTally attempts;
  auto mapped = askServer(client, *server, 300ms, &attempts);
  ASSERT_FALSE(mapped.has_value());
  EXPECT_EQ(mapped.error().message(), "STUN 服务器无响应或响应无效");
  EXPECT_NE(mapped.error().find<NoBindingAnswer>(), nullptr);
  EXPECT_EQ(attempts, (LossTally{.answered = 0, .lost = 3}));
  server->stop();
  EXPECT_EQ(server->requests().size(), 3U);
}

// One answer datagram as a test row: where it comes from and how it is built
// from the request and the client's endpoint.
struct ReplyCase {
  const char* label;
  From from;
  std::function<Bytes(const Bytes& request, const Ipv4Endpoint& client)> build;
};

Bytes idOf(const Bytes& request) { return Bytes(request.begin() + 8, request.begin() + 20); }

TEST(StunBindingTest, IgnoresDatagramsItCannotTrustAndKeepsWaiting) {
  // Each reply names a decoy endpoint. The server sends it first and then a
  // correct answer; the binding must return the correct one from its first
  // attempt, showing that the reply was ignored without ending the attempt.
  const ReplyCase cases[] = {
      // A valid answer from another port of the server's address.
      {"other port", From::kOtherPort,
       [](const Bytes& r, const Ipv4Endpoint&) {
         return message({xorMapped(kDecoy)}, 0x0101, idOf(r));
       }},
      // A valid answer from another address on the server's port.
      {"other host", From::kOtherHost,
       [](const Bytes& r, const Ipv4Endpoint&) {
         return message({xorMapped(kDecoy)}, 0x0101, idOf(r));
       }},
      {"truncated", From::kServer,
       [](const Bytes& r, const Ipv4Endpoint&) {
         return truncated(message({xorMapped(kDecoy)}, 0x0101, idOf(r)), 19);
       }},
      {"error response type", From::kServer,
       [](const Bytes& r, const Ipv4Endpoint&) {
         return message({xorMapped(kDecoy)}, 0x0111, idOf(r));
       }},
      {"wrong transaction id", From::kServer,
       [](const Bytes& r, const Ipv4Endpoint&) {
         return withIdByte(message({xorMapped(kDecoy)}, 0x0101, idOf(r)), 5,
                           static_cast<uint8_t>(r[8 + 5] ^ 0x01));
       }},
      {"ipv6 family only", From::kServer,
       [](const Bytes& r, const Ipv4Endpoint&) {
         return message({xorMapped(kDecoy, 0x02)}, 0x0101, idOf(r));
       }},
      {"attribute past the end", From::kServer,
       [](const Bytes& r, const Ipv4Endpoint&) {
         return withLengthField(message({mapped(kDecoy), xorMapped(kDecoy)}, 0x0101, idOf(r)),
                                12 + 8);
       }},
      // Longer than the 1024-byte buffer, with a length that only fits uncut.
      {"cut at 1024 bytes", From::kServer,
       [](const Bytes& r, const Ipv4Endpoint&) {
         return message({attribute(0x8022, Bytes(1000, 'x')), xorMapped(kDecoy)}, 0x0101, idOf(r));
       }},
  };
  for (const ReplyCase& c : cases) {
    auto server = FakeStunServer::start(
        [&c](FakeStunServer& s, int, const Bytes& request, const Ipv4Endpoint& client) {
          s.send(c.from, client, c.build(request, client));
          s.send(From::kServer, client, answer(request, client));
        });
    ASSERT_NE(server, nullptr);
    UdpSocket client = openClient();

    auto mapped = askServer(client, *server);
    ASSERT_TRUE(mapped.has_value()) << c.label << ": " << mapped.error().message();
    EXPECT_EQ(*mapped, seenFromLoopback(client)) << c.label;
    server->stop();
    EXPECT_EQ(server->requests().size(), 1U) << c.label;
  }
}

TEST(StunBindingTest, AcceptsEveryWellFormedAnswerShape) {
  const ReplyCase cases[] = {
      {"mapped only", From::kServer,
       [](const Bytes& r, const Ipv4Endpoint& c) { return message({mapped(c)}, 0x0101, idOf(r)); }},
      // XOR-MAPPED-ADDRESS wins in either order.
      {"mapped decoy then xor", From::kServer,
       [](const Bytes& r, const Ipv4Endpoint& c) {
         return message({mapped(kDecoy), xorMapped(c)}, 0x0101, idOf(r));
       }},
      {"xor then mapped decoy", From::kServer,
       [](const Bytes& r, const Ipv4Endpoint& c) {
         return message({xorMapped(c), mapped(kDecoy)}, 0x0101, idOf(r));
       }},
      // Odd value lengths with their padding before the address.
      {"odd lengths first", From::kServer,
       [](const Bytes& r, const Ipv4Endpoint& c) {
         return message({software("a"), software("abcde"), software("abcdefg"), xorMapped(c)},
                        0x0101, idOf(r));
       }},
      // Longer than 1024 bytes, but 20 + L fits exactly into what is kept.
      {"1100 bytes, 1024 declared", From::kServer,
       [](const Bytes& r, const Ipv4Endpoint& c) {
         const Bytes filler = attribute(0x8022, Bytes(1004 - 12 - 4, 'x'));
         return concat(message({xorMapped(c), filler}, 0x0101, idOf(r)), Bytes(76, 0xAA));
       }},
  };
  for (const ReplyCase& c : cases) {
    auto server = FakeStunServer::start(
        [&c](FakeStunServer& s, int, const Bytes& request, const Ipv4Endpoint& client) {
          s.send(c.from, client, c.build(request, client));
        });
    ASSERT_NE(server, nullptr);
    UdpSocket client = openClient();

    auto mapped = askServer(client, *server);
    ASSERT_TRUE(mapped.has_value()) << c.label << ": " << mapped.error().message();
    EXPECT_EQ(*mapped, seenFromLoopback(client)) << c.label;
  }
}

TEST(StunBindingTest, EndsAtOnceWithTheSendError) {
  // The kernel refuses to send to port 0, so the first send fails.
  UdpSocket client = openClient();
  PlainDetectionSocket socket(client);
  auto mapped = stunBinding(socket, {{127, 0, 0, 1}, 0});
  ASSERT_FALSE(mapped.has_value());
  auto direct = client.sendTo({{127, 0, 0, 1}, 0}, buildBindingRequest(kId));
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(mapped.error().message(), direct.error().message());
  EXPECT_EQ(mapped.error().code(), std::errc::invalid_argument);
  EXPECT_EQ(socket.lossSoFar(UdpSocket::Clock::now()), LossTally{});
}

}  // namespace
}  // namespace nat
