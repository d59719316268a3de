// The PCP codec on bytes. The answers are built here from the message layout
// by hand, not with the codec's own writers, so that a misreading of the
// layout does not hide in both.
#include "diag/pcp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

namespace diag {
namespace {

using Bytes = std::vector<uint8_t>;
using Reason = PcpRejection::Reason;

const PcpNonce kNonce{0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac};
const PcpMapRequest kRequest{.nonce = kNonce,
                             .client = {192, 0, 2, 33},
                             .internalPort = 40123,
                             .suggestedExternalPort = 0,
                             .suggestedExternalAddress = {},
                             .lifetime = 120};

void append16(Bytes& bytes, uint16_t value) {
  bytes.push_back(static_cast<uint8_t>(value >> 8));
  bytes.push_back(static_cast<uint8_t>(value & 0xFF));
}

void append32(Bytes& bytes, uint32_t value) {
  append16(bytes, static_cast<uint16_t>(value >> 16));
  append16(bytes, static_cast<uint16_t>(value & 0xFFFF));
}

Bytes mappedAddress(const Ipv4Address& address) {
  Bytes bytes(16, 0);
  bytes[10] = 0xFF;
  bytes[11] = 0xFF;
  std::copy(address.begin(), address.end(), bytes.begin() + 12);
  return bytes;
}

const Bytes kIpv6Address{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// A response header: version, R bit and opcode, reserved, result code,
// lifetime, epoch time and 12 reserved bytes (not zero, as a reader must
// ignore them).
Bytes header(uint8_t opcode, uint8_t result = 0, uint32_t lifetime = 0, uint32_t epoch = 7200,
             uint8_t version = 2) {
  Bytes bytes{version, opcode, 0x00, result};
  append32(bytes, lifetime);
  append32(bytes, epoch);
  bytes.insert(bytes.end(), 12, 0x5A);
  return bytes;
}

constexpr uint8_t kAnnounceAnswer = 0x80;
constexpr uint8_t kMapAnswer = 0x81;

struct MapFields {
  PcpNonce nonce = kNonce;
  uint8_t protocol = 17;
  uint16_t internalPort = 40123;
  uint16_t externalPort = 40500;
  Bytes externalAddress = mappedAddress({203, 0, 113, 9});
};

Bytes mapAnswer(const MapFields& fields, uint8_t result = 0, uint32_t lifetime = 120) {
  Bytes bytes = header(kMapAnswer, result, lifetime);
  bytes.insert(bytes.end(), fields.nonce.begin(), fields.nonce.end());
  bytes.insert(bytes.end(), {fields.protocol, 0, 0, 0});
  append16(bytes, fields.internalPort);
  append16(bytes, fields.externalPort);
  bytes.insert(bytes.end(), fields.externalAddress.begin(), fields.externalAddress.end());
  return bytes;
}

// An option: code, reserved byte, data length, data padded to four.
Bytes withOption(Bytes bytes, uint16_t length, size_t present) {
  bytes.insert(bytes.end(), {0x80, 0x00});
  append16(bytes, length);
  bytes.insert(bytes.end(), present, 0x33);
  return bytes;
}

Bytes natPmpError(uint8_t opcode, uint16_t result) {
  Bytes bytes{0, opcode};
  append16(bytes, result);
  append32(bytes, 3600);
  return bytes;
}

Bytes resized(Bytes bytes, size_t size) {
  bytes.resize(size, 0);
  return bytes;
}

Bytes withByte(Bytes bytes, size_t index, uint8_t value) {
  bytes.at(index) = value;
  return bytes;
}

// What a row expects: an accepted answer, or a refusal for a reason.
using Outcome = std::variant<PcpResponse, NatPmpOnly, Reason>;

void expectOutcome(const base::Expected<PcpAnswer>& actual, const Outcome& expected,
                   const char* what) {
  if (const auto* reason = std::get_if<Reason>(&expected)) {
    ASSERT_FALSE(actual.has_value()) << what << ": accepted";
    const auto* rejection = actual.error().find<PcpRejection>();
    ASSERT_NE(rejection, nullptr) << what << ": " << actual.error().message();
    EXPECT_EQ(rejection->reason(), *reason) << what << ": " << actual.error().message();
    return;
  }
  ASSERT_TRUE(actual.has_value()) << what << ": " << actual.error().message();
  if (const auto* response = std::get_if<PcpResponse>(&expected)) {
    const auto* got = std::get_if<PcpResponse>(&*actual);
    ASSERT_NE(got, nullptr) << what << ": taken for a NAT-PMP server";
    EXPECT_EQ(*got, *response) << what << ": result " << resultCodeName(got->resultCode);
  } else {
    EXPECT_TRUE(std::holds_alternative<NatPmpOnly>(*actual)) << what;
  }
}

PcpResponse answer(PcpResultCode code, uint32_t lifetime = 0,
                   std::optional<base::Ipv4Endpoint> assigned = std::nullopt) {
  return {
      .resultCode = code, .lifetime = lifetime, .epochTime = 7200, .assignedExternal = assigned};
}

struct Case {
  const char* what = "";
  Bytes datagram;
  Outcome outcome;
};

TEST(PcpAnnounceResponseTest, ChecksEveryHeaderField) {
  const Bytes good = header(kAnnounceAnswer);
  const Case cases[] = {
      // The answer of a router that speaks PCP.
      {"success", good, answer(PcpResultCode::kSuccess)},
      // Options are skipped by their lengths, padding included.
      {"padded option", withOption(good, 5, 8), answer(PcpResultCode::kSuccess)},
      {"empty option", withOption(good, 0, 0), answer(PcpResultCode::kSuccess)},
      // The largest answer there may be.
      {"1100 bytes", withOption(good, 1100 - 24 - 4, 1100 - 24 - 4),
       answer(PcpResultCode::kSuccess)},
      // An option whose data runs past the end of the datagram.
      {"truncated option", withOption(good, 12, 8), Reason::kOption},
      // A length whose padding would run past the end.
      {"option padding past the end", withOption(good, 9, 8), Reason::kOption},
      // Errors are answers too; their class tells whether asking again helps.
      {"long-lifetime error", header(kAnnounceAnswer, 2, 1800),
       answer(PcpResultCode::kNotAuthorized, 1800)},
      {"short-lifetime error", header(kAnnounceAnswer, 8, 30),
       answer(PcpResultCode::kNoResources, 30)},
      {"unknown result code", header(kAnnounceAnswer, 200), answer(PcpResultCode{200})},
      // A NAT-PMP-only server's "unsupported version", with either opcode
      // byte that servers use.
      {"NAT-PMP only, OP 0", natPmpError(0x00, 1), NatPmpOnly{}},
      {"NAT-PMP only, OP 128", natPmpError(0x80, 1), NatPmpOnly{}},
      // Any other NAT-PMP answer is no answer to a PCP request.
      {"NAT-PMP not authorized", natPmpError(0x80, 2), Reason::kVersion},
      {"NAT-PMP cut short", resized(natPmpError(0x80, 1), 4), Reason::kLength},
      // Length bounds: the 24-byte header, a multiple of four, at most 1100.
      {"empty", {}, Reason::kLength},
      {"20 bytes", resized(good, 20), Reason::kLength},
      {"26 bytes", resized(good, 26), Reason::kLength},
      {"1104 bytes", withOption(good, 1104 - 24 - 4, 1104 - 24 - 4), Reason::kLength},
      // Versions other than 2 (and 0).
      {"version 1", withByte(good, 0, 1), Reason::kVersion},
      {"version 3", withByte(good, 0, 3), Reason::kVersion},
      // A request echoed back, R bit clear.
      {"R bit clear", withByte(good, 1, 0x00), Reason::kNotResponse},
      // The answer to another request.
      {"MAP answer", withByte(good, 1, kMapAnswer), Reason::kOpcode},
  };
  for (const Case& c : cases) {
    expectOutcome(parsePcpAnnounceResponse(c.datagram), c.outcome, c.what);
  }
}

TEST(PcpMapResponseTest, ChecksTheMappingAgainstTheRequest) {
  const Bytes good = mapAnswer({});
  const base::Ipv4Endpoint assigned{{203, 0, 113, 9}, 40500};
  const Case cases[] = {
      // The router mapped the port.
      {"success", good, answer(PcpResultCode::kSuccess, 120, assigned)},
      {"success with an option", withOption(good, 16, 16),
       answer(PcpResultCode::kSuccess, 120, assigned)},
      // The answer to a removal gives back the zeros it was sent.
      {"removal", mapAnswer({.externalPort = 0, .externalAddress = mappedAddress({})}, 0, 0),
       answer(PcpResultCode::kSuccess, 0, base::Ipv4Endpoint{})},
      // or the unspecified address (the lab's router does so).
      {"removal with ::", mapAnswer({.externalPort = 0, .externalAddress = Bytes(16, 0)}, 0, 0),
       answer(PcpResultCode::kSuccess, 0, base::Ipv4Endpoint{})},
      // An error assigns nothing, so its all-zero address is no fault.
      {"error with zero address",
       mapAnswer({.externalPort = 0, .externalAddress = Bytes(16, 0)}, 11, 30),
       answer(PcpResultCode::kCannotProvideExternal, 30)},
      {"error with the suggested fields",
       mapAnswer({.externalPort = 0, .externalAddress = mappedAddress({})}, 9, 1800),
       answer(PcpResultCode::kUnsupportedProtocol, 1800)},
      // The fields that an answer copies from its request.
      {"other nonce",
       mapAnswer(
           {.nonce = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0x00}}),
       Reason::kNonce},
      {"other nonce in an error", mapAnswer({.nonce = {}}, 8, 30), Reason::kNonce},
      {"TCP", mapAnswer({.protocol = 6}), Reason::kProtocol},
      {"other internal port", mapAnswer({.internalPort = 40124}), Reason::kInternalPort},
      // The assigned address must be IPv4-mapped, and real for a live mapping.
      {"IPv6 address", mapAnswer({.externalAddress = kIpv6Address}), Reason::kAssignedExternal},
      {"all-zero address", mapAnswer({.externalAddress = Bytes(16, 0)}), Reason::kAssignedExternal},
      {"::fffe:a.b.c.d", withByte(good, 44 + 11, 0xFE), Reason::kAssignedExternal},
      {"nonzero high byte", withByte(good, 44, 0x01), Reason::kAssignedExternal},
      {"live mapping on port 0", mapAnswer({.externalPort = 0}), Reason::kAssignedExternal},
      {"live mapping on 0.0.0.0", mapAnswer({.externalAddress = mappedAddress({})}),
       Reason::kAssignedExternal},
      // A MAP answer needs the MAP fields, whatever its result.
      {"header only", header(kMapAnswer, 3, 1800), Reason::kLength},
      {"56 bytes", resized(good, 56), Reason::kLength},
      {"truncated option", withOption(good, 8, 4), Reason::kOption},
      {"ANNOUNCE answer", withByte(good, 1, kAnnounceAnswer), Reason::kOpcode},
      {"version 1", withByte(good, 0, 1), Reason::kVersion},
      {"NAT-PMP only", natPmpError(0x81, 1), NatPmpOnly{}},
  };
  for (const Case& c : cases) {
    expectOutcome(parsePcpMapResponse(c.datagram, kRequest), c.outcome, c.what);
  }
}

TEST(PcpResultCodeTest, NamesAndClassesFollowTheRegistry) {
  EXPECT_EQ(resultCodeName(PcpResultCode::kSuccess), "SUCCESS");
  EXPECT_EQ(resultCodeName(PcpResultCode::kCannotProvideExternal), "CANNOT_PROVIDE_EXTERNAL");
  EXPECT_EQ(resultCodeName(PcpResultCode{14}), "result code 14");
  EXPECT_EQ(errorClass(PcpResultCode::kSuccess), PcpErrorClass::kNone);
  EXPECT_EQ(errorClass(PcpResultCode::kNotAuthorized), PcpErrorClass::kLongLifetime);
  EXPECT_EQ(errorClass(PcpResultCode::kNetworkFailure), PcpErrorClass::kShortLifetime);
  EXPECT_EQ(errorClass(PcpResultCode::kUserExceededQuota), PcpErrorClass::kShortLifetime);
  EXPECT_EQ(errorClass(PcpResultCode::kAddressMismatch), PcpErrorClass::kLongLifetime);
  EXPECT_EQ(errorClass(PcpResultCode{128}), PcpErrorClass::kUnknown);
}

TEST(PcpRequestTest, AnnounceIsAHeaderWithTheClientAddress) {
  Bytes expected{2, 0, 0, 0, 0, 0, 0, 0};
  const Bytes client = mappedAddress({192, 0, 2, 33});
  expected.insert(expected.end(), client.begin(), client.end());
  const auto request = buildPcpAnnounceRequest({192, 0, 2, 33});
  EXPECT_EQ(Bytes(request.begin(), request.end()), expected);
}

TEST(PcpRequestTest, MapCarriesEveryFieldInPlace) {
  Bytes expected{2, 1, 0, 0};
  append32(expected, 120);
  const Bytes client = mappedAddress({192, 0, 2, 33});
  expected.insert(expected.end(), client.begin(), client.end());
  expected.insert(expected.end(), kNonce.begin(), kNonce.end());
  expected.insert(expected.end(), {17, 0, 0, 0});
  append16(expected, 40123);
  append16(expected, 40500);
  const Bytes suggested = mappedAddress({203, 0, 113, 9});
  expected.insert(expected.end(), suggested.begin(), suggested.end());

  PcpMapRequest request = kRequest;
  request.suggestedExternalPort = 40500;
  request.suggestedExternalAddress = {203, 0, 113, 9};
  const auto bytes = buildPcpMapRequest(request);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), expected);

  // "Any address" is the IPv4-mapped all-zero address, not ::.
  const auto any = buildPcpMapRequest(kRequest);
  const Bytes zero = mappedAddress({});
  EXPECT_EQ(Bytes(any.begin() + 44, any.end()), zero);
}

}  // namespace
}  // namespace diag
