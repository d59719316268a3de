#include "diag/router.h"

#include <miniupnpc/upnperrors.h>
#include <natpmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/random.h"
#include "base/unique_fd.h"
#include "diag/pcp.h"
#include "diag/removal_on_signal.h"
#include "diag/socket_wait.h"
#include "diag/upnp.h"

namespace diag {

using base::Error;
using base::Expected;
using base::Ipv4Endpoint;
using base::Status;
using std::chrono::milliseconds;

namespace {

// The first retransmission of a NAT-PMP or PCP request or of the SSDP
// search; later ones come twice as far apart. Both RFCs start at 250 ms
// (NAT-PMP) or 3 s (PCP); the whole exchange here has about a second.
constexpr milliseconds kFirstRetry{250};
// Replies a search reads before it stops listening: a host that floods the
// SSDP port cannot keep it busy.
constexpr int kMaxSsdpReplies = 64;
// The header part of an HTTP answer on top of its bounded body.
constexpr size_t kMaxHttpHeaderBytes = size_t{16} * 1024;
// How long a removal waits for the router's confirmation when the mapping
// object goes away by itself.
constexpr milliseconds kRemovalWait{1000};
constexpr std::string_view kMappingDescription = "tarvo-nat-test";

// UPnP's error for a router that takes only permanent leases; a permanent
// mapping would outlive a killed run, so the mapping is not made.
constexpr int kOnlyPermanentLeases = 725;

std::optional<Ipv4Address> knownAddress(const Ipv4Address& address) {
  if (address == Ipv4Address{}) return std::nullopt;
  return address;
}

// ------------------------------------------------------------------ NAT-PMP

// The result codes of RFC 6886, as its text names them.
std::string natPmpResultName(int resultCode) {
  switch (resultCode) {
    case 0:
      return "Success";
    case 1:
      return "Unsupported Version";
    case 2:
      return "Not Authorized/Refused";
    case 3:
      return "Network Failure";
    case 4:
      return "Out of resources";
    case 5:
      return "Unsupported opcode";
    default:
      return "result code " + std::to_string(resultCode);
  }
}

// What libnatpmp's return value says the server answered, as the result
// code of RFC 6886; nothing when no NAT-PMP answer came.
std::optional<int> natPmpResultCode(int returned) {
  switch (returned) {
    case 0:
      return 0;
    case NATPMP_ERR_NOTAUTHORIZED:
      return 2;
    case NATPMP_ERR_NETWORKFAILURE:
      return 3;
    case NATPMP_ERR_OUTOFRESOURCES:
      return 4;
    case NATPMP_ERR_UNSUPPORTEDOPCODE:
      return 5;
    case NATPMP_ERR_UNDEFINEDERROR:
      return 128;
    default:
      return std::nullopt;
  }
}

// libnatpmp over its own socket, connected to the gateway's port 5351, so
// that the kernel drops datagrams from anywhere else (and the library checks
// the source once more).
class NatPmpSession {
 public:
  static Expected<NatPmpSession> open(const Ipv4Address& gateway) {
    NatPmpSession session;
    in_addr_t address = 0;
    std::memcpy(&address, gateway.data(), gateway.size());
    if (initnatpmp(&session.handle_, 1, address) != 0) {
      return base::failure(Error::fromErrno("NAT-PMP socket", errno));
    }
    session.open_ = true;
    return session;
  }
  NatPmpSession(NatPmpSession&& other) noexcept
      : handle_(other.handle_), open_(std::exchange(other.open_, false)) {}
  NatPmpSession& operator=(NatPmpSession&&) = delete;
  ~NatPmpSession() {
    if (open_) closenatpmp(&handle_);
  }

