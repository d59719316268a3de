#include "ui/gui_server.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <httplib.h>

#include "base/json.h"
#include "base/random.h"
#include "base/spawn.h"
#include "ui/language.h"
#include "ui/status_page.h"

namespace ui {

namespace {

constexpr std::string_view kStatePath = "/api/state";
constexpr std::string_view kWebPrefix = "/web/";

std::string hexEncode(std::span<const uint8_t> bytes) {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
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

void answerError(httplib::Response& response, int status, std::string_view text) {
  response.status = status;
  response.set_header("X-Content-Type-Options", "nosniff");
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

// The library serves connections from a fixed pool of threads by default; the
// page's connections are kept alive between polls, so each connection gets a
// thread of its own instead and a few idle ones cannot hold up the rest.
// shutdown() waits for every connection, which only ever happens in tests.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> task) override {
    {
      std::lock_guard lock(tasks_->mu);
      ++tasks_->running;
    }
    auto run = [tasks = tasks_](const std::function<void()>& work) {
      work();
      std::lock_guard lock(tasks->mu);
      --tasks->running;
      tasks->finished.notify_all();
    };
    try {
      // The task is copied, not moved, so that it is still there to run
      // when no thread can be made.
      std::thread(run, task).detach();
    } catch (const std::system_error&) {
      // Without a thread to spare, the connection is served on the accepting
      // thread rather than dropped.
      run(task);
    }
  }

  void shutdown() override {
    std::unique_lock lock(tasks_->mu);
    tasks_->finished.wait(lock, [this] { return tasks_->running == 0; });
  }

 private:
  // Shared with the threads, which may still be leaving after shutdown()
  // has seen the count reach zero.
  struct Tasks {
    std::mutex mu;
    std::condition_variable finished;
    int running = 0;
  };
  std::shared_ptr<Tasks> tasks_ = std::make_shared<Tasks>();
};

}  // namespace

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
  httplib::Server server;
  std::thread serving;
  std::atomic<bool> servingEnded = false;
  int port = 0;
  std::string token;

  std::mutex mu;
  std::shared_ptr<const GUIState> state;

  std::promise<void> done;
  std::shared_future<void> doneSignal = done.get_future().share();

  void route(const httplib::Request& request, httplib::Response& response);
  void answerState(const httplib::Request& request, httplib::Response& response);
  static void answerFile(const httplib::Request& request, httplib::Response& response);
};

void GUIServer::Impl::route(const httplib::Request& request, httplib::Response& response) {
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

void GUIServer::Impl::answerState(const httplib::Request& request, httplib::Response& response) {
  if (request.method != "GET") {
    answerError(response, 405, "method not allowed");
    return;
  }
  // The library's lookup gives the first of several values.
  const std::string given = request.has_param("token") ? request.get_param_value("token") : "";
  if (!tokensEqual(given, token)) {
    answerError(response, 403, "forbidden");
    return;
  }
  std::lock_guard lock(mu);
  response.status = 200;
  response.set_content(stateJson(*state), "application/json");
}

// The tree holds the one directory "web/" with the one file "index.html", so
// the usual static file rules reduce to a few cases.
void GUIServer::Impl::answerFile(const httplib::Request& request, httplib::Response& response) {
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

GUIServer::GUIServer() : impl_(std::make_unique<Impl>()) {
  impl_->state = std::make_shared<const GUIState>(
      GUIState{.Phase = "login", .Message = T("正在初始化...", "Initializing...")});
}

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

base::Result<std::string> GUIServer::Start() {
  if (impl_->serving.joinable()) return base::failure("GUI server already started");

  std::array<uint8_t, 24> random{};
  if (auto status = base::secureRandom(random); !status) {
    return base::failure(base::Error::wrap("generate GUI session token", status.error()));
  }
  impl_->token = hexEncode(random);

  // Binding before the serving thread starts lets a failure come back to the
  // caller as it is.
  errno = 0;
  const int port = impl_->server.bind_to_any_port("127.0.0.1");
  if (port < 0) {
    const int err = errno;
    if (err != 0) return base::failure(base::Error::fromErrno("listen tcp 127.0.0.1:0", err));
    return base::failure("listen tcp 127.0.0.1:0: cannot open the listener");
  }
  impl_->port = port;

  impl_->server.new_task_queue = [] { return new ThreadPerConnection(); };
  impl_->server.set_pre_routing_handler(
      [impl = impl_.get()](const httplib::Request& request, httplib::Response& response) {
        impl->route(request, response);
        return httplib::Server::HandlerResponse::Handled;
      });
  try {
    impl_->serving = std::thread([impl = impl_.get()] {
      // How serving ends does not matter: the page simply stops updating.
      [[maybe_unused]] const bool ended = impl->server.listen_after_bind();
      impl->servingEnded = true;
    });
  } catch (const std::system_error& error) {
    return base::failure(base::Error(std::string("start GUI server: ") + error.what()));
  }

  return "http://127.0.0.1:" + std::to_string(impl_->port) +
         "/web/index.html?token=" + impl_->token + "&lang=" + std::string(currentLanguage());
}

void GUIServer::SetState(std::shared_ptr<const GUIState> state) {
  std::lock_guard lock(impl_->mu);
  impl_->state = std::move(state);
}

void GUIServer::Wait() { impl_->doneSignal.wait(); }

void GUIServer::OpenBrowser(const std::string& url) {
  // The address is already on the terminal, so a failure to start a browser
  // leaves the user a way in and is not reported.
  [[maybe_unused]] auto started = base::startDetached("xdg-open", {url});
}

int GUIServer::port() const { return impl_->port; }

const std::string& GUIServer::token() const { return impl_->token; }

}  // namespace ui
