// Hexadecimal text: bytes and values in lower-case digits, and text
// percent-encoded for a URL.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace base {

// Two lower-case hex digits per byte, in order.
std::string hexEncode(std::span<const uint8_t> bytes);

// Appends the low `digits` hex digits of `value`, lower case, zero-padded.
void appendHex(std::string& out, uint64_t value, int digits);

// `text` as one component of a URL, such as a query value: every byte but
// the unreserved characters of RFC 3986 (letters, digits, "-", ".", "_", "~")
// as "%XX" in upper-case digits, as the RFC recommends.
std::string percentEncoded(std::string_view text);

}  // namespace base
