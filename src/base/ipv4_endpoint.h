// An IPv4 address with a UDP port, as the sockets and the codecs pass it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace base {

struct Ipv4Endpoint {
  std::array<uint8_t, 4> address{};
  uint16_t port = 0;

  bool operator==(const Ipv4Endpoint&) const = default;

  // "a.b.c.d:port".
  std::string toString() const;
  // "a.b.c.d".
  std::string addressText() const;
};

}  // namespace base
