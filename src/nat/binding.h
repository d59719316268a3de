// The STUN Binding exchange that tells which public IPv4 endpoint the NAT has
// given to the detection socket, as seen from one server: its attempts free
// of I/O, and the loop that makes them on the detection socket.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <span>

#include "base/error.h"
#include "base/ipv4_endpoint.h"
#include "nat/detection_socket.h"
#include "nat/observation.h"
#include "nat/stun.h"

namespace nat {

struct BindingTiming {
  // How long one attempt waits for an accepted answer; tests shorten it.
  std::chrono::milliseconds attemptTimeout{2000};
};

// Up to three attempts that all carry the same request, each waiting
// attemptTimeout for an answer from the server; an answer to any attempt
// is as good as one to the latest.
class BindingAttempts {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kAttempts = 3;

  enum class Action { kSend, kRead, kDone };
  struct Next {
    Action action;
    // For kRead: the current attempt's deadline, which datagrams that are
    // not the answer do not extend.
    Clock::time_point until{};
  };

  BindingAttempts(const base::Ipv4Endpoint& server, const TransactionId& transactionId,
                  const BindingTiming& timing)
      : server_(server),
        transactionId_(transactionId),
        request_(buildBindingRequest(transactionId)),
        timing_(timing) {}

  // What the binding wants at `now`; an attempt whose deadline has passed
  // ends unanswered.
  Next next(Clock::time_point now);
  const std::array<uint8_t, kStunHeaderSize>& request() const { return request_; }
  // The request has gone out at `now`: an attempt begins.
  void sent(Clock::time_point now);
  // Whether a datagram read during an attempt is the answer.
  bool received(std::span<const uint8_t> datagram, const base::Ipv4Endpoint& source);
  // The read failed: the attempt ends unanswered.
  void readFailed();

  const std::optional<base::Ipv4Endpoint>& mapped() const { return mapped_; }
  // The attempts that ended, each a round trip answered or lost.
  LossTally roundTrips() const { return {.answered = mapped_ ? 1 : 0, .lost = lost_}; }

 private:
  base::Ipv4Endpoint server_;
  TransactionId transactionId_;
  std::array<uint8_t, kStunHeaderSize> request_;
  BindingTiming timing_;
  int started_ = 0;
  int lost_ = 0;
  std::optional<Clock::time_point> deadline_;
  std::optional<base::Ipv4Endpoint> mapped_;
};

// Found in the error of a binding that none of its attempts got an answer
// for; the caller names the server beside it.
struct NoBindingAnswer : base::ErrorDetail {};

// Asks the STUN server at `server` for the socket's mapped endpoint, waiting
// through the detection's socket, which counts the attempts as round trips.
base::Expected<base::Ipv4Endpoint> stunBinding(DetectionSocket& socket,
                                               const base::Ipv4Endpoint& server,
                                               const BindingTiming& timing = {});

}  // namespace nat