  // One answer to the request just sent, with the library's retransmissions
  // cut at the deadline: libnatpmp's return value, or nothing when the
  // deadline passed first.
  std::optional<int> await(natpmpresp_t& response, RouterClock::time_point deadline) {
    while (true) {
      const int returned = readnatpmpresponseorretry(&handle_, &response);
      if (returned != NATPMP_TRYAGAIN) return returned;
      const int left = remainingMilliseconds(deadline);
      if (left == 0) return std::nullopt;
      timeval untilRetry{};
      int wait = left;
      if (getnatpmprequesttimeout(&handle_, &untilRetry) == 0) {
        const long long retry =
            static_cast<long long>(untilRetry.tv_sec) * 1000 + (untilRetry.tv_usec + 999) / 1000;
        wait = static_cast<int>(std::clamp<long long>(retry, 1, left));
      }
      pollfd entry{handle_.s, POLLIN, 0};
      if (::poll(&entry, 1, wait) < 0 && errno != EINTR) return NATPMP_ERR_RECVFROM;
    }
  }

  natpmp_t* handle() { return &handle_; }

 private:
  NatPmpSession() = default;
  natpmp_t handle_{};
  bool open_ = false;
};

// The external address as NAT-PMP answers it, or the reason it did not.
struct NatPmpAddress {
  std::optional<int> resultCode;
  std::optional<Ipv4Address> address;
  std::string detail;
};

NatPmpAddress askNatPmpAddress(NatPmpSession& session, RouterClock::time_point deadline) {
  if (sendpublicaddressrequest(session.handle()) < 0) return {.detail = "request not sent"};
  natpmpresp_t response{};
  const auto returned = session.await(response, deadline);
  if (!returned) return {.detail = "no answer"};
  if (*returned == NATPMP_ERR_UNSUPPORTEDVERSION) return {.detail = "Unsupported Version"};
  const auto resultCode = natPmpResultCode(*returned);
  if (!resultCode) {
    return {.detail = *returned == NATPMP_ERR_RECVFROM && errno == ECONNREFUSED ? "port unreachable"
                                                                                : "no answer"};
  }
  NatPmpAddress result{.resultCode = resultCode, .detail = natPmpResultName(*resultCode)};
  if (*resultCode == 0 && response.type == NATPMP_RESPTYPE_PUBLICADDRESS) {
    Ipv4Address address{};
    std::memcpy(address.data(), &response.pnu.publicaddress.addr, address.size());
    result.address = knownAddress(address);
  }
  return result;
}

ProtocolReport queryNatPmp(const Ipv4Address& gateway, RouterClock::time_point deadline) {
  ProtocolReport report{.protocol = Protocol::kNatPmp};
  auto session = NatPmpSession::open(gateway);
  if (!session) {
    report.detail = "no socket";
    return report;
  }
  const NatPmpAddress answer = askNatPmpAddress(*session, deadline);
  report.detail = answer.detail;
  if (!answer.resultCode) return report;
  report.answer.answered = true;
  report.answer.externalAddress = answer.address;
  report.answer.notConnected = *answer.resultCode == 3;
  report.answer.forwardingImpossible = *answer.resultCode == 2 || *answer.resultCode == 4;
  return report;
}

// The NAT-PMP request that removes the UDP mapping of `internalPort`
// (RFC 6886 section 3.4: lifetime 0 and suggested external port 0), built
// here because the signal handler sends it without the library.
std::array<uint8_t, 12> natPmpRemovalRequest(uint16_t internalPort) {
  return {0,
          1,
          0,
          0,
          static_cast<uint8_t>(internalPort >> 8),
          static_cast<uint8_t>(internalPort & 0xFF),
          0,
          0,
          0,
          0,
          0,
          0};
}

// Room for any SSDP reply worth reading, and for one byte more than PCP's
// largest message, so that a longer one is seen as too long.
constexpr size_t kDatagramBufferSize = 2048;
static_assert(kDatagramBufferSize > kPcpMaxMessageSize);

// Sends with `send` at once and again 250 ms, 500 ms, ... later, until
// `take` makes an answer of a datagram that came to `socket`; `take` gives
// nothing to keep listening. Fails with a time-out named `silence` at the
// deadline.
template <class T, class Send, class Take>
Expected<T> retransmitUntilAnswered(base::UdpSocket& socket, RouterClock::time_point deadline,
                                    Send send, Take take, const char* silence) {
  auto interval = kFirstRetry;
  std::array<uint8_t, kDatagramBufferSize> buffer{};
  while (RouterClock::now() < deadline) {
    if (Status sent = send(); !sent) return base::failure(sent.error());
    const auto resend = std::min(deadline, RouterClock::now() + interval);
    interval *= 2;
    while (true) {
      auto received = socket.receiveFrom(buffer, resend);
      if (!received) {
        if (base::isTimeout(received.error())) break;
        return base::failure(received.error());
      }
      std::optional<Expected<T>> answer =
          take(received->source, std::span<const uint8_t>(buffer.data(), received->size));
      if (answer) return *std::move(answer);
    }
  }
  return base::failure(Error(silence, std::make_error_code(std::errc::timed_out)));
}

// -------------------------------------------------------------------- PCP

// Sends `request` from `socket` to the gateway's PCP port until an answer
// from there passes `parse`.
template <class Parse>
Expected<PcpAnswer> pcpExchange(base::UdpSocket& socket, const Ipv4Address& gateway,
                                std::span<const uint8_t> request, Parse parse,
                                RouterClock::time_point deadline) {
  const Ipv4Endpoint server{.address = gateway, .port = kPcpServerPort};
  return retransmitUntilAnswered<PcpAnswer>(
      socket, deadline, [&] { return socket.sendTo(server, request); },
      [&](const Ipv4Endpoint& source,
          std::span<const uint8_t> datagram) -> std::optional<Expected<PcpAnswer>> {
        if (source != server) return std::nullopt;
        auto answer = parse(datagram);
        if (!answer) return std::nullopt;
        return answer;
      },
      "no answer");
}

ProtocolReport queryPcp(const Ipv4Address& gateway, const Ipv4Address& localAddress,
                        RouterClock::time_point deadline) {
  ProtocolReport report{.protocol = Protocol::kPcp};
  auto socket = base::UdpSocket::bind({.address = localAddress, .port = 0});
  if (!socket) {
    report.detail = "no socket";
    return report;
  }
  const auto request = buildPcpAnnounceRequest(localAddress);
  auto answer = pcpExchange(*socket, gateway, request, parsePcpAnnounceResponse, deadline);
  if (!answer) {
    report.detail = "no answer";
    return report;
  }
  const auto* response = std::get_if<PcpResponse>(&*answer);
  if (response == nullptr) {
    report.detail = "NAT-PMP only";
    return report;
  }
  report.answer.answered = true;
  report.detail = resultCodeName(response->resultCode);
  report.answer.notConnected = response->resultCode == PcpResultCode::kNetworkFailure;
  report.answer.forwardingImpossible = response->resultCode == PcpResultCode::kNotAuthorized ||
                                       response->resultCode == PcpResultCode::kNoResources;
  return report;
}

// ------------------------------------------------------------------- UPnP

// A TCP connection from the local address to the gateway's `port`, made
// before the deadline.
Expected<base::UniqueFd> connectToGateway(const Ipv4Address& localAddress,
                                          const Ipv4Address& gateway, uint16_t port,
                                          RouterClock::time_point deadline) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return base::failure(Error::fromErrno("HTTP socket", errno));
  const sockaddr_in local = base::toSockaddr({.address = localAddress, .port = 0});
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return base::failure(Error::fromErrno("HTTP bind", errno));
  }
  const sockaddr_in remote = base::toSockaddr({.address = gateway, .port = port});
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0) {
    return fd;
  }
  if (errno != EINPROGRESS) return base::failure(Error::fromErrno("HTTP connect", errno));
  if (auto ready = waitFor(fd.get(), POLLOUT, deadline, "HTTP connect: time-out", "HTTP connect");
      !ready) {
    return base::failure(ready.error());
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error != 0) return base::failure(Error::fromErrno("HTTP connect", error));
  return fd;
}

