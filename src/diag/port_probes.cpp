#include "diag/port_probes.h"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "base/random.h"
#include "nat/probe_attempts.h"
#include "nat/stun.h"

namespace diag {
namespace {

using Clock = std::chrono::steady_clock;

// Large enough for any answer a STUN server gives to a plain request.
constexpr size_t kAnswerBufferSize = 1500;
constexpr size_t kMarkerSize = 16;
using Marker = std::array<uint8_t, kMarkerSize>;

// One side of the hole punch: a socket behind the NAT, and the public
// endpoint that a binding gave it.
struct PunchEnd {
  base::UdpSocket& socket;
  base::Ipv4Endpoint seenAt;
};

// The attempts of the hole punch, as the rule of attempts drives them. Each
// attempt sends a fresh marker each way; a marker of any attempt that comes
// in, at either socket, is the arrival. `pathLoss` is all that the path has
// lost so far; nothing sent here changes it.
class HairpinAttempts final : public nat::FilteringAttempts {
 public:
  HairpinAttempts(PunchEnd first, PunchEnd second, const nat::LossTally& pathLoss,
                  const HairpinTiming& timing)
      : first_(first), second_(second), pathLoss_(pathLoss), timing_(timing) {}

  // `pairs` markers each way at once: nothing to pace, and a lost pair is
  // as independent of the next as the path's packets are of each other.
  nat::AttemptOutcome attempt(int pairs, const MoreOrders& /*more*/) override {
    nat::AttemptOutcome outcome;
    outcome.ordered = pairs;
    attempts_ += pairs;
    for (int i = 0; i < pairs; ++i) {
      Marker toSecond{};
      Marker toFirst{};
      if (!base::secureRandom(toSecond) || !base::secureRandom(toFirst)) {
        ++outcome.failed;
        outcome.lastError = base::Error("could not draw a marker");
        continue;
      }
      markers_.push_back(toSecond);
      markers_.push_back(toFirst);
      const base::Status one = first_.socket.sendTo(second_.seenAt, toSecond);
      const base::Status other = second_.socket.sendTo(first_.seenAt, toFirst);
      if (!one || !other) {
        ++outcome.failed;
        outcome.lastError = !one ? one.error() : other.error();
        continue;
      }
      ++outcome.misses;
    }
    if (outcome.misses == 0) return outcome;
    outcome.arrived = listen(Clock::now() + timing_.window);
    if (outcome.arrived) outcome.misses = 0;
    return outcome;
  }

  // No order to pace: the next attempt may follow at once.
  void pause() override {}

  nat::LossTally lossSoFar() override { return pathLoss_; }

  int attempts() const { return attempts_; }

 private:
  bool listen(Clock::time_point deadline) {
    const std::array<base::UdpSocket*, 2> sockets{&first_.socket, &second_.socket};
    std::array<uint8_t, kAnswerBufferSize> buffer{};
    for (;;) {
      auto ready = base::UdpSocket::firstReadable(sockets, deadline);
      if (!ready) return false;
      // poll has announced a datagram; it is read even if the window has just
      // closed.
      auto received = sockets[*ready]->receiveFrom(
          buffer, std::max(deadline, Clock::now() + std::chrono::milliseconds(1)));
      if (!received) continue;
      const std::span<const uint8_t> bytes = std::span(buffer).first(received->size);
      if (std::ranges::any_of(
              markers_, [&](const Marker& marker) { return std::ranges::equal(bytes, marker); })) {
        return true;
      }
    }
  }

