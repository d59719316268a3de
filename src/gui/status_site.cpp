#include "gui/status_site.h"

#include <string_view>
#include <utility>

#include "base/ascii.h"
#include "base/json.h"
#include "gui/status_page.h"

namespace gui {

namespace {

constexpr std::string_view kStatePath = "/api/state";
constexpr std::string_view kWebPrefix = "/web/";

// The page is one file with its script and style inline; the policy lets
// exactly those run (by the hashes that the build computed from the embedded
// bytes), lets the page reach nothing but its own origin, and keeps it out of
// other pages' frames.
const std::string& contentSecurityPolicy() {
  static const std::string policy =
      "default-src 'none'; script-src '" + std::string(web::kIndexHtmlScriptHash) +
      "'; style-src '" + std::string(web::kIndexHtmlStyleHash) +
      "'; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  return policy;
}

// The time taken depends only on the lengths, never on where the first
// difference lies, so that the token cannot be guessed byte by byte.
bool tokensEqual(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  unsigned difference = 0;
  for (size_t i = 0; i < given.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(expected[i]);
  }
  return difference == 0;
}

void answerError(HttpAnswer& answer, int status, std::string_view text) {
  answer.status = status;
  answer.body = std::string(text) + "\n";
  answer.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
}

void answerMethodNotAllowed(HttpAnswer& answer, std::string allowed) {
  answerError(answer, 405, "method not allowed");
  answer.headers.emplace_back("Allow", std::move(allowed));
}

// The query exactly as the request carried it, for redirects that keep it.
std::string_view rawQuery(const HttpRequest& request) {
  const size_t mark = request.target.find('?');
  return mark == std::string_view::npos ? std::string_view() : request.target.substr(mark + 1);
}

void answerRedirect(HttpAnswer& answer, std::string location, std::string_view query) {
  if (!query.empty()) {
    location += '?';
    location += query;
  }
  answer.status = 301;
  answer.headers.emplace_back("Location", std::move(location));
}

}  // namespace

nlohmann::json resultJson(const PageResult& result) {
  return {
      {"nat_type", result.NATType},
      {"nat_level", result.NATLevel},
      {"level_name", result.LevelName},
      {"public_ip", result.PublicIP},
      {"mapping_behavior", result.MappingBehavior},
      {"filtering_behavior", result.FilteringBehavior},
      {"connectivity", result.Connectivity},
      {"report_url", result.ReportURL},
  };
}

std::string stateJson(const GUIState& state) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["phase"] = state.Phase;
  if (!state.Message.empty()) object["message"] = state.Message;
  if (!state.UserCode.empty()) object["user_code"] = state.UserCode;
  if (!state.AuthURL.empty()) object["auth_url"] = state.AuthURL;
  if (!state.Username.empty()) object["username"] = state.Username;
  // The result is an unordered object, so its keys come out sorted.
  if (state.Result) object["result"] = *state.Result;
  if (state.Diagnosis) object["diagnosis"] = *state.Diagnosis;
  return base::json::encode(object) + "\n";
}

void StatusSite::setAddress(std::string token, int port) {
  token_ = std::move(token);
  port_ = port;
  numericHost_ = "127.0.0.1:" + std::to_string(port);
  namedHost_ = "localhost:" + std::to_string(port);
}

void StatusSite::setState(std::shared_ptr<const GUIState> state) {
  std::lock_guard lock(mu_);
  state_ = std::move(state);
}

HttpAnswer StatusSite::answer(const HttpRequest& request) {
  HttpAnswer answer;
  if (sentToUs(request, answer)) route(request, answer);
  // No cache keeps any answer: the state changes from one poll to the next,
  // and the page's address and its redirects carry the session token.
  answer.headers.emplace_back("Cache-Control", "no-store");
  answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
  answer.headers.emplace_back("Referrer-Policy", "no-referrer");
  answer.headers.emplace_back("Content-Security-Policy", contentSecurityPolicy());
  return answer;
}

// A web page whose own host name has been made to point at 127.0.0.1 (DNS
// rebinding) sends its requests with that name in the Host header; only the
// server's own addresses are answered. HTTP/1.1 asks for exactly one Host
// header.
bool StatusSite::sentToUs(const HttpRequest& request, HttpAnswer& answer) const {
  if (request.headerCount("Host") != 1) {
    answerError(answer, 400, "bad request");
    return false;
  }
  const std::string host = base::asciiLowerCase(request.header("Host").value_or(""));
  if (host == numericHost_ || host == namedHost_) return true;
  answerError(answer, 421, "misdirected request");
  return false;
}

bool StatusSite::showsToken(const HttpRequest& request) const {
  // The first of several values counts.
  return tokensEqual(request.queryValue("token").value_or(""), token_);
}

void StatusSite::route(const HttpRequest& request, HttpAnswer& answer) {
  if (request.path == kStatePath) {
    answerState(request, answer);
    return;
  }
  // The page and its redirects are only ever read.
  if (request.method != "GET" && request.method != "HEAD") {
    answerMethodNotAllowed(answer, "GET, HEAD");
    return;
  }
  if (request.path == "/web") {
    answerRedirect(answer, "/web/", rawQuery(request));
  } else if (request.path.starts_with(kWebPrefix)) {
    answerFile(request, answer);
  } else {
    answerError(answer, 404, "404 page not found");
  }
  // The address that the run opens carries the token, and so does every
  // redirect on the way to the page.
  answer.fromPage = answer.status != 404 && showsToken(request);
}

void StatusSite::answerState(const HttpRequest& request, HttpAnswer& answer) {
  if (request.method != "GET") {
    answerMethodNotAllowed(answer, "GET");
    return;
  }
  if (!showsToken(request)) {
    answerError(answer, 403, "forbidden");
    return;
  }
  answer.fromPage = true;
  answer.headers.emplace_back("Content-Type", "application/json");
  std::lock_guard lock(mu_);
  if (encoded_ != state_) {
    stateJson_ = stateJson(*state_);
    encoded_ = state_;
  }
  answer.body = stateJson_;
}

// The tree holds the one directory "web/" with the one file "index.html", so
// the usual static file rules reduce to a few cases.
void StatusSite::answerFile(const HttpRequest& request, HttpAnswer& answer) {
  const std::string_view path = request.path;
  if (path.ends_with("/index.html")) {
    // The canonical address of a directory's index page is the directory.
    answerRedirect(answer, "./", rawQuery(request));
  } else if (path == kWebPrefix) {
    answer.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    answer.body = web::kIndexHtmlText;
  } else {
    answerError(answer, 404, "404 page not found");
  }
}

}  // namespace gui
