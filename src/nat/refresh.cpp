#include "nat/refresh.h"

#include <algorithm>
#include <array>
#include <thread>

#include "base/random.h"

namespace nat {
namespace {

using base::Error;
using base::Ipv4Endpoint;
using base::UdpSocket;

}  // namespace

MappingRefresher::MappingRefresher(UdpSocket& socket, const Ipv4Endpoint& server,
                                   const Ipv4Endpoint& mapped, std::chrono::milliseconds interval,
                                   Clock::time_point lastSent)
    : socket_(socket),
      server_(server),
      mapped_(mapped),
      interval_(interval),
      nextDue_(lastSent + interval) {}

void MappingRefresher::refreshIfDue(Clock::time_point now) {
  if (now < nextDue_) return;
  // Counted from now rather than from the missed due time, so that a late
  // wake-up does not send a burst.
  nextDue_ = now + interval_;
  TransactionId transactionId{};
  // Without a secret ID an off-path sender could answer for the server; a
  // refresh that cannot draw one is skipped, the next one tries again.
  if (!base::secureRandom(transactionId)) return;
  // A refresh that cannot be sent costs nothing but this refresh: the
  // binding or probe that is waiting carries on, and a mapping that lapses
  // for want of it shows up in the next answer.
  if (!socket_.sendTo(server_, buildBindingRequest(transactionId))) return;
  sent_.push_back(transactionId);
}

bool MappingRefresher::claim(std::span<const uint8_t> datagram, const Ipv4Endpoint& source) {
  if (source != server_ || datagram.size() < kStunHeaderSize) return false;
  const auto id = datagram.subspan(8, kTransactionIdSize);
  const auto ours = std::ranges::find_if(
      sent_, [&](const TransactionId& sent) { return std::ranges::equal(sent, id); });
  if (ours == sent_.end()) return false;
  // An answer with one of our IDs that does not parse is dropped like any
  // unusable STUN answer; it belongs to nobody else either.
  auto reported = parseSTUNResponse(datagram, *ours);
  if (reported && *reported != mapped_ && !changedTo_) changedTo_ = *reported;
  return true;
}

base::Expected<UdpSocket::Received> MappingRefresher::receiveFrom(std::span<uint8_t> buffer) {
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
  while (!changedTo_) {
    refreshIfDue(Clock::now());
    socket_.setReadDeadline(deadline ? std::min(*deadline, nextDue_) : nextDue_);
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

std::optional<Error> MappingRefresher::mappingChanged() const {
  if (!changedTo_) return std::nullopt;
  // Endpoints only: the detection puts its own bilingual sentence in front.
  return Error::withDetail(mapped_.toString() + " → " + changedTo_->toString(),
                           MappingChanged(mapped_, *changedTo_));
}

void MappingRefresher::sleepUntil(Clock::time_point until) {
  for (auto now = Clock::now(); now < until; now = Clock::now()) {
    refreshIfDue(now);
    std::this_thread::sleep_until(std::min(until, nextDue_));
  }
}

base::Expected<UdpSocket::Received> receiveKeepingAlive(UdpSocket& socket,
                                                        MappingRefresher* refresher,
                                                        std::span<uint8_t> buffer) {
  if (refresher == nullptr) return socket.receiveFrom(buffer);
  return refresher->receiveFrom(buffer);
}

}  // namespace nat
