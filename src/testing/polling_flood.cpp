#include "testing/polling_flood.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "base/ascii.h"

namespace testsupport {

namespace {

constexpr auto kPollGap = std::chrono::seconds(1);

// The length of the first whole answer at the front of bytes, head and body;
// none while it is not all there. Every answer of the server has a length.
std::optional<size_t> wholeAnswerLength(const std::string& bytes) {
  const size_t headEnd = bytes.find("\r\n\r\n");
  if (headEnd == std::string::npos) return std::nullopt;
  const std::string head = base::asciiLowerCase(bytes.substr(0, headEnd + 2));
  constexpr std::string_view kLength = "\r\ncontent-length:";
  size_t body = 0;
  if (const size_t at = head.find(kLength); at != std::string::npos) {
    const size_t digits = head.find_first_not_of(' ', at + kLength.size());
    std::from_chars(head.data() + digits, head.data() + head.size(), body);
  }
  const size_t total = headEnd + 4 + body;
  if (bytes.size() < total) return std::nullopt;
  return total;
}

}  // namespace

struct PollingFlood::Client {
  base::UniqueFd fd;
  bool connecting = false;
  bool answeredOnce = false;
  // Counts the connections, so that a poll that was due on a closed one is
  // not sent on the next.
  uint64_t generation = 0;
  std::string received;
};

PollingFlood::PollingFlood(int port, size_t clients, std::string request)
    : port_(port), request_(std::move(request)), clients_(clients) {
  events_ = base::UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  wake_ = base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  epoll_event event{.events = EPOLLIN, .data = {.u64 = UINT64_MAX}};
  if (events_.get() < 0 || wake_.get() < 0 ||
      ::epoll_ctl(events_.get(), EPOLL_CTL_ADD, wake_.get(), &event) != 0) {
    return;
  }
  thread_ = std::thread([this] { run(); });
}

PollingFlood::~PollingFlood() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
}

bool PollingFlood::eachAnswered() const {
  std::lock_guard lock(mu_);
  return answeredOnce_ == clients_.size();
}

bool PollingFlood::waitUntilEachAnswered(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return answered_.wait_for(lock, timeout, [this] { return answeredOnce_ == clients_.size(); });
}

void PollingFlood::connect(Client& client) {
  ++client.generation;
  client.received.clear();
  const auto index = static_cast<size_t>(&client - clients_.data());
  client.fd = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (client.fd.get() >= 0) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int connected =
        ::connect(client.fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    client.connecting = connected != 0;
    epoll_event event{.events = EPOLLIN | (client.connecting ? EPOLLOUT : 0u),
                      .data = {.u64 = index}};
    if ((connected == 0 || errno == EINPROGRESS) &&
        ::epoll_ctl(events_.get(), EPOLL_CTL_ADD, client.fd.get(), &event) == 0) {
      if (!client.connecting) send(client);
      return;
    }
  }
  // Out of descriptors or ports for a moment: the client tries again soon.
  client.fd.reset();
  due_.push({Clock::now() + std::chrono::milliseconds(10), {index, client.generation}});
}

void PollingFlood::send(Client& client) {
  // A request this short always fits into the socket's buffer at once.
  const ssize_t sent = ::send(client.fd.get(), request_.data(), request_.size(), MSG_NOSIGNAL);
  if (sent != static_cast<ssize_t>(request_.size())) client.fd.reset();
}

bool PollingFlood::receive(Client& client) {
  std::array<char, 16384> buffer{};
  for (;;) {
    const ssize_t got = ::recv(client.fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got > 0) {
      client.received.append(buffer.data(), static_cast<size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

void PollingFlood::run() {
  for (Client& client : clients_) connect(client);
  std::vector<epoll_event> ready(256);
  for (;;) {
    int timeout = -1;
    if (!due_.empty()) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(due_.top().first - Clock::now());
      timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    const int count =
        ::epoll_wait(events_.get(), ready.data(), static_cast<int>(ready.size()), timeout);
    if (count < 0 && errno != EINTR) return;
    for (int i = 0; i < count; ++i) {
      const epoll_event& event = ready[static_cast<size_t>(i)];
      if (event.data.u64 == UINT64_MAX) return;
      Client& client = clients_[event.data.u64];
      if (client.fd.get() < 0) continue;
      if (client.connecting) {
        finishConnecting(client);
      } else {
        const bool open = receive(client);
        while (const auto length = wholeAnswerLength(client.received)) {
          client.received.erase(0, *length);
          answered(client);
        }
        if (!open) client.fd.reset();
      }
      if (client.fd.get() < 0) {
        // Closing the descriptor has taken it out of the epoll set.
        ++reconnects_;
        connect(client);
      }
    }
    while (!due_.empty() && due_.top().first <= Clock::now()) {
      const auto [index, generation] = due_.top().second;
      due_.pop();
      Client& client = clients_[index];
      if (client.generation != generation) continue;
      if (client.fd.get() >= 0) send(client);
      if (client.fd.get() < 0) connect(client);
    }
  }
}

void PollingFlood::finishConnecting(Client& client) {
  int error = 0;
  socklen_t length = sizeof error;
  client.connecting = false;
  epoll_event readable{.events = EPOLLIN,
                       .data = {.u64 = static_cast<uint64_t>(&client - clients_.data())}};
  if (::getsockopt(client.fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0 ||
      ::epoll_ctl(events_.get(), EPOLL_CTL_MOD, client.fd.get(), &readable) != 0) {
    client.fd.reset();
    return;
  }
  send(client);
}

void PollingFlood::answered(Client& client) {
  ++answers_;
  due_.push({Clock::now() + kPollGap,
             {static_cast<size_t>(&client - clients_.data()), client.generation}});
  if (client.answeredOnce) return;
  client.answeredOnce = true;
  std::lock_guard lock(mu_);
  if (++answeredOnce_ == clients_.size()) answered_.notify_all();
}

}  // namespace testsupport
