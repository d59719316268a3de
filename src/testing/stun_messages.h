// STUN messages built by hand for the codec's and the binding's tests, written
// from the wire format rather than from the parser, so that a misreading does
// not hide in both.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/ipv4_endpoint.h"

namespace testsupport::stun_messages {

using base::Ipv4Endpoint;
using Bytes = std::vector<uint8_t>;

// The transaction ID of the messages built here unless told otherwise.
extern const std::array<uint8_t, 12> kId;
extern const Ipv4Endpoint kMapped;
extern const Ipv4Endpoint kDecoy;

void appendUint16(Bytes& bytes, uint16_t value);
// An attribute with its value padded to a multiple of four. The padding bytes
// are not zero, so a reader that does not skip them would misread the next one.
Bytes attribute(uint16_t type, const Bytes& value);
Bytes addressValue(const Ipv4Endpoint& endpoint, uint8_t family = 0x01);
Bytes xorAddressValue(const Ipv4Endpoint& endpoint, uint8_t family = 0x01);
Bytes mapped(const Ipv4Endpoint& endpoint, uint8_t family = 0x01);
Bytes xorMapped(const Ipv4Endpoint& endpoint, uint8_t family = 0x01);
Bytes software(const std::string& text);
// A whole message whose length field covers exactly the given attributes.
Bytes message(const std::vector<Bytes>& attributes, uint16_t type = 0x0101,
              std::span<const uint8_t> id = kId);
Bytes withLengthField(Bytes bytes, uint16_t length);
Bytes withIdByte(Bytes bytes, size_t index, uint8_t value);
Bytes truncated(Bytes bytes, size_t size);
Bytes concat(Bytes head, const Bytes& tail);

}  // namespace testsupport::stun_messages
