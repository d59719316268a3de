#include "diag/address.h"

#include <charconv>
#include <cstddef>

namespace diag {
namespace {

// One decimal number of at most `limit`, without sign, leading zeros or
// anything after it.
std::optional<unsigned> parseNumber(std::string_view text, unsigned limit) {
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > limit) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

bool isSharedAddressSpace(const Ipv4Address& address) {
  return address[0] == 100 && (address[1] & 0xC0) == 64;
}

bool isPrivateAddress(const Ipv4Address& address) {
  return address[0] == 10 || (address[0] == 172 && (address[1] & 0xF0) == 16) ||
         (address[0] == 192 && address[1] == 168);
}

std::string addressText(const Ipv4Address& address) {
  return base::Ipv4Endpoint{.address = address}.addressText();
}

std::optional<Ipv4Address> parseAddress(std::string_view text) {
  Ipv4Address address{};
  for (size_t i = 0; i < address.size(); ++i) {
    const size_t dot = text.find('.');
    const bool last = i + 1 == address.size();
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    const auto number = parseNumber(text.substr(0, dot), 255);
    if (!number) return std::nullopt;
    address[i] = static_cast<uint8_t>(*number);
    if (!last) text.remove_prefix(dot + 1);
  }
  return address;
}

std::optional<base::Ipv4Endpoint> parseEndpoint(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto address = parseAddress(text.substr(0, colon));
  const auto port = parseNumber(text.substr(colon + 1), 65535);
  if (!address || !port || *port == 0) return std::nullopt;
  return base::Ipv4Endpoint{*address, static_cast<uint16_t>(*port)};
}

}  // namespace diag
