// HTTP/1.1 for the loopback status server on libmicrohttpd, with the rules
// that the library has no option for (ARCHITECTURE.md tells them), so that no
// local client can tie the server up. Only loopback_http.cpp includes the
// library.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace gui {

struct ConnectionLimits {
  // From accept or the last answer until the request line; the page polls
  // every 800 ms.
  std::chrono::milliseconds idle{5000};
  // From the request line to the last byte of its answer.
  std::chrono::milliseconds request{5000};
  // Connections served at once, each with the library's 32 KiB; past it, room
  // is made by what the connections have shown (ARCHITECTURE.md).
  size_t connections = 256;
  // The request line and each header line, line end included.
  size_t lineBytes = size_t{8} * 1024;
  size_t headerLines = 100;
};

// A name and a value of a request, as the request carried them (query
// arguments percent-decoded).
struct HttpField {
  std::string_view name;
  std::string_view value;
};

// One request as the handler sees it; every view is valid during the call.
struct HttpRequest {
  std::string_view method;
  // The path of the target, percent-decoded.
  std::string_view path;
  // The target exactly as the request line carried it, query included.
  std::string_view target;
  std::span<const HttpField> headers;
  std::span<const HttpField> query;

  // How many header lines have this name (ignoring case).
  size_t headerCount(std::string_view name) const;
  // The value of the first header line with this name (ignoring case).
  std::optional<std::string_view> header(std::string_view name) const;
  // The value of the first query argument with this name (exact).
  std::optional<std::string_view> queryValue(std::string_view name) const;
};

struct HttpAnswer {
  int status = 200;
  // The request showed what only the page knows (the session token), so
  // its connection is the page's from now on.
  bool fromPage = false;
  std::string body;
  // Sent in this order; the library adds the length, the date and whether
  // the connection closes.
  std::vector<std::pair<std::string_view, std::string>> headers;
};

using HttpHandler = std::function<HttpAnswer(const HttpRequest&)>;

// The library's server with the rules above, run by its owner on the owner's
// thread: wait on pollFd() for at most nextWait(), then run(). The loopback
// server below does that on a thread of its own; the request fuzzer hands it
// one end of a socket pair and runs it step by step.
class HttpConnections {
 public:
  // Serves connections accepted on listenFd (a listening TCP socket, which it
  // takes over), or only those given to adopt() when listenFd is -1.
  static base::Expected<std::unique_ptr<HttpConnections>> create(int listenFd, HttpHandler handler,
                                                                 const ConnectionLimits& limits);
  ~HttpConnections();
  HttpConnections(const HttpConnections&) = delete;
  HttpConnections& operator=(const HttpConnections&) = delete;

  // Readable when the library has something to do.
  int pollFd() const;
  // How long the owner may wait on pollFd() before calling run() anyway;
  // none when only an event can bring work.
  std::optional<std::chrono::milliseconds> nextWait() const;
  // Accepts, reads, answers and closes what is due, and lets go of
  // connections past their deadlines.
  void run();
  // Serves a connected stream socket, which it takes over; false when the
  // library refused it (and closed it).
  bool adopt(int fd);

  struct Impl;

 private:
  explicit HttpConnections(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The status server's listener on 127.0.0.1 with a port chosen by the system,
// served on a background thread.
class LoopbackServer {
 public:
  // Opens the listener; the error is the socket's own, as "listen tcp
  // 127.0.0.1:0: <reason>".
  static base::Expected<std::unique_ptr<LoopbackServer>> listen(ConnectionLimits limits = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // Starts answering with the handler on a thread of its own.
  base::Status serve(HttpHandler handler);
  // Ends serving, closes every connection and the listener, and returns once
  // the serving thread has ended, whatever the clients do.
  void stop();

 private:
  LoopbackServer(int listener, int port, const ConnectionLimits& limits)
      : listener_(listener), port_(port), limits_(limits) {}
  void loop();

  base::UniqueFd listener_;  // until serve() hands it over
  int port_;
  ConnectionLimits limits_;
  std::unique_ptr<HttpConnections> connections_;
  // Written by stop() to wake the serving thread.
  base::UniqueFd wake_;
  // Waits for the library's work and for the wake.
  base::UniqueFd events_;
  std::thread thread_;
};

}  // namespace gui
