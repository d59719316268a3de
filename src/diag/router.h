// The router's port-mapping protocols over the network: what NAT-PMP
// (RFC 6886, through libnatpmp), PCP (RFC 6887, with the codec of pcp.h) and
// UPnP IGD (the messages of upnp.h) say about the gateway, and a UDP port
// mapping made through one of them and removed again on every way out.
//
// Only the gateway's own answers count: NAT-PMP and PCP answers only from
// gateway:5351, SSDP replies only from the gateway's address, and only
// description and control URLs that are plain http on that address. Every
// exchange ends at the caller's deadline and every answer is size-bounded.
//
// How an answer sets the fields of RouterAnswer (layers.h):
//
// | protocol | answer | answered | externalAddress | flag |
// |---|---|---|---|---|
// | NAT-PMP | external address, result 0 | yes | the address (0.0.0.0: none) | |
// | NAT-PMP | result 2, not authorized/refused | yes | none | forwardingImpossible |
// | NAT-PMP | result 3, network failure | yes | none | notConnected |
// | NAT-PMP | result 4, out of resources | yes | none | forwardingImpossible |
// | NAT-PMP | any other result | yes | none | |
// | NAT-PMP | unsupported version (a PCP-only server), no answer, port unreachable | no | none | |
// | PCP | ANNOUNCE SUCCESS | yes | none: ANNOUNCE carries no address | |
// | PCP | NOT_AUTHORIZED or NO_RESOURCES | yes | none | forwardingImpossible |
// | PCP | NETWORK_FAILURE | yes | none | notConnected |
// | PCP | any other result | yes | none | |
// | PCP | NAT-PMP's "unsupported version" (a NAT-PMP-only server), no answer | no | none | |
// | UPnP | GetStatusInfo or GetExternalIPAddress answered (also with a fault) | yes | | |
// | UPnP | GetExternalIPAddress gives an address | | the address (0.0.0.0: none) | |
// | UPnP | GetStatusInfo's NewConnectionStatus is not "Connected" | | | notConnected |
// | UPnP | "Connected", and an empty GetExternalIPAddress | | none | forwardingImpossible |
// | UPnP | no IGD on the gateway, or neither action answered | no | none | |
//
// `detail` holds the protocol's own words: the result code's name for
// NAT-PMP and PCP, the connection status (and a fault's code) for UPnP, or
// why nothing usable came back.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/error.h"
#include "base/ipv4_endpoint.h"
#include "diag/address.h"
#include "diag/report.h"

namespace diag {

using RouterClock = std::chrono::steady_clock;

// The three protocols, asked side by side; each gives up at `deadline`,
// except that a UPnP device that has answered the search gets a second for
// each HTTP exchange after it.
// `localAddress` is the machine's address on the gateway's link, which PCP
// and UPnP requests are sent from.
RouterAnswers queryRouter(const Ipv4Address& gateway, const Ipv4Address& localAddress,
                          RouterClock::time_point deadline);

// The lease asked for: short, so that a mapping left behind by a killed run
// lapses soon, and long enough for the probe orders of a lossy path.
inline constexpr uint32_t kMappingLeaseSeconds = 60;

// A UDP port mapping at the router, removed when the object goes away (and,
// while it lives, by a handler of SIGINT and SIGTERM that sends the removal
// prepared when the mapping was made, then lets the signal end the process as
// it would have). One mapping exists at a time.
class RouterMapping {
 public:
  RouterMapping(RouterMapping&&) noexcept;
  RouterMapping& operator=(RouterMapping&&) noexcept;
  ~RouterMapping();

  Protocol protocol() const;
  // The public endpoint that the router forwards to the internal port.
  base::Ipv4Endpoint external() const;
  uint32_t leaseSeconds() const;

  // Removes the mapping now, waiting at most until `deadline` for the
  // router's confirmation. Later calls, and the destructor, do nothing.
  base::Status remove(RouterClock::time_point deadline);

  struct State;

 private:
  friend base::Expected<RouterMapping> mapUdpPort(Protocol, const Ipv4Address&, const Ipv4Address&,
                                                  uint16_t, uint32_t, RouterClock::time_point);
  explicit RouterMapping(std::unique_ptr<State> state);
  void removeBeforeLeaving();
  std::unique_ptr<State> state_;
};

// Maps UDP `internalPort` of `localAddress` through one protocol, asking for
// `leaseSeconds` (never a permanent lease: a UPnP router that offers only
// those refuses the mapping). Fails with the protocol's own reason.
base::Expected<RouterMapping> mapUdpPort(Protocol protocol, const Ipv4Address& gateway,
                                         const Ipv4Address& localAddress, uint16_t internalPort,
                                         uint32_t leaseSeconds, RouterClock::time_point deadline);

}  // namespace diag
