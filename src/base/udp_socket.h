// An IPv4 UDP socket whose reads wait until an absolute deadline. The
// descriptor is owned by the object and closed when it goes away, so every way
// out of the code that opened a socket closes it.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/ipv4_endpoint.h"
#include "base/unique_fd.h"

namespace base {

// Resolves "host:port" (the port in decimal) to an IPv4 UDP endpoint. The
// resolver's own error text becomes the message of a failure.
Expected<Ipv4Endpoint> resolveUdp4(std::string_view hostAndPort);

// True when `error` (or a cause in its chain) is a receive that gave up because
// the read deadline passed, as opposed to any other receive failure.
bool isTimeout(const Error& error);

// The socket API's form of an endpoint.
sockaddr_in toSockaddr(const Ipv4Endpoint& endpoint);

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

  Expected<Ipv4Endpoint> localEndpoint() const;

  Status sendTo(const Ipv4Endpoint& destination, std::span<const uint8_t> datagram);

  // Waits for one datagram, at most until `deadline`. The deadline is
  // absolute, so a reader that skips datagrams keeps passing the same one.
  // When it has passed (also before the call), fails with an error for which
  // isTimeout() is true and whose code is std::errc::timed_out.
  Expected<Received> receiveFrom(std::span<uint8_t> buffer, Clock::time_point deadline);
  // Waits for one datagram for as long as it takes.
  Expected<Received> receiveFrom(std::span<uint8_t> buffer);

  // Waits until one of `sockets` has a datagram, at most until `deadline`,
  // and gives its index; the same time-out error as receiveFrom once the
  // deadline has passed.
  static Expected<size_t> firstReadable(std::span<UdpSocket* const> sockets,
                                        Clock::time_point deadline);

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}
  Expected<Received> receive(std::span<uint8_t> buffer, std::optional<Clock::time_point> deadline);
  // Waits until the socket is readable; fails with the time-out error once
  // the deadline has passed.
  Status waitReadable(std::optional<Clock::time_point> deadline);

  // Closed without a retry: a failed close of a UDP socket loses nothing, and
  // closing again after EINTR could close a descriptor that another thread
  // has just been given.
  UniqueFd fd_;
};

}  // namespace base
