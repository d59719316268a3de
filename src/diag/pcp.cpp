#include "diag/pcp.h"

#include <string_view>

#include "base/big_endian.h"

namespace diag {
namespace {

using base::Error;
using base::Expected;
using base::readUint16;
using base::readUint32;
using base::writeUint16;
using base::writeUint32;

constexpr uint8_t kVersion = 2;
constexpr uint8_t kNatPmpVersion = 0;
constexpr size_t kNatPmpHeaderSize = 8;
constexpr uint8_t kResponseBit = 0x80;
constexpr uint8_t kOpcodeAnnounce = 0;
constexpr uint8_t kOpcodeMap = 1;
constexpr uint8_t kProtocolUdp = 17;
constexpr size_t kMapBodySize = kPcpMapRequestSize - kPcpHeaderSize;
constexpr size_t kOptionHeaderSize = 4;

// Offsets in a MAP message, counted from its start.
constexpr size_t kNonceOffset = 24;
constexpr size_t kProtocolOffset = 36;
constexpr size_t kInternalPortOffset = 40;
constexpr size_t kExternalPortOffset = 42;
constexpr size_t kExternalAddressOffset = 44;

using Reason = PcpRejection::Reason;

// PCP carries every address in 16 bytes; an IPv4 address is written in its
// IPv4-mapped form ::ffff:a.b.c.d, the all-zero address as ::ffff:0.0.0.0.
void writeMappedAddress(std::span<uint8_t> bytes, size_t offset, const Ipv4Address& address) {
  for (size_t i = 0; i < 10; ++i) bytes[offset + i] = 0;
  bytes[offset + 10] = 0xFF;
  bytes[offset + 11] = 0xFF;
  for (size_t i = 0; i < address.size(); ++i) bytes[offset + 12 + i] = address[i];
}

std::optional<Ipv4Address> readMappedAddress(std::span<const uint8_t> bytes, size_t offset) {
  for (size_t i = 0; i < 10; ++i) {
    if (bytes[offset + i] != 0) return std::nullopt;
  }
  if (bytes[offset + 10] != 0xFF || bytes[offset + 11] != 0xFF) return std::nullopt;
  Ipv4Address address{};
  for (size_t i = 0; i < address.size(); ++i) address[i] = bytes[offset + 12 + i];
  return address;
}

// The common header of a request: version, opcode (R bit clear), lifetime
// and the client's address.
void writeRequestHeader(std::span<uint8_t> bytes, uint8_t opcode, uint32_t lifetime,
                        const Ipv4Address& client) {
  bytes[0] = kVersion;
  bytes[1] = opcode;
  // Bytes 2-3 are reserved and stay zero.
  writeUint32(bytes, 4, lifetime);
  writeMappedAddress(bytes, 8, client);
}

bool isUnspecified(std::span<const uint8_t> bytes, size_t offset) {
  for (size_t i = 0; i < 16; ++i) {
    if (bytes[offset + i] != 0) return false;
  }
  return true;
}

tl::unexpected<Error> reject(Reason reason, std::string message) {
  return base::failure(Error::withDetail(std::move(message), PcpRejection(reason)));
}

// Options follow the opcode's fields up to the end of the message, each a
// code, a reserved byte, the length of its data and the data padded to a
// multiple of four. None of them changes what this client reads, so they are
// only walked, to refuse an answer whose options do not add up.
Expected<void> skipOptions(std::span<const uint8_t> datagram, size_t offset) {
  while (offset < datagram.size()) {
    if (datagram.size() - offset < kOptionHeaderSize) {
      return reject(Reason::kOption, "PCP 选项长度越界");
    }
    const size_t padded = (size_t{readUint16(datagram, offset + 2)} + 3) / 4 * 4;
    if (padded > datagram.size() - offset - kOptionHeaderSize) {
      return reject(Reason::kOption, "PCP 选项长度越界");
    }
    offset += kOptionHeaderSize + padded;
  }
  return {};
}

// The checks that every answer passes, whatever its opcode; `bodySize` is the
// length of the opcode's own fields after the header.
Expected<PcpAnswer> parseResponse(std::span<const uint8_t> datagram, uint8_t opcode,
                                  size_t bodySize) {
  if (!datagram.empty() && datagram[0] == kNatPmpVersion) {
    // A NAT-PMP server's error is eight bytes: version, opcode, a 16-bit
    // result code and its epoch. Its opcode byte varies among servers.
    if (datagram.size() < kNatPmpHeaderSize || datagram.size() > kPcpMaxMessageSize) {
      return reject(Reason::kLength, "PCP 响应长度无效: " + std::to_string(datagram.size()));
    }
    const uint16_t result = readUint16(datagram, 2);
    if (result != static_cast<uint16_t>(PcpResultCode::kUnsupportedVersion)) {
      return reject(Reason::kVersion,
                    "NAT-PMP 响应的结果码不是“不支持的版本”: " + std::to_string(result));
    }
    return NatPmpOnly{};
  }
  if (datagram.size() < kPcpHeaderSize + bodySize || datagram.size() > kPcpMaxMessageSize ||
      datagram.size() % 4 != 0) {
    return reject(Reason::kLength, "PCP 响应长度无效: " + std::to_string(datagram.size()));
  }
  if (datagram[0] != kVersion) {
    return reject(Reason::kVersion, "PCP 响应版本无效: " + std::to_string(datagram[0]));
  }
  if ((datagram[1] & kResponseBit) == 0) return reject(Reason::kNotResponse, "不是 PCP 响应");
  const uint8_t answered = datagram[1] & static_cast<uint8_t>(~kResponseBit);
  if (answered != opcode) {
    return reject(Reason::kOpcode, "PCP 响应的操作码不匹配: " + std::to_string(answered));
  }
  if (auto skipped = skipOptions(datagram, kPcpHeaderSize + bodySize); !skipped) {
    return base::failure(skipped.error());
  }
  // Byte 2 and bytes 12-23 are reserved and ignored on reception.
  PcpResponse response;
  response.resultCode = static_cast<PcpResultCode>(datagram[3]);
  response.lifetime = readUint32(datagram, 4);
  response.epochTime = readUint32(datagram, 8);
  return response;
}

// The external endpoint that a successful MAP answer assigns.
Expected<base::Ipv4Endpoint> assignedExternal(std::span<const uint8_t> datagram,
                                              uint32_t lifetime) {
  auto address = readMappedAddress(datagram, kExternalAddressOffset);
  // Some servers answer a removal with the unspecified address (16 zero
  // bytes) rather than the IPv4-mapped zeros of the request; it assigns
  // nothing either way.
  if (!address && lifetime == 0 && isUnspecified(datagram, kExternalAddressOffset)) {
    address = Ipv4Address{};
  }
  if (!address) return reject(Reason::kAssignedExternal, "PCP 响应的外部地址不是 IPv4 地址");
  const base::Ipv4Endpoint assigned{*address, readUint16(datagram, kExternalPortOffset)};
  // The answer to a removal (lifetime 0) gives back the zeros it was sent; a
  // mapping that lives needs a real address and port.
  if (lifetime != 0 && (assigned.port == 0 || assigned.address == Ipv4Address{})) {
    return reject(Reason::kAssignedExternal, "PCP 响应未分配外部地址或端口");
  }
  return assigned;
}

}  // namespace

std::string resultCodeName(PcpResultCode code) {
  switch (code) {
    case PcpResultCode::kSuccess:
      return "SUCCESS";
    case PcpResultCode::kUnsupportedVersion:
      return "UNSUPP_VERSION";
    case PcpResultCode::kNotAuthorized:
      return "NOT_AUTHORIZED";
    case PcpResultCode::kMalformedRequest:
      return "MALFORMED_REQUEST";
    case PcpResultCode::kUnsupportedOpcode:
      return "UNSUPP_OPCODE";
    case PcpResultCode::kUnsupportedOption:
      return "UNSUPP_OPTION";
    case PcpResultCode::kMalformedOption:
      return "MALFORMED_OPTION";
    case PcpResultCode::kNetworkFailure:
      return "NETWORK_FAILURE";
    case PcpResultCode::kNoResources:
      return "NO_RESOURCES";
    case PcpResultCode::kUnsupportedProtocol:
      return "UNSUPP_PROTOCOL";
    case PcpResultCode::kUserExceededQuota:
      return "USER_EX_QUOTA";
    case PcpResultCode::kCannotProvideExternal:
      return "CANNOT_PROVIDE_EXTERNAL";
    case PcpResultCode::kAddressMismatch:
      return "ADDRESS_MISMATCH";
    case PcpResultCode::kExcessiveRemotePeers:
      return "EXCESSIVE_REMOTE_PEERS";
  }
  return "result code " + std::to_string(static_cast<unsigned>(code));
}

PcpErrorClass errorClass(PcpResultCode code) {
  switch (code) {
    case PcpResultCode::kSuccess:
      return PcpErrorClass::kNone;
    // The server or its network is short of something for now.
    case PcpResultCode::kNetworkFailure:
    case PcpResultCode::kNoResources:
    case PcpResultCode::kUserExceededQuota:
    case PcpResultCode::kCannotProvideExternal:
      return PcpErrorClass::kShortLifetime;
    // The request or the policy has to change first.
    case PcpResultCode::kUnsupportedVersion:
    case PcpResultCode::kNotAuthorized:
    case PcpResultCode::kMalformedRequest:
    case PcpResultCode::kUnsupportedOpcode:
    case PcpResultCode::kUnsupportedOption:
    case PcpResultCode::kMalformedOption:
    case PcpResultCode::kUnsupportedProtocol:
    case PcpResultCode::kAddressMismatch:
    case PcpResultCode::kExcessiveRemotePeers:
      return PcpErrorClass::kLongLifetime;
  }
  return PcpErrorClass::kUnknown;
}

std::array<uint8_t, kPcpHeaderSize> buildPcpAnnounceRequest(const Ipv4Address& client) {
  std::array<uint8_t, kPcpHeaderSize> request{};
  // ANNOUNCE asks for nothing, so its lifetime is zero.
  writeRequestHeader(request, kOpcodeAnnounce, 0, client);
  return request;
}

std::array<uint8_t, kPcpMapRequestSize> buildPcpMapRequest(const PcpMapRequest& request) {
  std::array<uint8_t, kPcpMapRequestSize> bytes{};
  writeRequestHeader(bytes, kOpcodeMap, request.lifetime, request.client);
  for (size_t i = 0; i < request.nonce.size(); ++i) bytes[kNonceOffset + i] = request.nonce[i];
  bytes[kProtocolOffset] = kProtocolUdp;
  // Bytes 37-39 are reserved and stay zero.
  writeUint16(bytes, kInternalPortOffset, request.internalPort);
  writeUint16(bytes, kExternalPortOffset, request.suggestedExternalPort);
  writeMappedAddress(bytes, kExternalAddressOffset, request.suggestedExternalAddress);
  return bytes;
}

Expected<PcpAnswer> parsePcpAnnounceResponse(std::span<const uint8_t> datagram) {
  return parseResponse(datagram, kOpcodeAnnounce, 0);
}

Expected<PcpAnswer> parsePcpMapResponse(std::span<const uint8_t> datagram,
                                        const PcpMapRequest& request) {
  auto answer = parseResponse(datagram, kOpcodeMap, kMapBodySize);
  if (!answer) return answer;
  auto* response = std::get_if<PcpResponse>(&*answer);
  if (response == nullptr) return answer;
  // An error answer copies these fields from its request too, so they are
  // checked whatever the result: the nonce is what tells this client's answer
  // from one that anybody else on the network could send.
  for (size_t i = 0; i < request.nonce.size(); ++i) {
    if (datagram[kNonceOffset + i] != request.nonce[i]) {
      return reject(Reason::kNonce, "PCP 响应的 nonce 不匹配");
    }
  }
  if (datagram[kProtocolOffset] != kProtocolUdp) {
    return reject(Reason::kProtocol,
                  "PCP 响应的协议不匹配: " + std::to_string(datagram[kProtocolOffset]));
  }
  const uint16_t internalPort = readUint16(datagram, kInternalPortOffset);
  if (internalPort != request.internalPort) {
    return reject(Reason::kInternalPort,
                  "PCP 响应的内部端口不匹配: " + std::to_string(internalPort));
  }
  // Only a success assigns anything; an error leaves the assigned fields at
  // zero or at what the request suggested.
  if (response->resultCode == PcpResultCode::kSuccess) {
    auto assigned = assignedExternal(datagram, response->lifetime);
    if (!assigned) return base::failure(assigned.error());
    response->assignedExternal = *assigned;
  }
  return answer;
}

}  // namespace diag
