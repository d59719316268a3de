// A status server for the page's tests in a real browser. It prints the
// page's address on a line of its own, then publishes one state for every line
// of standard input, a JSON object with the optional keys phase, message,
// user_code, auth_url, username, result and diagnosis, and ends when the
// input ends.
//
//   gui_page_harness [--lang en|zh]

#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/output.h"
#include "gui/gui_server.h"
#include "ui/language.h"

namespace {

// Reads a text member; an absent or null one stays empty.
bool readText(const nlohmann::ordered_json& object, const char* key, std::string& out) {
  auto member = object.find(key);
  if (member == object.end() || member->is_null()) return true;
  if (!member->is_string()) return false;
  out = member->get<std::string>();
  return true;
}

std::shared_ptr<const gui::GUIState> parseState(const std::string& line) {
  // Ordered, so that a diagnosis keeps its members' order as the program
  // writes it.
  const nlohmann::ordered_json object =
      nlohmann::ordered_json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!object.is_object()) return nullptr;
  gui::GUIState state;
  if (!readText(object, "phase", state.Phase) || !readText(object, "message", state.Message) ||
      !readText(object, "user_code", state.UserCode) ||
      !readText(object, "auth_url", state.AuthURL) ||
      !readText(object, "username", state.Username)) {
    return nullptr;
  }
  if (auto result = object.find("result"); result != object.end()) {
    state.Result = nlohmann::json(*result);
  }
  if (auto diagnosis = object.find("diagnosis"); diagnosis != object.end()) {
    state.Diagnosis = *diagnosis;
  }
  return std::make_shared<const gui::GUIState>(std::move(state));
}

}  // namespace

int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape): get<> follows its check
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--lang" && i + 1 < argc) {
      ui::SetLanguage(argv[++i]);
    } else {
      base::writeStderr("usage: gui_page_harness [--lang en|zh]\n");
      return 2;
    }
  }

  auto server = gui::GUIServer::NewGUIServer();
  auto url = server->Start();
  if (!url) {
    base::writeStderr("gui_page_harness: " + url.error().message() + "\n");
    return 1;
  }
  base::writeStdout(*url + "\n");

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto state = parseState(line);
    if (state == nullptr) {
      base::writeStderr("gui_page_harness: not a state: " + line + "\n");
      continue;
    }
    server->SetState(std::move(state));
  }
  // The server stops at once, whatever connections a browser still holds.
  return 0;
}
