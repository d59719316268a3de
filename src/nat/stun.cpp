#include "nat/stun.h"

#include <optional>
#include <string>

#include "base/hex.h"
#include "base/random.h"
#include "nat/detection_socket.h"

namespace nat {
namespace {

using base::Error;
using base::Expected;
using base::Ipv4Endpoint;

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccessResponse = 0x0101;
constexpr uint16_t kMappedAddress = 0x0001;
constexpr uint16_t kXorMappedAddress = 0x0020;
constexpr std::array<uint8_t, 4> kMagicCookie{0x21, 0x12, 0xA4, 0x42};
constexpr uint8_t kFamilyIpv4 = 0x01;
constexpr size_t kAddressValueSize = 8;

constexpr int kAttempts = 3;
// Room for any answer that carries the few attributes a Binding response
// needs; a longer datagram is cut here and judged on what fits.
constexpr size_t kAnswerBufferSize = 1024;

uint16_t readUint16(std::span<const uint8_t> bytes, size_t offset) {
  return static_cast<uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
}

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
  request[0] = static_cast<uint8_t>(kBindingRequest >> 8);
  request[1] = static_cast<uint8_t>(kBindingRequest & 0xFF);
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

Expected<Ipv4Endpoint> stunBinding(DetectionSocket& socket, const Ipv4Endpoint& server,
                                   std::string_view serverName, LossTally& attempts,
                                   const BindingTiming& timing) {
  // A guessable ID would let an off-path sender forge the answer, so a failed
  // draw ends the binding rather than going on with whatever bytes there are.
  TransactionId transactionId{};
  if (auto drawn = base::secureRandom(transactionId); !drawn) {
    return base::failure(Error::wrap("生成 transaction ID 失败", drawn.error()));
  }
  const auto request = buildBindingRequest(transactionId);

  std::array<uint8_t, kAnswerBufferSize> buffer{};
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (auto sent = socket.sendTo(server, request); !sent) return base::failure(sent.error());
    // Set once per attempt: datagrams that are ignored do not extend it.
    const auto deadline = DetectionSocket::Clock::now() + timing.attemptTimeout;
    for (;;) {
      auto received = socket.receiveUntil(buffer, deadline);
      if (!received) {
        // Once the mapping has changed under the detection no answer can
        // help; any other receive failure, the deadline included, ends only
        // this attempt.
        if (received.error().find<MappingChanged>() != nullptr) {
          return base::failure(received.error());
        }
        ++attempts.lost;
        break;
      }
      if (received->source != server) continue;
      // Every attempt carries the same transaction ID, so a late answer to an
      // earlier attempt is as good as one to this attempt.
      auto mapped = parseSTUNResponse(std::span(buffer).first(received->size), transactionId);
      if (mapped) {
        ++attempts.answered;
        return *mapped;
      }
    }
  }
  return base::failure("STUN 服务器无响应或响应无效: " + std::string(serverName));
}

}  // namespace nat
