#include "gui/loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace gui {

namespace {

constexpr size_t kReadChunk = size_t{16} * 1024;
// An answer larger than this (none of ours is) goes out in several writes.
constexpr size_t kWriteChunk = size_t{64} * 1024;

// Set while the accepting thread runs a connection's task itself: the
// connection is then closed at once instead of served there.
thread_local bool refuseConnection = false;

// Milliseconds left until the deadline, for poll(); 0 once it has passed.
int millisecondsUntil(ConnectionStream::Clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - ConnectionStream::Clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
}

// Waits until the socket is ready for the events or the deadline passes.
bool waitFor(int fd, short events, ConnectionStream::Clock::time_point deadline) {
  for (;;) {
    pollfd entry{.fd = fd, .events = events, .revents = 0};
    const int ready = ::poll(&entry, 1, millisecondsUntil(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

void addressOf(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  const int got = peer ? ::getpeername(fd, raw, &length) : ::getsockname(fd, raw, &length);
  char text[INET_ADDRSTRLEN] = {};
  if (got != 0 || address.sin_family != AF_INET ||
      ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr) {
    ip.clear();
    port = 0;
    return;
  }
  ip = text;
  port = ntohs(address.sin_port);
}

// Each connection gets a thread of its own, so that a few idle kept-alive
// connections cannot hold up the page's polls, up to kMaxConnections at once.
// Past that, or when no thread can be made, the connection is refused: the
// accepting thread never serves one itself. shutdown() waits for every
// connection, which only ever happens in tests.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> task) override {
    {
      std::lock_guard lock(tasks_->mu);
      if (tasks_->running < kMaxConnections) {
        ++tasks_->running;
      } else {
        refuse(task);
        return;
      }
    }
    auto run = [tasks = tasks_](const std::function<void()>& work) {
      work();
      std::lock_guard lock(tasks->mu);
      --tasks->running;
      tasks->finished.notify_all();
    };
    try {
      // The task is copied, not moved, so that it is still there to refuse
      // the connection when no thread can be made.
      std::thread(run, task).detach();
    } catch (const std::system_error&) {
      {
        std::lock_guard lock(tasks_->mu);
        --tasks_->running;
        tasks_->finished.notify_all();
      }
      refuse(task);
    }
  }

  void shutdown() override {
    std::unique_lock lock(tasks_->mu);
    tasks_->finished.wait(lock, [this] { return tasks_->running == 0; });
  }

 private:
  // The task is the library's, and closing its socket is all that it may do
  // here.
  static void refuse(const std::function<void()>& task) {
    refuseConnection = true;
    task();
    refuseConnection = false;
  }

  // Shared with the threads, which may still be leaving after shutdown()
  // has seen the count reach zero.
  struct Tasks {
    std::mutex mu;
    std::condition_variable finished;
    int running = 0;
  };
  std::shared_ptr<Tasks> tasks_ = std::make_shared<Tasks>();
};

// Whether the request carries a body, which is never read: its bytes would be
// taken for the next request.
bool hasBody(const httplib::Request& request) {
  if (request.has_header("Transfer-Encoding")) return true;
  if (!request.has_header("Content-Length")) return false;
  return request.get_header_value("Content-Length") != "0";
}

}  // namespace

ConnectionStream::ConnectionStream(const ConnectionLimits& limits)
    : limits_(limits), input_(kReadChunk) {}

void ConnectionStream::startRequest() {
  requestBegun_ = inputStart_ < inputEnd_;  // a pipelined request is already here
  deadline_ = Clock::now() + (requestBegun_ ? limits_.request : limits_.idle);
  headBytes_ = 0;
  lineBytes_ = 0;
  lines_ = 0;
}

ssize_t ConnectionStream::fill() {
  const ssize_t got = receive(input_.data(), input_.size(), deadline_);
  if (got <= 0) {
    inputEnded_ = true;
    return got;
  }
  if (!requestBegun_) {
    requestBegun_ = true;
    deadline_ = Clock::now() + limits_.request;
  }
  inputStart_ = 0;
  inputEnd_ = static_cast<size_t>(got);
  return got;
}

ssize_t ConnectionStream::read(char* ptr, size_t size) {
  if (inputEnded_) return -1;
  if (inputStart_ == inputEnd_) {
    // The end of the stream (0) lets the parser take a last line without
    // its line end; a time-out (-1) fails it.
    if (const ssize_t got = fill(); got <= 0) return got;
  }
  const size_t count = std::min(size, inputEnd_ - inputStart_);
  // The parser reads the request line and the headers a byte at a time and
  // never the body, so every byte that it reads counts against the head.
  for (size_t i = 0; i < count; ++i) {
    const char byte = input_[inputStart_ + i];
    ++headBytes_;
    ++lineBytes_;
    if (byte == '\n') {
      ++lines_;
      lineBytes_ = 0;
    }
    // The request line, the header lines and the empty line that ends them.
    if (headBytes_ > limits_.headBytes || lineBytes_ > limits_.lineBytes ||
        lines_ > limits_.headerLines + 2) {
      // Nothing more is read; the parser's refusal still goes out.
      inputEnded_ = true;
      return -1;
    }
  }
  std::copy_n(input_.data() + inputStart_, count, ptr);
  inputStart_ += count;
  return static_cast<ssize_t>(count);
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
  if (outputFailed_) return -1;
  output_.append(ptr, size);
  if (output_.size() >= kWriteChunk && !flush()) return -1;
  return static_cast<ssize_t>(size);
}

bool ConnectionStream::flush() {
  if (output_.empty()) return !outputFailed_;
  if (outputFailed_ || !send(output_, deadline_)) {
    outputFailed_ = true;
    output_.clear();
    return false;
  }
  output_.clear();
  return true;
}

// The library asks these before it reads or writes; the answer to whether it
// may wait is always yes, as the deadlines bound every wait.
bool ConnectionStream::is_readable() const { return !inputEnded_; }

bool ConnectionStream::is_writable() const { return !outputFailed_; }

ssize_t SocketStream::receive(char* buffer, size_t size, Clock::time_point deadline) {
  for (;;) {
    if (!waitFor(fd_, POLLIN, deadline)) return -1;
    const ssize_t got = ::recv(fd_, buffer, size, MSG_DONTWAIT);
    if (got >= 0) return got;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
  }
}

bool SocketStream::send(std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    // A peer that has closed the connection (a browser tab closed in the
    // middle of an answer) must not end the process with SIGPIPE.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    if (!waitFor(fd_, POLLOUT, deadline)) return false;
  }
  return true;
}

void SocketStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  addressOf(fd_, /*peer=*/true, ip, port);
}

