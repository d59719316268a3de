#include "nat/refreshes.h"

#include <algorithm>
#include <cmath>

#include "nat/probe_attempts.h"

namespace nat {

using base::Error;
using base::Ipv4Endpoint;

bool outageAmong(std::span<const RefreshOutcome> refreshes,
                 std::chrono::steady_clock::duration interval, int runLength,
                 std::chrono::steady_clock::time_point from,
                 std::chrono::steady_clock::time_point to,
                 std::chrono::steady_clock::time_point judged) {
  using Clock = std::chrono::steady_clock;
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
                              std::chrono::steady_clock::time_point until) {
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

bool Refreshes::takeDue(Clock::time_point now) {
  if (now < nextDue_) return false;
  nextDue_ = now + settings_.interval;
  return true;
}

void Refreshes::sent(const TransactionId& id, Clock::time_point now) {
  sent_.push_back({id, now, false});
}

bool Refreshes::claim(std::span<const uint8_t> datagram, const Ipv4Endpoint& source,
                      Clock::time_point now) {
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
  if (!ours->answered) ours->answeredAt = now;
  ours->answered = true;
  if (*reported != settings_.mapped && !changedTo_) changedTo_ = *reported;
  return true;
}

std::optional<Refreshes::Clock::duration> Refreshes::longestRoundTrip() const {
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
Refreshes::Clock::duration Refreshes::settlingTime() const {
  const Clock::duration settle = settings_.settle;
  const std::optional<Clock::duration> longest = longestRoundTrip();
  if (!longest) return settle;
  return std::clamp<Clock::duration>(3 * *longest, std::chrono::milliseconds(500), settle);
}

std::vector<RefreshOutcome> Refreshes::outcomes() const {
  std::vector<RefreshOutcome> refreshes;
  refreshes.reserve(sent_.size());
  for (const Refresh& refresh : sent_) refreshes.push_back({refresh.sent, refresh.answered});
  return refreshes;
}

int Refreshes::outageRun(Clock::time_point now) const {
  return outageRunLength(tallyOutsideOutages(outcomes(), kOutageRefreshes, now - settlingTime()));
}

LossTally Refreshes::lossSoFar(Clock::time_point now) const {
  return tallyOutsideOutages(outcomes(), outageRun(now), now - settlingTime());
}

Refreshes::Clock::duration Refreshes::evidenceDelay() const {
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

LossTally Refreshes::recentLoss(Clock::time_point now) const {
  // Not sooner than half a second (or the settling time, if shorter): an
  // answer that a busy machine reads late must not pass for a loss on a
  // sound path, where the probe's orders are to stay one at a time.
  const Clock::duration settle = settings_.settle;
  const Clock::duration floor = std::min<Clock::duration>(settle, std::chrono::milliseconds(500));
  return tallyOutsideOutages(outcomes(), outageRun(now), now - std::max(evidenceDelay(), floor));
}

bool Refreshes::anyUnanswered(Clock::time_point until, Clock::time_point now) const {
  const Clock::time_point judged = now - evidenceDelay();
  return std::ranges::any_of(sent_, [&](const Refresh& refresh) {
    return refresh.sent <= std::min(until, judged) && !refresh.answered;
  });
}

bool Refreshes::mayHaveBeenOut(Clock::time_point from, Clock::time_point to,
                               Clock::time_point now) const {
  return outageAmong(outcomes(), settings_.interval, outageRun(now), from, to,
                     now - evidenceDelay());
}

std::optional<Error> Refreshes::mappingChanged() const {
  if (!changedTo_) return std::nullopt;
  // Endpoints only: the detection puts its own bilingual sentence in front.
  return Error::withDetail(settings_.mapped.toString() + " → " + changedTo_->toString(),
                           MappingChanged(settings_.mapped, *changedTo_));
}

}  // namespace nat
