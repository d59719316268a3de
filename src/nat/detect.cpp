#include "nat/detect.h"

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

// The observations of one detection, all made on one socket so that they
// concern the same NAT mapping. From binding 1 on every operation waits
// through the detection socket, whose verdict on the mapping goes with each
// observation.
class SocketObservations final : public StunBindings, public FilteringProbes {
 public:
  SocketObservations(base::UdpSocket& socket, const DetectionSettings& settings)
      : socket_(socket),
        settings_(settings),
        serverA_(settings.servers[0]),
        serverB_(settings.servers[1]) {}

  Observation<Ipv4Endpoint> bind(BindingTarget target) override {
    const stunServer& server = target == BindingTarget::kServerBFirstPort ? serverB_ : serverA_;
    const int port =
        target == BindingTarget::kServerASecondPort ? server.Ports[1] : server.Ports[0];
    auto mapped = stunBinding(socket_, server.Host, port, settings_.binding);
    return {std::move(mapped), socket_.mappingChanged()};
  }

  base::Status keepMappingAlive(const Ipv4Endpoint& mapped) override {
    // Binding 1 has just resolved the same text, so this cannot fail in
    // practice.
    auto serverA1 = base::resolveUdp4(serverA_.Host + ":" + std::to_string(serverA_.Ports[0]));
    if (!serverA1) return base::failure(serverA1.error());
    // A refresh that no answer follows within a binding attempt's wait
    // counts as lost, as an unanswered binding attempt does.
    socket_.keepMappingAlive(*serverA1, mapped, settings_.refreshInterval,
                             settings_.binding.attemptTimeout, Clock::now());
    return {};
  }

  Observation<bool> probe(ProbeMode mode, const Ipv4Endpoint& target,
                          ProbePurpose purpose) override {
    const stunServer& server = mode == ProbeMode::kDifferentIp ? serverB_ : serverA_;
    ProbeAttempts attempts(socket_, probeClient_, target, server, mode, settings_.probe);
    return testFilteringReal(attempts, purpose);
  }

 private:
  DetectionSocket socket_;
  const DetectionSettings& settings_;
  const stunServer& serverA_;
  const stunServer& serverB_;
  ProbeClient probeClient_;
};

}  // namespace

const std::vector<stunServer> servers = {
    {build_config::kServerA, {kStunPort1, kStunPort2}, kProbePort},
    {build_config::kServerB, {kStunPort1, kStunPort2}, kProbePort},
};

base::Expected<nat::Result> detectAgainst(const DetectionSettings& settings,
                                          DetectionProgress& progress) {
  assert(settings.servers.size() >= 2 && settings.servers[0].Ports.size() >= 2 &&
         !settings.servers[1].Ports.empty());

  announceDetection(progress);
  const Clock::time_point start = Clock::now();

  // One socket carries every exchange. It is closed when it goes out of
  // scope, whichever way the detection ends.
  auto opened = base::UdpSocket::open();
  if (!opened) {
    return base::failure(
        Error::wrap(ui::T("创建 UDP socket 失败", "failed to create UDP socket"), opened.error()));
  }
  SocketObservations observations(*opened, settings);
  auto result = runDetectionProcedure(observations, observations, progress);
  if (!result) return result;
  // Whole milliseconds, the fraction cut off.
  result->DurationMs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count() /
      1'000'000;
  return result;
}

base::Expected<nat::Result> Detect(DetectionProgress& progress) {
  return detectAgainst(DetectionSettings{}, progress);
}

}  // namespace nat
