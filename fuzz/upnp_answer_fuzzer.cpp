// Feeds arbitrary bytes to the UPnP readers, which see whatever a host on the
// local network sends: an SSDP reply, an HTTP answer, and the description and
// SOAP bodies inside it. The first byte picks the gateway's last address byte,
// so that the URL check is reached with both answers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "diag/upnp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const diag::Ipv4Address gateway{192, 168, 1, size > 0 ? data[0] : uint8_t{1}};

  if (const auto location = diag::ssdpLocation(bytes)) {
    if (location->empty() || location->size() > diag::kUpnpMaxUrlSize) std::abort();
    if (const auto url = diag::gatewayUrl(*location, gateway)) {
      // What reaches a request line has no byte that could end or split it.
      for (const char c : url->path) {
        if (c <= 0x20 || c >= 0x7F) std::abort();
      }
      if (url->path.empty() || url->path[0] != '/' || url->port == 0) std::abort();
    }
  }
  if (const auto url = diag::gatewayUrl(text, gateway)) {
    if (url->path.empty() || url->path[0] != '/') std::abort();
  }

  const auto answer = diag::parseHttpAnswer(text);
  if (answer && answer->body.size() > diag::kUpnpMaxAnswerSize) std::abort();
  const std::string_view body = answer ? std::string_view(answer->body) : text;
  if (const auto service = diag::parseDescription(body, "http://192.168.1.1:5000/rootDesc.xml")) {
    if (!service->serviceType.starts_with("urn:schemas-upnp-org:service:WAN")) std::abort();
  }
  for (const int status : {200, 500}) {
    const auto soap = diag::parseSoapAnswer(status, body);
    if (soap && status == 500 && !soap->fault) std::abort();
  }
  return 0;
}
