// The diagnosis's own few datagrams after the detection: extra STUN bindings
// that show how the NAT hands out ports to new mappings, and the hole punch
// through the router that shows whether two sockets behind it reach each
// other at their public endpoints (hairpinning). Every extra binding is one
// request and its answer, never repeated.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/udp_socket.h"
#include "diag/ports.h"
#include "nat/observation.h"

namespace diag {

// Extra bindings sent in one diagnosis at the most.
inline constexpr int kMaxExtraBindings = 8;
// Fresh sockets whose first binding extends the detection's new mappings.
inline constexpr int kPatternBindings = 5;

// How long an extra binding waits for its answer: `first` before any answer,
// then three times the longest round trip answered so far, within `least`
// and `most`.
class BindingWaits {
 public:
  struct Timing {
    std::chrono::milliseconds first{2000};
    std::chrono::milliseconds least{300};
    std::chrono::milliseconds most{2000};
  };

  BindingWaits() = default;
  explicit BindingWaits(Timing timing) : timing_(timing) {}

  std::chrono::milliseconds next() const;
  void answered(std::chrono::steady_clock::duration roundTrip);

 private:
  Timing timing_;
  std::optional<std::chrono::steady_clock::duration> longestRoundTrip_;
};

// The extra bindings of one diagnosis: their budget, their waits and the
// round trips that they answered and lost.
class ExtraBindings {
 public:
  using Clock = std::chrono::steady_clock;
  using Timing = BindingWaits::Timing;

  ExtraBindings() = default;
  explicit ExtraBindings(Timing timing) : waits_(timing) {}

  // One Binding request from `socket` to `server` and its answer: the mapped
  // endpoint, or nothing when none came in time, the budget is spent or the
  // request could not be sent.
  std::optional<base::Ipv4Endpoint> bind(base::UdpSocket& socket, const base::Ipv4Endpoint& server);

  int sent() const { return sent_; }
  bool spent() const { return sent_ >= kMaxExtraBindings; }
  const nat::LossTally& tally() const { return tally_; }

 private:
  BindingWaits waits_;
  int sent_ = 0;
  nat::LossTally tally_;
};

// The pattern's part: one binding from each of kPatternBindings fresh
// sockets, one after the other, to the servers' STUN endpoints in turn, none
// closed before the last has its answer. Gives the new mappings in the order
// the NAT made them.
std::vector<NewMapping> freshMappings(ExtraBindings& bindings,
                                      const std::vector<base::Ipv4Endpoint>& servers);

struct HairpinTiming {
  // How long both sockets listen after each attempt's two markers.
  std::chrono::milliseconds window{300};
};

// The hole punch: the detection socket learns its current public endpoint
// from `server` again, a fresh socket learns its own, then each sends a
// marker to the other's and both listen. The attempts follow the filtering
// probes' rule of attempts for `pathLoss` (the detection's round trips and
// the extra bindings'); a lost binding is tried once more while the budget
// allows.
HairpinReport testHairpin(base::UdpSocket& detectionSocket, const base::Ipv4Endpoint& server,
                          ExtraBindings& bindings, const nat::LossTally& pathLoss,
                          const HairpinTiming& timing = {});

}  // namespace diag
