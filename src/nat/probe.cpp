#include "nat/probe.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/hex.h"
#include "base/json.h"
#include "base/random.h"
#include "build_config.h"
#include "nat/detection_socket.h"

namespace nat {
namespace {

using base::Error;

constexpr std::chrono::milliseconds kProbeTimeout{8000};
// The probe API's answer matters only by its status; its body is kept for
// the error text of a refused order, and a body this large is no longer
// worth downloading.
constexpr size_t kMaxBodyBytes = size_t{1} << 20;

// The six members in sorted key order, which is also the order peers see.
std::string probeRequestBody(std::string_view probeHost, int probePort,
                             const base::Ipv4Endpoint& target, bool useAltPort,
                             std::span<const uint8_t, kMarkerSize> payload) {
  nlohmann::ordered_json body;
  body["payload"] = base::hexEncode(payload);
  body["probe_host"] = probeHost;
  body["probe_port"] = probePort;
  body["target_ip"] = target.addressText();
  body["target_port"] = target.port;
  body["use_alt_port"] = useAltPort;
  return base::json::encode(body);
}

// Watches the socket until the deadline for a datagram that holds one of
// `markers`: true when one came, false when the deadline passed.
base::Expected<bool> listenForMarkers(DetectionSocket& socket, const std::vector<Marker>& markers,
                                      DetectionSocket::Clock::time_point deadline) {
  std::array<uint8_t, kMarkerSearchSize> buffer{};
  while (true) {
    auto received = socket.receiveUntil(buffer, deadline);
    if (!received) {
      if (base::isTimeout(received.error())) return false;
      if (received.error().find<MappingChanged>() != nullptr)
        return base::failure(received.error());
      return base::failure(Error::wrap("读取 UDP 回连失败", received.error()));
    }
    // Anything else on the socket (late STUN answers, the other probe's
    // marker, stray traffic) is skipped. The sender is not checked: the
    // marker alone identifies this probe's datagram.
    const auto datagram = std::span(buffer).first(received->size);
    if (std::ranges::any_of(markers, [&](const Marker& marker) {
          return datagramCarriesMarker(datagram, marker);
        })) {
      return true;
    }
  }
}

}  // namespace

const std::string probeAPIURL = std::string(build_config::kApiBaseUrl) + "/api/cli/probe-send.php";

base::Expected<base::HttpClient*> ProbeClient::get() {
  if (!client_) {
    auto created = base::HttpClient::create(base::HttpClientOptions{.totalTimeout = kProbeTimeout});
    if (!created) return base::failure(created.error());
    client_.emplace(std::move(*created));
  }
  return &*client_;
}

base::Status requestProbeUDP(ProbeClient& client, std::string_view probeHost, int probePort,
                             const base::Ipv4Endpoint& target, bool useAltPort,
                             std::span<const uint8_t, kMarkerSize> payload,
                             const ProbeSettings& settings,
                             const std::function<void()>& whileWaiting) {
  auto http = client.get();
  if (!http) return base::failure(Error::wrap("构造探测 API 请求失败", http.error()));
  // Only the content type is set: the order carries no credentials and no
  // client identification of its own.
  const base::HttpRequest request{
      .method = "POST",
      .url = settings.apiUrl,
      .headers = {{"Content-Type", "application/json"}},
      .body = probeRequestBody(probeHost, probePort, target, useAltPort, payload),
      .maxBodyBytes = kMaxBodyBytes,
      .whileWaiting = whileWaiting,
  };
  auto response = (*http)->send(request);
  if (!response) return base::failure(Error::wrap("请求探测 API 失败", response.error()));
  // A body that broke off is not reported: what arrived of it is the body.
  if (response->status == 200) return {};
  return base::failure("探测 API 返回 " + std::to_string(response->status) + ": " + response->body);
}

base::Expected<ProbeRound> probeRound(DetectionSocket& socket, ProbeClient& client,
                                      const base::Ipv4Endpoint& target, const stunServer& server,
                                      ProbeMode mode, const ProbeSettings& settings, int orders,
                                      const std::function<int(int)>& more) {
  using Clock = DetectionSocket::Clock;
  ProbeRound round;
  std::optional<Clock::time_point> lastSent;
  std::optional<Clock::time_point> lastAnswer;
  const bool useAltPort = mode == ProbeMode::kDifferentPort;
  // Listens until `until`; true once a marker of the round has come.
  auto listen = [&](Clock::time_point until) -> base::Expected<bool> {
    auto arrived = listenForMarkers(socket, round.markers, until);
    if (arrived && *arrived) round.arrived = true;
    return arrived;
  };
  // One order, after the spacing since the one before it, during which the
  // socket is watched.
  auto place = [&]() -> base::Expected<bool> {
    if (lastSent) {
      auto arrived = listen(*lastSent + settings.orderSpacing);
      if (!arrived || *arrived) return arrived;
    }
    ++round.ordered;
    // A fresh marker per order tells its datagram apart from the other
    // probe's.
    Marker marker{};
    if (auto drawn = base::secureRandom(marker); !drawn) {
      ++round.failed;
      round.lastError = Error::wrap("生成探测标识失败", drawn.error());
      return false;
    }
    round.markers.push_back(marker);
    const Clock::time_point sent = Clock::now();
    lastSent = sent;
    if (auto ordered =
            requestProbeUDP(client, server.Host, server.ProbePort, target, useAltPort, marker,
                            settings, [&socket] { socket.whileWaitingElsewhere(); });
        !ordered) {
      ++round.failed;
      round.lastError = ordered.error();
      return false;
    }
    round.placed.push_back(sent);
    // The order's window opens only now that the API has answered; a datagram
    // that came in during the HTTPS exchange has waited in the receive queue
    // and is read first.
    lastAnswer = Clock::now();
    return false;
  };
  for (int i = 0; i < orders; ++i) {
    auto arrived = place();
    if (!arrived) return base::failure(arrived.error());
    if (*arrived) return round;
  }
  // Once a marker that was due would have come, the orders still wanted are
  // placed into the same window, and so are those that the round trips
  // counted later in it ask for: an order placed in the window costs less
  // time than one in the next attempt would.
  if (more && lastAnswer) {
    Clock::time_point check = *lastAnswer + settings.earlyOrdersAfter;
    while (check < *lastAnswer + settings.listenWindow) {
      auto arrived = listen(check);
      if (!arrived) return base::failure(arrived.error());
      if (*arrived) return round;
      const int add = more(round.ordered);
      for (int i = 0; i < add; ++i) {
        auto placed = place();
        if (!placed) return base::failure(placed.error());
        if (*placed) return round;
      }
      // Added orders' markers are overdue in their turn before more can be.
      check = add > 0 ? *lastAnswer + settings.earlyOrdersAfter : check + settings.checkEvery;
    }
  }
  // The last order that the API took gets its whole window.
  if (lastAnswer) {
    round.windowEnd = *lastAnswer + settings.listenWindow;
    auto arrived = listen(round.windowEnd);
    if (!arrived) return base::failure(arrived.error());
  }
  return round;
}

base::Expected<bool> testFilteringOnce(DetectionSocket& socket, ProbeClient& client,
                                       const base::Ipv4Endpoint& target, const stunServer& server,
                                       ProbeMode mode, const ProbeSettings& settings) {
  auto round = probeRound(socket, client, target, server, mode, settings, 1, {});
  if (!round) return base::failure(round.error());
  if (round->failed > 0) return base::failure(std::move(*round->lastError));
  return round->arrived;
}

AttemptOutcome ProbeAttempts::attempt(int orders, const MoreOrders& more) {
  using Clock = DetectionSocket::Clock;
  if (!started_) started_ = Clock::now();
  AttemptOutcome outcome;
  ProbeSettings spaced = settings_;
  spaced.orderSpacing = std::max<std::chrono::milliseconds>(
      settings_.orderSpacing,
      std::chrono::ceil<std::chrono::milliseconds>(socket_.refreshes().unseenOutage(Clock::now())));
  auto round = probeRound(socket_, client_, target_, server_, mode_, spaced, orders, more);
  outcome.mappingChanged = socket_.mappingChanged();
  if (!round) {
    outcome.ordered = orders;
    outcome.failed = orders;
    outcome.lastError = std::move(round.error());
    return outcome;
  }
  outcome.ordered = round->ordered;
  outcome.failed = round->failed;
  outcome.lastError = std::move(round->lastError);
  if (round->arrived || round->placed.empty()) {
    outcome.arrived = round->arrived;
    return outcome;
  }
  // On a path that has lost nothing a missing marker counts as it always
  // did. Once anything was lost, the misses are judged only when the
  // refreshes sent up to the window's end can be: a marker that comes
  // meanwhile is still an arrival.
  const bool lossSeen = socket_.anyUnanswered(round->windowEnd, Clock::now());
  if (lossSeen) {
    auto late = listenForMarkers(socket_, round->markers,
                                 round->windowEnd + socket_.refreshes().evidenceDelay());
    outcome.mappingChanged = socket_.mappingChanged();
    if (late && *late) {
      outcome.arrived = true;
      return outcome;
    }
  }
  const Clock::time_point now = Clock::now();
  for (const Clock::time_point placed : round->placed) {
    if (lossSeen && socket_.refreshes().mayHaveBeenOut(placed, round->windowEnd, now)) {
      ++outcome.unjudged;
    } else {
      ++outcome.misses;
    }
  }
  return outcome;
}

void ProbeAttempts::readUntil(std::chrono::steady_clock::time_point until) {
  // Reading lets the refreshes' answers count as they come, where a sleep
  // would leave them queued and the round trips sent meanwhile unanswered;
  // anything else that comes now is dropped, as after a window. A socket that
  // can no longer be read (a changed mapping shows at the next attempt) is
  // waited on all the same.
  if (!listenForMarkers(socket_, {}, until)) socket_.sleepUntil(until);
}

void ProbeAttempts::pause() {
  readUntil(base::UdpSocket::Clock::now() + settings_.pauseBetweenAttempts);
}

LossTally ProbeAttempts::lossSoFar() { return socket_.lossSoFar(base::UdpSocket::Clock::now()); }

bool ProbeAttempts::waitForRoundTrips() {
  using Clock = DetectionSocket::Clock;
  const Clock::duration oneOrderAttempts =
      kMaxProbeAttempts * (settings_.listenWindow + settings_.pauseBetweenAttempts);
  if (!started_ || Clock::now() - *started_ >= oneOrderAttempts) return false;
  readUntil(Clock::now() + settings_.pauseBetweenAttempts);
  return true;
}

LossTally ProbeAttempts::recentLoss() { return socket_.recentLoss(base::UdpSocket::Clock::now()); }

bool datagramCarriesMarker(std::span<const uint8_t> datagram, const Marker& marker) {
  if (datagram.size() < kMarkerSize) return false;
  return containsMarker(datagram.first(std::min(datagram.size(), kMarkerSearchSize)), marker);
}

bool containsMarker(std::span<const uint8_t> data, std::span<const uint8_t, kMarkerSize> marker) {
  return !std::ranges::search(data, marker).empty();
}

}  // namespace nat
