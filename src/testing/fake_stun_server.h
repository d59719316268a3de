// A STUN server on loopback whose answers a test scripts, for the binding
// client and the detection socket: it records every request and can answer
// from its own endpoint, from another port of its address, or from another
// address on its port.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/udp_socket.h"

namespace testsupport {

using StunBytes = std::vector<uint8_t>;

enum class From { kServer, kOtherPort, kOtherHost };

// A STUN server stand-in on 127.0.0.1. It can also send from another port of
// its address and from 127.0.0.2 on its own port, which a client must not take
// for the server.
class FakeStunServer {
 public:
  // Runs on the server's thread for each datagram, numbered from 1.
  using Script = std::function<void(FakeStunServer& server, int number, const StunBytes& request,
                                    const base::Ipv4Endpoint& client)>;

  static std::unique_ptr<FakeStunServer> start(Script script);

  ~FakeStunServer() { stop(); }
  FakeStunServer(const FakeStunServer&) = delete;
  FakeStunServer& operator=(const FakeStunServer&) = delete;

  const base::Ipv4Endpoint& endpoint() const { return endpoint_; }

  void send(From from, const base::Ipv4Endpoint& to, const StunBytes& datagram);

  // Stops after every datagram that has arrived so far has been handled, so
  // that requests() is complete afterwards.
  void stop();

  std::vector<StunBytes> requests();

 private:
  FakeStunServer(base::UdpSocket main, base::Ipv4Endpoint endpoint, base::UdpSocket otherPort,
                 base::UdpSocket otherHost, Script script);
  void serve();

  base::UdpSocket main_;
  base::Ipv4Endpoint endpoint_;
  base::UdpSocket otherPort_;
  base::UdpSocket otherHost_;
  Script script_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<StunBytes> requests_;
  std::thread thread_;
};

// The Binding success response to `request` that a correct server gives: the
// request's transaction ID and one XOR-MAPPED-ADDRESS for `mapped`. Written
// from the wire format, not from the client's codec.
StunBytes stunAnswer(std::span<const uint8_t> request, const base::Ipv4Endpoint& mapped);

// A socket on 0.0.0.0 for the client side, and what a server on 127.0.0.1
// sees of it.
base::UdpSocket openStunClient();
base::Ipv4Endpoint seenFromLoopback(const base::UdpSocket& socket);

}  // namespace testsupport
