// The way out, from the kernel of this namespace (towards loopback) and of a
// network namespace that the test makes itself, and the reading of answers
// written by hand.
#include "diag/route.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "testing/process.h"

namespace diag {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(RouteTowardsTest, LoopbackHasNoGatewayAndItsOwnSource) {
  const auto route = routeTowards({127, 0, 0, 1});
  ASSERT_TRUE(route.has_value()) << route.error().message();
  EXPECT_EQ(route->gateway, std::nullopt);
  EXPECT_EQ(route->source, (Ipv4Address{127, 0, 0, 1}));
  EXPECT_EQ(route->interfaceIndex, ::if_nametoindex("lo"));
}

// ---------------------------------------------------------------------------
// A network namespace of the test's own: a veth pair whose end tv0 holds
// 100.64.0.2/24, with a default route through 100.64.0.1. It lives in a child
// process, which reports what it found on a pipe and exits; nothing in it
// sends a datagram anywhere.

std::string ipProgram() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "";
}

bool writeFile(const char* path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  file.close();
  return !file.fail();
}

// Enters a new network namespace: directly as root, else inside a new user
// namespace in which this user is root. Empty on success, else why not.
std::string enterNetworkNamespace() {
  if (::unshare(CLONE_NEWNET) == 0) return "";
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    return std::string("unshare: ") + std::strerror(errno);
  }
  if (!writeFile("/proc/self/setgroups", "deny") ||
      !writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    return "the user namespace's identity maps could not be written";
  }
  return "";
}

// The child's report: "skip REASON", "fail REASON", or one line per lookup.
std::string inNamespace() {
  const std::string ip = ipProgram();
  if (ip.empty()) return "skip no ip command";
  if (auto why = enterNetworkNamespace(); !why.empty()) return "skip " + why;
  const std::vector<std::vector<std::string>> setup = {
      {"link", "add", "tv0", "type", "veth", "peer", "name", "tv1"},
      {"address", "add", "100.64.0.2/24", "dev", "tv0"},
      {"link", "set", "tv0", "up"},
      {"link", "set", "tv1", "up"},
      {"route", "add", "default", "via", "100.64.0.1"},
  };
  for (const auto& args : setup) {
    auto ran = testsupport::runProgram(ip, args);
    if (!ran || ran->exitStatus != 0) {
      const std::string why = ran ? ran->err : ran.error().message();
      return "skip ip " + args[0] + " " + args[1] + ": " + why;
    }
  }
  std::ostringstream report;
  report << "tv0 " << ::if_nametoindex("tv0") << '\n';
  for (const Ipv4Address destination :
       {Ipv4Address{198, 51, 100, 10}, Ipv4Address{100, 64, 0, 7}}) {
    const auto route = routeTowards(destination);
    if (!route) {
      report << "error " << route.error().message() << '\n';
      continue;
    }
    report << "via "
           << (route->gateway ? base::Ipv4Endpoint{*route->gateway, 0}.addressText() : "-")
           << " src " << base::Ipv4Endpoint{route->source, 0}.addressText() << " dev "
           << route->interfaceIndex << '\n';
  }
  return report.str();
}

