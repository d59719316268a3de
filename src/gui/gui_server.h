// The small HTTP server of the browser run: the embedded status page under
// /web/ and the run's current phase as JSON under /api/state, on 127.0.0.1
// with a port chosen by the system, the state guarded by a session token.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace gui {

// One phase of the run as the page shows it. A published state is never
// changed afterwards.
struct GUIState {
  std::string Phase;
  std::string Message;
  std::string UserCode;
  std::string AuthURL;
  std::string Username;
  // The result object of the phase "result" (resultJson), or none.
  std::optional<nlohmann::json> Result;
  // The diagnosis beside the result, where the run was asked for one; its
  // members keep their order.
  std::optional<nlohmann::ordered_json> Diagnosis;
};

class GUIServer {
 public:
  // A server whose state is phase "login" with T("正在初始化...",
  // "Initializing..."); it does not listen yet.
  static std::unique_ptr<GUIServer> NewGUIServer();
  ~GUIServer();

  // Makes the session token, listens on 127.0.0.1:0, serves on a background
  // task and returns the page's address.
  base::Expected<std::string> Start();
  void SetState(std::shared_ptr<const GUIState> state);
  // Blocks for good while the background task serves on: the browser run
  // ends here, when the process is ended from outside.
  [[noreturn]] void Wait();

  int port() const;
  const std::string& token() const;

 private:
  GUIServer();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace gui
