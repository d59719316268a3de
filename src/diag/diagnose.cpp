#include "diag/diagnose.h"

#include <array>
#include <optional>
#include <thread>
#include <utility>

#include "diag/layers.h"
#include "diag/route.h"
#include "diag/router.h"
#include "nat/detection_socket.h"
#include "nat/probe_attempts.h"

namespace diag {
namespace {

using Clock = std::chrono::steady_clock;

// The probe API takes 20 orders a minute from one address, and the detection
// just before may have made two probes' worth of attempts; the proof keeps
// within what is left. Past it the proof cannot tell, as under loss.
constexpr int kProbeOrdersPerMinute = 20;
constexpr int kMaxProofOrders = kProbeOrdersPerMinute - 2 * nat::kMaxProbeAttempts;
static_assert(kMaxProofOrders >= nat::kAttemptsOnASoundPath);

// The proof's attempts: each one orders a probe from Server B to the public
// address at the mapped external port and watches the mapped socket for its
// marker. The path's loss is what the detection counted on the same way out,
// so a lost marker is never a verdict here either.
class MappingProbeAttempts final : public nat::FilteringAttempts {
 public:
  MappingProbeAttempts(base::UdpSocket& socket, const base::Ipv4Endpoint& target,
                       const DiagnosisSettings& settings, const nat::LossTally& pathLoss)
      : plain_(socket), target_(target), settings_(settings), pathLoss_(pathLoss) {}

  nat::AttemptOutcome attempt(int orders, const MoreOrders& /*more*/) override {
    nat::AttemptOutcome outcome;
    outcome.ordered = orders;
    const int allowed = std::min(orders, kMaxProofOrders - orders_);
    if (allowed <= 0) {
      outcome.failed = orders;
      outcome.lastError = base::Error("the probe orders that the proof may make are used up");
      return outcome;
    }
    orders_ += allowed;
    auto round = nat::probeRound(plain_, client_, target_, settings_.serverB,
                                 nat::ProbeMode::kDifferentIp, settings_.probe, allowed, {});
    if (!round) {
      outcome.failed = allowed;
      outcome.lastError = std::move(round.error());
      return outcome;
    }
    // Without refreshes there is nothing to tell an outage by: every missed
    // marker counts, and the rule of attempts answers for the loss.
    outcome.arrived = round->arrived;
    outcome.failed = round->failed + (orders - allowed);
    outcome.lastError = std::move(round->lastError);
    if (!outcome.arrived) outcome.misses = static_cast<int>(round->placed.size());
    return outcome;
  }
  void pause() override { std::this_thread::sleep_for(settings_.probe.pauseBetweenAttempts); }
  nat::LossTally lossSoFar() override { return pathLoss_; }

  int orders() const { return orders_; }

