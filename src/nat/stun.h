// The STUN Binding exchange that tells which public IPv4 endpoint the NAT has
// given to the detection socket, as seen from one server. The codec works on
// bytes only; stunBinding adds the retries and the deadlines, and waits
// through the detection socket, whichever kind it is.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/udp_socket.h"
#include "nat/observation.h"

namespace nat {

class DetectionSocket;

inline constexpr size_t kStunHeaderSize = 20;
inline constexpr size_t kTransactionIdSize = 12;
using TransactionId = std::array<uint8_t, kTransactionIdSize>;

// A Binding request without attributes: type, zero length, magic cookie and
// the transaction ID.
std::array<uint8_t, kStunHeaderSize> buildBindingRequest(const TransactionId& transactionId);

// Decodes the mapped endpoint from one received datagram (only the bytes
// received), checking it against the transaction ID that was sent.
base::Expected<base::Ipv4Endpoint> parseSTUNResponse(
    std::span<const uint8_t> datagram, std::span<const uint8_t, kTransactionIdSize> transactionId);

// Decode one attribute value (exactly its declared length).
base::Expected<base::Ipv4Endpoint> parseXORMappedAddress(std::span<const uint8_t> value);
base::Expected<base::Ipv4Endpoint> parseMappedAddress(std::span<const uint8_t> value);

struct BindingTiming {
  // How long one attempt waits for an accepted answer. The program always
  // uses the default; tests shorten it so that a silent server costs less.
  std::chrono::milliseconds attemptTimeout{2000};
};

// Asks the STUN server at `server` for the socket's mapped endpoint, with
// three attempts that all carry the same request, waiting through the
// detection's socket. Each attempt is added to `attempts` as a round trip,
// answered or lost: the probes judge the path's loss by them. `serverName` is
// the server as the settings name it ("host:port"), which the error of a
// binding that got no answer shows.
base::Expected<base::Ipv4Endpoint> stunBinding(DetectionSocket& socket,
                                               const base::Ipv4Endpoint& server,
                                               std::string_view serverName, LossTally& attempts,
                                               const BindingTiming& timing = {});

}  // namespace nat
