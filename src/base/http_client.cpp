#include "base/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <system_error>

#include "base/ascii.h"

namespace base {
namespace {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// libcurl's global state is set up on the first client only, so that a run
// that never speaks HTTPS (such as --version) does not pay for TLS start-up.
// It is never torn down: clients may live until the process ends.
Status initializeLibraryOnce() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) {
    return failure("start the HTTPS library: " + std::string(curl_easy_strerror(result)));
  }
  return {};
}

// The platform's convention for replacing the trust store: a variable that is
// set but empty counts as unset.
std::optional<std::string> nonEmptyEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::error_code errorCodeFor(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return std::make_error_code(std::errc::timed_out);
    case CURLE_COULDNT_CONNECT:
      return std::make_error_code(std::errc::connection_refused);
    default:
      return {};
  }
}

// libcurl's short text for the code, followed by the detail that it wrote
// into the error buffer when it has one (which names the host, the
// certificate problem, how many bytes had arrived).
Error curlError(CURLcode code, const char* detail) {
  std::string message = curl_easy_strerror(code);
  if (detail != nullptr && *detail != '\0') {
    std::string_view text(detail);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    message.append(": ").append(text);
  }
  return Error(std::move(message), errorCodeFor(code));
}

// A header line must not be able to end itself early and smuggle in another
// header (a token read from a file or an answer ends up here).
bool isValidHeader(std::string_view name, std::string_view value) {
  const auto isBadNameChar = [](char c) {
    return c == ':' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0';
  };
  const auto isBadValueChar = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  return !name.empty() && std::none_of(name.begin(), name.end(), isBadNameChar) &&
         std::none_of(value.begin(), value.end(), isBadValueChar);
}

Status appendHeaderLine(HeaderList& list, const std::string& line) {
  curl_slist* head = curl_slist_append(list.get(), line.c_str());
  if (head == nullptr) return failure("out of memory for the request headers");
  // libcurl appends in place and hands back the first entry, which is new
  // only when the list was empty.
  if (!list) list.reset(head);
  return {};
}

Expected<HeaderList> buildHeaderList(const HttpRequest& request) {
  HeaderList list;
  bool hasContentType = false;
  for (const auto& [name, value] : request.headers) {
    if (!isValidHeader(name, value)) return failure("invalid header \"" + name + "\"");
    hasContentType = hasContentType || equalsIgnoringAsciiCase(name, "Content-Type");
    // "Name;" is libcurl's way to send a header with an empty value; "Name:"
    // would remove it instead.
    std::string line = name;
    line += value.empty() ? ";" : ": ";
    line += value;
    auto appended = appendHeaderLine(list, line);
    if (!appended) return failure(appended.error());
  }
  // An empty "Name:" keeps libcurl from sending a header of its own: no
  // "Expect: 100-continue" (a round trip for nothing) and no form content type
  // on a POST whose caller did not name one.
  std::vector<std::string> suppressed = {"Expect:"};
  if (!hasContentType) suppressed.emplace_back("Content-Type:");
  for (const std::string& line : suppressed) {
    auto appended = appendHeaderLine(list, line);
    if (!appended) return failure(appended.error());
  }
  return list;
}

// Everything one client keeps between requests, and the state of the
// transfer in progress that libcurl's callbacks fill in.
struct Session {
  HttpClientOptions options;
  // Read once, when the client is created.
  std::optional<std::string> caFile;
  std::optional<std::string> caPath;
  std::array<char, CURL_ERROR_SIZE> errorBuffer{};

  // The current request's header list; libcurl keeps a pointer to it until
  // the next request replaces it.
  HeaderList headers;

  std::string body;
  std::optional<size_t> maxBodyBytes;
  bool bodyCapped = false;
  // The redirect count at which the headers of a final (not 1xx) answer were
  // complete. The answer to the last request of a redirect chain has arrived
  // when this equals the count at the end; the response code alone would
  // still show an earlier redirect answer after a failed follow-up request.
  std::optional<long> headersCompleteAtRedirect;

  // Declared last so that they go first, before the buffer and the header
  // list that the easy handle points into. The transfers run in the multi
  // handle, which keeps the open connection between requests.
  EasyHandle easy;
  MultiHandle multi;

  void beginTransfer(const HttpRequest& request) {
    body.clear();
    maxBodyBytes = request.maxBodyBytes;
    bodyCapped = false;
    headersCompleteAtRedirect.reset();
    errorBuffer[0] = '\0';
  }

