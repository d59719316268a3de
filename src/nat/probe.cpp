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

// Watches the socket until the deadline for a datagram that holds `marker`.
base::Expected<bool> listenForMarker(DetectionSocket& socket, const Marker& marker,
                                     std::chrono::milliseconds window) {
  // The window opens only now that the API has answered. A datagram that came
  // in during the HTTPS exchange has waited in the receive queue and is read
  // first.
  const auto deadline = DetectionSocket::Clock::now() + window;
  std::array<uint8_t, kMarkerSearchSize> buffer{};
  while (true) {
    auto received = socket.receiveUntil(buffer, deadline);
    if (!received) {
      if (base::isTimeout(received.error())) return false;
      if (received.error().find<MappingChanged>() != nullptr)
        return base::failure(received.error());
      return base::failure(Error::wrap("读取 UDP 回连失败", received.error()));
    }
    // Anything else on the socket (late STUN answers, an earlier attempt's
    // marker, stray traffic) is skipped. The sender is not checked: the
    // marker alone identifies this attempt's datagram.
    if (datagramCarriesMarker(std::span(buffer).first(received->size), marker)) return true;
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

base::Expected<bool> testFilteringOnce(DetectionSocket& socket, ProbeClient& client,
                                       const base::Ipv4Endpoint& target, const stunServer& server,
                                       ProbeMode mode, const ProbeSettings& settings) {
  // A fresh marker per attempt tells this attempt's datagram apart from a
  // late one of an earlier attempt.
  Marker marker{};
  if (auto drawn = base::secureRandom(marker); !drawn) {
    return base::failure(Error::wrap("生成探测标识失败", drawn.error()));
  }
  const bool useAltPort = mode == ProbeMode::kDifferentPort;
  if (auto ordered =
          requestProbeUDP(client, server.Host, server.ProbePort, target, useAltPort, marker,
                          settings, [&socket] { socket.whileWaitingElsewhere(); });
      !ordered) {
    return base::failure(ordered.error());
  }
  return listenForMarker(socket, marker, settings.listenWindow);
}

Observation<bool> ProbeAttempts::attempt() {
  auto arrived = testFilteringOnce(socket_, client_, target_, server_, mode_, settings_);
  return {std::move(arrived), socket_.mappingChanged()};
}

void ProbeAttempts::pause() {
  socket_.sleepUntil(base::UdpSocket::Clock::now() + settings_.pauseBetweenAttempts);
}

LossTally ProbeAttempts::lossSoFar() {
  LossTally tally = bindingAttempts_;
  tally += socket_.lossSoFar(base::UdpSocket::Clock::now());
  return tally;
}

bool datagramCarriesMarker(std::span<const uint8_t> datagram, const Marker& marker) {
  if (datagram.size() < kMarkerSize) return false;
  return containsMarker(datagram.first(std::min(datagram.size(), kMarkerSearchSize)), marker);
}

bool containsMarker(std::span<const uint8_t> data, std::span<const uint8_t, kMarkerSize> marker) {
  return !std::ranges::search(data, marker).empty();
}

}  // namespace nat
