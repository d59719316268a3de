#include "diag/route.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "base/unique_fd.h"
#include "diag/socket_wait.h"

namespace diag {
namespace {

using base::Error;
using base::Expected;

constexpr std::chrono::milliseconds kAnswerTimeout{1000};
// A route answer holds a dozen small attributes; anything longer than this
// is not the answer to one lookup.
constexpr size_t kAnswerBufferSize = 4096;

// Netlink's structures are in host order, copied out of the bytes so that
// nothing depends on how the buffer is aligned.
template <class T>
T copyOut(std::span<const uint8_t> bytes, size_t offset) {
  T value{};
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// Messages and attributes both start on four-byte boundaries (NLMSG_ALIGNTO,
// RTA_ALIGNTO); the kernel's macros are not used because they compute in
// unsigned int.
constexpr size_t kAlignment = 4;
constexpr size_t align(size_t length) {
  return (length + kAlignment - 1) / kAlignment * kAlignment;
}

constexpr size_t kHeaderSize = align(sizeof(nlmsghdr));
constexpr size_t kRouteMessageSize = align(sizeof(rtmsg));
constexpr size_t kAttributeHeaderSize = align(sizeof(rtattr));

// One address-sized attribute value, exactly four bytes.
Expected<Ipv4Address> readAddress(std::span<const uint8_t> value, const char* name) {
  if (value.size() != sizeof(Ipv4Address)) {
    return base::failure(std::string("路由应答的 ") + name + " 长度无效");
  }
  Ipv4Address address{};
  std::memcpy(address.data(), value.data(), address.size());
  return address;
}

// The attributes after the rtmsg that a route is made of, each taken at most
// once.
struct RouteAttributes {
  std::optional<Ipv4Address> gateway;
  std::optional<Ipv4Address> source;
  std::optional<uint32_t> interfaceIndex;

  Expected<void> take(unsigned short type, std::span<const uint8_t> value) {
    switch (type) {
      case RTA_GATEWAY:
        return takeAddress(gateway, value, "RTA_GATEWAY", "路由应答有两个网关");
      case RTA_PREFSRC:
        return takeAddress(source, value, "RTA_PREFSRC", "路由应答有两个源地址");
      case RTA_OIF:
        if (interfaceIndex) return base::failure("路由应答有两个出口");
        if (value.size() != sizeof(uint32_t)) return base::failure("路由应答的 RTA_OIF 长度无效");
        interfaceIndex = copyOut<uint32_t>(value, 0);
        return {};
      case RTA_VIA:
        // An IPv4 route through an IPv6 next hop: there is no IPv4 router
        // on it to ask.
        return base::failure("路由的网关不是 IPv4 地址");
      case RTA_MULTIPATH:
        return base::failure("路由应答有多个下一跳");
      default:
        return {};
    }
  }

 private:
  static Expected<void> takeAddress(std::optional<Ipv4Address>& slot,
                                    std::span<const uint8_t> value, const char* name,
                                    const char* twice) {
    if (slot) return base::failure(twice);
    auto address = readAddress(value, name);
    if (!address) return base::failure(address.error());
    slot = *address;
    return {};
  }
};

Expected<Route> readAttributes(std::span<const uint8_t> attributes) {
  RouteAttributes route;
  size_t offset = 0;
  while (offset < attributes.size()) {
    if (attributes.size() - offset < kAttributeHeaderSize) {
      return base::failure("路由应答的属性被截断");
    }
    const auto header = copyOut<rtattr>(attributes, offset);
    if (header.rta_len < kAttributeHeaderSize || header.rta_len > attributes.size() - offset) {
      return base::failure("路由应答的属性长度越界");
    }
    const auto value =
        attributes.subspan(offset + kAttributeHeaderSize, header.rta_len - kAttributeHeaderSize);
    if (auto taken = route.take(header.rta_type, value); !taken) {
      return base::failure(taken.error());
    }
    // The last attribute's padding may lie past the end of the message.
    offset += std::min(align(header.rta_len), attributes.size() - offset);
  }
  if (!route.source) return base::failure("路由应答没有源地址");
  if (!route.interfaceIndex) return base::failure("路由应答没有出口");
  return Route{
      .gateway = route.gateway, .source = *route.source, .interfaceIndex = *route.interfaceIndex};
}

}  // namespace

std::vector<uint8_t> buildRouteRequest(const Ipv4Address& destination, uint32_t sequence) {
  const size_t attributeSize = kAttributeHeaderSize + destination.size();
  const size_t total = kHeaderSize + kRouteMessageSize + align(attributeSize);
  std::vector<uint8_t> request(total, 0);

  nlmsghdr header{};
  header.nlmsg_len = static_cast<uint32_t>(total);
  header.nlmsg_type = RTM_GETROUTE;
  header.nlmsg_flags = NLM_F_REQUEST;
  header.nlmsg_seq = sequence;
  std::memcpy(request.data(), &header, sizeof header);

  rtmsg route{};
  route.rtm_family = AF_INET;
  route.rtm_dst_len = 32;
  std::memcpy(request.data() + kHeaderSize, &route, sizeof route);

  rtattr attribute{};
  attribute.rta_len = static_cast<unsigned short>(attributeSize);
  attribute.rta_type = RTA_DST;
  const size_t at = kHeaderSize + kRouteMessageSize;
  std::memcpy(request.data() + at, &attribute, sizeof attribute);
  std::memcpy(request.data() + at + kAttributeHeaderSize, destination.data(), destination.size());
  return request;
}

Expected<Route> parseRouteReply(std::span<const uint8_t> datagram, uint32_t sequence) {
  if (datagram.size() < kHeaderSize) return base::failure("路由应答太短");
  const auto header = copyOut<nlmsghdr>(datagram, 0);
  // One lookup gets one message; its padding may be left off at the end.
  if (header.nlmsg_len < kHeaderSize || header.nlmsg_len > datagram.size() ||
      align(header.nlmsg_len) < datagram.size()) {
    return base::failure("路由应答长度不匹配");
  }
  if (header.nlmsg_seq != sequence) return base::failure("路由应答的序号不匹配");
  const auto body = datagram.subspan(kHeaderSize, header.nlmsg_len - kHeaderSize);
  if (header.nlmsg_type == NLMSG_ERROR) {
    if (body.size() < sizeof(int)) return base::failure("路由应答的错误码被截断");
    const int error = copyOut<int>(body, 0);
    // Zero would be an acknowledgement, which this request does not ask for.
    if (error >= 0) return base::failure("路由应答不是路由");
    return base::failure(Error::fromErrno("内核拒绝路由查询", -error));
  }
  if (header.nlmsg_type != RTM_NEWROUTE) {
    return base::failure("路由应答的类型无效: " + std::to_string(header.nlmsg_type));
  }
  if (body.size() < kRouteMessageSize) return base::failure("路由应答的 rtmsg 被截断");
  const auto route = copyOut<rtmsg>(body, 0);
  if (route.rtm_family != AF_INET) return base::failure("路由应答不是 IPv4 路由");
  // Unreachable, prohibited and blackhole routes lead nowhere.
  if (route.rtm_type != RTN_UNICAST && route.rtm_type != RTN_LOCAL) {
    return base::failure("路由不通向目的地: 类型 " + std::to_string(route.rtm_type));
  }
  return readAttributes(body.subspan(kRouteMessageSize));
}

Expected<Route> routeTowards(const Ipv4Address& destination) {
  const base::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd.get() < 0) return base::failure(Error::fromErrno("打开 netlink socket 失败", errno));
  // One socket asks one question, so the sequence number need not vary.
  constexpr uint32_t kSequence = 1;
  const auto request = buildRouteRequest(destination, kSequence);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  const auto* to = reinterpret_cast<const sockaddr*>(&kernel);
  if (::sendto(fd.get(), request.data(), request.size(), 0, to, sizeof kernel) < 0) {
    return base::failure(Error::fromErrno("发送路由查询失败", errno));
  }

  const auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
  std::array<uint8_t, kAnswerBufferSize> buffer{};
  for (;;) {
    if (auto ready = waitFor(fd.get(), POLLIN, deadline, "内核未应答路由查询", "poll"); !ready) {
      return base::failure(ready.error());
    }
    sockaddr_nl from{};
    socklen_t fromSize = sizeof from;
    auto* source = reinterpret_cast<sockaddr*>(&from);
    const ssize_t got =
        ::recvfrom(fd.get(), buffer.data(), buffer.size(), MSG_TRUNC, source, &fromSize);
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::failure(Error::fromErrno("读取路由应答失败", errno));
    }
    // Only the kernel (port 0) answers; anything else on the socket is not
    // the answer.
    if (fromSize != sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0) continue;
    if (static_cast<size_t>(got) > buffer.size()) return base::failure("路由应答太长");
    return parseRouteReply(std::span(buffer).first(static_cast<size_t>(got)), kSequence);
  }
}

}  // namespace diag
