#include "gui/loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <list>
#include <new>
#include <system_error>
#include <utility>

#include <microhttpd.h>

#include "base/ascii.h"

namespace gui {

namespace {

using Clock = std::chrono::steady_clock;

// The memory that the library gives each connection for its request head, the
// parsed header lines and the head of the answer; a head that does not fit
// gets the library's own 431 (or 414 for the request line) and ends the
// connection. Up to 32 KiB the library takes it from the heap, which reuses
// it from one connection to the next; above, each connection would map and
// unmap pages of its own.
constexpr size_t kConnectionMemory = size_t{32} * 1024;

// The library refuses connections past the limit and this many more by
// itself. Ours are closed when another comes (see makeRoom) but only go once
// the library has seen them go, and it accepts up to ten connections in one
// run, so it counts a few more for a moment.
constexpr size_t kLibraryConnectionMargin = 64;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a request target with every valid %XX escape decoded; other
// bytes, a lone "%" among them, stay as they are.
std::string_view decodedPath(std::string_view target, std::string& storage) {
  const std::string_view path = target.substr(0, target.find('?'));
  if (path.find('%') == std::string_view::npos) return path;
  storage.clear();
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && hexValue(path[i + 1]) >= 0 &&
        hexValue(path[i + 2]) >= 0) {
      storage += static_cast<char>(hexValue(path[i + 1]) * 16 + hexValue(path[i + 2]));
      i += 2;
    } else {
      storage += path[i];
    }
  }
  return storage;
}

// Below 0x20, or DEL.
bool isControlByte(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// One connection that the library serves, as this file keeps track of it.
struct Connection {
  int fd = -1;
  // Accepted, or its last answer sent: the idle deadline and the order in
  // which connections make room count from here.
  Clock::time_point since;
  bool answered = false;
  // A request on it has shown the page's token (see HttpAnswer::fromPage).
  bool page = false;
  // When its request line came, while that request is not yet answered.
  std::optional<Clock::time_point> requestBegun;
  // The head of the request has been checked (the handler's first call).
  bool inspected = false;
  // Shut down by this file; the library closes it when it next looks.
  bool closing = false;
  std::string target;
  std::list<Connection>::iterator self;
};

}  // namespace

size_t HttpRequest::headerCount(std::string_view name) const {
  return static_cast<size_t>(std::ranges::count_if(headers, [name](const HttpField& field) {
    return base::equalsIgnoringAsciiCase(field.name, name);
  }));
}

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  auto found = std::ranges::find_if(headers, [name](const HttpField& field) {
    return base::equalsIgnoringAsciiCase(field.name, name);
  });
  if (found == headers.end()) return std::nullopt;
  return found->value;
}

std::optional<std::string_view> HttpRequest::queryValue(std::string_view name) const {
  auto found =
      std::ranges::find_if(query, [name](const HttpField& field) { return field.name == name; });
  if (found == query.end()) return std::nullopt;
  return found->value;
}

