// The detection's one socket, every wait of the detection on it, and the
// round trips of the path counted where they are seen.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/error.h"
#include "base/udp_socket.h"
#include "nat/observation.h"
#include "nat/refreshes.h"

namespace nat {

// What an operation of a detection does on the socket: send, read until a
// deadline, sleep, and wait for something else meanwhile.
class DetectionSocket {
 public:
  using Clock = base::UdpSocket::Clock;

  virtual ~DetectionSocket() = default;

  virtual base::Status sendTo(const base::Ipv4Endpoint& destination,
                              std::span<const uint8_t> datagram) = 0;

  // Reads one datagram for the caller, waiting at most until `deadline`;
  // then fails with an error for which base::isTimeout() is true.
  virtual base::Expected<base::UdpSocket::Received> receiveUntil(std::span<uint8_t> buffer,
                                                                 Clock::time_point deadline) = 0;

  // Sleeps until `until`, leaving datagrams queued for the next reader.
  virtual void sleepUntil(Clock::time_point until) = 0;

  // Called again and again while the operation waits outside the socket
  // (a probe order's HTTPS exchange); reads nothing.
  virtual void whileWaitingElsewhere() = 0;

  // The round trips of one binding's attempts, counted when it ends.
  virtual void countBindingAttempts(const LossTally& attempts) = 0;
  // The path's round trips whose outcome is known at `now`.
  virtual LossTally lossSoFar(Clock::time_point now) const = 0;
  // The same with the latest round trips judged sooner: for planning how
  // many orders an attempt places, never for a verdict.
  virtual LossTally recentLoss(Clock::time_point now) const = 0;
};

// The socket's waits before there is a mapping to keep alive.
class PlainDetectionSocket final : public DetectionSocket {
 public:
  explicit PlainDetectionSocket(base::UdpSocket& socket) : socket_(socket) {}

  base::Status sendTo(const base::Ipv4Endpoint& destination,
                      std::span<const uint8_t> datagram) override {
    return socket_.sendTo(destination, datagram);
  }
  base::Expected<base::UdpSocket::Received> receiveUntil(std::span<uint8_t> buffer,
                                                         Clock::time_point deadline) override {
    return socket_.receiveFrom(buffer, deadline);
  }
  void sleepUntil(Clock::time_point until) override;
  void whileWaitingElsewhere() override {}

  void countBindingAttempts(const LossTally& attempts) override { bindingAttempts_ += attempts; }
  LossTally lossSoFar(Clock::time_point /*now*/) const override { return bindingAttempts_; }
  LossTally recentLoss(Clock::time_point /*now*/) const override { return bindingAttempts_; }

 private:
  base::UdpSocket& socket_;
  LossTally bindingAttempts_;
};

// The socket's waits from binding 1 on, through the plain socket that waited
// before (which goes on counting the bindings' attempts): every wait sends
// the refreshes as they fall due and keeps their answers for itself.
class MappingRefresher final : public DetectionSocket {
 public:
  MappingRefresher(PlainDetectionSocket& plain, const Refreshes::Settings& settings)
      : plain_(plain), refreshes_(settings) {}

  base::Status sendTo(const base::Ipv4Endpoint& destination,
                      std::span<const uint8_t> datagram) override {
    return plain_.sendTo(destination, datagram);
  }
  // Fails with mappingChanged() once an answer reports another endpoint.
  base::Expected<base::UdpSocket::Received> receiveUntil(std::span<uint8_t> buffer,
                                                         Clock::time_point deadline) override;
  void sleepUntil(Clock::time_point until) override;
  void whileWaitingElsewhere() override { refreshIfDue(Clock::now()); }

  void countBindingAttempts(const LossTally& attempts) override {
    plain_.countBindingAttempts(attempts);
  }
  LossTally lossSoFar(Clock::time_point now) const override;
  LossTally recentLoss(Clock::time_point now) const override;
  // Whether a binding attempt went unanswered, or a refresh sent up to
  // `until` (judged at `now`).
  bool anyUnanswered(Clock::time_point until, Clock::time_point now) const;

  const Refreshes& refreshes() const { return refreshes_; }
  std::optional<base::Error> mappingChanged() const { return refreshes_.mappingChanged(); }

 private:
  void refreshIfDue(Clock::time_point now);

  PlainDetectionSocket& plain_;
  Refreshes refreshes_;
};

}  // namespace nat
