// Serving HTTP/1.1 on the loopback status server so that no local client can
// tie it up: every connection has deadlines and a byte budget per request, at
// most kMaxConnections are served at once on threads of their own, and an
// answer goes out in one write on a connection without Nagle's delay. Any
// local process (and any web page, through the browser) can reach the server,
// so nothing here trusts the peer.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

namespace gui {

struct ConnectionLimits {
  // A kept-alive connection with no request begun is let go after this; the
  // page polls every 800 ms, so its own connection never idles that long.
  std::chrono::milliseconds idle{5000};
  // From the first byte of a request to the last byte of its answer, however
  // slowly the peer sends or reads.
  std::chrono::milliseconds request{5000};
  // The request line and each header line, their line end included.
  size_t lineBytes = size_t{8} * 1024;
  // The request line and all header lines together.
  size_t headBytes = size_t{32} * 1024;
  // Header lines of one request.
  size_t headerLines = 100;
};

// Connections served at once. A browser opens at most six to one host; the
// rest is room for the benchmark's 50 connections and a margin.
inline constexpr int kMaxConnections = 64;

// The bytes of one connection as the request parser reads them and the
// answer writer writes them. Reading stops, and the stream stays broken, when
// a limit or a deadline is hit (the answer to the request so far may still
// be sent); what an answer writes is held back and sent whole by flush().
class ConnectionStream : public httplib::Stream {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ConnectionStream(const ConnectionLimits& limits);

  // Starts the budget and the deadlines of the next request.
  void startRequest();
  // Sends what has been written since the last flush; false when it could
  // not all be sent before the request's deadline.
  bool flush();
  // A limit or a deadline was hit, or the peer is gone: the connection ends.
  bool broken() const { return inputEnded_ || outputFailed_; }

  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  bool is_readable() const override;
  bool is_writable() const override;

 protected:
  // Waits until the deadline for bytes: returns their number, 0 at the end
  // of the stream, -1 on a time-out or an error.
  virtual ssize_t receive(char* buffer, size_t size, Clock::time_point deadline) = 0;
  // Sends all bytes before the deadline or fails.
  virtual bool send(std::string_view bytes, Clock::time_point deadline) = 0;

 private:
  ssize_t fill();

  ConnectionLimits limits_;
  std::vector<char> input_;
  size_t inputStart_ = 0;
  size_t inputEnd_ = 0;
  std::string output_;
  bool inputEnded_ = false;
  bool outputFailed_ = false;

  Clock::time_point deadline_;
  bool requestBegun_ = false;
  size_t headBytes_ = 0;
  size_t lineBytes_ = 0;
  size_t lines_ = 0;
};

// A connection stream over an accepted TCP socket, which it does not close.
class SocketStream final : public ConnectionStream {
 public:
  SocketStream(int fd, const ConnectionLimits& limits) : ConnectionStream(limits), fd_(fd) {}

  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

 protected:
  ssize_t receive(char* buffer, size_t size, Clock::time_point deadline) override;
  bool send(std::string_view bytes, Clock::time_point deadline) override;

 private:
  int fd_;
};

// The library's server with its connection handling replaced: the library
// still listens, accepts and parses; each request goes to one handler.
class LoopbackServer final : public httplib::Server {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit LoopbackServer(Handler handler, ConnectionLimits limits = {});

  // Listens on 127.0.0.1 with a port chosen by the system and returns the
  // port, or -1 with errno set.
  int bindLoopback();
  // Serves the requests of one connection, kept alive, until the peer ends
  // it, a limit or deadline is hit or a request asks to close.
  void serveConnection(ConnectionStream& stream);

 private:
  // Called by the library for every accepted socket, on the thread that its
  // task queue gives the connection.
  bool process_and_close_socket(socket_t sock) override;

  ConnectionLimits limits_;
};

}  // namespace gui
