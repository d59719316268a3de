// Lower-case hexadecimal text.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace base {

// Two lower-case hex digits per byte, in order.
std::string hexEncode(std::span<const uint8_t> bytes);

// Appends the low `digits` hex digits of `value`, lower case, zero-padded.
void appendHex(std::string& out, uint64_t value, int digits);

}  // namespace base
