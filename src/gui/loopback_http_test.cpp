#include "gui/loopback_http.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/raw_http.h"

namespace gui {
namespace {

using std::chrono::milliseconds;
using testsupport::RawConnection;
using testsupport::request;

constexpr size_t kBigAnswer = size_t{4} * 1024 * 1024;

// Answers "ok" and, under /big, a body far larger than a socket's buffers.
void answer(const httplib::Request& request, httplib::Response& response) {
  response.status = 200;
  if (request.path == "/big") {
    response.set_content(std::string(kBigAnswer, 'x'), "text/plain");
  } else {
    response.set_content("ok", "text/plain");
  }
}

// A server on its own thread, stopped when it goes out of scope; connections
// that tests leave open are closed by the tests first.
class RunningServer {
 public:
  explicit RunningServer(ConnectionLimits limits) : server_(answer, limits) {
    port_ = server_.bindLoopback();
    EXPECT_GT(port_, 0);
    thread_ = std::thread([this] { [[maybe_unused]] bool ended = server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(milliseconds(1));
  }
  ~RunningServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  LoopbackServer server_;
  int port_ = 0;
  std::thread thread_;
};

// Sends a request on the connection and reads its answer.
std::string ask(RawConnection& connection, int port, const std::string& target = "/") {
  if (!connection.send(request("GET", target, port))) return "(send failed)";
  auto response = connection.readAnswer();
  return response ? std::to_string(response->status) + " " + response->body : "(no answer)";
}

// Short deadlines, so that a client that stalls is dropped within a test;
// a connection still open well after them was not dropped. The idle one is
// still ten times the page's gap between two requests below, so that a busy
// machine that wakes the test late does not make the page look idle.
constexpr ConnectionLimits kQuick{.idle = milliseconds(1000), .request = milliseconds(2000)};

TEST(LoopbackServer, LetsGoOfSilentAndSlowClients) {
  RunningServer server(kQuick);

  // Connected, and then nothing.
  RawConnection silent(server.port());
  ASSERT_TRUE(silent.valid());
  EXPECT_TRUE(silent.closedWithin(milliseconds(10'000)));

  // A request sent a byte every 50 ms or slower takes 4.7 s or more in all;
  // every single read comes well within the deadlines, the whole request
  // does not.
  RawConnection slow(server.port());
  const std::string bytes =
      request("GET", "/", server.port(), "X-Padding: " + std::string(40, 'p') + "\r\n");
  size_t sent = 0;
  bool dropped = false;
  while (sent < bytes.size() && !dropped) {
    if (!slow.send(bytes.substr(sent, 1))) {
      dropped = true;
      break;
    }
    ++sent;
    dropped = slow.closedWithin(milliseconds(50));
  }
  EXPECT_TRUE(dropped) << "the whole request was taken, " << sent << " bytes";
  EXPECT_LT(sent, bytes.size());

  // A kept-alive connection that asks now and then stays served.
  RawConnection page(server.port());
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(ask(page, server.port()), "200 ok") << i;
    std::this_thread::sleep_for(milliseconds(100));
  }
}

// Past the cap a connection is closed at once; the connection that the page
// already holds goes on being answered, and once others leave new
// connections are served again.
TEST(LoopbackServer, ClosesConnectionsPastTheCapAndKeepsServingThePage) {
  // Deadlines far beyond the test, so that only the cap can close anything.
  RunningServer server(
      ConnectionLimits{.idle = milliseconds(60'000), .request = milliseconds(60'000)});
  RawConnection page(server.port());
  ASSERT_EQ(ask(page, server.port()), "200 ok");

  std::vector<std::unique_ptr<RawConnection>> holders;
  for (int i = 1; i < kMaxConnections; ++i) {
    auto holder = std::make_unique<RawConnection>(server.port());
    ASSERT_TRUE(holder->valid());
    ASSERT_TRUE(holder->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));  // never ended
    holders.push_back(std::move(holder));
  }
  // The holders are accepted in order, and this one comes after them.
  RawConnection refused(server.port());
  ASSERT_TRUE(refused.valid());
  EXPECT_TRUE(refused.closedWithin(milliseconds(10'000)));

  for (int i = 0; i < 3; ++i) EXPECT_EQ(ask(page, server.port()), "200 ok") << i;

  // The server hears of the holders' going when it reads from them; until
  // then a new connection may still find no free slot.
  holders.clear();
  std::string answered;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (answered != "200 ok" && std::chrono::steady_clock::now() < giveUp) {
    RawConnection again(server.port());
    answered = ask(again, server.port());
    if (answered != "200 ok") std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_EQ(answered, "200 ok");
}

// A browser tab closed in the middle of an answer: the server writes on a
// connection that the peer has closed. The library ignores SIGPIPE for the
// whole process today; the server must not depend on that, so the child
// puts the default action back, which ends a process on SIGPIPE.
TEST(LoopbackServer, ClosedConnectionsNeverEndTheProcess) {
  int ports[2];
  ASSERT_EQ(::pipe(ports), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ports[0]);
    LoopbackServer server(answer, ConnectionLimits{});
    const int port = server.bindLoopback();
    if (::signal(SIGPIPE, SIG_DFL) == SIG_ERR) ::_exit(3);
    std::thread serving([&] { [[maybe_unused]] bool ended = server.listen_after_bind(); });
    if (::write(ports[1], &port, sizeof port) != sizeof port) ::_exit(3);
    serving.join();
    ::_exit(0);
  }
  ::close(ports[1]);
  int port = 0;
  ASSERT_EQ(::read(ports[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(ports[0]);
  ASSERT_GT(port, 0);

  for (int round = 0; round < 20; ++round) {
    // An orderly close before reading (a closed tab), then a reset.
    RawConnection closed(port);
    ASSERT_TRUE(closed.send(request("GET", "/big", port)));
    closed.close();
    RawConnection reset(port);
    ASSERT_TRUE(reset.send(request("GET", "/big", port)));
    std::this_thread::sleep_for(milliseconds(2));
    reset.reset();
  }
  std::this_thread::sleep_for(milliseconds(300));

  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0)
      << "the server process ended"
      << (WIFSIGNALED(status) ? " by signal " + std::to_string(WTERMSIG(status)) : "");
  RawConnection after(port);
  EXPECT_EQ(ask(after, port), "200 ok");
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
}

}  // namespace
}  // namespace gui
