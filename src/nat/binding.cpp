#include "nat/binding.h"

#include "base/random.h"

namespace nat {
namespace {

using base::Error;
using base::Expected;
using base::Ipv4Endpoint;
using Action = BindingAttempts::Action;

// Room for any answer that carries the few attributes a Binding response
// needs; a longer datagram is cut here and judged on what fits.
constexpr size_t kAnswerBufferSize = 1024;

Expected<Ipv4Endpoint> attempt(DetectionSocket& socket, const Ipv4Endpoint& server,
                               BindingAttempts& binding) {
  using Clock = DetectionSocket::Clock;
  std::array<uint8_t, kAnswerBufferSize> buffer{};
  for (;;) {
    const BindingAttempts::Next next = binding.next(Clock::now());
    switch (next.action) {
      case Action::kSend:
        if (auto sent = socket.sendTo(server, binding.request()); !sent) {
          return base::failure(sent.error());
        }
        binding.sent(Clock::now());
        break;
      case Action::kRead: {
        auto received = socket.receiveUntil(buffer, next.until);
        if (!received) {
          // Once the mapping has changed under the detection no answer can
          // help; any other receive failure, the deadline included, ends
          // only this attempt.
          if (received.error().find<MappingChanged>() != nullptr) {
            return base::failure(received.error());
          }
          binding.readFailed();
        } else if (binding.received(std::span(buffer).first(received->size), received->source)) {
          return *binding.mapped();
        }
        break;
      }
      case Action::kDone:
        return base::failure(Error::withDetail("STUN 服务器无响应或响应无效", NoBindingAnswer{}));
    }
  }
}

}  // namespace

BindingAttempts::Next BindingAttempts::next(Clock::time_point now) {
  if (mapped_) return {Action::kDone};
  if (deadline_ && now >= *deadline_) readFailed();
  if (deadline_) return {Action::kRead, *deadline_};
  if (started_ < kAttempts) return {Action::kSend};
  return {Action::kDone};
}

void BindingAttempts::sent(Clock::time_point now) {
  ++started_;
  deadline_ = now + timing_.attemptTimeout;
}

bool BindingAttempts::received(std::span<const uint8_t> datagram, const Ipv4Endpoint& source) {
  if (!deadline_ || source != server_) return false;
  auto mapped = parseSTUNResponse(datagram, transactionId_);
  if (!mapped) return false;
  mapped_ = *mapped;
  deadline_.reset();
  return true;
}

void BindingAttempts::readFailed() {
  if (!deadline_) return;
  deadline_.reset();
  ++lost_;
}

Expected<Ipv4Endpoint> stunBinding(DetectionSocket& socket, const Ipv4Endpoint& server,
                                   const BindingTiming& timing) {
  // A guessable ID would let an off-path sender forge the answer, so a failed
  // draw ends the binding rather than going on with whatever bytes there are.
  TransactionId transactionId{};
  if (auto drawn = base::secureRandom(transactionId); !drawn) {
    return base::failure(Error::wrap("生成 transaction ID 失败", drawn.error()));
  }
  BindingAttempts binding(server, transactionId, timing);
  auto mapped = attempt(socket, server, binding);
  socket.countBindingAttempts(binding.roundTrips());
  return mapped;
}

}  // namespace nat
