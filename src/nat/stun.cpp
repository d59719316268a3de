#include "nat/stun.h"

#include <optional>
#include <string>

#include "base/big_endian.h"
#include "base/hex.h"

namespace nat {
namespace {

using base::Expected;
using base::Ipv4Endpoint;
using base::readUint16;

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccessResponse = 0x0101;
constexpr uint16_t kMappedAddress = 0x0001;
constexpr uint16_t kXorMappedAddress = 0x0020;
constexpr std::array<uint8_t, 4> kMagicCookie{0x21, 0x12, 0xA4, 0x42};
constexpr uint8_t kFamilyIpv4 = 0x01;
constexpr size_t kAddressValueSize = 8;

// MAPPED-ADDRESS and XOR-MAPPED-ADDRESS share their layout; the XOR form hides
// the endpoint behind the magic cookie so that middleboxes that rewrite
// addresses in payloads leave it alone.
enum class Obfuscation { kNone, kXorWithCookie };

Expected<Ipv4Endpoint> parseAddressValue(std::span<const uint8_t> value, Obfuscation obfuscation,
                                         const char* tooShortMessage) {
  if (value.size() < kAddressValueSize) return base::failure(tooShortMessage);
  if (value[1] != kFamilyIpv4) return base::failure("非 IPv4");
  Ipv4Endpoint endpoint;
  endpoint.port = readUint16(value, 2);
  for (size_t i = 0; i < endpoint.address.size(); ++i) endpoint.address[i] = value[4 + i];
  if (obfuscation == Obfuscation::kXorWithCookie) {
    endpoint.port ^= readUint16(kMagicCookie, 0);
    for (size_t i = 0; i < endpoint.address.size(); ++i) endpoint.address[i] ^= kMagicCookie[i];
  }
  return endpoint;
}

}  // namespace

std::array<uint8_t, kStunHeaderSize> buildBindingRequest(const TransactionId& transactionId) {
  std::array<uint8_t, kStunHeaderSize> request{};
  base::writeUint16(request, 0, kBindingRequest);
  // Bytes 2-3, the attribute length, stay zero.
  for (size_t i = 0; i < kMagicCookie.size(); ++i) request[4 + i] = kMagicCookie[i];
  for (size_t i = 0; i < transactionId.size(); ++i) request[8 + i] = transactionId[i];
  return request;
}

Expected<Ipv4Endpoint> parseXORMappedAddress(std::span<const uint8_t> value) {
  return parseAddressValue(value, Obfuscation::kXorWithCookie, "XOR-MAPPED-ADDRESS 太短");
}

Expected<Ipv4Endpoint> parseMappedAddress(std::span<const uint8_t> value) {
  return parseAddressValue(value, Obfuscation::kNone, "MAPPED-ADDRESS 太短");
}

Expected<Ipv4Endpoint> parseSTUNResponse(
    std::span<const uint8_t> datagram, std::span<const uint8_t, kTransactionIdSize> transactionId) {
  if (datagram.size() < kStunHeaderSize) return base::failure("响应太短");
  const uint16_t type = readUint16(datagram, 0);
  if (type != kBindingSuccessResponse) {
    std::string message = "非 Binding Response: 0x";
    base::appendHex(message, type, 4);
    return base::failure(message);
  }
  // The cookie (bytes 4-7) is not checked: an answer is recognised by its
  // transaction ID alone. Bytes after the declared length are ignored.
  const size_t total = kStunHeaderSize + readUint16(datagram, 2);
  if (datagram.size() < total) return base::failure("消息长度不匹配");
  for (size_t i = 0; i < kTransactionIdSize; ++i) {
    if (datagram[8 + i] != transactionId[i]) return base::failure("transaction ID 不匹配");
  }

  std::optional<Ipv4Endpoint> mapped;
  size_t offset = kStunHeaderSize;
  while (offset + 4 <= total) {
    const uint16_t attributeType = readUint16(datagram, offset);
    const size_t end = offset + 4 + readUint16(datagram, offset + 2);
    if (end > total) return base::failure("STUN 属性长度越界");
    const auto value = datagram.subspan(offset + 4, end - offset - 4);
    if (attributeType == kXorMappedAddress) {
      // The first usable XOR-MAPPED-ADDRESS wins over any MAPPED-ADDRESS.
      if (auto endpoint = parseXORMappedAddress(value)) return *endpoint;
    } else if (attributeType == kMappedAddress) {
      if (auto endpoint = parseMappedAddress(value)) mapped = *endpoint;
    }
    // Values are padded to a multiple of four, counted from the message start.
    offset = (end + 3) / 4 * 4;
  }
  if (mapped) return *mapped;
  return base::failure("未找到映射地址属性");
}

}  // namespace nat
