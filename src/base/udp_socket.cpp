#include "base/udp_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

namespace base {
namespace {

Ipv4Endpoint fromSockaddr(const sockaddr_in& address) {
  Ipv4Endpoint endpoint;
  std::memcpy(endpoint.address.data(), &address.sin_addr.s_addr, endpoint.address.size());
  endpoint.port = ntohs(address.sin_port);
  return endpoint;
}

Error timeoutError() {
  return Error("receive: read deadline passed", std::make_error_code(std::errc::timed_out));
}

}  // namespace

sockaddr_in toSockaddr(const Ipv4Endpoint& endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(endpoint.port);
  std::memcpy(&address.sin_addr.s_addr, endpoint.address.data(), endpoint.address.size());
  return address;
}

Expected<Ipv4Endpoint> resolveUdp4(std::string_view hostAndPort) {
  const std::string context = "resolve " + std::string(hostAndPort);
  const size_t colon = hostAndPort.rfind(':');
  if (colon == std::string_view::npos) return failure(context + ": missing port");
  const std::string host(hostAndPort.substr(0, colon));
  const std::string_view portText = hostAndPort.substr(colon + 1);

  // The port is checked here rather than by getaddrinfo, which would take a
  // service name or wrap a number above 65535 into range.
  uint16_t port = 0;
  const auto [end, parseError] =
      std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || parseError != std::errc() || end != portText.data() + portText.size()) {
    return failure(context + ": invalid port");
  }

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) {
      const int err = errno;
      return failure(Error::fromErrno(context, err));
    }
    return failure(context + ": " + ::gai_strerror(rc));
  }
  Ipv4Endpoint endpoint;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in address{};
      std::memcpy(&address, entry->ai_addr, sizeof address);
      endpoint = fromSockaddr(address);
      endpoint.port = port;
      ::freeaddrinfo(found);
      return endpoint;
    }
  }
  ::freeaddrinfo(found);
  return failure(context + ": no IPv4 address");
}

bool isTimeout(const Error& error) { return error.has(std::errc::timed_out); }

Expected<UdpSocket> UdpSocket::open() { return bind(Ipv4Endpoint{}); }

Expected<UdpSocket> UdpSocket::bind(const Ipv4Endpoint& local) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failure(Error::fromErrno("open UDP socket", errno));
  // Owned from here on, so that a failed bind closes the descriptor.
  UdpSocket socket(fd);
  const sockaddr_in address = toSockaddr(local);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int err = errno;
    return failure(Error::fromErrno("bind UDP socket to " + local.toString(), err));
  }
  return socket;
}

Expected<Ipv4Endpoint> UdpSocket::localEndpoint() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return failure(Error::fromErrno("local address of UDP socket", errno));
  }
  return fromSockaddr(address);
}

Status UdpSocket::sendTo(const Ipv4Endpoint& destination, std::span<const uint8_t> datagram) {
  const sockaddr_in address = toSockaddr(destination);
  for (;;) {
    const ssize_t sent = ::sendto(fd_.get(), datagram.data(), datagram.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (sent >= 0) return {};
    const int err = errno;
    if (err != EINTR) return failure(Error::fromErrno("send to " + destination.toString(), err));
  }
}

Status UdpSocket::waitReadable(std::optional<Clock::time_point> deadline) {
  if (!deadline) return {};
  for (;;) {
    const auto remaining = *deadline - Clock::now();
    if (remaining <= Clock::duration::zero()) return failure(timeoutError());
    // Rounded up, so that poll never wakes before the deadline and spins. The
    // kernel may let a poll sleep up to 0.1 % past its time-out (3 ms on a
    // 3-second listening window), so long waits are cut into slices of at
    // most 100 ms, whose slack is negligible, and the clock is checked
    // between them.
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
    constexpr decltype(milliseconds) kLongestSlice = 100;
    pollfd entry{fd_.get(), POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min(milliseconds, kLongestSlice)));
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR)
      return failure(Error::fromErrno("wait for UDP datagram", errno));
    // A time-out or an interruption: the clock decides on the next round.
  }
}

Expected<size_t> UdpSocket::firstReadable(std::span<UdpSocket* const> sockets,
                                          Clock::time_point deadline) {
  std::vector<pollfd> entries;
  entries.reserve(sockets.size());
  for (const UdpSocket* socket : sockets) entries.push_back({socket->fd_.get(), POLLIN, 0});
  for (;;) {
    const auto remaining = deadline - Clock::now();
    if (remaining <= Clock::duration::zero()) return failure(timeoutError());
    // Sliced and rounded up as in waitReadable.
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
    constexpr decltype(milliseconds) kLongestSlice = 100;
    const int ready = ::poll(entries.data(), entries.size(),
                             static_cast<int>(std::min(milliseconds, kLongestSlice)));
    if (ready > 0) {
      for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].revents != 0) return i;
      }
    }
    if (ready < 0 && errno != EINTR)
      return failure(Error::fromErrno("wait for UDP datagram", errno));
  }
}

Expected<UdpSocket::Received> UdpSocket::receiveFrom(std::span<uint8_t> buffer) {
  return receive(buffer, std::nullopt);
}

Expected<UdpSocket::Received> UdpSocket::receiveFrom(std::span<uint8_t> buffer,
                                                     Clock::time_point deadline) {
  return receive(buffer, deadline);
}

Expected<UdpSocket::Received> UdpSocket::receive(std::span<uint8_t> buffer,
                                                 std::optional<Clock::time_point> deadline) {
  for (;;) {
    if (auto ready = waitReadable(deadline); !ready) return failure(ready.error());
    sockaddr_in source{};
    socklen_t length = sizeof source;
    // Without a deadline the receive blocks. With one it must not: a datagram
    // that poll announced can still be dropped (a bad checksum) before it is read.
    const int flags = deadline ? MSG_DONTWAIT : 0;
    const ssize_t got = ::recvfrom(fd_.get(), buffer.data(), buffer.size(), flags,
                                   reinterpret_cast<sockaddr*>(&source), &length);
    if (got >= 0) return Received{static_cast<size_t>(got), fromSockaddr(source)};
    if (errno == EINTR || (deadline && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
    return failure(Error::fromErrno("receive", errno));
  }
}

}  // namespace base
