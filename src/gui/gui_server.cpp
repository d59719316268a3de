#include "gui/gui_server.h"

#include <unistd.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/hex.h"
#include "base/random.h"
#include "gui/loopback_http.h"
#include "gui/status_site.h"
#include "ui/language.h"

namespace gui {

struct GUIServer::Impl {
  explicit Impl(std::shared_ptr<const GUIState> initial) : site(std::move(initial)) {}

  StatusSite site;
  std::unique_ptr<LoopbackServer> server;
};

GUIServer::GUIServer()
    : impl_(std::make_unique<Impl>(std::make_shared<const GUIState>(
          GUIState{.Phase = "login", .Message = ui::T("正在初始化...", "Initializing...")}))) {}

std::unique_ptr<GUIServer> GUIServer::NewGUIServer() {
  return std::unique_ptr<GUIServer>(new GUIServer());
}

// The browser run never gets here; tests and the page harness do, and the
// server stops at once, whatever its clients do.
GUIServer::~GUIServer() = default;

base::Expected<std::string> GUIServer::Start() {
  if (impl_->server != nullptr) return base::failure("GUI server already started");

  std::array<uint8_t, 24> random{};
  if (auto status = base::secureRandom(random); !status) {
    return base::failure(base::Error::wrap("generate GUI session token", status.error()));
  }

  // Listening before serving lets a failure come back to the caller as it is,
  // and gives the port that requests must name before any is answered.
  auto server = LoopbackServer::listen();
  if (!server) return base::failure(server.error());
  impl_->site.setAddress(base::hexEncode(random), (*server)->port());
  if (auto serving = (*server)->serve(
          [site = &impl_->site](const HttpRequest& request) { return site->answer(request); });
      !serving) {
    return base::failure(base::Error::wrap("start GUI server", serving.error()));
  }
  impl_->server = std::move(*server);

  return "http://127.0.0.1:" + std::to_string(impl_->site.port()) +
         "/web/index.html?token=" + impl_->site.token() +
         "&lang=" + std::string(ui::currentLanguage());
}

void GUIServer::SetState(std::shared_ptr<const GUIState> state) {
  impl_->site.setState(std::move(state));
}

// Each signal that a handler catches ends one pause; the next one begins at
// once, so the thread sleeps between them and never returns.
void GUIServer::Wait() {
  for (;;) ::pause();
}

int GUIServer::port() const { return impl_->site.port(); }

const std::string& GUIServer::token() const { return impl_->site.token(); }

}  // namespace gui
