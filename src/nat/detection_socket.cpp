#include "nat/detection_socket.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <thread>
#include <vector>

#include "base/random.h"
#include "nat/probe_attempts.h"

namespace nat {

using base::Error;
using base::Ipv4Endpoint;
using base::UdpSocket;

bool outageAmong(std::span<const RefreshOutcome> refreshes, UdpSocket::Clock::duration interval,
                 int runLength, UdpSocket::Clock::time_point from, UdpSocket::Clock::time_point to,
                 UdpSocket::Clock::time_point judged) {
  using Clock = UdpSocket::Clock;
  // As long as a run of that many lost refreshes keeps the path unseen.
  const Clock::duration outage = (runLength + 1) * interval;
  const Clock::time_point end = std::min(to, judged);
  // A refresh sent just before `from` may have lost its answer in an outage
  // that began after `from`.
  const Clock::time_point since = from - interval;
  int unansweredInARow = 0;
  Clock::time_point previous = since;
  for (const RefreshOutcome& refresh : refreshes) {
    if (refresh.sent > end) break;
    unansweredInARow = refresh.answered ? 0 : unansweredInARow + 1;
    if (refresh.sent < since) continue;
    if (unansweredInARow >= runLength) return true;
    // A stretch without refreshes is a stretch without evidence.
    if (refresh.sent - previous >= outage) return true;
    previous = refresh.sent;
  }
  // Up to `to`: what was not judged yet is no evidence either.
  return to - previous >= outage;
}

LossTally tallyOutsideOutages(std::span<const RefreshOutcome> refreshes, int runLength,
                              UdpSocket::Clock::time_point until) {
  LossTally tally;
  int unansweredInARow = 0;
  for (const RefreshOutcome& refresh : refreshes) {
    if (refresh.sent > until) break;
    if (refresh.answered) {
      // A run that stayed short was loss like any other.
      if (unansweredInARow < runLength) tally.lost += unansweredInARow;
      unansweredInARow = 0;
      ++tally.answered;
    } else {
      ++unansweredInARow;
    }
  }
  if (unansweredInARow < runLength) tally.lost += unansweredInARow;
  return tally;
}

int outageRunLength(const LossTally& loss) {
  if (loss.lost == 0) return kOutageRefreshes;
  // The rate the path may have (the upper bound of the rule of attempts),
  // read as if a window's worth had been counted at least, so that one early
  // loss among the bindings' few round trips does not pass for a high rate.
  LossTally padded = loss;
  padded.answered = std::max(padded.answered, kRefreshesPerWindow - padded.lost);
  const double rate = lossUpperBound(padded);
  if (rate >= 1) return kLongestOutageRun;
  // Runs of k start at about kRefreshesPerWindow places of a window, each
  // with the chance rate^k.
  const double wanted = std::log(1e-5 / kRefreshesPerWindow) / std::log(rate);
  if (!(wanted < kLongestOutageRun)) return kLongestOutageRun;
  return std::max(kOutageRefreshes, static_cast<int>(std::ceil(wanted)));
}

void PlainDetectionSocket::sleepUntil(Clock::time_point until) {
  std::this_thread::sleep_until(until);
}

void PlainDetectionSocket::countBindingAttempt(RoundTrip roundTrip) {
  if (roundTrip == RoundTrip::kAnswered) {
    ++bindingAttempts_.answered;
  } else {
    ++bindingAttempts_.lost;
  }
}

void MappingRefresher::refreshIfDue(Clock::time_point now) {
  if (now < nextDue_) return;
  // Counted from now rather than from the missed due time, so that a late
  // wake-up does not send a burst.
  nextDue_ = now + settings_.interval;
  TransactionId transactionId{};
  // Without a secret ID an off-path sender could answer for the server; a
  // refresh that cannot draw one is skipped, the next one tries again.
  if (!base::secureRandom(transactionId)) return;
  // A refresh that cannot be sent costs nothing but this refresh: the
  // binding or probe that is waiting carries on, and a mapping that lapses
  // for want of it shows up in the next answer. It is no round trip either.
  if (!plain_.sendTo(settings_.server, buildBindingRequest(transactionId))) return;
  sent_.push_back({transactionId, now, false});
}

bool MappingRefresher::claim(std::span<const uint8_t> datagram, const Ipv4Endpoint& source) {
  if (source != settings_.server || datagram.size() < kStunHeaderSize) return false;
  const auto id = datagram.subspan(8, kTransactionIdSize);
  // Answers mostly come for the latest refreshes.
  const auto ours = std::ranges::find_if(
      sent_.rbegin(), sent_.rend(), [&](const Refresh& r) { return std::ranges::equal(r.id, id); });
  if (ours == sent_.rend()) return false;
  // An answer with one of our IDs that does not parse is dropped like any
  // unusable STUN answer; it belongs to nobody else either. A copy of an
  // answer already counted changes nothing.
  auto reported = parseSTUNResponse(datagram, ours->id);
  if (!reported) return true;
  if (!ours->answered) ours->answeredAt = Clock::now();
  ours->answered = true;
  if (*reported != settings_.mapped && !changedTo_) changedTo_ = *reported;
  return true;
}

base::Expected<UdpSocket::Received> MappingRefresher::receiveUntil(std::span<uint8_t> buffer,
                                                                   Clock::time_point deadline) {
  while (!changedTo_) {
    refreshIfDue(Clock::now());
    // The read wakes for the next refresh as well.
    auto received = plain_.receiveUntil(buffer, std::min(deadline, nextDue_));
    if (received && claim(std::span(buffer).first(received->size), received->source)) continue;
    // Woken for a refresh rather than by the caller's deadline.
    if (!received && base::isTimeout(received.error()) && Clock::now() < deadline) continue;
    return received;
  }
  return base::failure(*mappingChanged());
}

void MappingRefresher::sleepUntil(Clock::time_point until) {
  for (auto now = Clock::now(); now < until; now = Clock::now()) {
    refreshIfDue(now);
    std::this_thread::sleep_until(std::min(until, nextDue_));
  }
}

std::optional<MappingRefresher::Clock::duration> MappingRefresher::longestRoundTrip() const {
  std::optional<Clock::duration> longest;
  for (const Refresh& refresh : sent_) {
    if (!refresh.answered) continue;
    const Clock::duration roundTrip = refresh.answeredAt - refresh.sent;
    longest = std::max(longest.value_or(roundTrip), roundTrip);
  }
  return longest;
}

// Three of the slowest round trips so far, at least half a second: an answer
// slower than that is counted as lost, which can only ask for more attempts.
// Before any answer, the whole settling time.
MappingRefresher::Clock::duration MappingRefresher::settlingTime() const {
  const Clock::duration settle = settings_.settle;
  const std::optional<Clock::duration> longest = longestRoundTrip();
  if (!longest) return settle;
  return std::clamp<Clock::duration>(3 * *longest, std::chrono::milliseconds(500), settle);
}

std::vector<RefreshOutcome> MappingRefresher::outcomes() const {
  std::vector<RefreshOutcome> refreshes;
  refreshes.reserve(sent_.size());
  for (const Refresh& refresh : sent_) refreshes.push_back({refresh.sent, refresh.answered});
  return refreshes;
}

int MappingRefresher::outageRun(Clock::time_point now) const {
  return outageRunLength(tallyOutsideOutages(outcomes(), kOutageRefreshes, now - settlingTime()));
}

LossTally MappingRefresher::lossSoFar(Clock::time_point now) const {
  LossTally tally = plain_.lossSoFar(now);
  tally += tallyOutsideOutages(outcomes(), outageRun(now), now - settlingTime());
  return tally;
}

MappingRefresher::Clock::duration MappingRefresher::evidenceDelay() const {
  // An answer that waited in the queue while nothing read it looks slower
  // than it was, so the slowest few do not set the wait: three times the
  // round trip that three in four answered refreshes beat.
  std::vector<Clock::duration> roundTrips;
  for (const Refresh& refresh : sent_) {
    if (refresh.answered) roundTrips.push_back(refresh.answeredAt - refresh.sent);
  }
  const Clock::duration settle = settings_.settle;
  if (roundTrips.empty()) return settle;
  const auto quartile = roundTrips.begin() + static_cast<std::ptrdiff_t>(roundTrips.size() * 3 / 4);
  std::ranges::nth_element(roundTrips, quartile);
  return std::clamp<Clock::duration>(3 * *quartile, std::chrono::milliseconds(10), settle);
}

LossTally MappingRefresher::recentLoss(Clock::time_point now) const {
  // Not sooner than half a second (or the settling time, if shorter): an
  // answer that a busy machine reads late must not pass for a loss on a
  // sound path, where the probe's orders are to stay one at a time.
  const Clock::duration settle = settings_.settle;
  const Clock::duration floor = std::min<Clock::duration>(settle, std::chrono::milliseconds(500));
  LossTally tally = plain_.recentLoss(now);
  tally += tallyOutsideOutages(outcomes(), outageRun(now), now - std::max(evidenceDelay(), floor));
  return tally;
}

bool MappingRefresher::anyUnanswered(Clock::time_point until, Clock::time_point now) const {
  if (plain_.lossSoFar(now).lost > 0) return true;
  const Clock::time_point judged = now - evidenceDelay();
  return std::ranges::any_of(sent_, [&](const Refresh& refresh) {
    return refresh.sent <= std::min(until, judged) && !refresh.answered;
  });
}

bool MappingRefresher::mayHaveBeenOut(Clock::time_point from, Clock::time_point to,
                                      Clock::time_point now) const {
  return outageAmong(outcomes(), settings_.interval, outageRun(now), from, to,
                     now - evidenceDelay());
}

std::optional<Error> MappingRefresher::mappingChanged() const {
  if (!changedTo_) return std::nullopt;
  // Endpoints only: the detection puts its own bilingual sentence in front.
  return Error::withDetail(settings_.mapped.toString() + " → " + changedTo_->toString(),
                           MappingChanged(settings_.mapped, *changedTo_));
}

}  // namespace nat
