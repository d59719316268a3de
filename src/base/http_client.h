// An HTTPS client on libcurl, small on purpose: one request at a time, a total
// time-out per request, certificate verification against the system's trust
// store (or SSL_CERT_FILE / SSL_CERT_DIR), proxies from the environment,
// redirects followed, no cookies, and one connection kept alive between
// requests of the same client.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base {

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  // Sent in this order, each with one value. Nothing else is added but what
  // the library sends by itself (Host, Accept, Content-Length).
  std::vector<std::pair<std::string, std::string>> headers;
  // The body, or none: a request without one sends no body at all.
  std::optional<std::string> body;
  // Reading stops after this many body bytes; the rest is not downloaded and
  // the body arrives cut to exactly this size, without an error.
  std::optional<size_t> maxBodyBytes;
  // Called on this thread while the exchange is under way, again and again
  // at most `waitStep` apart, for work that must not pause meanwhile; none by
  // default.
  std::function<void()> whileWaiting;
  std::chrono::milliseconds waitStep{50};
};

struct HttpResponse {
  int status = 0;
  std::string body;
  // Set when the answer's status line and headers arrived but reading the
  // body failed (a cut connection, the time-out running out). `body` then
  // holds the bytes read before the failure.
  std::optional<Error> bodyError;
};

struct HttpClientOptions {
  // Covers the whole exchange: connecting, TLS, redirects, sending and
  // reading the complete body.
  std::chrono::milliseconds totalTimeout{10'000};
  int maxRedirects = 10;
};

class HttpClient {
 public:
  static Expected<HttpClient> create(const HttpClientOptions& options);

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // Sends one request and waits for the answer. Fails when no answer arrived
  // (name lookup, connection, TLS, time-out before the headers, too many
  // redirects); the error keeps libcurl's own message.
  Expected<HttpResponse> send(const HttpRequest& request);

 private:
  struct Handle;
  explicit HttpClient(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

}  // namespace base
