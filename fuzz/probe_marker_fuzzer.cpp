// Feeds arbitrary datagrams to the check that tells a probe datagram from
// other traffic on the detection socket. The first 16 input bytes are the
// marker, the rest the datagram; the check must agree with a plain
// byte-by-byte search over the part of the datagram that is read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "nat/probe.h"

namespace {

bool referenceMatch(std::span<const uint8_t> datagram, const nat::Marker& marker) {
  const size_t looked = std::min(datagram.size(), nat::kMarkerSearchSize);
  if (looked < nat::kMarkerSize) return false;
  for (size_t offset = 0; offset + nat::kMarkerSize <= looked; ++offset) {
    if (std::memcmp(datagram.data() + offset, marker.data(), nat::kMarkerSize) == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < nat::kMarkerSize) return 0;
  nat::Marker marker{};
  std::memcpy(marker.data(), data, nat::kMarkerSize);
  const std::span<const uint8_t> datagram(data + nat::kMarkerSize, size - nat::kMarkerSize);
  if (nat::datagramCarriesMarker(datagram, marker) != referenceMatch(datagram, marker)) {
    std::abort();
  }
  return 0;
}