 private:
  nat::PlainDetectionSocket plain_;
  nat::ProbeClient client_;
  base::Ipv4Endpoint target_;
  const DiagnosisSettings& settings_;
  nat::LossTally pathLoss_;
  int orders_ = 0;
};

// The protocols in the order in which they are asked to map: PCP and NAT-PMP
// take one datagram each way, UPnP an HTTP exchange.
constexpr std::array kMappingOrder = {Protocol::kPcp, Protocol::kNatPmp, Protocol::kUpnp};

// Tries `mapping` of `socket`'s port with the probe, then removes it.
MappingReport probeMapping(RouterMapping& mapping, base::UdpSocket& socket,
                           const Ipv4Address& publicAddress, const nat::LossTally& pathLoss,
                           const DiagnosisSettings& settings) {
  MappingReport proof{.via = mapping.protocol(),
                      .external = mapping.external(),
                      .leaseSeconds = mapping.leaseSeconds()};
  // The mapping's external address is the router's; the internet reaches it
  // at the public address, which is the router's own only when the router is
  // the only NAT. The probe goes where the internet would send.
  const base::Ipv4Endpoint target{.address = publicAddress, .port = mapping.external().port};
  MappingProbeAttempts attempts(socket, target, settings, pathLoss);
  const nat::Observation<bool> seen =
      nat::testFilteringReal(attempts, nat::ProbePurpose::kJudgeFiltering);
  proof.probeOrders = attempts.orders();
  // Removed before the report is shown; a removal that gets no answer is
  // left to the lease.
  [[maybe_unused]] const base::Status removed =
      mapping.remove(Clock::now() + settings.routerBudget);
  // The mapping was made either way: probes that could not tell (too many
  // lost, or the probe orders themselves failed) leave its reach unknown,
  // never "not made".
  if (seen.outcome) {
    proof.outcome = *seen.outcome ? ProvenMapping::kMarkerIn : ProvenMapping::kMarkerOut;
  } else {
    proof.outcome = ProvenMapping::kUndecided;
  }
  return proof;
}

// Maps a fresh socket's port with the first protocol that answered and will
// map it, and tries the mapping with the probe. The mapping is removed when
// this returns, whichever way.
MappingReport proveMapping(const RouterAnswers& router, const Route& route,
                           const Ipv4Address& publicAddress, const nat::LossTally& pathLoss,
                           const DiagnosisSettings& settings) {
  MappingReport proof;
  auto socket = base::UdpSocket::bind(base::Ipv4Endpoint{.address = route.source, .port = 0});
  if (!socket) return proof;
  auto bound = socket->localEndpoint();
  if (!bound) return proof;
  for (Protocol protocol : kMappingOrder) {
    if (!router.of(protocol).answer.answered) continue;
    auto mapping = mapUdpPort(protocol, *route.gateway, route.source, bound->port,
                              settings.leaseSeconds, Clock::now() + settings.routerBudget);
    if (mapping) return probeMapping(*mapping, *socket, publicAddress, pathLoss, settings);
    proof.outcome = ProvenMapping::kFailed;
  }
  return proof;
}

std::optional<base::Ipv4Endpoint> stunEndpoint(const nat::stunServer& server, size_t port) {
  if (port >= server.Ports.size()) return std::nullopt;
  auto resolved = base::resolveUdp4(server.Host + ":" + std::to_string(server.Ports[port]));
  if (!resolved) return std::nullopt;
  return *resolved;
}

PortsReport localPortOf(const Facts& facts) {
  PortsReport ports{.localPortKept = localPortKept(facts)};
  if (ports.localPortKept) {
    ports.localPort = facts.localPort;
    ports.mappedPort = facts.mapped->port;
  }
  return ports;
}

// The pattern, where the mapping is not endpoint-independent: the
// detection's own new mappings, then one binding from each of a few fresh
// sockets, to A's first port, B's, A's second in turn.
PortsReport measurePorts(const Facts& facts, const DiagnosisSettings& settings,
                         ExtraBindings& bindings) {
  PortsReport ports = localPortOf(facts);
  if (!facts.mapped || !facts.mapped2 || !facts.mapped3) return ports;
  ports.change = changeBetween(*facts.mapped, *facts.mapped2, *facts.mapped3);
  if (endpointIndependent(facts)) return ports;
  std::vector<base::Ipv4Endpoint> servers;
  const std::array targets{std::pair{&settings.serverA, size_t{0}},
                           std::pair{&settings.serverB, size_t{0}},
                           std::pair{&settings.serverA, size_t{1}}};
  for (const auto& [server, port] : targets) {
    if (auto endpoint = stunEndpoint(*server, port)) servers.push_back(*endpoint);
  }
  ports.observed =
      detectionMappings(facts.localPort, *facts.mapped, *facts.mapped2, *facts.mapped3);
  for (const NewMapping& entry : freshMappings(bindings, servers)) {
    ports.observed.push_back(entry);
  }
  ports.bindings = bindings.sent();
  ports.pattern = classifyPorts(ports.observed);
  return ports;
}

// The way out as the route gives it, with the detection socket's port.
WayOut wayOutOf(const std::optional<Route>& route, uint16_t localPort) {
  if (!route) return {};
  return {.known = true,
          .gateway = route->gateway,
          .local = base::Ipv4Endpoint{.address = route->source, .port = localPort}};
}

// The detection's facts with what the diagnosis has gathered so far.
Facts factsOf(const Facts& detected, const DiagnosisReport& report) {
  Facts facts = detected;
  facts.local = report.wayOut.local;
  facts.gateway = report.wayOut.gateway;
  facts.natPmp = report.router.natPmp.answer;
  facts.pcp = report.router.pcp.answer;
  facts.upnp = report.router.upnp.answer;
  facts.provenMapping = report.mapping.outcome;
  facts.pattern = report.ports.pattern;
  facts.hairpin = report.hairpin.outcome;
  return facts;
}

}  // namespace

DiagnosisReport diagnoseAgainst(const nat::Result& result, base::UdpSocket* detectionSocket,
                                const DiagnosisSettings& settings) {
  const Facts detected = detectionFacts(result);
  DiagnosisReport report;

  const auto serverA = stunEndpoint(settings.serverA, 0);
  std::optional<Route> route;
  if (serverA) {
    if (auto found = routeTowards(serverA->address)) route = *found;
  }
  report.wayOut = wayOutOf(route, result.LocalPort);

  if (route && route->gateway) {
    report.router =
        queryRouter(*route->gateway, route->source, Clock::now() + settings.routerBudget);
    if (detected.publicAddress) {
      report.mapping =
          proveMapping(report.router, *route, *detected.publicAddress, result.PathLoss, settings);
    }
  }

  // Without a NAT there is nothing to allocate ports and no router to turn
  // datagrams around.
  const bool noNat = withoutNat(factsOf(detected, report));
  ExtraBindings bindings(settings.bindingTiming);
  report.ports = noNat ? localPortOf(detected) : measurePorts(detected, settings, bindings);

  // Last: some firewalls take a datagram to one's own public address for an
  // attack and drop the flow.
  if (!noNat && detectionSocket != nullptr && serverA) {
    report.hairpin =
        testHairpin(*detectionSocket, *serverA, bindings, result.PathLoss, settings.hairpinTiming);
  }

  report.diagnosis = diagnose(factsOf(detected, report));
  return report;
}

DiagnosisReport Diagnose(const nat::Result& result, base::UdpSocket* detectionSocket) {
  return diagnoseAgainst(result, detectionSocket, DiagnosisSettings{});
}

}  // namespace diag
