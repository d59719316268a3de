// Feeds arbitrary bytes, as one client connection, through the status
// server's own request path: one end of a socket pair is handed to the
// server's connections as an accepted connection would be, so that the HTTP
// library reads and parses the bytes, the server's limits and deadlines look
// at each request, and the site answers it. Beyond memory errors it checks
// that whatever comes back is HTTP/1.1, that the state is never answered to a
// request stream that does not hold the session token, and that the
// connection ends once the client has ended its side.
//
// The first byte sets how many bytes each write delivers (1 to 256), and the
// server runs between two writes, so that requests are cut at every place;
// the rest is what the client sends.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "gui/gui_server.h"
#include "gui/loopback_http.h"
#include "gui/status_site.h"

namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr int kPort = 8080;
constexpr std::string_view kStateMarker = "state-marker-7d1f";

gui::HttpConnections& connections() {
  static gui::HttpConnections* made = [] {
    auto* site = new gui::StatusSite(std::make_shared<const gui::GUIState>(
        gui::GUIState{.Phase = "detecting", .Message = std::string(kStateMarker)}));
    site->setAddress(std::string(kToken), kPort);
    auto created = gui::HttpConnections::create(
        -1, [site](const gui::HttpRequest& request) { return site->answer(request); }, {});
    if (!created) std::abort();
    return created->release();
  }();
  return *made;
}

// Reads what the server has sent so far; false once it has closed its end.
bool drain(int client, std::string& answers) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) {
      answers.append(buffer, static_cast<size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// Runs the server until it has nothing more to do without new bytes, and
// takes in what it sends meanwhile; false when it never settles.
bool settle(gui::HttpConnections& server, int client, std::string& answers, bool& open) {
  for (int round = 0; round < 10'000; ++round) {
    std::array<pollfd, 2> ready = {pollfd{.fd = server.pollFd(), .events = POLLIN, .revents = 0},
                                   pollfd{.fd = client, .events = POLLIN, .revents = 0}};
    // libFuzzer's watchdog alarm may interrupt the poll; that is no finding.
    if (::poll(ready.data(), ready.size(), 0) < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    if (ready[1].revents != 0) open = drain(client, answers);
    const auto wait = server.nextWait();
    const bool dueNow = wait && wait->count() == 0;
    if (ready[0].revents == 0 && !dueNow) return true;
    server.run();
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = size_t{data[0]} + 1;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  // A redirect repeats the request's query, so the marker may come back from
  // the input itself.
  const bool mayShowState = input.find(kToken) != std::string_view::npos ||
                            input.find(kStateMarker) != std::string_view::npos;

  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) {
    std::abort();
  }
  const int client = ends[0];
  gui::HttpConnections& server = connections();
  if (!server.adopt(ends[1])) std::abort();

  std::string answers;
  bool open = true;
  while (!input.empty() && open) {
    const size_t count = std::min(chunk, input.size());
    const ssize_t sent = ::send(client, input.data(), count, MSG_NOSIGNAL);
    if (sent > 0) input.remove_prefix(static_cast<size_t>(sent));
    if (!settle(server, client, answers, open)) std::abort();
  }
  // The end of the client's side ends the connection, after the answers to
  // whatever whole requests were still waiting.
  ::shutdown(client, SHUT_WR);
  if (!settle(server, client, answers, open) || open) std::abort();
  ::close(client);

  if (!answers.empty() && !answers.starts_with("HTTP/1.1 ")) std::abort();
  if (!mayShowState && answers.find(kStateMarker) != std::string::npos) std::abort();
  return 0;
}
