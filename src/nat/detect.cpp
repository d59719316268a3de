#include "nat/detect.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "build_config.h"
#include "nat/detection_socket.h"
#include "ui/language.h"

namespace nat {
namespace {

using base::Error;
using base::Ipv4Endpoint;

using Clock = std::chrono::steady_clock;

// The STUN and probe ports are the same on both built-in servers.
constexpr int kStunPort1 = 20000;
constexpr int kStunPort2 = 20001;
constexpr int kProbePort = 20003;

// Where one server's bindings go. Its address is looked up once per
// detection, when its first binding is made, so that a server that cannot be
// resolved fails the binding that needs it, in that binding's step.
class ServerAddress {
 public:
  explicit ServerAddress(const stunServer& server) : server_(server) {}

  base::Expected<Ipv4Endpoint> withPort(int port) {
    if (!resolved_) resolved_ = base::resolveUdp4(nameWithPort(port));
    if (!*resolved_) return base::failure(resolved_->error());
    Ipv4Endpoint endpoint = **resolved_;
    endpoint.port = static_cast<uint16_t>(port);
    return endpoint;
  }

  // The server as the settings name it, which messages show.
  std::string nameWithPort(int port) const { return server_.Host + ":" + std::to_string(port); }

 private:
  const stunServer& server_;
  std::optional<base::Expected<Ipv4Endpoint>> resolved_;
};

// The observations of one detection, all made on one socket so that they
// concern the same NAT mapping. Every operation waits through the detection
// socket: the plain one for binding 1, and from then on the refresher, whose
// verdict on the mapping goes with each observation.
class SocketObservations final : public StunBindings, public FilteringProbes {
 public:
  SocketObservations(base::UdpSocket& socket, const DetectionSettings& settings)
      : plain_(socket),
        settings_(settings),
        serverA_(settings.servers[0]),
        serverB_(settings.servers[1]),
        addressA_(serverA_),
        addressB_(serverB_) {}

  Observation<Ipv4Endpoint> bind(BindingTarget target) override {
    auto [address, port] = addressOf(target);
    auto server = address.withPort(port);
    if (!server) return {base::failure(server.error()), mappingChanged()};
    if (target == BindingTarget::kServerAFirstPort) serverA1_ = *server;
    auto mapped = stunBinding(waits(), *server, settings_.binding);
    if (!mapped && mapped.error().find<NoBindingAnswer>() != nullptr) {
      mapped = base::failure(Error::withDetail(
          mapped.error().message() + ": " + address.nameWithPort(port), NoBindingAnswer{}));
    }
    return {std::move(mapped), mappingChanged()};
  }

  void keepMappingAlive(const Ipv4Endpoint& mapped) override {
    // A refresh that no answer follows within a binding attempt's wait
    // counts as lost, as an unanswered binding attempt does.
    refresher_.emplace(plain_, Refreshes::Settings{
                                   .server = serverA1_,
                                   .mapped = mapped,
                                   .interval = settings_.refreshInterval,
                                   .settle = settings_.binding.attemptTimeout,
                                   .lastSent = Clock::now(),
                               });
  }

  // The round trips of the whole detection: its bindings' attempts and the
  // refreshes while it waited.
  LossTally lossSoFar() { return waits().lossSoFar(Clock::now()); }

  Observation<bool> probe(ProbeMode mode, const Ipv4Endpoint& target,
                          ProbePurpose purpose) override {
    // The procedure probes only once the mapping is kept alive.
    assert(refresher_);
    const stunServer& server = mode == ProbeMode::kDifferentIp ? serverB_ : serverA_;
    ProbeAttempts attempts(*refresher_, probeClient_, target, server, mode, settings_.probe);
    return testFilteringReal(attempts, purpose);
  }

 private:
  std::pair<ServerAddress&, int> addressOf(BindingTarget target) {
    switch (target) {
      case BindingTarget::kServerAFirstPort:
        return {addressA_, serverA_.Ports[0]};
      case BindingTarget::kServerASecondPort:
        return {addressA_, serverA_.Ports[1]};
      case BindingTarget::kServerBFirstPort:
        break;
    }
    return {addressB_, serverB_.Ports[0]};
  }

  // Until binding 1 has answered there is no mapping to keep alive.
  DetectionSocket& waits() {
    if (refresher_) return *refresher_;
    return plain_;
  }
  std::optional<Error> mappingChanged() const {
    if (refresher_) return refresher_->mappingChanged();
    return std::nullopt;
  }

  PlainDetectionSocket plain_;
  std::optional<MappingRefresher> refresher_;
  const DetectionSettings& settings_;
  const stunServer& serverA_;
  const stunServer& serverB_;
  ServerAddress addressA_;
  ServerAddress addressB_;
  Ipv4Endpoint serverA1_;
  ProbeClient probeClient_;
};

}  // namespace

const std::vector<stunServer> servers = {
    {build_config::kServerA, {kStunPort1, kStunPort2}, kProbePort},
    {build_config::kServerB, {kStunPort1, kStunPort2}, kProbePort},
};

base::Expected<nat::Result> detectAgainst(const DetectionSettings& settings,
                                          DetectionProgress& progress,
                                          std::optional<base::UdpSocket>* kept) {
  assert(settings.servers.size() >= 2 && settings.servers[0].Ports.size() >= 2 &&
         !settings.servers[1].Ports.empty());
  assert(std::ranges::all_of(settings.servers, [](const stunServer& server) {
    return std::ranges::all_of(server.Ports,
                               [](int port) { return std::in_range<uint16_t>(port); });
  }));

  announceDetection(progress);
  const Clock::time_point start = Clock::now();

  // One socket carries every exchange. It is closed when it goes out of
  // scope, whichever way the detection ends, unless it is kept.
  auto opened = base::UdpSocket::open();
  if (!opened) {
    return base::failure(
        Error::wrap(ui::T("创建 UDP socket 失败", "failed to create UDP socket"), opened.error()));
  }
  base::Expected<nat::Result> result = [&] {
    SocketObservations observations(*opened, settings);
    auto outcome = runDetectionProcedure(observations, observations, progress);
    if (outcome) outcome->PathLoss = observations.lossSoFar();
    return outcome;
  }();
  if (!result) return result;
  if (auto local = opened->localEndpoint()) result->LocalPort = local->port;
  // Whole milliseconds, the fraction cut off.
  result->DurationMs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count() /
      1'000'000;
  if (kept != nullptr) kept->emplace(std::move(*opened));
  return result;
}

base::Expected<nat::Result> Detect(DetectionProgress& progress,
                                   std::optional<base::UdpSocket>* kept) {
  return detectAgainst(DetectionSettings{}, progress, kept);
}

}  // namespace nat
