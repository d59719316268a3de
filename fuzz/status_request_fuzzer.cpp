// Feeds arbitrary bytes, as one client connection, through the status
// server's own connection handling, the library's request parser and the
// server's routes. Beyond memory errors it checks that every answer is an
// HTTP/1.1 answer and that the state is never answered to a request stream
// that does not hold the session token.
//
// The first byte sets how many bytes each read delivers (1 to 256), so that
// requests are cut at every place; the rest is what the client sends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <httplib.h>

#include "gui/gui_server.h"
#include "gui/loopback_http.h"
#include "gui/status_site.h"

namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr int kPort = 8080;
constexpr std::string_view kStateMarker = "state-marker-7d1f";

class MemoryStream final : public gui::ConnectionStream {
 public:
  MemoryStream(std::string_view input, size_t chunk, bool mayShowState)
      : ConnectionStream(gui::ConnectionLimits{}),
        input_(input),
        chunk_(chunk),
        mayShowState_(mayShowState) {}

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 40000;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = kPort;
  }
  socket_t socket() const override { return -1; }

 protected:
  ssize_t receive(char* buffer, size_t size, Clock::time_point) override {
    const size_t count = std::min({size, chunk_, input_.size()});
    std::copy_n(input_.data(), count, buffer);
    input_.remove_prefix(count);
    return static_cast<ssize_t>(count);
  }

  bool send(std::string_view bytes, Clock::time_point) override {
    if (!bytes.starts_with("HTTP/1.1 ")) std::abort();
    if (!mayShowState_ && bytes.find(kStateMarker) != std::string_view::npos) std::abort();
    return true;
  }

 private:
  std::string_view input_;
  size_t chunk_;
  bool mayShowState_;
};

gui::StatusSite& site() {
  static gui::StatusSite* site = [] {
    auto* made = new gui::StatusSite(std::make_shared<const gui::GUIState>(
        gui::GUIState{.Phase = "detecting", .Message = std::string(kStateMarker)}));
    made->setAddress(std::string(kToken), kPort);
    return made;
  }();
  return *site;
}

gui::LoopbackServer& server() {
  static auto* server =
      new gui::LoopbackServer([](const httplib::Request& request, httplib::Response& response) {
        site().answer(request, response);
      });
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = size_t{data[0]} + 1;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  // A redirect repeats the request's query, so the marker may come back from
  // the input itself.
  const bool mayShowState = input.find(kToken) != std::string_view::npos ||
                            input.find(kStateMarker) != std::string_view::npos;
  MemoryStream stream(input, chunk, mayShowState);
  server().serveConnection(stream);
  return 0;
}
