#include "nat/detection_socket.h"

#include <algorithm>
#include <array>
#include <thread>

#include "base/random.h"

namespace nat {

using base::Error;
using base::Ipv4Endpoint;
using base::UdpSocket;

void DetectionSocket::keepMappingAlive(const Ipv4Endpoint& server, const Ipv4Endpoint& mapped,
                                       std::chrono::milliseconds interval,
                                       std::chrono::milliseconds settle,
                                       Clock::time_point lastSent) {
  watch_.emplace(Watch{.server = server,
                       .mapped = mapped,
                       .interval = interval,
                       .settle = settle,
                       .nextDue = lastSent + interval,
                       .sent = {},
                       .changedTo = std::nullopt});
}

void DetectionSocket::refreshIfDue(Clock::time_point now) {
  if (!watch_ || now < watch_->nextDue) return;
  // Counted from now rather than from the missed due time, so that a late
  // wake-up does not send a burst.
  watch_->nextDue = now + watch_->interval;
  TransactionId transactionId{};
  // Without a secret ID an off-path sender could answer for the server; a
  // refresh that cannot draw one is skipped, the next one tries again.
  if (!base::secureRandom(transactionId)) return;
  // A refresh that cannot be sent costs nothing but this refresh: the
  // binding or probe that is waiting carries on, and a mapping that lapses
  // for want of it shows up in the next answer. It is no round trip either.
  if (!socket_.sendTo(watch_->server, buildBindingRequest(transactionId))) return;
  watch_->sent.push_back({transactionId, now, false});
}

bool DetectionSocket::claim(std::span<const uint8_t> datagram, const Ipv4Endpoint& source) {
  if (!watch_ || source != watch_->server || datagram.size() < kStunHeaderSize) return false;
  const auto id = datagram.subspan(8, kTransactionIdSize);
  // Answers mostly come for the latest refreshes.
  const auto ours =
      std::ranges::find_if(watch_->sent.rbegin(), watch_->sent.rend(),
                           [&](const Refresh& r) { return std::ranges::equal(r.id, id); });
  if (ours == watch_->sent.rend()) return false;
  // An answer with one of our IDs that does not parse is dropped like any
  // unusable STUN answer; it belongs to nobody else either. A copy of an
  // answer already counted changes nothing.
  auto reported = parseSTUNResponse(datagram, ours->id);
  if (!reported) return true;
  ours->answered = true;
  if (*reported != watch_->mapped && !watch_->changedTo) watch_->changedTo = *reported;
  return true;
}

base::Expected<UdpSocket::Received> DetectionSocket::receiveFrom(std::span<uint8_t> buffer) {
  if (!watch_) return socket_.receiveFrom(buffer);
  const std::optional<Clock::time_point> deadline = socket_.readDeadline();
  // The socket wakes for each refresh as well; the caller's own deadline is
  // put back on every way out.
  struct Restore {
    UdpSocket& socket;
    std::optional<Clock::time_point> deadline;
    ~Restore() {
      if (deadline) {
        socket.setReadDeadline(*deadline);
      } else {
        socket.clearReadDeadline();
      }
    }
  } restore{socket_, deadline};
  while (!watch_->changedTo) {
    refreshIfDue(Clock::now());
    socket_.setReadDeadline(deadline ? std::min(*deadline, watch_->nextDue) : watch_->nextDue);
    auto received = socket_.receiveFrom(buffer);
    if (received && claim(std::span(buffer).first(received->size), received->source)) continue;
    // Woken for a refresh rather than by the caller's deadline.
    if (!received && base::isTimeout(received.error()) && (!deadline || Clock::now() < *deadline)) {
      continue;
    }
    return received;
  }
  return base::failure(*mappingChanged());
}

void DetectionSocket::sleepUntil(Clock::time_point until) {
  for (auto now = Clock::now(); now < until; now = Clock::now()) {
    refreshIfDue(now);
    std::this_thread::sleep_until(watch_ ? std::min(until, watch_->nextDue) : until);
  }
}

void DetectionSocket::countBindingAttempt(bool answered) {
  if (answered) {
    ++bindingAttempts_.answered;
  } else {
    ++bindingAttempts_.lost;
  }
}

LossTally DetectionSocket::lossSoFar(Clock::time_point now) const {
  LossTally tally = bindingAttempts_;
  if (!watch_) return tally;
  for (const Refresh& refresh : watch_->sent) {
    if (now - refresh.sent < watch_->settle) continue;
    if (refresh.answered) {
      ++tally.answered;
    } else {
      ++tally.lost;
    }
  }
  return tally;
}

std::optional<Error> DetectionSocket::mappingChanged() const {
  if (!watch_ || !watch_->changedTo) return std::nullopt;
  // Endpoints only: the detection puts its own bilingual sentence in front.
  return Error::withDetail(watch_->mapped.toString() + " → " + watch_->changedTo->toString(),
                           MappingChanged(watch_->mapped, *watch_->changedTo));
}

}  // namespace nat