Status sendAll(int fd, std::string_view request, RouterClock::time_point deadline) {
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t written = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (written >= 0) {
      sent += static_cast<size_t>(written);
    } else if (errno == EAGAIN || errno == EINTR) {
      if (auto ready = waitFor(fd, POLLOUT, deadline, "HTTP send: time-out", "HTTP send"); !ready) {
        return base::failure(ready.error());
      }
    } else {
      return base::failure(Error::fromErrno("HTTP send", errno));
    }
  }
  return {};
}

// Everything the gateway sends until it closes the connection, no more than
// an answer may hold.
Expected<std::string> readUntilClosed(int fd, RouterClock::time_point deadline) {
  std::string answer;
  std::array<char, 4096> buffer{};
  while (true) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got == 0) return answer;
    if (got > 0) {
      answer.append(buffer.data(), static_cast<size_t>(got));
      if (answer.size() > kUpnpMaxAnswerSize + kMaxHttpHeaderBytes) {
        return base::failure("HTTP answer too large");
      }
    } else if (errno == EAGAIN || errno == EINTR) {
      if (auto ready = waitFor(fd, POLLIN, deadline, "HTTP answer: time-out", "HTTP answer");
          !ready) {
        return base::failure(ready.error());
      }
    } else {
      return base::failure(Error::fromErrno("HTTP answer", errno));
    }
  }
}