struct HttpConnections::Impl {
  Impl(HttpHandler answer, const ConnectionLimits& limitsToKeep)
      : handler(std::move(answer)), limits(limitsToKeep) {}
  ~Impl() {
    // Closes every connection (each one reported through notifyConnection,
    // while the list is still here) and the listener.
    if (daemon != nullptr) MHD_stop_daemon(daemon);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Library callbacks; cls is the Impl.
  static void notifyConnection(void* cls, MHD_Connection* connection, void** socketContext,
                               MHD_ConnectionNotificationCode code);
  static void* requestLine(void* cls, const char* uri, MHD_Connection* connection);
  static MHD_Result access(void* cls, MHD_Connection* connection, const char* url,
                           const char* method, const char* version, const char* uploadData,
                           size_t* uploadDataSize, void** requestContext);
  static void completed(void* cls, MHD_Connection* connection, void** requestContext,
                        MHD_RequestTerminationCode code);

  // What a request's head calls for at the handler's first call.
  enum class Head { kDrop, kBadRequest, kAnswerNow, kAnswerAtFinalCall };
  Head inspect(MHD_Connection* connection, const Connection& record, std::string_view method,
               std::string_view version) const;
  MHD_Result answer(MHD_Connection* connection, Connection& record, std::string_view method);
  static MHD_Result queue(MHD_Connection* connection, const HttpAnswer& answer);
  void makeRoom();
  static void close(Connection& record);
  Clock::time_point deadline(const Connection& record) const;

  MHD_Daemon* daemon = nullptr;
  HttpHandler handler;
  ConnectionLimits limits;
  std::list<Connection> open;
  // Kept from one request to the next, so that a request allocates nothing
  // once they have grown.
  std::vector<HttpField> headers;
  std::vector<HttpField> query;
  std::string path;
};

void HttpConnections::Impl::notifyConnection(void* cls, MHD_Connection* connection,
                                             void** socketContext,
                                             MHD_ConnectionNotificationCode code) {
  auto* impl = static_cast<Impl*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    // The library reports the end before it closes the socket, so a
    // connection in the list always has its descriptor.
    if (auto* record = static_cast<Connection*>(*socketContext)) impl->open.erase(record->self);
    *socketContext = nullptr;
    return;
  }
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  const int fd = info != nullptr ? info->connect_fd : -1;
  *socketContext = nullptr;
  try {
    Connection& record = impl->open.emplace_back();
    record.self = std::prev(impl->open.end());
    record.fd = fd;
    record.since = Clock::now();
    *socketContext = &record;
  } catch (const std::bad_alloc&) {
    // A connection that is not kept track of would have no deadline.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    return;
  }
  impl->makeRoom();
}

// Past the limit, room is made by what the connections have shown. First to
// go is the connection answered longest ago that never showed the page's
// token: answers to refused requests, or to the page's files asked for
// without the token, cost a flood nothing, so asking often earns no slot.
// Then goes the connection that has waited longest for its first answer, the
// newcomer included: a flood that holds slots without asking (idle, slow, or
// connected again and again) gives way to each newcomer in turn. A
// connection that has shown the token is never closed for another; it ends
// by its deadlines, so only the page itself can keep a newcomer out.
void HttpConnections::Impl::makeRoom() {
  const auto serving = std::ranges::count_if(open, [](const Connection& c) { return !c.closing; });
  if (static_cast<size_t>(serving) <= limits.connections) return;
  Connection* answeredLongestAgo = nullptr;
  Connection* waitedLongest = nullptr;
  for (Connection& candidate : open) {
    if (candidate.closing || candidate.page) continue;
    Connection*& oldest = candidate.answered ? answeredLongestAgo : waitedLongest;
    if (oldest == nullptr || candidate.since < oldest->since) oldest = &candidate;
  }
  // The newcomer has had no answer yet, so there is always one.
  if (Connection* leaving = answeredLongestAgo != nullptr ? answeredLongestAgo : waitedLongest) {
    close(*leaving);
  }
}

// Shutting the socket down makes the library see the connection end when it
// next reads or writes, and close it the usual way; the descriptor comes from
// the library's own connection information.
void HttpConnections::Impl::close(Connection& record) {
  if (record.closing || record.fd < 0) return;
  ::shutdown(record.fd, SHUT_RDWR);
  record.closing = true;
}

void* HttpConnections::Impl::requestLine(void* /*cls*/, const char* uri,
                                         MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  auto* record = info != nullptr ? static_cast<Connection*>(info->socket_context) : nullptr;
  if (record == nullptr) return nullptr;
  try {
    record->target = uri != nullptr ? uri : "";
  } catch (const std::bad_alloc&) {
    return nullptr;  // the request is then refused with its connection
  }
  record->requestBegun = Clock::now();
  record->inspected = false;
  // Given to access() and completed() as the request's context.
  return record;
}

