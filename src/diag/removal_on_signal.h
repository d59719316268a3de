// The removal of a router mapping when SIGINT or SIGTERM ends the run: the
// request that removes it is prepared in full when the mapping is made and
// kept in one process-wide slot, so that the handler only sends bytes (with
// async-signal-safe calls alone) and then lets the signal end the process as
// it would have without the handler. The handlers are installed only while
// the slot is filled, and the actions they replaced come back when it is
// cleared; a signal that was ignored stays ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "base/error.h"
#include "base/ipv4_endpoint.h"

namespace diag {

enum class RemovalTransport {
  // One datagram (sent twice, as the network may lose one) from the local
  // address to the destination: NAT-PMP and PCP.
  kDatagram,
  // A TCP connection to the destination that gets the bytes written: the
  // whole HTTP request of a UPnP DeletePortMapping.
  kStream,
};

// The largest request the slot holds.
inline constexpr size_t kRemovalMaxSize = 2048;

// The slot filled and the handlers installed for as long as this lives; when
// it goes, the slot is emptied and the signal actions it replaced come back.
class ArmedRemoval {
 public:
  // Fails when the slot is already filled or the request does not fit.
  static base::Expected<ArmedRemoval> arm(RemovalTransport transport,
                                          const base::Ipv4Endpoint& local,
                                          const base::Ipv4Endpoint& destination,
                                          std::span<const uint8_t> request);

  ArmedRemoval(ArmedRemoval&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  ArmedRemoval& operator=(ArmedRemoval&&) = delete;
  ~ArmedRemoval();

 private:
  ArmedRemoval() = default;
  bool held_ = false;
};

}  // namespace diag
