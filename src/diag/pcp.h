// The Port Control Protocol (RFC 6887) as an IPv4 client speaks it to its
// router: ANNOUNCE, to learn whether the router speaks the protocol at all,
// and MAP for UDP, to open (or, with lifetime 0, remove) a port mapping. The
// codec works on bytes only; which socket the datagrams travel on, and that an
// answer comes from the gateway's port 5351, is the caller's business.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "base/error.h"
#include "base/ipv4_endpoint.h"
#include "diag/address.h"

namespace diag {

inline constexpr uint16_t kPcpServerPort = 5351;
inline constexpr size_t kPcpHeaderSize = 24;
inline constexpr size_t kPcpMapRequestSize = 60;
inline constexpr size_t kPcpMaxMessageSize = 1100;
inline constexpr size_t kPcpNonceSize = 12;
using PcpNonce = std::array<uint8_t, kPcpNonceSize>;

// The result codes that RFC 6887 names. An answer may carry any other value
// too, which resultCodeName shows as a number.
enum class PcpResultCode : uint8_t {
  kSuccess = 0,
  kUnsupportedVersion = 1,
  kNotAuthorized = 2,
  kMalformedRequest = 3,
  kUnsupportedOpcode = 4,
  kUnsupportedOption = 5,
  kMalformedOption = 6,
  kNetworkFailure = 7,
  kNoResources = 8,
  kUnsupportedProtocol = 9,
  kUserExceededQuota = 10,
  kCannotProvideExternal = 11,
  kAddressMismatch = 12,
  kExcessiveRemotePeers = 13,
};

// How long an error holds, which tells a client whether asking again soon
// can help: a long-lifetime error stays until something is changed by hand.
enum class PcpErrorClass { kNone, kShortLifetime, kLongLifetime, kUnknown };

// The RFC's name ("SUCCESS", "NOT_AUTHORIZED", ...) or "result code N".
std::string resultCodeName(PcpResultCode code);
PcpErrorClass errorClass(PcpResultCode code);

// What a MAP request asks for. The protocol is always UDP.
struct PcpMapRequest {
  PcpNonce nonce{};
  // The machine's own address as the router sees it; a router that sees the
  // request come from another address answers ADDRESS_MISMATCH.
  Ipv4Address client{};
  uint16_t internalPort = 0;
  // Zero leaves the choice to the router.
  uint16_t suggestedExternalPort = 0;
  Ipv4Address suggestedExternalAddress{};
  // Seconds; zero removes the mapping.
  uint32_t lifetime = 0;
};

std::array<uint8_t, kPcpHeaderSize> buildPcpAnnounceRequest(const Ipv4Address& client);
std::array<uint8_t, kPcpMapRequestSize> buildPcpMapRequest(const PcpMapRequest& request);

// A PCP answer that passed every check.
struct PcpResponse {
  PcpResultCode resultCode = PcpResultCode::kSuccess;
  // For a success, the seconds the mapping lasts; for an error, how long
  // the error is expected to last.
  uint32_t lifetime = 0;
  // Seconds since the server's state began; a drop tells a client that its
  // mappings were lost.
  uint32_t epochTime = 0;
  // The mapping the router made: only for a successful MAP.
  std::optional<base::Ipv4Endpoint> assignedExternal;

  bool operator==(const PcpResponse&) const = default;
};

// A server that speaks only NAT-PMP answers a PCP request with its own
// "unsupported version" error (version 0, result code 1): the router speaks
// NAT-PMP, not PCP.
struct NatPmpOnly {
  bool operator==(const NatPmpOnly&) const = default;
};

using PcpAnswer = std::variant<PcpResponse, NatPmpOnly>;

// Why an answer was refused. Reaches the caller as the detail of the error.
class PcpRejection : public base::ErrorDetail {
 public:
  enum class Reason {
    kLength,        // shorter than the request's layout, longer than 1100, or not a multiple of 4
    kVersion,       // neither 2 nor the NAT-PMP error above
    kNotResponse,   // the R bit is clear
    kOpcode,        // the answer is for another opcode
    kNonce,         // MAP: not the nonce that was sent
    kProtocol,      // MAP: not UDP
    kInternalPort,  // MAP: not the port that was asked for
    kAssignedExternal,  // MAP success: no IPv4-mapped address, or none at all for a live mapping
    kOption,            // an option runs past the end of the answer
  };
  explicit PcpRejection(Reason reason) : reason_(reason) {}
  Reason reason() const { return reason_; }

 private:
  Reason reason_;
};

// The outcome of one received datagram (only the bytes received) checked
// against the request it answers. An error carries a PcpRejection.
base::Expected<PcpAnswer> parsePcpAnnounceResponse(std::span<const uint8_t> datagram);
base::Expected<PcpAnswer> parsePcpMapResponse(std::span<const uint8_t> datagram,
                                              const PcpMapRequest& request);

}  // namespace diag
