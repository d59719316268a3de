#include "gui/gui_server.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <httplib.h>

#include "base/hex.h"
#include "base/json.h"
#include "base/random.h"
#include "gui/loopback_http.h"
#include "gui/status_site.h"
#include "ui/language.h"

namespace gui {

std::string stateJson(const GUIState& state) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["phase"] = state.Phase;
  if (!state.Message.empty()) object["message"] = state.Message;
  if (!state.UserCode.empty()) object["user_code"] = state.UserCode;
  if (!state.AuthURL.empty()) object["auth_url"] = state.AuthURL;
  if (!state.Username.empty()) object["username"] = state.Username;
  // The result is an unordered object, so its keys come out sorted.
  if (state.Result) object["result"] = *state.Result;
  return base::json::encode(object) + "\n";
}

struct GUIServer::Impl {
  explicit Impl(std::shared_ptr<const GUIState> initial) : site(std::move(initial)) {}

  StatusSite site;
  LoopbackServer server{[this](const httplib::Request& request, httplib::Response& response) {
    site.answer(request, response);
  }};
  std::thread serving;
  std::atomic<bool> servingEnded = false;

  std::promise<void> done;
  std::shared_future<void> doneSignal = done.get_future().share();
};

GUIServer::GUIServer()
    : impl_(std::make_unique<Impl>(std::make_shared<const GUIState>(
          GUIState{.Phase = "login", .Message = ui::T("正在初始化...", "Initializing...")}))) {}

std::unique_ptr<GUIServer> GUIServer::NewGUIServer() {
  return std::unique_ptr<GUIServer>(new GUIServer());
}

GUIServer::~GUIServer() {
  // The browser run never gets here; tests do, and must not leave a thread
  // serving a server that is gone. stop() only takes effect once the serving
  // loop runs.
  if (!impl_->serving.joinable()) return;
  while (!impl_->server.is_running() && !impl_->servingEnded) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl_->server.stop();
  impl_->serving.join();
}

base::Expected<std::string> GUIServer::Start() {
  if (impl_->serving.joinable()) return base::failure("GUI server already started");

  std::array<uint8_t, 24> random{};
  if (auto status = base::secureRandom(random); !status) {
    return base::failure(base::Error::wrap("generate GUI session token", status.error()));
  }
  std::string token = base::hexEncode(random);

  // Binding before the serving thread starts lets a failure come back to the
  // caller as it is.
  errno = 0;
  const int port = impl_->server.bindLoopback();
  if (port < 0) {
    const int err = errno;
    if (err != 0) return base::failure(base::Error::fromErrno("listen tcp 127.0.0.1:0", err));
    return base::failure("listen tcp 127.0.0.1:0: cannot open the listener");
  }
  impl_->site.setAddress(std::move(token), port);

  try {
    impl_->serving = std::thread([impl = impl_.get()] {
      // How serving ends does not matter: the page simply stops updating.
      [[maybe_unused]] const bool ended = impl->server.listen_after_bind();
      impl->servingEnded = true;
    });
  } catch (const std::system_error& error) {
    return base::failure(base::Error(std::string("start GUI server: ") + error.what()));
  }

  return "http://127.0.0.1:" + std::to_string(port) +
         "/web/index.html?token=" + impl_->site.token() +
         "&lang=" + std::string(ui::currentLanguage());
}

void GUIServer::SetState(std::shared_ptr<const GUIState> state) {
  impl_->site.setState(std::move(state));
}

void GUIServer::Wait() { impl_->doneSignal.wait(); }

int GUIServer::port() const { return impl_->site.port(); }

const std::string& GUIServer::token() const { return impl_->site.token(); }

}  // namespace gui
