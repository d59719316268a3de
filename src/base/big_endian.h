// Unsigned integers in network byte order inside a datagram; the caller
// checks that the bytes are there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace base {

inline uint16_t readUint16(std::span<const uint8_t> bytes, size_t offset) {
  return static_cast<uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
}

inline uint32_t readUint32(std::span<const uint8_t> bytes, size_t offset) {
  return (static_cast<uint32_t>(readUint16(bytes, offset)) << 16) | readUint16(bytes, offset + 2);
}

inline void writeUint16(std::span<uint8_t> bytes, size_t offset, uint16_t value) {
  bytes[offset] = static_cast<uint8_t>(value >> 8);
  bytes[offset + 1] = static_cast<uint8_t>(value & 0xFF);
}

inline void writeUint32(std::span<uint8_t> bytes, size_t offset, uint32_t value) {
  writeUint16(bytes, offset, static_cast<uint16_t>(value >> 16));
  writeUint16(bytes, offset + 2, static_cast<uint16_t>(value & 0xFFFF));
}

}  // namespace base
