// The STUN Binding messages on bytes only: the request the detection sends and
// the mapped endpoint read from an answer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "base/ipv4_endpoint.h"

namespace nat {

inline constexpr size_t kStunHeaderSize = 20;
inline constexpr size_t kTransactionIdSize = 12;
using TransactionId = std::array<uint8_t, kTransactionIdSize>;

// A Binding request without attributes: type, zero length, magic cookie and
// the transaction ID.
std::array<uint8_t, kStunHeaderSize> buildBindingRequest(const TransactionId& transactionId);

// Decodes the mapped endpoint from one received datagram (only the bytes
// received), checking it against the transaction ID that was sent.
base::Expected<base::Ipv4Endpoint> parseSTUNResponse(
    std::span<const uint8_t> datagram, std::span<const uint8_t, kTransactionIdSize> transactionId);

// Decode one attribute value (exactly its declared length).
base::Expected<base::Ipv4Endpoint> parseXORMappedAddress(std::span<const uint8_t> value);
base::Expected<base::Ipv4Endpoint> parseMappedAddress(std::span<const uint8_t> value);

}  // namespace nat
