// The probe-assisted filtering test: the service's probe API is asked to have
// a probe server send a datagram with a fresh random marker to the public
// endpoint of the detection socket, from an address or a port that the socket
// has never sent to, and the socket is then watched for that marker. Whether
// it gets through tells how the NAT filters unsolicited traffic.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http_client.h"
#include "base/ipv4_endpoint.h"
#include "nat/observation.h"
#include "nat/probe_attempts.h"

namespace nat {

class DetectionSocket;
class MappingRefresher;

// One probe server: its IPv4 address, its STUN ports (first and second) and
// the port that probe orders name for it. The built-in list is in detect.h.
struct stunServer {
  std::string Host;
  std::vector<int> Ports;
  int ProbePort = 0;
};

inline constexpr size_t kMarkerSize = 16;
using Marker = std::array<uint8_t, kMarkerSize>;

// The built-in service origin followed by the probe API's path.
extern const std::string probeAPIURL;

// The HTTPS client for the probe orders of one detection (8-second time-out,
// no access token), created on the first order and kept for the connection.
class ProbeClient {
 public:
  // The client, created now on the first call.
  base::Expected<base::HttpClient*> get();

 private:
  std::optional<base::HttpClient> client_;
};

// Where probe orders go and how long the test waits. The program always uses
// the defaults; tests point them at a local stand-in and shorten the waits.
struct ProbeSettings {
  std::string apiUrl = probeAPIURL;
  // How long the socket is watched for the marker once the API has answered.
  std::chrono::milliseconds listenWindow{3000};
  // The pause after an attempt that saw no marker, before the next one.
  std::chrono::milliseconds pauseBetweenAttempts{200};
  // Between two orders of one attempt at least; further where an outage
  // that the refreshes could miss is longer (Refreshes::unseenOutage).
  std::chrono::milliseconds orderSpacing{250};
  // How long after an order's answer its marker is overdue (the probe
  // servers send at once); a lossy path's further orders start then.
  std::chrono::milliseconds earlyOrdersAfter{500};
  // How often the rest of a window asks whether the round trips counted
  // meanwhile want more orders: once per refresh of the mapping.
  std::chrono::milliseconds checkEvery{50};
};

// Orders one probe datagram carrying `payload` to `target`, from probeHost
// (from another port of it when useAltPort), through `client`. Succeeds
// exactly when the probe API answers 200. `whileWaiting` is called again and
// again while the exchange is under way.
base::Status requestProbeUDP(ProbeClient& client, std::string_view probeHost, int probePort,
                             const base::Ipv4Endpoint& target, bool useAltPort,
                             std::span<const uint8_t, kMarkerSize> payload,
                             const ProbeSettings& settings = {},
                             const std::function<void()>& whileWaiting = {});

// One round of `orders` orders, each with a new marker, orderSpacing apart,
// and the last one's listening window: whether a marker came, and when each
// order that the API took was sent. Fails only when the socket cannot be read
// (or the mapping changed); an order that fails is counted and the round goes
// on.
struct ProbeRound {
  // Orders made, failed ones included.
  int ordered = 0;
  bool arrived = false;
  std::vector<std::chrono::steady_clock::time_point> placed;
  std::chrono::steady_clock::time_point windowEnd;
  std::vector<Marker> markers;
  int failed = 0;
  std::optional<base::Error> lastError;
};
// With `more`, once earlyOrdersAfter of the last window has passed without a
// marker, it is asked how many orders to add, and again every checkEvery
// until the window ends; the window is that of the last order placed.
base::Expected<ProbeRound> probeRound(DetectionSocket& socket, ProbeClient& client,
                                      const base::Ipv4Endpoint& target, const stunServer& server,
                                      ProbeMode mode, const ProbeSettings& settings, int orders,
                                      const std::function<int(int)>& more);

// One attempt of one order and its window: whether the marker arrived. The
// order names the probe server as the settings spell it (server.Host).
base::Expected<bool> testFilteringOnce(DetectionSocket& socket, ProbeClient& client,
                                       const base::Ipv4Endpoint& target, const stunServer& server,
                                       ProbeMode mode, const ProbeSettings& settings = {});

// The attempts of one probe, on the socket whose mapping binding 1 found and
// the refresher keeps alive, and on the detection's probe client: what
// testFilteringReal drives. The path's loss is what the socket has counted.
class ProbeAttempts final : public FilteringAttempts {
 public:
  ProbeAttempts(MappingRefresher& socket, ProbeClient& client, const base::Ipv4Endpoint& target,
                const stunServer& server, ProbeMode mode, const ProbeSettings& settings)
      : socket_(socket),
        client_(client),
        target_(target),
        server_(server),
        mode_(mode),
        settings_(settings) {}

  // The misses of a path that has lost something are judged by the
  // refreshes: a window during which the path may have been out is unjudged.
  AttemptOutcome attempt(int orders, const MoreOrders& more) override;
  // The mapping is kept alive during the pause as well, and the socket read:
  // the refreshes' answers count, anything else is dropped.
  void pause() override;
  LossTally lossSoFar() override;
  LossTally recentLoss() override;
  // One pause at a time, while the probe is younger than kMaxProbeAttempts
  // windows and pauses.
  bool waitForRoundTrips() override;

 private:
  void readUntil(std::chrono::steady_clock::time_point until);

  MappingRefresher& socket_;
  ProbeClient& client_;
  base::Ipv4Endpoint target_;
  const stunServer& server_;
  ProbeMode mode_;
  const ProbeSettings& settings_;
  std::optional<std::chrono::steady_clock::time_point> started_;
};

// How much of a datagram is looked at for the marker: probe datagrams carry it
// near their start, and the rest is never read from the socket.
inline constexpr size_t kMarkerSearchSize = 512;

// Whether a datagram read from the detection socket is this attempt's probe:
// at least kMarkerSize bytes, with the marker within its first
// kMarkerSearchSize bytes. Its sender is not looked at.
bool datagramCarriesMarker(std::span<const uint8_t> datagram, const Marker& marker);

// True when `marker` occurs in `data` as one contiguous run.
bool containsMarker(std::span<const uint8_t> data, std::span<const uint8_t, kMarkerSize> marker);

}  // namespace nat
