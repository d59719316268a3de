#include "nat/detection_socket.h"

#include <algorithm>
#include <thread>

#include "base/random.h"
#include "nat/stun.h"

namespace nat {

using base::UdpSocket;

void PlainDetectionSocket::sleepUntil(Clock::time_point until) {
  std::this_thread::sleep_until(until);
}

void MappingRefresher::refreshIfDue(Clock::time_point now) {
  if (!refreshes_.takeDue(now)) return;
  TransactionId transactionId{};
  // Without a secret ID an off-path sender could answer for the server; a
  // refresh that cannot draw one is skipped, the next one tries again.
  if (!base::secureRandom(transactionId)) return;
  // A refresh that cannot be sent costs nothing but this refresh, and is no
  // round trip: a mapping that lapses for want of it shows in the next answer.
  if (!plain_.sendTo(refreshes_.settings().server, buildBindingRequest(transactionId))) return;
  refreshes_.sent(transactionId, now);
}

base::Expected<UdpSocket::Received> MappingRefresher::receiveUntil(std::span<uint8_t> buffer,
                                                                   Clock::time_point deadline) {
  while (!refreshes_.changed()) {
    refreshIfDue(Clock::now());
    // The read wakes for the next refresh as well.
    auto received = plain_.receiveUntil(buffer, std::min(deadline, refreshes_.nextDue()));
    if (received &&
        refreshes_.claim(std::span(buffer).first(received->size), received->source, Clock::now())) {
      continue;
    }
    // Woken for a refresh rather than by the caller's deadline.
    if (!received && base::isTimeout(received.error()) && Clock::now() < deadline) continue;
    return received;
  }
  return base::failure(*mappingChanged());
}

void MappingRefresher::sleepUntil(Clock::time_point until) {
  for (auto now = Clock::now(); now < until; now = Clock::now()) {
    refreshIfDue(now);
    std::this_thread::sleep_until(std::min(until, refreshes_.nextDue()));
  }
}

LossTally MappingRefresher::lossSoFar(Clock::time_point now) const {
  LossTally tally = plain_.lossSoFar(now);
  tally += refreshes_.lossSoFar(now);
  return tally;
}

LossTally MappingRefresher::recentLoss(Clock::time_point now) const {
  LossTally tally = plain_.recentLoss(now);
  tally += refreshes_.recentLoss(now);
  return tally;
}

bool MappingRefresher::anyUnanswered(Clock::time_point until, Clock::time_point now) const {
  return plain_.lossSoFar(now).lost > 0 || refreshes_.anyUnanswered(until, now);
}

}  // namespace nat
