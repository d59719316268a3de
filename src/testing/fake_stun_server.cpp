/*
 * Runs a scripted UDP server on loopback for tests. One thread receives on the main socket,
 * records each datagram and hands it to the script, which may answer, through send(), from the
 * main socket, another port or another address. The test's thread reads the record under a mutex
 * and ends the loop with stop(). The helpers build a Binding answer and prepare the client side.
 */
#include "testing/fake_stun_server.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <utility>

namespace testsupport {

using base::Ipv4Endpoint;
using base::UdpSocket;
using namespace std::chrono_literals;

std::unique_ptr<FakeStunServer> FakeStunServer::start(Script script) {
  auto main = UdpSocket::bind({{127, 0, 0, 1}, 0});
  if (!main) return nullptr;
  auto endpoint = main->localEndpoint();
  if (!endpoint) return nullptr;
  auto otherPort = UdpSocket::bind({{127, 0, 0, 1}, 0});
  auto otherHost = UdpSocket::bind({{127, 0, 0, 2}, endpoint->port});
  if (!otherPort || !otherHost) return nullptr;
  return std::unique_ptr<FakeStunServer>(
      new FakeStunServer(std::move(*main), *endpoint, std::move(*otherPort), std::move(*otherHost),
                         std::move(script)));
}

// Members are initialised in the order the class declares them, not in this list's, so thread_
// must be declared after everything serve() touches.
FakeStunServer::FakeStunServer(UdpSocket main, Ipv4Endpoint endpoint, UdpSocket otherPort,
                               UdpSocket otherHost, Script script)
    : main_(std::move(main)),
      endpoint_(endpoint),
      otherPort_(std::move(otherPort)),
      otherHost_(std::move(otherHost)),
      script_(std::move(script)),
      thread_([this] { serve(); }) {}

void FakeStunServer::send(From from, const Ipv4Endpoint& to, const StunBytes& datagram) {
  UdpSocket& socket = from == From::kServer      ? main_
                      : from == From::kOtherPort ? otherPort_
                                                 : otherHost_;
  auto sent = socket.sendTo(to, datagram);
  EXPECT_TRUE(sent.has_value()) << sent.error().message();
}

void FakeStunServer::stop() {
  // serve() looks at the flag only after a receive has failed. The script must not call stop(),
  // because it runs on the thread joined here.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

std::vector<StunBytes> FakeStunServer::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeStunServer::serve() {
  std::array<uint8_t, 2048> buffer{};
  for (;;) {
    // The 100 ms deadline bounds how long an idle server takes to notice stop().
    auto received = main_.receiveFrom(buffer, UdpSocket::Clock::now() + 100ms);
    if (!received) {
      if (stopping_) return;
      continue;
    }
    const StunBytes request(buffer.begin(),
                            buffer.begin() + static_cast<std::ptrdiff_t>(received->size));
    int number = 0;
    {
      // The lock ends before the script runs, so the script can call requests() without deadlock.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      number = static_cast<int>(requests_.size());
    }
    script_(*this, number, request, received->source);
  }
}

StunBytes stunAnswer(std::span<const uint8_t> request, const Ipv4Endpoint& mapped) {
  constexpr std::array<uint8_t, 4> kCookie{0x21, 0x12, 0xA4, 0x42};
  // For port 40000, 0x9C40 becomes 0xBD52, sent as bytes BD 52.
  const auto port = static_cast<uint16_t>(mapped.port ^ 0x2112);
  // Type 0x0101, length 12, the cookie, the request's ID, then
  // XOR-MAPPED-ADDRESS (type 0x0020, 8 bytes): reserved, IPv4, and the port
  // and address under the cookie.
  std::array<uint8_t, 32> bytes{0x01, 0x01, 0x00, 0x0C};
  for (size_t i = 0; i < 4; ++i) bytes[4 + i] = kCookie[i];
  // The request must hold at least 20 bytes, as the span is not bounds-checked.
  for (size_t i = 0; i < 12; ++i) bytes[8 + i] = request[8 + i];
  bytes[21] = 0x20;
  bytes[23] = 0x08;
  bytes[25] = 0x01;
  bytes[26] = static_cast<uint8_t>(port >> 8);
  bytes[27] = static_cast<uint8_t>(port & 0xFF);
  for (size_t i = 0; i < 4; ++i)
    bytes[28 + i] = static_cast<uint8_t>(mapped.address[i] ^ kCookie[i]);
  return StunBytes(bytes.begin(), bytes.end());
}

UdpSocket openStunClient() {
  auto socket = UdpSocket::open();
  EXPECT_TRUE(socket.has_value()) << socket.error().message();
  return std::move(*socket);
}

Ipv4Endpoint seenFromLoopback(const UdpSocket& socket) {
  auto local = socket.localEndpoint();
  EXPECT_TRUE(local.has_value());
  return {{127, 0, 0, 1}, local->port};
}

}  // namespace testsupport