  std::optional<long> redirectCount() const {
    long count = 0;
    if (curl_easy_getinfo(easy.get(), CURLINFO_REDIRECT_COUNT, &count) != CURLE_OK) {
      return std::nullopt;
    }
    return count;
  }

  bool answerArrived() const {
    return headersCompleteAtRedirect.has_value() && headersCompleteAtRedirect == redirectCount();
  }
};

size_t writeBody(char* data, size_t size, size_t count, void* userData) {
  auto& session = *static_cast<Session*>(userData);
  const size_t length = size * count;
  size_t accepted = length;
  if (session.maxBodyBytes) {
    const size_t room =
        *session.maxBodyBytes - std::min(*session.maxBodyBytes, session.body.size());
    if (length > room) {
      // A short count makes libcurl stop reading: the rest of the body is
      // never downloaded.
      accepted = room;
      session.bodyCapped = true;
    }
  }
  session.body.append(data, accepted);
  return accepted;
}

size_t readHeader(char* data, size_t size, size_t count, void* userData) {
  auto& session = *static_cast<Session*>(userData);
  const std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    if (curl_easy_getinfo(session.easy.get(), CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
        status >= 200) {
      session.headersCompleteAtRedirect = session.redirectCount();
    }
  }
  return size * count;
}

// Sets options one after the other and keeps the first failure, named.
class OptionSetter {
 public:
  explicit OptionSetter(CURL* easy) : easy_(easy) {}

  template <class Value>
  void set(CURLoption option, Value value) {
    if (code_ != CURLE_OK) return;
    code_ = curl_easy_setopt(easy_, option, value);
    if (code_ != CURLE_OK) failedOption_ = option;
  }

  Status status(const char* errorBuffer) const {
    if (code_ == CURLE_OK) return {};
    const curl_easyoption* known = curl_easy_option_by_id(failedOption_);
    const std::string name = known != nullptr ? std::string("CURLOPT_") + known->name
                                              : "option " + std::to_string(failedOption_);
    return failure(Error::wrap("set " + name, curlError(code_, errorBuffer)));
  }

 private:
  CURL* easy_;
  CURLcode code_ = CURLE_OK;
  CURLoption failedOption_{};
};

// Every option of a request, set anew each time: what one request set (a
// body, a method, a header list) must not carry over into the next, while the
// handle itself, and with it the open connection, is kept.
Status applyOptions(Session& session, const HttpRequest& request) {
  OptionSetter options(session.easy.get());
  options.set(CURLOPT_ERRORBUFFER, session.errorBuffer.data());
  // No signals (libcurl would use SIGALRM to time out name lookups): the
  // program installs no handlers of its own.
  options.set(CURLOPT_NOSIGNAL, 1L);
  options.set(CURLOPT_URL, request.url.c_str());
  options.set(CURLOPT_PROTOCOLS_STR, "https");
  options.set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  options.set(CURLOPT_FOLLOWLOCATION, 1L);
  options.set(CURLOPT_MAXREDIRS, static_cast<long>(session.options.maxRedirects));
  // A 301 or 302 after a POST continues as a GET, as browsers do.
  options.set(CURLOPT_POSTREDIR, 0L);
  // The Authorization header goes only to the host it was meant for, never
  // to the target of a redirect elsewhere.
  options.set(CURLOPT_UNRESTRICTED_AUTH, 0L);
  options.set(CURLOPT_TIMEOUT_MS, static_cast<long>(session.options.totalTimeout.count()));
  options.set(CURLOPT_SSL_VERIFYPEER, 1L);
  options.set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (session.caFile) options.set(CURLOPT_CAINFO, session.caFile->c_str());
  if (session.caPath) options.set(CURLOPT_CAPATH, session.caPath->c_str());
  options.set(CURLOPT_HTTPHEADER, session.headers.get());
  options.set(CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
  options.set(CURLOPT_NOBODY, 0L);
  options.set(CURLOPT_UPLOAD, 0L);
  if (request.method == "POST") {
    const std::string_view body = request.body ? std::string_view(*request.body) : "";
    options.set(CURLOPT_POST, 1L);
    // The size goes first: libcurl then copies exactly that many bytes, so the
    // body may hold any byte and need not outlive this request.
    options.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): the size is set above
    options.set(CURLOPT_COPYPOSTFIELDS, body.data());
  } else {
    // Dropping the previous request's body also switches the handle to POST,
    // so the switch to GET comes last.
    options.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    options.set(CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
    options.set(CURLOPT_HTTPGET, 1L);
  }
  options.set(CURLOPT_WRITEFUNCTION, &writeBody);
  options.set(CURLOPT_WRITEDATA, static_cast<void*>(&session));
  options.set(CURLOPT_HEADERFUNCTION, &readHeader);
  options.set(CURLOPT_HEADERDATA, static_cast<void*>(&session));
  return options.status(session.errorBuffer.data());
}

Error multiError(CURLMcode code) { return Error(curl_multi_strerror(code)); }

// Runs one transfer to its end in the session's multi handle, calling the
// request's whileWaiting between the turns of the transfer, and gives
// libcurl's result for it.
Expected<CURLcode> perform(Session& session, const HttpRequest& request) {
  CURLM* multi = session.multi.get();
  if (const CURLMcode added = curl_multi_add_handle(multi, session.easy.get()); added != CURLM_OK) {
    return failure(multiError(added));
  }
  // The easy handle leaves the multi handle on every way out, so that the
  // next request can add it again.
  struct Removal {
    Session& session;
    ~Removal() { curl_multi_remove_handle(session.multi.get(), session.easy.get()); }
  } removal{session};

  // Without work to do meanwhile, libcurl's own timers alone end a poll.
  const int step = request.whileWaiting ? static_cast<int>(request.waitStep.count()) : 1000;
  int running = 1;
  while (true) {
    if (const CURLMcode performed = curl_multi_perform(multi, &running); performed != CURLM_OK) {
      return failure(multiError(performed));
    }
    if (running == 0) break;
    if (const CURLMcode polled = curl_multi_poll(multi, nullptr, 0, step, nullptr);
        polled != CURLM_OK) {
      return failure(multiError(polled));
    }
    if (request.whileWaiting) request.whileWaiting();
  }
  int left = 0;
  while (const CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == session.easy.get()) {
      return message->data.result;
    }
  }
  return failure("the transfer ended without a result");
}

}  // namespace