// One HTTP exchange with the gateway over a connection of its own, from the
// local address, all before the deadline.
Expected<HttpAnswer> httpExchange(const Ipv4Address& localAddress, const Ipv4Address& gateway,
                                  uint16_t port, std::string_view request,
                                  RouterClock::time_point deadline) {
  auto fd = connectToGateway(localAddress, gateway, port, deadline);
  if (!fd) return base::failure(fd.error());
  if (auto sent = sendAll(fd->get(), request, deadline); !sent) {
    return base::failure(sent.error());
  }
  auto answer = readUntilClosed(fd->get(), deadline);
  if (!answer) return base::failure(answer.error());
  return parseHttpAnswer(*answer);
}

// The gateway's IGD connection service, as far as it is on the gateway.
struct UpnpControl {
  GatewayUrl url;
  std::string serviceType;
};

// The first description URL on the gateway that an SSDP reply from the
// gateway's address names.
Expected<GatewayUrl> searchGateway(const Ipv4Address& gateway, const Ipv4Address& localAddress,
                                   RouterClock::time_point deadline) {
  auto socket = base::UdpSocket::bind({.address = localAddress, .port = 0});
  if (!socket) return base::failure(socket.error());
  const std::string search = buildSsdpSearch();
  const std::span<const uint8_t> datagram(reinterpret_cast<const uint8_t*>(search.data()),
                                          search.size());
  // The search goes to the group, as UPnP asks, and to the gateway itself,
  // which many routers answer at once where a group search waits a random
  // part of MX. A loopback gateway in the tests has no group to send to,
  // so only both sends failing is an error.
  const Ipv4Endpoint direct{.address = gateway, .port = kSsdpPort};
  const Ipv4Endpoint group{.address = kSsdpGroup, .port = kSsdpPort};
  int replies = 0;
  return retransmitUntilAnswered<GatewayUrl>(
      *socket, deadline,
      [&]() -> Status {
        const auto toGroup = socket->sendTo(group, datagram);
        const auto toGateway = socket->sendTo(direct, datagram);
        if (!toGroup && !toGateway) return base::failure(toGateway.error());
        return {};
      },
      [&](const Ipv4Endpoint& source,
          std::span<const uint8_t> reply) -> std::optional<Expected<GatewayUrl>> {
        if (++replies > kMaxSsdpReplies) return base::failure("too many SSDP replies");
        if (source.address != gateway) return std::nullopt;
        const auto location = ssdpLocation(reply);
        if (!location) return std::nullopt;
        auto url = gatewayUrl(*location, gateway);
        if (!url) return std::nullopt;
        return *std::move(url);
      },
      "no IGD on the gateway");
}

// A gateway that has answered the search is there: each of the HTTP
// exchanges that follow may take this long, also past the search's deadline,
// so that a slow or busy router's answers are not taken for silence. A router
// that never answers the search still costs no more than the deadline.
constexpr std::chrono::milliseconds kUpnpExchangeTime{1000};

RouterClock::time_point exchangeDeadline(RouterClock::time_point deadline) {
  return std::max(deadline, RouterClock::now() + kUpnpExchangeTime);
}