  PunchEnd first_;
  PunchEnd second_;
  nat::LossTally pathLoss_;
  HairpinTiming timing_;
  std::vector<Marker> markers_;
  int attempts_ = 0;
};

}  // namespace

std::chrono::milliseconds BindingWaits::next() const {
  if (!longestRoundTrip_) return timing_.first;
  const auto threefold = std::chrono::ceil<std::chrono::milliseconds>(3 * *longestRoundTrip_);
  return std::clamp(threefold, timing_.least, timing_.most);
}

void BindingWaits::answered(std::chrono::steady_clock::duration roundTrip) {
  longestRoundTrip_ = std::max(longestRoundTrip_.value_or(roundTrip), roundTrip);
}

std::optional<base::Ipv4Endpoint> ExtraBindings::bind(base::UdpSocket& socket,
                                                      const base::Ipv4Endpoint& server) {
  if (spent()) return std::nullopt;
  nat::TransactionId transactionId{};
  if (auto drawn = base::secureRandom(transactionId); !drawn) return std::nullopt;
  const auto request = nat::buildBindingRequest(transactionId);
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + waits_.next();
  ++sent_;
  if (auto sent = socket.sendTo(server, request); !sent) {
    ++tally_.lost;
    return std::nullopt;
  }
  std::array<uint8_t, kAnswerBufferSize> buffer{};
  for (;;) {
    auto received = socket.receiveFrom(buffer, deadline);
    // The deadline, or a socket that cannot receive: either way no answer.
    if (!received) {
      ++tally_.lost;
      return std::nullopt;
    }
    if (received->source != server) continue;
    auto mapped = nat::parseSTUNResponse(std::span(buffer).first(received->size), transactionId);
    if (!mapped) continue;
    ++tally_.answered;
    waits_.answered(Clock::now() - start);
    return *mapped;
  }
}

std::vector<NewMapping> freshMappings(ExtraBindings& bindings,
                                      const std::vector<base::Ipv4Endpoint>& servers) {
  std::vector<NewMapping> entries;
  if (servers.empty()) return entries;
  // Every fresh socket stays open until the last binding: a closed one's port
  // could come back for the next socket, and the NAT would take that flow for
  // the old one and hand it the old mapping.
  std::vector<base::UdpSocket> held;
  for (size_t i = 0; i < size_t{kPatternBindings} && !bindings.spent(); ++i) {
    auto socket = base::UdpSocket::open();
    if (!socket) break;
    auto local = socket->localEndpoint();
    if (!local) break;
    held.push_back(std::move(*socket));
    entries.push_back({.localPort = local->port,
                       .mapped = bindings.bind(held.back(), servers[i % servers.size()])});
  }
  return entries;
}

HairpinReport testHairpin(base::UdpSocket& detectionSocket, const base::Ipv4Endpoint& server,
                          ExtraBindings& bindings, const nat::LossTally& pathLoss,
                          const HairpinTiming& timing) {
  HairpinReport hairpin{.outcome = Hairpin::kNotKnown};
  const int before = bindings.sent();
  // A lost binding is tried once more.
  auto learn = [&](base::UdpSocket& socket) {
    auto endpoint = bindings.bind(socket, server);
    if (!endpoint) endpoint = bindings.bind(socket, server);
    return endpoint;
  };
  auto second = base::UdpSocket::open();
  std::optional<base::Ipv4Endpoint> firstPublic = learn(detectionSocket);
  std::optional<base::Ipv4Endpoint> secondPublic;
  if (firstPublic && second) secondPublic = learn(*second);
  hairpin.bindings = bindings.sent() - before;
  if (!firstPublic || !secondPublic) return hairpin;

  // The detection's round trips and the extra bindings', all on the same
  // way out.
  nat::LossTally loss = pathLoss;
  loss += bindings.tally();
  HairpinAttempts attempts({.socket = detectionSocket, .seenAt = *firstPublic},
                           {.socket = *second, .seenAt = *secondPublic}, loss, timing);
  const nat::Observation<bool> seen =
      nat::testFilteringReal(attempts, nat::ProbePurpose::kJudgeFiltering);
  hairpin.attempts = attempts.attempts();
  if (seen.outcome) hairpin.outcome = *seen.outcome ? Hairpin::kReachable : Hairpin::kUnreachable;
  return hairpin;
}

}  // namespace diag
