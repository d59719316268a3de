#include "testing/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <gtest/gtest.h>

#include "base/ascii.h"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Reads what is there within the deadline: the byte count, 0 at the end of
// the stream or after a reset, -1 when the deadline passed.
ssize_t readSome(int fd, std::string& into, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
  if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return -1;
  char buffer[16384];
  const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
  if (got <= 0) return 0;
  into.append(buffer, static_cast<size_t>(got));
  return got;
}

// Takes the status line and the headers off the front of raw.
std::optional<RawResponse> parseHead(std::string& raw) {
  const size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return std::nullopt;
  RawResponse response;
  const std::string head = raw.substr(0, headEnd + 2);
  size_t lineEnd = head.find("\r\n");
  const size_t space = head.find(' ');
  if (space == std::string::npos || space + 4 > lineEnd) return std::nullopt;
  response.status = std::stoi(head.substr(space + 1, 3));
  for (size_t start = lineEnd + 2; (lineEnd = head.find("\r\n", start)) != std::string::npos;
       start = lineEnd + 2) {
    const std::string line = head.substr(start, lineEnd - start);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const size_t value = line.find_first_not_of(' ', colon + 1);
    response.headers[base::asciiLowerCase(line.substr(0, colon))] =
        value == std::string::npos ? "" : line.substr(value);
  }
  raw.erase(0, headEnd + 4);
  return response;
}

}  // namespace

std::string RawResponse::header(const std::string& lowerCaseName) const {
  auto found = headers.find(lowerCaseName);
  return found == headers.end() ? "" : found->second;
}

RawConnection::RawConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) close();
}

RawConnection::~RawConnection() { close(); }

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

std::optional<RawResponse> RawConnection::readAnswer(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (pending_.find("\r\n\r\n") == std::string::npos) {
    if (readSome(fd_, pending_, deadline) <= 0) return std::nullopt;
  }
  auto response = parseHead(pending_);
  if (!response) return std::nullopt;
  const std::string length = response->header("content-length");
  if (length.empty()) {
    // Without a length the body runs to the end of the connection.
    while (readSome(fd_, pending_, deadline) > 0) {
    }
    response->body = std::move(pending_);
    pending_.clear();
    return response;
  }
  const size_t bodySize = std::stoul(length);
  while (pending_.size() < bodySize) {
    if (readSome(fd_, pending_, deadline) <= 0) return std::nullopt;
  }
  response->body = pending_.substr(0, bodySize);
  pending_.erase(0, bodySize);
  return response;
}

std::string RawConnection::readToEnd(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (readSome(fd_, pending_, deadline) > 0) {
  }
  return std::exchange(pending_, std::string());
}

std::string RawConnection::readOnce(std::chrono::milliseconds timeout) {
  if (!pending_.empty()) return std::exchange(pending_, std::string());
  pollfd entry{.fd = fd_, .events = POLLIN, .revents = 0};
  if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return "";
  // Larger than any answer of the status server, so that one read can take
  // a whole one.
  std::string bytes(size_t{64} * 1024, '\0');
  const ssize_t got = ::recv(fd_, bytes.data(), bytes.size(), 0);
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return bytes;
}

bool RawConnection::closedWithin(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const ssize_t got = readSome(fd_, pending_, deadline);
    if (got == 0) return true;
    if (got < 0) return false;
  }
}

void RawConnection::reset() {
  const linger abort{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close();
}

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string request(const std::string& method, const std::string& target, int port,
                    const std::string& extraHeaders) {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
         extraHeaders + "\r\n";
}

std::optional<RawResponse> wholeAnswer(std::string bytes) {
  auto response = parseHead(bytes);
  if (!response || response->header("content-length") != std::to_string(bytes.size())) {
    return std::nullopt;
  }
  response->body = std::move(bytes);
  return response;
}

RawResponse exchange(int port, const std::string& method, const std::string& target) {
  RawConnection connection(port);
  EXPECT_TRUE(connection.valid()) << "connect to port " << port;
  EXPECT_TRUE(connection.send(request(method, target, port, "Connection: close\r\n")));
  std::string raw = connection.readToEnd(std::chrono::seconds(10));
  auto response = parseHead(raw);
  if (!response) {
    ADD_FAILURE() << "no complete answer to " << method << " " << target << ": " << raw;
    return {};
  }
  response->body = std::move(raw);
  return *response;
}

}  // namespace testsupport