Expected<UpnpControl> findControl(const Ipv4Address& gateway, const Ipv4Address& localAddress,
                                  RouterClock::time_point deadline) {
  auto description = searchGateway(gateway, localAddress, deadline);
  if (!description) return base::failure(description.error());
  auto answer = httpExchange(localAddress, gateway, description->port,
                             buildHttpGet(*description, gateway), exchangeDeadline(deadline));
  if (!answer) return base::failure(Error::wrap("description", answer.error()));
  if (answer->status != 200) {
    return base::failure("description: HTTP status " + std::to_string(answer->status));
  }
  const std::string descriptionUrl = "http://" + addressText(gateway) + ":" +
                                     std::to_string(description->port) + description->path;
  const auto service = parseDescription(answer->body, descriptionUrl);
  if (!service) return base::failure("description: no WAN connection service");
  auto control = gatewayUrl(service->controlUrl, gateway);
  if (!control) return base::failure("description: control URL off the gateway");
  return UpnpControl{.url = *std::move(control), .serviceType = service->serviceType};
}

Expected<SoapAnswer> soapCall(const UpnpControl& control, const Ipv4Address& gateway,
                              const Ipv4Address& localAddress, std::string_view action,
                              std::span<const SoapArgument> arguments,
                              RouterClock::time_point deadline) {
  const std::string request =
      buildSoapRequest(control.url, gateway, control.serviceType, action, arguments);
  auto answer = httpExchange(localAddress, gateway, control.url.port, request, deadline);
  if (!answer) return base::failure(Error::wrap(action, answer.error()));
  auto soap = parseSoapAnswer(answer->status, answer->body);
  if (!soap) return base::failure(Error::wrap(action, soap.error()));
  return soap;
}

std::string upnpFaultText(int errorCode) {
  const char* name = strupnperror(errorCode);
  return "error " + std::to_string(errorCode) + (name != nullptr ? std::string(" ") + name : "");
}

// GetExternalIPAddress: the address, none for an empty one or 0.0.0.0.
Expected<std::optional<Ipv4Address>> upnpExternalAddress(const UpnpControl& control,
                                                         const Ipv4Address& gateway,
                                                         const Ipv4Address& localAddress,
                                                         RouterClock::time_point deadline) {
  auto answer = soapCall(control, gateway, localAddress, "GetExternalIPAddress", {}, deadline);
  if (!answer) return base::failure(answer.error());
  if (answer->fault) return base::failure(upnpFaultText(answer->errorCode));
  const auto text = answer->value("NewExternalIPAddress").value_or("");
  const auto address = parseAddress(text);
  return address ? knownAddress(*address) : std::nullopt;
}

ProtocolReport queryUpnp(const Ipv4Address& gateway, const Ipv4Address& localAddress,
                         RouterClock::time_point deadline) {
  ProtocolReport report{.protocol = Protocol::kUpnp};
  const auto control = findControl(gateway, localAddress, deadline);
  if (!control) {
    report.detail = control.error().message();
    return report;
  }
  const auto status =
      soapCall(*control, gateway, localAddress, "GetStatusInfo", {}, exchangeDeadline(deadline));
  const auto address = soapCall(*control, gateway, localAddress, "GetExternalIPAddress", {},
                                exchangeDeadline(deadline));
  report.answer.answered = status.has_value() || address.has_value();
  std::optional<std::string> connection;
  if (status && !status->fault) connection = status->value("NewConnectionStatus");
  if (connection) {
    report.detail = *connection;
    report.answer.notConnected = *connection != "Connected";
  } else if (status) {
    report.detail = "GetStatusInfo " + upnpFaultText(status->errorCode);
  } else {
    report.detail = status.error().message();
  }
  if (address && !address->fault) {
    const std::string text = address->value("NewExternalIPAddress").value_or("");
    const auto parsed = parseAddress(text);
    report.answer.externalAddress = parsed ? knownAddress(*parsed) : std::nullopt;
    if (text.empty() && connection == "Connected") report.answer.forwardingImpossible = true;
  }
  return report;
}

}  // namespace

