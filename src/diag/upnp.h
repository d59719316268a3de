// UPnP IGD as a client on the local network speaks it to its gateway, free of
// I/O: the SSDP search and the reading of its replies, the HTTP requests and
// answers of the device description and of the SOAP actions, and the check
// that keeps every URL on the gateway itself. The XML of the description and
// of the SOAP answers is read by libminiupnpc's parsers; the framing around
// it is ours, so that every size is bounded and no redirect is followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "diag/address.h"

namespace diag {

inline constexpr uint16_t kSsdpPort = 1900;
inline constexpr Ipv4Address kSsdpGroup{239, 255, 255, 250};
// A description or SOAP answer larger than this is refused, not cut: a real
// IGD's description is a few kilobytes.
inline constexpr size_t kUpnpMaxAnswerSize = size_t{64} * 1024;
// Longer URLs are refused; libminiupnpc keeps each URL of a description in a
// buffer of 128 bytes, so a real IGD's are shorter.
inline constexpr size_t kUpnpMaxUrlSize = 256;

// A URL of the form http://A.B.C.D[:PORT]/PATH whose host is the gateway.
struct GatewayUrl {
  uint16_t port = 80;
  // Starts with '/'; printable ASCII without spaces.
  std::string path;

  bool operator==(const GatewayUrl&) const = default;
};

// The URL when it is plain http on the gateway's own address, written as a
// dotted-decimal address (no name, which would take a resolver and could
// name another host), with no user part and no fragment; nothing otherwise.
std::optional<GatewayUrl> gatewayUrl(std::string_view url, const Ipv4Address& gateway);

// The M-SEARCH datagram for an InternetGatewayDevice, sent to the SSDP group
// and to the gateway's port 1900 alike.
std::string buildSsdpSearch();

// The LOCATION of one SSDP reply ("HTTP/1.1 200 OK" with an ST or NT naming
// an InternetGatewayDevice or a WAN connection service); nothing when the
// datagram is anything else.
std::optional<std::string> ssdpLocation(std::span<const uint8_t> datagram);

// An HTTP/1.0 request with Connection: close, so that the answer is never
// chunked and ends where the connection does.
std::string buildHttpGet(const GatewayUrl& url, const Ipv4Address& gateway);

struct SoapArgument {
  std::string name;
  std::string value;
};

// A SOAP action of `serviceType` at its control URL. Names and values are
// written as XML text with its special characters escaped.
std::string buildSoapRequest(const GatewayUrl& control, const Ipv4Address& gateway,
                             std::string_view serviceType, std::string_view action,
                             std::span<const SoapArgument> arguments);

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// A complete HTTP/1.x answer as read until the connection closed: the status
// line, the headers (no chunked transfer coding) and a body as long as its
// Content-Length says, when it says. Fails on anything else.
base::Expected<HttpAnswer> parseHttpAnswer(std::string_view bytes);

// What an IGD's description says about its WAN connection service: the
// service type (WANIPConnection or WANPPPConnection) and its control URL as
// the description resolves it against its own URL.
struct IgdService {
  std::string serviceType;
  std::string controlUrl;
};

// The first WAN connection service of a description fetched from
// `descriptionUrl`; nothing when it names none.
std::optional<IgdService> parseDescription(std::string_view body, std::string_view descriptionUrl);

// A SOAP answer: the values of the action's response, or a fault with the
// UPnP error code that its detail carries (0 when it carries none).
struct SoapAnswer {
  bool fault = false;
  int errorCode = 0;
  std::vector<std::pair<std::string, std::string>> values;

  // The value of one element, or nothing.
  std::optional<std::string> value(std::string_view name) const;
};

// The body of an answer with status 200 or 500 (the status a SOAP fault comes
// with); fails on a body that is neither a response nor a fault.
base::Expected<SoapAnswer> parseSoapAnswer(int status, std::string_view body);

}  // namespace diag
