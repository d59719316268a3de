#include "gui/loopback_http.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/raw_http.h"

namespace gui {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::RawConnection;
using testsupport::request;

constexpr size_t kBigAnswer = size_t{4} * 1024 * 1024;

// Answers "ok" and, under /big, a body far larger than a socket's buffers;
// a request for /page counts as the page's, as one with the token would.
HttpAnswer answer(const HttpRequest& request) {
  return HttpAnswer{.status = 200,
                    .fromPage = request.path == "/page",
                    .body = request.path == "/big" ? std::string(kBigAnswer, 'x') : "ok",
                    .headers = {{"Content-Type", "text/plain"}}};
}

// A server on its own thread, stopped when it goes out of scope.
class RunningServer {
 public:
  explicit RunningServer(const ConnectionLimits& limits) {
    auto listening = LoopbackServer::listen(limits);
    if (!listening) {
      ADD_FAILURE() << listening.error().message();
      return;
    }
    server_ = std::move(*listening);
    auto serving = server_->serve(answer);
    EXPECT_TRUE(serving.has_value()) << (serving ? "" : serving.error().message());
  }
  int port() const { return server_ ? server_->port() : 0; }
  LoopbackServer& server() { return *server_; }

 private:
  std::unique_ptr<LoopbackServer> server_;
};

// Sends a request on the connection and reads its answer.
std::string ask(RawConnection& connection, int port, const std::string& target = "/") {
  if (!connection.send(request("GET", target, port))) return "(send failed)";
  auto response = connection.readAnswer();
  return response ? std::to_string(response->status) + " " + response->body : "(no answer)";
}

// The descriptors that a process holds; 0 once it has ended.
size_t openDescriptors(pid_t process) {
  std::error_code error;
  std::filesystem::directory_iterator entries("/proc/" + std::to_string(process) + "/fd", error);
  if (error) return 0;
  return static_cast<size_t>(std::distance(entries, std::filesystem::directory_iterator()));
}

// Short deadlines, so that a client that stalls is dropped within a test;
// a connection still open well after them was not dropped. The idle one is
// still ten times the page's gap between two requests below, so that a busy
// machine that wakes the test late does not make the page look idle.
constexpr ConnectionLimits kQuick{.idle = milliseconds(1000), .request = milliseconds(2000)};

// Deadlines far beyond any test, so that only the rule under test closes a
// connection.
constexpr ConnectionLimits kNoDeadlines{.idle = seconds(600), .request = seconds(600)};

TEST(LoopbackServer, LetsGoOfSilentAndSlowClients) {
  RunningServer server(kQuick);

  // Connected, and then nothing.
  RawConnection silent(server.port());
  ASSERT_TRUE(silent.valid());
  EXPECT_TRUE(silent.closedWithin(milliseconds(10'000)));

  // A request sent a byte every 50 ms or slower takes 4.5 s or more in all;
  // every single byte comes well within the deadlines, the whole request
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

// With every slot taken, room is made by what the connections have shown.
// The ones answered without showing the token go first, however lately and
// often they asked; then the one that has waited longest for an answer; a
// connection that once showed the token is never closed for another, so only
// when every other connection has shown it is a newcomer turned away.
TEST(LoopbackServer, RoomIsMadeByWhatConnectionsHaveShown) {
  ConnectionLimits limits = kNoDeadlines;
  limits.connections = 4;
  RunningServer server(limits);
  const int port = server.port();

  // Asked once, long before the newcomers come (no deadline closes it).
  RawConnection page(port);
  ASSERT_EQ(ask(page, port, "/page"), "200 ok");
  RawConnection early(port);
  ASSERT_EQ(ask(early, port), "200 ok");
  RawConnection silent(port);
  ASSERT_TRUE(silent.valid());
  RawConnection busy(port);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(ask(busy, port), "200 ok");

  // Answered without the token: the one answered longest ago goes first,
  // before the silent connection that is older still.
  RawConnection first(port);
  EXPECT_EQ(ask(first, port), "200 ok");
  EXPECT_TRUE(early.closedWithin(seconds(10)));
  // A connection that has shown the token stays the page's whatever it asks
  // next (a browser asks for its icon on the page's connection).
  EXPECT_EQ(ask(first, port, "/page"), "200 ok");
  EXPECT_EQ(ask(first, port), "200 ok");
  RawConnection unanswered(port);
  ASSERT_TRUE(unanswered.valid());
  EXPECT_TRUE(busy.closedWithin(seconds(10)));

  // None answered without the token is left: the connection that has waited
  // longest for an answer goes.
  RawConnection second(port);
  EXPECT_EQ(ask(second, port, "/page"), "200 ok");
  EXPECT_TRUE(silent.closedWithin(seconds(10)));
  EXPECT_EQ(ask(unanswered, port, "/page"), "200 ok");

  // Every other connection has shown the token.
  RawConnection turnedAway(port);
  ASSERT_TRUE(turnedAway.valid());
  EXPECT_TRUE(turnedAway.closedWithin(seconds(10)));
  EXPECT_FALSE(turnedAway.readAnswer(milliseconds(1)).has_value());
  for (RawConnection* kept : {&page, &first, &unanswered, &second}) {
    EXPECT_EQ(ask(*kept, port), "200 ok");
  }
}

// Stopping ends the serving thread and closes every connection at once, even
// while a client keeps a kept-alive connection busy.
TEST(LoopbackServer, StopReturnsWhileAClientPolls) {
  auto listening = LoopbackServer::listen(kNoDeadlines);
  ASSERT_TRUE(listening.has_value());
  std::unique_ptr<LoopbackServer> server = std::move(*listening);
  ASSERT_TRUE(server->serve(answer).has_value());
  const int port = server->port();

  std::atomic<int> answers = 0;
  std::atomic<bool> stopped = false;
  std::thread poller([&] {
    RawConnection page(port);
    // Gives up long after the server should have stopped, so that a server
    // that never stops shows as a failure rather than a hang.
    const auto giveUp = std::chrono::steady_clock::now() + seconds(30);
    while (!stopped && std::chrono::steady_clock::now() < giveUp) {
      if (ask(page, port) != "200 ok") break;
      ++answers;
    }
  });
  while (answers < 3) std::this_thread::sleep_for(milliseconds(1));

  const auto began = std::chrono::steady_clock::now();
  server->stop();
  const auto took = std::chrono::steady_clock::now() - began;
  stopped = true;
  poller.join();
  EXPECT_LT(took, seconds(10));

  RawConnection after(port);
  EXPECT_FALSE(after.valid() && after.send(request("GET", "/", port)) &&
               after.readAnswer().has_value());
}

// A browser tab closed in the middle of an answer: the server writes on a
// connection that the peer has closed. The child puts SIGPIPE's default
// action back, which ends a process on SIGPIPE, so that the server cannot
// rely on anyone ignoring it.
TEST(LoopbackServer, ClosedConnectionsNeverEndTheProcess) {
  int ports[2];
  ASSERT_EQ(::pipe(ports), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ports[0]);
    if (::signal(SIGPIPE, SIG_DFL) == SIG_ERR) ::_exit(3);
    auto listening = LoopbackServer::listen();
    if (!listening || !(*listening)->serve(answer)) ::_exit(3);
    const int port = (*listening)->port();
    if (::write(ports[1], &port, sizeof port) != sizeof port) ::_exit(3);
    ::pause();
    ::_exit(0);
  }
  ::close(ports[1]);
  int port = 0;
  ASSERT_EQ(::read(ports[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(ports[0]);
  ASSERT_GT(port, 0);
  const size_t idle = openDescriptors(child);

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
  // The server has written into every one of them once it holds no more
  // descriptors than before (or it has ended).
  const auto giveUp = std::chrono::steady_clock::now() + seconds(30);
  while (openDescriptors(child) > idle && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(milliseconds(10));
  }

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
