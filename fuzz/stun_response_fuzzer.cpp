// Feeds arbitrary datagrams to the STUN response parser, which sees whatever
// arrives on the detection socket from the server's address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "nat/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> datagram(data, size);
  // A random transaction ID would stop almost every input at the ID check. So
  // the low bit of byte 4 (a cookie byte, which the parser does not examine)
  // chooses: set, the input's own bytes 8-19 are the expected ID and the
  // attribute walk is reached; clear, a fixed ID is expected.
  nat::TransactionId expected{0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
                              0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
  if (size >= nat::kStunHeaderSize && (data[4] & 0x01) != 0) {
    for (size_t i = 0; i < expected.size(); ++i) expected[i] = data[8 + i];
  }
  auto parsed = nat::parseSTUNResponse(datagram, expected);
  // An accepted answer must at least have passed the header checks.
  if (parsed && (size < nat::kStunHeaderSize || data[0] != 0x01 || data[1] != 0x01)) std::abort();
  return 0;
}
