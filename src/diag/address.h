// IPv4 addresses as the diagnosis compares them: the ranges that tell one
// kind of NAT from another, and the dotted-decimal texts of the detection's
// result read back into addresses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/ipv4_endpoint.h"

namespace diag {

// Four bytes in network order, as in base::Ipv4Endpoint.
using Ipv4Address = std::array<uint8_t, 4>;

// 100.64.0.0/10, the shared address space that carriers number the inside of
// a carrier-grade NAT from.
bool isSharedAddressSpace(const Ipv4Address& address);

// 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16, the private ranges that home
// networks use.
bool isPrivateAddress(const Ipv4Address& address);

// "a.b.c.d", as base::Ipv4Endpoint writes its address.
std::string addressText(const Ipv4Address& address);

// "a.b.c.d" with four decimal numbers of 0 to 255 and no leading zeros (which
// some readers take for octal), or nothing.
std::optional<Ipv4Address> parseAddress(std::string_view text);

// "a.b.c.d:port" as the detection writes an endpoint, the port 1 to 65535, or
// nothing.
std::optional<base::Ipv4Endpoint> parseEndpoint(std::string_view text);

}  // namespace diag