void SocketStream::get_local_ip_and_port(std::string& ip, int& port) const {
  addressOf(fd_, /*peer=*/false, ip, port);
}

LoopbackServer::LoopbackServer(Handler handler, ConnectionLimits limits) : limits_(limits) {
  new_task_queue = [] { return new ConnectionThreads(); };
  // Every answer is made here, from the request line and headers alone, before
  // the library would read a body or look for a route of its own.
  set_pre_routing_handler(
      [handler = std::move(handler)](const httplib::Request& request, httplib::Response& response) {
        handler(request, response);
        return HandlerResponse::Handled;
      });
  set_payload_max_length(0);
  keep_alive_timeout_sec_ = std::chrono::duration_cast<std::chrono::seconds>(limits_.idle).count();
  // The page polls on one kept-alive connection; a low count would make it
  // connect again every few polls, and a new connection is what a flood of
  // other clients can keep from it.
  keep_alive_max_count_ = 1'000'000;
}

int LoopbackServer::bindLoopback() {
  const int port = bind_to_any_port("127.0.0.1");
  if (port < 0) return port;
  // The library's backlog of 5 would drop the page's connection attempts
  // while others connect in numbers; those past the cap are closed at once
  // anyway.
  if (::listen(svr_sock_, SOMAXCONN) != 0) return -1;
  return port;
}

void LoopbackServer::serveConnection(ConnectionStream& stream) {
  for (size_t served = 0; served < keep_alive_max_count_; ++served) {
    stream.startRequest();
    bool peerCloses = false;
    bool bodyLeft = false;
    const bool last = served + 1 == keep_alive_max_count_;
    const bool answered =
        process_request(stream, last, peerCloses, [&bodyLeft](httplib::Request& request) {
          if (!hasBody(request)) return;
          // The answer says that the connection ends with it.
          bodyLeft = true;
          request.headers.erase("Connection");
          request.set_header("Connection", "close");
        });
    if (!stream.flush() || !answered || peerCloses || bodyLeft || stream.broken()) return;
  }
}

bool LoopbackServer::process_and_close_socket(socket_t sock) {
  if (!refuseConnection) {
    // Each answer is sent in one write (see flush), and without waiting for
    // the peer's delayed acknowledgement of the one before.
    const int on = 1;
    if (::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0) {
      SocketStream stream(sock, limits_);
      serveConnection(stream);
    }
  }
  ::close(sock);
  return true;
}

}  // namespace gui