// The library calls this once the head is in ("first call") and once the
// whole request is in ("final call"). An answer given at the first call ends
// the connection after it, and the library then reads nothing more of it:
// that is how a request that announces a body is answered, so that the body
// is never taken for the next request. Other requests are answered at the
// final call and the connection is kept alive. The parameters' types are the
// library's callback type.
MHD_Result HttpConnections::Impl::access(
    void* cls, MHD_Connection* connection, const char* /*url*/, const char* method,
    const char* version, const char* /*uploadData*/,
    size_t* uploadDataSize,  // NOLINT(readability-non-const-parameter)
    void** requestContext) {
  auto* impl = static_cast<Impl*>(cls);
  auto* record = static_cast<Connection*>(*requestContext);
  // No body is ever read (see above); the library offers one only when it
  // was not answered at the first call.
  if (record == nullptr || *uploadDataSize != 0) return MHD_NO;
  // No exception may cross the library's frames; a request whose answer
  // fails ends its connection.
  try {
    if (record->inspected) return impl->answer(connection, *record, method);
    record->inspected = true;
    switch (impl->inspect(connection, *record, method, version)) {
      case Head::kDrop:
        return MHD_NO;
      case Head::kBadRequest:
        return queue(connection,
                     HttpAnswer{.status = 400,
                                .body = "bad request\n",
                                .headers = {{"Content-Type", "text/plain; charset=utf-8"},
                                            {"X-Content-Type-Options", "nosniff"},
                                            {"Cache-Control", "no-store"}}});
      case Head::kAnswerNow:
        return impl->answer(connection, *record, method);
      case Head::kAnswerAtFinalCall:
        return MHD_YES;
    }
    return MHD_NO;
  } catch (...) {
    return MHD_NO;
  }
}

// Checks the head against the limits. A request line over its limit ends the
// connection without an answer; too many or too long header lines, or a head
// not written as plainly as HTTP/1.1 asks (see below), get 400 and end it; a
// request that announces a body is answered at once.
HttpConnections::Impl::Head HttpConnections::Impl::inspect(MHD_Connection* connection,
                                                           const Connection& record,
                                                           std::string_view method,
                                                           std::string_view version) const {
  const size_t requestLine = method.size() + 1 + record.target.size() + 1 + version.size() + 2;
  if (requestLine > limits.lineBytes) return Head::kDrop;

  struct Count {
    const ConnectionLimits& limits;
    size_t lines = 0;
    // The header lines as written "name: value" with CRLF.
    size_t bytes = 0;
    bool lineTooLong = false;
    bool controlBytes = false;
    size_t contentLengths = 0;
    bool body = false;
  } count{limits};
  MHD_get_connection_values_n(
      connection, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, size_t keySize, const char* value,
         size_t valueSize) {
        auto& c = *static_cast<Count*>(cls);
        const std::string_view name(key, keySize);
        const std::string_view text(value != nullptr ? value : "", valueSize);
        const size_t line = name.size() + 2 + text.size() + 2;
        ++c.lines;
        c.bytes += line;
        c.lineTooLong = c.lineTooLong || line > c.limits.lineBytes;
        // A field may hold a tab, never another control byte: the library
        // leaves a lone CR inside the value it hands over.
        c.controlBytes =
            c.controlBytes || std::ranges::any_of(name, isControlByte) ||
            std::ranges::any_of(text, [](char b) { return b != '\t' && isControlByte(b); });
        if (base::equalsIgnoringAsciiCase(name, "Transfer-Encoding")) c.body = true;
        if (base::equalsIgnoringAsciiCase(name, "Content-Length")) {
          ++c.contentLengths;
          c.body = c.body || text != "0";
        }
        return MHD_YES;
      },
      &count);
  // The library takes a bare LF for the end of a line, and hands over a
  // target cut at a NUL while it still reads the query behind it; it has no
  // option to refuse either. Both show in the size of the head as the client
  // sent it, which the library reports: a head written as HTTP/1.1 asks, with
  // CRLF line ends and one space after each colon, is exactly as long as the
  // lines the library parsed. A NUL makes it longer, a bare LF shorter. A
  // header line with no space after its colon, or more than one, cannot be
  // told from those and is refused as well; browsers, curl, Python and wrk
  // write the one space in every header line of their own.
  const MHD_ConnectionInfo* head =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
  const bool plain = head != nullptr && head->header_size == requestLine + count.bytes + 2 &&
                     !std::ranges::any_of(record.target, isControlByte) && !count.controlBytes;

  if (count.lines > limits.headerLines || count.lineTooLong || !plain) return Head::kBadRequest;
  // The library takes the first of several lengths; any other reading would
  // leave bytes that the peer sent as a body to be taken for a request.
  return count.body || count.contentLengths > 1 ? Head::kAnswerNow : Head::kAnswerAtFinalCall;
}

