// Feeds arbitrary datagrams to the PCP answer parsers, which see whatever a
// host on the local network sends from the gateway's PCP port.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "diag/pcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> datagram(data, size);

  auto announce = diag::parsePcpAnnounceResponse(datagram);
  if (announce && std::holds_alternative<diag::PcpResponse>(*announce) &&
      (size < diag::kPcpHeaderSize || size > diag::kPcpMaxMessageSize || data[1] != 0x80)) {
    std::abort();
  }

  // A random nonce would stop almost every input at the nonce check, so the
  // request is taken from the input itself: its nonce and internal port are
  // those that a MAP answer's own bytes carry (a reserved header byte, 2,
  // chooses whether they do).
  diag::PcpMapRequest request{.internalPort = 40123, .lifetime = 120};
  if (size >= diag::kPcpMapRequestSize && (data[2] & 0x01) != 0) {
    for (size_t i = 0; i < request.nonce.size(); ++i) request.nonce[i] = data[24 + i];
    request.internalPort = static_cast<uint16_t>((data[40] << 8) | data[41]);
  }
  auto map = diag::parsePcpMapResponse(datagram, request);
  if (!map) return 0;
  const auto* response = std::get_if<diag::PcpResponse>(&*map);
  if (response == nullptr) return 0;
  // An accepted MAP answer passed the length checks, and a success always
  // says what it assigned.
  if (size < diag::kPcpMapRequestSize || size > diag::kPcpMaxMessageSize || size % 4 != 0) {
    std::abort();
  }
  const bool success = response->resultCode == diag::PcpResultCode::kSuccess;
  if (success != response->assignedExternal.has_value()) std::abort();
  return 0;
}