// Runs inNamespace in a child and gives its report.
std::string reportFromChild() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::string("fail pipe: ") + std::strerror(errno);
  base::UniqueFd readEnd(fds[0]);
  base::UniqueFd writeEnd(fds[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return std::string("fail fork: ") + std::strerror(errno);
  if (pid == 0) {
    readEnd.reset();
    const std::string report = inNamespace();
    size_t written = 0;
    while (written < report.size()) {
      const ssize_t n = ::write(writeEnd.get(), report.data() + written, report.size() - written);
      if (n <= 0) ::_exit(1);
      written += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  writeEnd.reset();
  std::string report;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    if (n > 0) {
      report.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "fail the child did not end well";
  return report;
}

TEST(RouteTowardsTest, AGatewayInsideANamespaceOfOurOwn) {
  const std::string report = reportFromChild();
  if (report.starts_with("skip ")) {
    if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true") {
      FAIL() << "network namespaces must work in CI: " << report.substr(5);
    }
    GTEST_SKIP() << report.substr(5);
  }
  std::istringstream lines(report);
  std::string name;
  unsigned index = 0;
  lines >> name >> index;
  ASSERT_EQ(name, "tv0") << report;
  ASSERT_NE(index, 0U) << report;
  const std::string dev = " dev " + std::to_string(index) + "\n";
  EXPECT_EQ(report, "tv0 " + std::to_string(index) + "\n" +
                        // Through the default route's gateway.
                        "via 100.64.0.1 src 100.64.0.2" + dev +
                        // On the link itself: no gateway.
                        "via - src 100.64.0.2" + dev);
}

// ---------------------------------------------------------------------------
// Answers written by hand, in the layout of <linux/rtnetlink.h>.

constexpr uint32_t kSequence = 7;

template <class T>
void appendRaw(Bytes& bytes, const T& value) {
  const auto* raw = reinterpret_cast<const uint8_t*>(&value);
  bytes.insert(bytes.end(), raw, raw + sizeof value);
}

Bytes attribute(uint16_t type, const Bytes& value) {
  Bytes bytes;
  rtattr header{};
  header.rta_len = static_cast<unsigned short>(sizeof header + value.size());
  header.rta_type = type;
  appendRaw(bytes, header);
  bytes.insert(bytes.end(), value.begin(), value.end());
  while (bytes.size() % 4 != 0) bytes.push_back(0);
  return bytes;
}

Bytes index(uint32_t value) {
  Bytes bytes;
  appendRaw(bytes, value);
  return bytes;
}

struct Message {
  uint16_t type = RTM_NEWROUTE;
  uint32_t sequence = kSequence;
  uint8_t family = AF_INET;
  uint8_t routeType = RTN_UNICAST;
  std::vector<Bytes> attributes;
};

Bytes message(const Message& m) {
  Bytes body;
  rtmsg route{};
  route.rtm_family = m.family;
  route.rtm_dst_len = 32;
  route.rtm_table = RT_TABLE_MAIN;
  route.rtm_type = m.routeType;
  appendRaw(body, route);
  for (const Bytes& a : m.attributes) body.insert(body.end(), a.begin(), a.end());
  nlmsghdr header{};
  header.nlmsg_len = static_cast<uint32_t>(sizeof header + body.size());
  header.nlmsg_type = m.type;
  header.nlmsg_seq = m.sequence;
  Bytes bytes;
  appendRaw(bytes, header);
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

Bytes errorMessage(int error, uint32_t sequence = kSequence) {
  nlmsghdr header{};
  header.nlmsg_len = sizeof header + sizeof(nlmsgerr);
  header.nlmsg_type = NLMSG_ERROR;
  header.nlmsg_seq = sequence;
  nlmsgerr body{};
  body.error = error;
  Bytes bytes;
  appendRaw(bytes, header);
  appendRaw(bytes, body);
  return bytes;
}

const Bytes kDestination = attribute(RTA_DST, {198, 51, 100, 10});
const Bytes kGateway = attribute(RTA_GATEWAY, {100, 64, 0, 1});
const Bytes kSource = attribute(RTA_PREFSRC, {100, 64, 0, 2});
const Bytes kInterface = attribute(RTA_OIF, index(3));
const Bytes kTable = attribute(RTA_TABLE, index(RT_TABLE_MAIN));

Bytes reply(std::vector<Bytes> attributes) {
  return message({.attributes = std::move(attributes)});
}

Bytes withLength(Bytes bytes, uint32_t length) {
  std::memcpy(bytes.data(), &length, sizeof length);
  return bytes;
}

// The first `size` bytes, with a length field that says so.
Bytes cut(Bytes bytes, size_t size) {
  bytes.resize(size);
  return withLength(std::move(bytes), static_cast<uint32_t>(size));
}

Bytes concat(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(ParseRouteReplyTest, TakesOnlyAWholeUnicastRoute) {
  const Route viaGateway{
      .gateway = Ipv4Address{100, 64, 0, 1}, .source = {100, 64, 0, 2}, .interfaceIndex = 3};
  const Route onLink{.source = {100, 64, 0, 2}, .interfaceIndex = 3};
  struct Case {
    const char* what = "";
    Bytes datagram;
    std::optional<Route> route;
  };
  const Case cases[] = {
      {"through a gateway", reply({kTable, kDestination, kInterface, kGateway, kSource}),
       viaGateway},
      {"on the link", reply({kTable, kDestination, kSource, kInterface}), onLink},
      // A local route, as towards one of this machine's own addresses.
      {"local", message({.routeType = RTN_LOCAL, .attributes = {kSource, kInterface}}), onLink},
      // An attribute this reader does not know, of an odd length.
      {"unknown attribute", reply({attribute(250, {1, 2, 3}), kSource, kInterface}), onLink},
      {"answer to another request",
       message({.sequence = kSequence + 1, .attributes = {kSource, kInterface}}), std::nullopt},
      {"no source", reply({kGateway, kInterface}), std::nullopt},
      {"no interface", reply({kGateway, kSource}), std::nullopt},
      {"two gateways", reply({kGateway, kGateway, kSource, kInterface}), std::nullopt},
      {"IPv6-sized gateway", reply({attribute(RTA_GATEWAY, Bytes(16, 1)), kSource, kInterface}),
       std::nullopt},
      {"short interface", reply({attribute(RTA_OIF, {3, 0}), kSource, kInterface}), std::nullopt},
      {"IPv6 next hop", reply({attribute(RTA_VIA, Bytes(18, 1)), kSource, kInterface}),
       std::nullopt},
      {"several next hops", reply({attribute(RTA_MULTIPATH, Bytes(8, 0)), kSource, kInterface}),
       std::nullopt},
      {"unreachable route",
       message({.routeType = RTN_UNREACHABLE, .attributes = {kSource, kInterface}}), std::nullopt},
      {"IPv6 route", message({.family = AF_INET6, .attributes = {kSource, kInterface}}),
       std::nullopt},
      {"another message type", message({.type = RTM_NEWADDR, .attributes = {kSource, kInterface}}),
       std::nullopt},
      // Lengths that do not add up.
      {"attribute past the end",
       [] {
         Bytes bytes = reply({kSource, kInterface});
         bytes[bytes.size() - 8] = 64;  // the RTA_OIF length
         return bytes;
       }(),
       std::nullopt},
      {"attribute shorter than its header",
       [] {
         Bytes bytes = reply({kSource, kInterface});
         bytes[bytes.size() - 8] = 2;
         return bytes;
       }(),
       std::nullopt},
      {"message longer than the datagram", withLength(reply({kSource, kInterface}), 200),
       std::nullopt},
      {"message shorter than its header", withLength(reply({kSource, kInterface}), 8),
       std::nullopt},
      {"rtmsg cut short", cut(reply({}), sizeof(nlmsghdr) + 4), std::nullopt},
      {"a second message", concat(reply({kSource, kInterface}), reply({kSource, kInterface})),
       std::nullopt},
      {"cut in the header", Bytes(10, 0), std::nullopt},
      {"an acknowledgement", errorMessage(0), std::nullopt},
      {"an error cut short", cut(errorMessage(-ENETUNREACH), sizeof(nlmsghdr) + 2), std::nullopt},
  };
  for (const Case& c : cases) {
    const auto route = parseRouteReply(c.datagram, kSequence);
    if (c.route) {
      ASSERT_TRUE(route.has_value()) << c.what << ": " << route.error().message();
      EXPECT_EQ(*route, *c.route) << c.what;
    } else {
      EXPECT_FALSE(route.has_value()) << c.what;
    }
  }
}

TEST(ParseRouteReplyTest, TheKernelsRefusalKeepsItsErrno) {
  const auto route = parseRouteReply(errorMessage(-ENETUNREACH), kSequence);
  ASSERT_FALSE(route.has_value());
  EXPECT_TRUE(route.error().has(std::errc::network_unreachable)) << route.error().message();
}

}  // namespace
}  // namespace diag