MHD_Result HttpConnections::Impl::answer(MHD_Connection* connection, Connection& record,
                                         std::string_view method) {
  const auto collect = [](void* cls, MHD_ValueKind, const char* key, size_t keySize,
                          const char* value, size_t valueSize) {
    static_cast<std::vector<HttpField>*>(cls)->push_back(
        HttpField{.name = std::string_view(key, keySize),
                  .value = value != nullptr ? std::string_view(value, valueSize) : ""});
    return MHD_YES;
  };
  headers.clear();
  query.clear();
  MHD_get_connection_values_n(connection, MHD_HEADER_KIND, collect, &headers);
  MHD_get_connection_values_n(connection, MHD_GET_ARGUMENT_KIND, collect, &query);
  const HttpRequest request{.method = method,
                            .path = decodedPath(record.target, path),
                            .target = record.target,
                            .headers = headers,
                            .query = query};
  const HttpAnswer answer = handler(request);
  // A browser's kept-alive connection may also ask for what is not there
  // (its icon), so the page's connection stays the page's.
  record.page = record.page || answer.fromPage;
  return queue(connection, answer);
}

MHD_Result HttpConnections::Impl::queue(MHD_Connection* connection, const HttpAnswer& answer) {
  MHD_Response* response = MHD_create_response_from_buffer(
      answer.body.size(), const_cast<char*>(answer.body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  bool complete = true;
  for (const auto& [name, value] : answer.headers) {
    complete = complete && MHD_add_response_header(response, std::string(name).c_str(),
                                                   value.c_str()) == MHD_YES;
  }
  const MHD_Result queued =
      complete ? MHD_queue_response(connection, static_cast<unsigned>(answer.status), response)
               : MHD_NO;
  MHD_destroy_response(response);
  return queued;
}

void HttpConnections::Impl::completed(void* /*cls*/, MHD_Connection* /*connection*/,
                                      void** requestContext, MHD_RequestTerminationCode code) {
  auto* record = static_cast<Connection*>(*requestContext);
  *requestContext = nullptr;
  if (record == nullptr) return;
  record->requestBegun.reset();
  if (code == MHD_REQUEST_TERMINATED_COMPLETED_OK) {
    record->since = Clock::now();
    record->answered = true;
  }
}

Clock::time_point HttpConnections::Impl::deadline(const Connection& record) const {
  return record.requestBegun ? *record.requestBegun + limits.request : record.since + limits.idle;
}

HttpConnections::HttpConnections(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpConnections::~HttpConnections() = default;

base::Expected<std::unique_ptr<HttpConnections>> HttpConnections::create(
    int listenFd, HttpHandler handler, const ConnectionLimits& limits) {
  base::UniqueFd listener(listenFd);
  auto impl = std::make_unique<Impl>(std::move(handler), limits);
  // The library reads a callback's address from the integer member of an
  // option item, its argument from the pointer member.
  const auto callback = [&impl](MHD_OPTION option, auto* function) {
    return MHD_OptionItem{option, reinterpret_cast<intptr_t>(function), impl.get()};
  };
  std::vector<MHD_OptionItem> options = {
      {MHD_OPTION_CONNECTION_LIMIT,
       static_cast<intptr_t>(limits.connections + kLibraryConnectionMargin), nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(kConnectionMemory), nullptr},
      // No time-out of the library's own: the deadlines above close
      // connections.
      {MHD_OPTION_CONNECTION_TIMEOUT, 0, nullptr},
      callback(MHD_OPTION_NOTIFY_CONNECTION, &Impl::notifyConnection),
      callback(MHD_OPTION_URI_LOG_CALLBACK, &Impl::requestLine),
      callback(MHD_OPTION_NOTIFY_COMPLETED, &Impl::completed),
  };
  if (listener.get() >= 0) options.push_back({MHD_OPTION_LISTEN_SOCKET, listener.get(), nullptr});
  options.push_back({MHD_OPTION_END, 0, nullptr});
  // Epoll without a thread of the library's own: the owner waits and runs.
  // No Date header, which no client of this server reads.
  const unsigned flags = MHD_USE_EPOLL | MHD_USE_SUPPRESS_DATE_NO_CLOCK |
                         (listener.get() < 0 ? MHD_USE_NO_LISTEN_SOCKET : 0);
  impl->daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &Impl::access, impl.get(),
                                  MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
  if (impl->daemon == nullptr) return base::failure("start the HTTP server library");
  // From here on the library closes the listener.
  [[maybe_unused]] const int handedOver = listener.release();
  return std::unique_ptr<HttpConnections>(new HttpConnections(std::move(impl)));
}

int HttpConnections::pollFd() const {
  const MHD_DaemonInfo* info = MHD_get_daemon_info(impl_->daemon, MHD_DAEMON_INFO_EPOLL_FD);
  return info != nullptr ? info->epoll_fd : -1;
}

std::optional<std::chrono::milliseconds> HttpConnections::nextWait() const {
  std::optional<std::chrono::milliseconds> wait;
  MHD_UNSIGNED_LONG_LONG library = 0;
  if (MHD_get_timeout(impl_->daemon, &library) == MHD_YES) {
    wait = std::chrono::milliseconds(std::min<MHD_UNSIGNED_LONG_LONG>(library, INT_MAX));
  }
  const Clock::time_point now = Clock::now();
  for (const Connection& record : impl_->open) {
    if (record.closing) continue;
    const auto left =
        std::max(std::chrono::ceil<std::chrono::milliseconds>(impl_->deadline(record) - now),
                 std::chrono::milliseconds(0));
    if (!wait || left < *wait) wait = left;
  }
  return wait;
}

void HttpConnections::run() {
  [[maybe_unused]] const MHD_Result ran = MHD_run(impl_->daemon);
  const Clock::time_point now = Clock::now();
  for (Connection& record : impl_->open) {
    if (!record.closing && now >= impl_->deadline(record)) Impl::close(record);
  }
}

bool HttpConnections::adopt(int fd) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return MHD_add_connection(impl_->daemon, fd, reinterpret_cast<const sockaddr*>(&peer),
                            sizeof peer) == MHD_YES;
}

base::Expected<std::unique_ptr<LoopbackServer>> LoopbackServer::listen(ConnectionLimits limits) {
  constexpr std::string_view kContext = "listen tcp 127.0.0.1:0";
  // Neither SO_REUSEADDR nor SO_REUSEPORT: no other socket may ever share
  // this port, and a fresh port from the system needs neither.
  base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) return base::failure(base::Error::fromErrno(kContext, errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  // The backlog holds connection attempts while many others connect at once.
  if (::bind(listener.get(), raw, sizeof address) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0 ||
      ::getsockname(listener.get(), raw, &length) != 0) {
    return base::failure(base::Error::fromErrno(kContext, errno));
  }
  const int port = ntohs(address.sin_port);
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(listener.release(), port, limits));
}

LoopbackServer::~LoopbackServer() { stop(); }

base::Status LoopbackServer::serve(HttpHandler handler) {
  if (listener_.get() < 0) return base::failure("serve: no listener");
  auto connections = HttpConnections::create(listener_.release(), std::move(handler), limits_);
  if (!connections) return base::failure(connections.error());
  connections_ = std::move(*connections);

  wake_ = base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  events_ = base::UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  if (wake_.get() < 0 || events_.get() < 0)
    return base::failure(base::Error::fromErrno("serve", errno));
  for (const int fd : {connections_->pollFd(), wake_.get()}) {
    epoll_event event{.events = EPOLLIN, .data = {.fd = fd}};
    if (::epoll_ctl(events_.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
      return base::failure(base::Error::fromErrno("serve", errno));
    }
  }
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (const std::system_error& error) {
    return base::failure(std::string("serve: ") + error.what());
  }
  return {};
}

void LoopbackServer::loop() {
  for (;;) {
    const auto wait = connections_->nextWait();
    const int timeout =
        wait ? static_cast<int>(std::min<std::chrono::milliseconds::rep>(wait->count(), INT_MAX))
             : -1;
    std::array<epoll_event, 2> ready{};
    const int count =
        ::epoll_wait(events_.get(), ready.data(), static_cast<int>(ready.size()), timeout);
    if (count < 0 && errno != EINTR) return;
    for (int i = 0; i < count; ++i) {
      if (ready[static_cast<size_t>(i)].data.fd == wake_.get()) return;
    }
    connections_->run();
  }
}

void LoopbackServer::stop() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    // The eventfd's counter cannot overflow from one write.
    [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
  connections_.reset();
}

}  // namespace gui