RouterAnswers queryRouter(const Ipv4Address& gateway, const Ipv4Address& localAddress,
                          RouterClock::time_point deadline) {
  RouterAnswers answers;
  {
    std::jthread natPmp([&] { answers.natPmp = queryNatPmp(gateway, deadline); });
    std::jthread pcp([&] { answers.pcp = queryPcp(gateway, localAddress, deadline); });
    answers.upnp = queryUpnp(gateway, localAddress, deadline);
  }
  return answers;
}

// ---------------------------------------------------------------- mapping

struct RouterMapping::State {
  Protocol protocol = Protocol::kNatPmp;
  Ipv4Address gateway{};
  Ipv4Address localAddress{};
  uint16_t internalPort = 0;
  Ipv4Endpoint external;
  uint32_t lease = 0;
  // The request that removes the mapping, as armed for the signal handler.
  std::vector<uint8_t> removal;
  // Held from before the mapping's request went out, which may have reached
  // the router whatever became of its answer, until the removal is done.
  std::optional<ArmedRemoval> armed;
  // PCP: the request that made the mapping, for the removal's answer.
  PcpMapRequest pcpRemoval;
  // UPnP: the control service that the removal goes to.
  std::optional<UpnpControl> control;
  bool removed = false;
};

namespace {

using State = RouterMapping::State;

// The removal is armed before the mapping's request goes out, so that a
// signal between the router's mapping and our reading of its answer still
// removes it; a removal of a mapping never made does no harm.
Status armRemovalOf(State& state, RemovalTransport transport, const Ipv4Endpoint& destination,
                    std::span<const uint8_t> removal) {
  state.removal.assign(removal.begin(), removal.end());
  auto armed = ArmedRemoval::arm(transport, {.address = state.localAddress, .port = 0}, destination,
                                 removal);
  if (!armed) return base::failure(armed.error());
  state.armed.emplace(*std::move(armed));
  return {};
}

Status mapWithNatPmp(State& state, RouterClock::time_point deadline) {
  const uint16_t internalPort = state.internalPort;
  if (auto armed = armRemovalOf(state, RemovalTransport::kDatagram,
                                {.address = state.gateway, .port = kPcpServerPort},
                                natPmpRemovalRequest(internalPort));
      !armed) {
    return armed;
  }
  auto session = NatPmpSession::open(state.gateway);
  if (!session) return base::failure(session.error());
  const NatPmpAddress address = askNatPmpAddress(*session, deadline);
  if (address.resultCode != 0) return base::failure("NAT-PMP external address: " + address.detail);
  if (!address.address) return base::failure("NAT-PMP: no external address");
  if (sendnewportmappingrequest(session->handle(), NATPMP_PROTOCOL_UDP, internalPort, internalPort,
                                state.lease) < 0) {
    return base::failure("NAT-PMP mapping: request not sent");
  }
  natpmpresp_t response{};
  const auto returned = session->await(response, deadline);
  if (!returned) return base::failure("NAT-PMP mapping: no answer");
  const auto resultCode = natPmpResultCode(*returned);
  if (resultCode != 0) {
    return base::failure("NAT-PMP mapping: " +
                         (resultCode ? natPmpResultName(*resultCode) : std::string("no answer")));
  }
  const auto& mapping = response.pnu.newportmapping;
  if (response.type != NATPMP_RESPTYPE_UDPPORTMAPPING || mapping.privateport != internalPort ||
      mapping.mappedpublicport == 0 || mapping.lifetime == 0) {
    return base::failure("NAT-PMP mapping: an answer for another request");
  }
  state.external = {.address = *address.address, .port = mapping.mappedpublicport};
  state.lease = mapping.lifetime;
  return {};
}

Status removeWithNatPmp(const State& state, RouterClock::time_point deadline) {
  auto session = NatPmpSession::open(state.gateway);
  if (!session) return base::failure(session.error());
  if (sendnewportmappingrequest(session->handle(), NATPMP_PROTOCOL_UDP, state.internalPort, 0, 0) <
      0) {
    return base::failure("NAT-PMP removal: request not sent");
  }
  natpmpresp_t response{};
  const auto returned = session->await(response, deadline);
  if (!returned) return base::failure("NAT-PMP removal: no answer");
  if (*returned != 0) return base::failure("NAT-PMP removal refused");
  return {};
}

Expected<PcpNonce> freshNonce() {
  PcpNonce nonce{};
  if (auto filled = base::secureRandom(nonce); !filled) return base::failure(filled.error());
  return nonce;
}

Status mapWithPcp(State& state, RouterClock::time_point deadline) {
  auto nonce = freshNonce();
  if (!nonce) return base::failure(nonce.error());
  state.pcpRemoval = {.nonce = *nonce,
                      .client = state.localAddress,
                      .internalPort = state.internalPort,
                      .suggestedExternalPort = 0,
                      .suggestedExternalAddress = {},
                      .lifetime = 0};
  if (auto armed = armRemovalOf(state, RemovalTransport::kDatagram,
                                {.address = state.gateway, .port = kPcpServerPort},
                                buildPcpMapRequest(state.pcpRemoval));
      !armed) {
    return armed;
  }
  auto socket = base::UdpSocket::bind({.address = state.localAddress, .port = 0});
  if (!socket) return base::failure(socket.error());
  PcpMapRequest request = state.pcpRemoval;
  request.lifetime = state.lease;
  auto answer = pcpExchange(
      *socket, state.gateway, buildPcpMapRequest(request),
      [&](std::span<const uint8_t> datagram) { return parsePcpMapResponse(datagram, request); },
      deadline);
  if (!answer) return base::failure(Error::wrap("PCP mapping", answer.error()));
  const auto* response = std::get_if<PcpResponse>(&*answer);
  if (response == nullptr) return base::failure("PCP mapping: the router speaks NAT-PMP only");
  if (response->resultCode != PcpResultCode::kSuccess || !response->assignedExternal) {
    return base::failure("PCP mapping: " + resultCodeName(response->resultCode));
  }
  state.external = *response->assignedExternal;
  state.lease = response->lifetime;
  return {};
}

Status removeWithPcp(const State& state, RouterClock::time_point deadline) {
  auto socket = base::UdpSocket::bind({.address = state.localAddress, .port = 0});
  if (!socket) return base::failure(socket.error());
  auto answer = pcpExchange(
      *socket, state.gateway, state.removal,
      [&](std::span<const uint8_t> datagram) {
        return parsePcpMapResponse(datagram, state.pcpRemoval);
      },
      deadline);
  if (!answer) return base::failure(Error::wrap("PCP removal", answer.error()));
  const auto* response = std::get_if<PcpResponse>(&*answer);
  if (response == nullptr || response->resultCode != PcpResultCode::kSuccess) {
    return base::failure("PCP removal refused");
  }
  return {};
}

std::vector<SoapArgument> deleteArguments(uint16_t externalPort) {
  return {{"NewRemoteHost", ""},
          {"NewExternalPort", std::to_string(externalPort)},
          {"NewProtocol", "UDP"}};
}

Status mapWithUpnp(State& state, RouterClock::time_point deadline) {
  const uint16_t internalPort = state.internalPort;
  auto control = findControl(state.gateway, state.localAddress, deadline);
  if (!control) return base::failure(Error::wrap("UPnP", control.error()));
  auto address = upnpExternalAddress(*control, state.gateway, state.localAddress, deadline);
  if (!address) return base::failure(Error::wrap("UPnP external address", address.error()));
  if (!*address) return base::failure("UPnP: no external address");
  // Armed only here, once the control URL that the removal goes to is known.
  std::vector<SoapArgument> arguments = deleteArguments(internalPort);
  const std::string removal = buildSoapRequest(control->url, state.gateway, control->serviceType,
                                               "DeletePortMapping", arguments);
  state.control = *control;
  if (auto armed = armRemovalOf(
          state, RemovalTransport::kStream, {.address = state.gateway, .port = control->url.port},
          std::span(reinterpret_cast<const uint8_t*>(removal.data()), removal.size()));
      !armed) {
    return armed;
  }
  arguments.insert(arguments.end(),
                   {
                       {"NewInternalPort", std::to_string(internalPort)},
                       {"NewInternalClient", addressText(state.localAddress)},
                       {"NewEnabled", "1"},
                       {"NewPortMappingDescription", std::string(kMappingDescription)},
                       {"NewLeaseDuration", std::to_string(state.lease)},
                   });
  auto added =
      soapCall(*control, state.gateway, state.localAddress, "AddPortMapping", arguments, deadline);
  if (!added) return base::failure(Error::wrap("UPnP mapping", added.error()));
  if (added->fault) {
    if (added->errorCode == kOnlyPermanentLeases) {
      return base::failure("UPnP mapping: the router grants only permanent leases (" +
                           upnpFaultText(added->errorCode) + ")");
    }
    return base::failure("UPnP mapping: " + upnpFaultText(added->errorCode));
  }
  state.external = {.address = **address, .port = internalPort};
  return {};
}

Status removeWithUpnp(const State& state, RouterClock::time_point deadline) {
  const std::string request(state.removal.begin(), state.removal.end());
  auto answer =
      httpExchange(state.localAddress, state.gateway, state.control->url.port, request, deadline);
  if (!answer) return base::failure(Error::wrap("UPnP removal", answer.error()));
  auto soap = parseSoapAnswer(answer->status, answer->body);
  if (!soap) return base::failure(Error::wrap("UPnP removal", soap.error()));
  if (soap->fault) return base::failure("UPnP removal: " + upnpFaultText(soap->errorCode));
  return {};
}

}  // namespace

