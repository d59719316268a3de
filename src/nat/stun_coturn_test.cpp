// The binding against a real STUN server: coturn's turnserver, started by the
// test on 127.0.0.1 in plain STUN mode and stopped by its PID at the end.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/udp_socket.h"
#include "nat/binding.h"
#include "testing/process.h"

namespace nat {
namespace {

using namespace std::chrono_literals;

// The full path of `program` in PATH, or "" when it is not installed.
std::string findInPath(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::istringstream directories(path != nullptr ? path : "/usr/bin:/bin");
  std::string directory;
  while (std::getline(directories, directory, ':')) {
    std::string candidate = directory + "/" + std::string(program);
    if (!directory.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Everything the server writes stays in `directory`; Debian's own
// configuration is never read because -c names this file.
std::string writeConfig(const std::string& directory, int port) {
  std::string path = directory + "/turnserver.conf";
  std::ofstream out(path);
  out << "listening-ip=127.0.0.1\n"
      << "listening-port=" << port << "\n"
      << "stun-only\n"
      << "no-auth\n"
      << "no-tcp\n"
      << "no-tls\n"
      << "no-dtls\n"
      << "no-cli\n"
      << "no-tcp-relay\n"
      << "simple-log\n"
      << "log-file=" << directory << "/turnserver.log\n"
      << "pidfile=" << directory << "/turnserver.pid\n"
      << "userdb=" << directory << "/turndb\n";
  return path;
}

TEST(StunCoturnTest, BindingReturnsTheSocketsOwnEndpoint) {
  const std::string turnserver = findInPath("turnserver");
  ASSERT_FALSE(turnserver.empty())
      << "turnserver is not installed (Debian package coturn); this test needs it as a STUN peer";

  testsupport::TempDir directory;
  const int port = testsupport::freeUdpPort();
  const std::string config = writeConfig(directory.path(), port);
  auto server = testsupport::ChildProcess::start(turnserver, {"-c", config},
                                                 directory.path() + "/turnserver.out");
  ASSERT_TRUE(server.has_value()) << server.error().message();

  auto socket = base::UdpSocket::open();
  ASSERT_TRUE(socket.has_value()) << socket.error().message();
  const auto local = socket->localEndpoint();
  ASSERT_TRUE(local.has_value()) << local.error().message();

  // The server needs a moment to open its listener; until then requests go
  // unanswered and the binding gives up, so it is repeated for a while.
  base::Expected<base::Ipv4Endpoint> mapped = base::failure("turnserver exited before answering");
  const auto giveUp = std::chrono::steady_clock::now() + 30s;
  nat::PlainDetectionSocket detectionSocket(*socket);
  const base::Ipv4Endpoint serverEndpoint{{127, 0, 0, 1}, static_cast<uint16_t>(port)};
  while (std::chrono::steady_clock::now() < giveUp && server->running()) {
    mapped = stunBinding(detectionSocket, serverEndpoint);
    if (mapped) break;
  }
  const bool ranToTheEnd = server->running();
  const pid_t pid = server->pid();
  server->stop();
  // Stopped and reaped: no process with that ID is left.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);

  ASSERT_TRUE(mapped.has_value()) << mapped.error().message() << "\nturnserver log:\n"
                                  << readFile(directory.path() + "/turnserver.log");
  EXPECT_TRUE(ranToTheEnd);
  EXPECT_EQ(*mapped, (base::Ipv4Endpoint{{127, 0, 0, 1}, local->port}));
}

}  // namespace
}  // namespace nat
