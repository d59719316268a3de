#include "gui/status_site.h"

#include <cctype>
#include <string_view>
#include <utility>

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

std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

void answerError(httplib::Response& response, int status, std::string_view text) {
  response.status = status;
  response.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
}

// The query exactly as the request carried it, for redirects that keep it.
std::string_view rawQuery(const httplib::Request& request) {
  std::string_view target = request.target;
  size_t mark = target.find('?');
  return mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

void answerRedirect(httplib::Response& response, std::string location, std::string_view query) {
  if (!query.empty()) {
    location += '?';
    location += query;
  }
  response.status = 301;
  response.set_header("Location", location);
}

}  // namespace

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

void StatusSite::answer(const httplib::Request& request, httplib::Response& response) {
  if (sentToUs(request, response)) route(request, response);
  response.set_header("X-Content-Type-Options", "nosniff");
  response.set_header("Referrer-Policy", "no-referrer");
  response.set_header("Content-Security-Policy", contentSecurityPolicy());
}

// A web page whose own host name has been made to point at 127.0.0.1 (DNS
// rebinding) sends its requests with that name in the Host header; only the
// server's own addresses are answered. HTTP/1.1 asks for exactly one Host
// header.
bool StatusSite::sentToUs(const httplib::Request& request, httplib::Response& response) const {
  if (request.get_header_value_count("Host") != 1) {
    answerError(response, 400, "bad request");
    return false;
  }
  const std::string host = lowerCase(request.get_header_value("Host"));
  if (host == numericHost_ || host == namedHost_) return true;
  answerError(response, 421, "misdirected request");
  return false;
}

void StatusSite::route(const httplib::Request& request, httplib::Response& response) {
  if (request.path == kStatePath) {
    answerState(request, response);
  } else if (request.path == "/web") {
    answerRedirect(response, "/web/", rawQuery(request));
  } else if (request.path.starts_with(kWebPrefix)) {
    answerFile(request, response);
  } else {
    answerError(response, 404, "404 page not found");
  }
}

void StatusSite::answerState(const httplib::Request& request, httplib::Response& response) {
  // The state changes from one poll to the next.
  response.set_header("Cache-Control", "no-store");
  if (request.method != "GET") {
    answerError(response, 405, "method not allowed");
    return;
  }
  // The library's lookup gives the first of several values.
  const std::string given = request.has_param("token") ? request.get_param_value("token") : "";
  if (!tokensEqual(given, token_)) {
    answerError(response, 403, "forbidden");
    return;
  }
  std::lock_guard lock(mu_);
  response.status = 200;
  response.set_content(stateJson(*state_), "application/json");
}

// The tree holds the one directory "web/" with the one file "index.html", so
// the usual static file rules reduce to a few cases.
void StatusSite::answerFile(const httplib::Request& request, httplib::Response& response) {
  const std::string_view path = request.path;
  if (path.ends_with("/index.html")) {
    // The canonical address of a directory's index page is the directory.
    answerRedirect(response, "./", rawQuery(request));
  } else if (path == kWebPrefix) {
    response.status = 200;
    response.set_content(std::string(web::kIndexHtmlText), "text/html; charset=utf-8");
  } else {
    answerError(response, 404, "404 page not found");
  }
}

}  // namespace gui
