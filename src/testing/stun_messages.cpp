#include "testing/stun_messages.h"

namespace testsupport::stun_messages {

const std::array<uint8_t, 12> kId{0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                  0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c};
const Ipv4Endpoint kMapped{{198, 51, 100, 7}, 40001};
const Ipv4Endpoint kDecoy{{203, 0, 113, 5}, 1234};

void appendUint16(Bytes& bytes, uint16_t value) {
  bytes.push_back(static_cast<uint8_t>(value >> 8));
  bytes.push_back(static_cast<uint8_t>(value & 0xFF));
}

Bytes attribute(uint16_t type, const Bytes& value) {
  Bytes bytes;
  appendUint16(bytes, type);
  appendUint16(bytes, static_cast<uint16_t>(value.size()));
  bytes.insert(bytes.end(), value.begin(), value.end());
  while (bytes.size() % 4 != 0) bytes.push_back(0xEE);
  return bytes;
}

Bytes addressValue(const Ipv4Endpoint& endpoint, uint8_t family) {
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

Bytes xorAddressValue(const Ipv4Endpoint& endpoint, uint8_t family) {
  Bytes value = addressValue(endpoint, family);
  const uint8_t cookie[] = {0x21, 0x12, 0xA4, 0x42};
  value[2] ^= cookie[0];
  value[3] ^= cookie[1];
  for (size_t i = 0; i < 4; ++i) value[4 + i] ^= cookie[i];
  return value;
}

Bytes mapped(const Ipv4Endpoint& endpoint, uint8_t family) {
  return attribute(0x0001, addressValue(endpoint, family));
}

Bytes xorMapped(const Ipv4Endpoint& endpoint, uint8_t family) {
  return attribute(0x0020, xorAddressValue(endpoint, family));
}

Bytes software(const std::string& text) {
  return attribute(0x8022, Bytes(text.begin(), text.end()));
}

Bytes message(const std::vector<Bytes>& attributes, uint16_t type, std::span<const uint8_t> id) {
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

}  // namespace testsupport::stun_messages