Expected<RouterMapping> mapUdpPort(Protocol protocol, const Ipv4Address& gateway,
                                   const Ipv4Address& localAddress, uint16_t internalPort,
                                   uint32_t leaseSeconds, RouterClock::time_point deadline) {
  if (leaseSeconds == 0) return base::failure("a mapping needs a lease of at least a second");
  auto state = std::make_unique<State>();
  state->protocol = protocol;
  state->gateway = gateway;
  state->localAddress = localAddress;
  state->internalPort = internalPort;
  state->lease = leaseSeconds;
  Status mapped;
  switch (protocol) {
    case Protocol::kNatPmp:
      mapped = mapWithNatPmp(*state, deadline);
      break;
    case Protocol::kPcp:
      mapped = mapWithPcp(*state, deadline);
      break;
    case Protocol::kUpnp:
      mapped = mapWithUpnp(*state, deadline);
      break;
  }
  if (!mapped) {
    // A request that may have reached the router is taken back at once, by
    // the destructor of a mapping that holds its removal.
    if (state->armed) {
      const RouterMapping failed(std::move(state));
    }
    return base::failure(mapped.error());
  }
  return RouterMapping(std::move(state));
}

RouterMapping::RouterMapping(std::unique_ptr<State> state) : state_(std::move(state)) {}
RouterMapping::RouterMapping(RouterMapping&&) noexcept = default;
RouterMapping& RouterMapping::operator=(RouterMapping&& other) noexcept {
  if (this != &other) {
    removeBeforeLeaving();
    state_ = std::move(other.state_);
  }
  return *this;
}

RouterMapping::~RouterMapping() { removeBeforeLeaving(); }

void RouterMapping::removeBeforeLeaving() {
  if (!state_) return;
  // Nobody is left to tell of a removal that failed; the mapping then lapses
  // with its short lease.
  [[maybe_unused]] const Status removed = remove(RouterClock::now() + kRemovalWait);
}

Protocol RouterMapping::protocol() const { return state_->protocol; }
Ipv4Endpoint RouterMapping::external() const { return state_->external; }
uint32_t RouterMapping::leaseSeconds() const { return state_->lease; }

Status RouterMapping::remove(RouterClock::time_point deadline) {
  if (!state_ || state_->removed) return {};
  state_->removed = true;
  Status removed;
  switch (state_->protocol) {
    case Protocol::kNatPmp:
      removed = removeWithNatPmp(*state_, deadline);
      break;
    case Protocol::kPcp:
      removed = removeWithPcp(*state_, deadline);
      break;
    case Protocol::kUpnp:
      removed = removeWithUpnp(*state_, deadline);
      break;
  }
  // Disarmed only now: a signal during the removal sends it once more, which
  // removes nothing twice.
  state_->armed.reset();
  return removed;
}

}  // namespace diag
