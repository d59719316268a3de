#include "nat/probe.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/hex.h"
#include "base/json.h"
#include "base/random.h"
#include "build_config.h"
#include "nat/refresh.h"

namespace nat {
namespace {

using base::Error;

constexpr std::chrono::milliseconds kProbeTimeout{8000};
// The probe API's answer matters only by its status; its body is kept for
// the error text of a refused order, and a body this large is no longer
// worth downloading.
constexpr size_t kMaxBodyBytes = size_t{1} << 20;
constexpr int kAttempts = 2;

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
base::Expected<bool> listenForMarker(base::UdpSocket& socket, const Marker& marker,
                                     std::chrono::milliseconds window,
                                     MappingRefresher* refresher) {
  const base::ReadDeadlineScope deadlineScope(socket);
  // The window opens only now that the API has answered. A datagram that came
  // in during the HTTPS exchange has waited in the receive queue and is read
  // first.
  socket.setReadDeadline(base::UdpSocket::Clock::now() + window);
  std::array<uint8_t, kReceiveBufferSize> buffer{};
  while (true) {
    auto received = receiveKeepingAlive(socket, refresher, buffer);
    if (!received) {
      if (base::isTimeout(received.error())) return false;
      return base::failure(Error::wrap("读取 UDP 回连失败", received.error()));
    }
    // Anything else on the socket (late STUN answers, an earlier attempt's
    // marker, stray traffic) is skipped. The sender is not checked: the
    // marker alone identifies this attempt's datagram.
    if (datagramCarriesMarker(std::span(buffer).first(received->size), marker)) return true;
  }
}

// The pause between two attempts, during which the mapping is kept alive as
// well. Datagrams are not read here; the next window reads them.
void pause(std::chrono::milliseconds length, MappingRefresher* refresher) {
  const auto until = std::chrono::steady_clock::now() + length;
  if (refresher != nullptr) {
    refresher->sleepUntil(until);
  } else {
    std::this_thread::sleep_until(until);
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
                             const ProbeSettings& settings) {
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
  };
  auto response = (*http)->send(request);
  if (!response) return base::failure(Error::wrap("请求探测 API 失败", response.error()));
  // A body that broke off is not reported: what arrived of it is the body.
  if (response->status == 200) return {};
  return base::failure("探测 API 返回 " + std::to_string(response->status) + ": " + response->body);
}

base::Expected<bool> testFilteringOnce(base::UdpSocket& socket, ProbeClient& client,
                                       const base::Ipv4Endpoint& target, const stunServer& server,
                                       ProbeMode mode, const ProbeSettings& settings,
                                       MappingRefresher* refresher) {
  // A fresh marker per attempt tells this attempt's datagram apart from a
  // late one of an earlier attempt.
  Marker marker{};
  if (auto drawn = base::secureRandom(marker); !drawn) {
    return base::failure(Error::wrap("生成探测标识失败", drawn.error()));
  }
  const bool useAltPort = mode == ProbeMode::kDifferentPort;
  if (auto ordered = requestProbeUDP(client, server.Host, server.ProbePort, target, useAltPort,
                                     marker, settings);
      !ordered) {
    return base::failure(ordered.error());
  }
  return listenForMarker(socket, marker, settings.listenWindow, refresher);
}

base::Expected<bool> testFilteringReal(base::UdpSocket& socket, ProbeClient& client,
                                       const base::Ipv4Endpoint& target, const stunServer& server,
                                       ProbeMode mode, const ProbeSettings& settings,
                                       MappingRefresher* refresher) {
  std::optional<Error> lastError;
  bool anyAttemptCompleted = false;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // A single datagram can be lost on its way, so one miss is not yet a
    // verdict; the pause lets a congested path drain before the retry.
    if (attempt > 0) pause(settings.pauseBetweenAttempts, refresher);
    auto arrived = testFilteringOnce(socket, client, target, server, mode, settings, refresher);
    if (!arrived) {
      // A changed mapping leaves nothing for a second attempt to observe.
      if (arrived.error().find<MappingChanged>() != nullptr) return arrived;
      lastError = std::move(arrived.error());
      continue;
    }
    if (*arrived) return true;
    anyAttemptCompleted = true;
  }
  // A window that ran out is an observation; only when no attempt got that
  // far is there nothing to judge the filtering on.
  if (anyAttemptCompleted) return false;
  return base::failure(std::move(*lastError));
}

bool datagramCarriesMarker(std::span<const uint8_t> datagram, const Marker& marker) {
  if (datagram.size() < kMarkerSize) return false;
  return containsMarker(datagram.first(std::min(datagram.size(), kReceiveBufferSize)), marker);
}

bool containsMarker(std::span<const uint8_t> data, std::span<const uint8_t, kMarkerSize> marker) {
  return !std::ranges::search(data, marker).empty();
}

}  // namespace nat
