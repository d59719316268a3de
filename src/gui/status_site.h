// What the status server answers: the embedded page under /web/ and the
// run's state under /api/state behind the session token, every request
// checked for the address it was sent to. It works on plain request and
// answer values; the connections are loopback_http's.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "gui/gui_server.h"
#include "gui/loopback_http.h"

namespace gui {

// The detection's result as the page shows it.
struct PageResult {
  std::string NATType;
  int NATLevel = 0;
  std::string LevelName;
  std::string PublicIP;
  std::string MappingBehavior;
  std::string FilteringBehavior;
  std::string Connectivity;
  std::string ReportURL;
};

// The result object of the phase "result": every key always there, the report
// link also when it is empty, so that the page never has to guess.
nlohmann::json resultJson(const PageResult& result);

// The JSON form of a state as /api/state answers it: compact, members in
// declared order, empty ones left out ("phase" always written), one newline.
std::string stateJson(const GUIState& state);

class StatusSite {
 public:
  explicit StatusSite(std::shared_ptr<const GUIState> state) : state_(std::move(state)) {}

  // The session token and the port that requests must name in their Host
  // header. Set once, before any request is answered.
  void setAddress(std::string token, int port);
  void setState(std::shared_ptr<const GUIState> state);

  HttpAnswer answer(const HttpRequest& request);

  const std::string& token() const { return token_; }
  int port() const { return port_; }

 private:
  bool sentToUs(const HttpRequest& request, HttpAnswer& answer) const;
  // Whether the query's token is the session token.
  bool showsToken(const HttpRequest& request) const;
  void route(const HttpRequest& request, HttpAnswer& answer);
  void answerState(const HttpRequest& request, HttpAnswer& answer);
  static void answerFile(const HttpRequest& request, HttpAnswer& answer);

  std::string token_;
  int port_ = 0;
  // The addresses, in lower case, that a Host header may give.
  std::string numericHost_;
  std::string namedHost_;

  std::mutex mu_;
  std::shared_ptr<const GUIState> state_;
  // The JSON form of the state that it was made from; a published state
  // never changes, so each is encoded once however often it is polled.
  std::string stateJson_;
  std::shared_ptr<const GUIState> encoded_;
};

}  // namespace gui