struct HttpClient::Handle {
  Session session;
};

Expected<HttpClient> HttpClient::create(const HttpClientOptions& options) {
  if (auto initialized = initializeLibraryOnce(); !initialized) {
    return failure(initialized.error());
  }
  auto handle = std::make_unique<Handle>();
  Session& session = handle->session;
  session.easy.reset(curl_easy_init());
  session.multi.reset(curl_multi_init());
  if (!session.easy || !session.multi) {
    return failure("start an HTTPS client: libcurl could not create a handle");
  }
  session.options = options;
  session.caFile = nonEmptyEnvironment("SSL_CERT_FILE");
  session.caPath = nonEmptyEnvironment("SSL_CERT_DIR");
  // Every option is tried once here, so that a client that cannot be set up
  // fails when it is created rather than on its first request.
  if (auto applied = applyOptions(session, HttpRequest{.method = "GET"}); !applied) {
    return failure(Error::wrap("start an HTTPS client", applied.error()));
  }
  return HttpClient(std::move(handle));
}

HttpClient::HttpClient(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Expected<HttpResponse> HttpClient::send(const HttpRequest& request) {
  const std::string context = request.method + " " + request.url;
  if (request.method != "GET" && request.method != "POST") {
    return failure(context + ": unsupported method");
  }
  if (request.method == "GET" && request.body) {
    return failure(context + ": a GET request carries no body");
  }
  auto headers = buildHeaderList(request);
  if (!headers) return failure(Error::wrap(context, headers.error()));

  Session& session = handle_->session;
  session.headers = std::move(*headers);
  session.beginTransfer(request);
  if (auto applied = applyOptions(session, request); !applied) {
    return failure(Error::wrap(context, applied.error()));
  }
  auto performed = perform(session, request);
  if (!performed) return failure(Error::wrap(context, performed.error()));
  const CURLcode code = *performed;

  const bool cutAtCap = code == CURLE_WRITE_ERROR && session.bodyCapped;
  // Too many redirects ends on a redirect answer, which answers nothing.
  const bool answered = code != CURLE_TOO_MANY_REDIRECTS && session.answerArrived();
  if (code != CURLE_OK && !cutAtCap && !answered) {
    return failure(Error::wrap(context, curlError(code, session.errorBuffer.data())));
  }
  long status = 0;
  if (const CURLcode info = curl_easy_getinfo(session.easy.get(), CURLINFO_RESPONSE_CODE, &status);
      info != CURLE_OK) {
    return failure(Error::wrap(context, curlError(info, nullptr)));
  }
  HttpResponse response;
  response.status = static_cast<int>(status);
  response.body = std::move(session.body);
  if (code != CURLE_OK && !cutAtCap) {
    response.bodyError =
        Error::wrap(context + ": reading the answer", curlError(code, session.errorBuffer.data()));
  }
  return response;
}

}  // namespace base
