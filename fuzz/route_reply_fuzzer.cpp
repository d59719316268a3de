// Feeds arbitrary datagrams to the reader of the kernel's route answer, which
// is held to the same checks as outside input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "diag/route.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The sequence number is the input's own (bytes 8-11), so that the reading
  // goes past the check that an answer is for this request.
  uint32_t sequence = 1;
  if (size >= 12) std::memcpy(&sequence, data + 8, sizeof sequence);
  auto route = diag::parseRouteReply(std::span<const uint8_t>(data, size), sequence);
  // An accepted answer holds at least the netlink header and the rtmsg.
  if (route && size < 28) std::abort();
  return 0;
}
