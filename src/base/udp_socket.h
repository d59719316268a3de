// An IPv4 UDP socket with an absolute read deadline, and the endpoint type
// that goes with it. The descriptor is owned by the object and closed when it
// goes away, so every way out of the code that opened a socket closes it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

struct Ipv4Endpoint {
  std::array<uint8_t, 4> address{};
  uint16_t port = 0;

  bool operator==(const Ipv4Endpoint&) const = default;

  // "a.b.c.d:port".
  std::string toString() const;
  // "a.b.c.d".
  std::string addressText() const;
};

// Resolves "host:port" (the port in decimal) to an IPv4 UDP endpoint. The
// resolver's own error text becomes the message of a failure.
Expected<Ipv4Endpoint> resolveUdp4(std::string_view hostAndPort);

// True when `error` (or a cause in its chain) is a receive that gave up because
// the read deadline passed, as opposed to any other receive failure.
bool isTimeout(const Error& error);

class UdpSocket {
 public:
  using Clock = std::chrono::steady_clock;

  struct Received {
    // Bytes placed in the buffer; a longer datagram is cut to the buffer.
    size_t size = 0;
    Ipv4Endpoint source;
  };

  // A socket bound to 0.0.0.0 on a port chosen by the kernel.
  static Expected<UdpSocket> open();
  // A socket bound to the given local endpoint (port 0 picks a free port).
  static Expected<UdpSocket> bind(const Ipv4Endpoint& local);

  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  Expected<Ipv4Endpoint> localEndpoint() const;

  Status sendTo(const Ipv4Endpoint& destination, std::span<const uint8_t> datagram);

  // Waits for one datagram, at most until the read deadline when one is set.
  // When the deadline has passed (also before the call), fails with an error
  // for which isTimeout() is true and whose code is std::errc::timed_out.
  Expected<Received> receiveFrom(std::span<uint8_t> buffer);
  // The same, waiting at most until `deadline` whatever the read deadline
  // set on the socket: for a reader that shares the socket and must leave
  // its state alone.
  Expected<Received> receiveFrom(std::span<uint8_t> buffer, Clock::time_point deadline);

  // The deadline is absolute: reading datagrams does not move it.
  void setReadDeadline(Clock::time_point deadline) { deadline_ = deadline; }
  void clearReadDeadline() { deadline_.reset(); }
  std::optional<Clock::time_point> readDeadline() const { return deadline_; }

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}
  void close();
  Expected<Received> receive(std::span<uint8_t> buffer, std::optional<Clock::time_point> deadline);
  // Waits until the socket is readable; fails with the time-out error once
  // the deadline has passed.
  Status waitReadable(std::optional<Clock::time_point> deadline);

  int fd_ = -1;
  std::optional<Clock::time_point> deadline_;
};

// Clears the socket's read deadline when the scope ends, whichever way it
// ends, so that the next user of a shared socket starts without one.
class ReadDeadlineScope {
 public:
  explicit ReadDeadlineScope(UdpSocket& socket) : socket_(socket) {}
  ~ReadDeadlineScope() { socket_.clearReadDeadline(); }
  ReadDeadlineScope(const ReadDeadlineScope&) = delete;
  ReadDeadlineScope& operator=(const ReadDeadlineScope&) = delete;

 private:
  UdpSocket& socket_;
};

}  // namespace base
