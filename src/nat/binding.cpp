#include "nat/binding.h"

#include <array>

#include "base/random.h"
#include "nat/stun.h"

namespace nat {
namespace {

using base::Error;
using base::Expected;
using base::Ipv4Endpoint;

constexpr int kAttempts = 3;
// Room for any answer that carries the few attributes a Binding response
// needs; a longer datagram is cut here and judged on what fits.
constexpr size_t kAnswerBufferSize = 1024;

}  // namespace

Expected<Ipv4Endpoint> stunBinding(DetectionSocket& socket, const Ipv4Endpoint& server,
                                   const BindingTiming& timing) {
  // A guessable ID would let an off-path sender forge the answer, so a failed
  // draw ends the binding rather than going on with whatever bytes there are.
  TransactionId transactionId{};
  if (auto drawn = base::secureRandom(transactionId); !drawn) {
    return base::failure(Error::wrap("生成 transaction ID 失败", drawn.error()));
  }
  const auto request = buildBindingRequest(transactionId);

  std::array<uint8_t, kAnswerBufferSize> buffer{};
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (auto sent = socket.sendTo(server, request); !sent) return base::failure(sent.error());
    // Set once per attempt: datagrams that are ignored do not extend it.
    const auto deadline = DetectionSocket::Clock::now() + timing.attemptTimeout;
    for (;;) {
      auto received = socket.receiveUntil(buffer, deadline);
      if (!received) {
        // Once the mapping has changed under the detection no answer can
        // help; any other receive failure, the deadline included, ends only
        // this attempt.
        if (received.error().find<MappingChanged>() != nullptr) {
          return base::failure(received.error());
        }
        socket.countBindingAttempt(RoundTrip::kLost);
        break;
      }
      if (received->source != server) continue;
      // Every attempt carries the same transaction ID, so a late answer to an
      // earlier attempt is as good as one to this attempt.
      auto mapped = parseSTUNResponse(std::span(buffer).first(received->size), transactionId);
      if (mapped) {
        socket.countBindingAttempt(RoundTrip::kAnswered);
        return *mapped;
      }
    }
  }
  return base::failure(Error::withDetail("STUN 服务器无响应或响应无效", NoBindingAnswer{}));
}

}  // namespace nat
