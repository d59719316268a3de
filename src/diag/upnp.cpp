/*
 * Builds the requests and reads the replies of UPnP gateway control as plain text, without opening
 * a socket. The functions chain: ssdpLocation gives a URL, gatewayUrl checks it and splits it for
 * buildHttpGet, parseDescription finds the service and its control URL, and buildSoapRequest and
 * parseSoapAnswer carry an action to that service. parseHttpAnswer sits between a raw answer and
 * the two body parsers. Replies come from the network, so sizes are checked before miniupnpc reads
 * a body, and unusable input ends in nullopt or an error.
 */
#include "diag/upnp.h"

#include <miniupnpc/igd_desc_parse.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpreplyparse.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>

#include "base/ascii.h"

namespace diag {
namespace {

using base::Expected;

// The only WAN connection services that libminiupnpc's description parser
// picks out; anything else never reaches a request line or a header.
constexpr std::array<std::string_view, 3> kConnectionServices{
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};
// Stops before the version number, so a device that answers as version 2 matches as well as
// version 1.
constexpr std::string_view kIgdDevice = "urn:schemas-upnp-org:device:InternetGatewayDevice:";

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         base::equalsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Splits off one line ending in LF (a CR before it dropped); nothing when no
// line end is left.
std::optional<std::string_view> takeLine(std::string_view& text) {
  // A tail without LF stays in `text`, so a cut-off line is never handed out as a complete one.
  const size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Both views point into the text being parsed and are valid only as long as it is.
struct Header {
  std::string_view name;
  std::string_view value;
};

// One "Name: value" line; nothing for a line without a colon or with an
// empty name.
std::optional<Header> splitHeader(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  return Header{.name = line.substr(0, colon), .value = trim(line.substr(colon + 1))};
}

// Refuses spaces and control characters, CR and LF among them, because the path later goes
// unescaped into a request line. Bytes from 0x80 up fail whether char is signed or not: they are
// either negative or above 0x7E.
bool isUrlCharacter(char c) { return c > 0x20 && c < 0x7F && c != '\\' && c != '#' && c != '"'; }

// The whole text has to be digits: "80x" stops early and fails the end check, and from_chars
// accepts neither a sign nor leading blanks here. The callers' limits of at most nine digits also
// keep the value well within 32 bits.
std::optional<uint32_t> decimal(std::string_view digits, size_t maxDigits) {
  if (digits.empty() || digits.size() > maxDigits) return std::nullopt;
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::string hostHeader(const GatewayUrl& url, const Ipv4Address& gateway) {
  return addressText(gateway) + ":" + std::to_string(url.port);
}

std::string escapeXml(std::string_view text) {
  std::string escaped;
  // One pass over the input, so the ampersand of an entity already written is not escaped again.
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&apos;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// The three digits of an HTTP/1.x status line.
Expected<uint32_t> statusCode(std::string_view statusLine) {
  if (!startsWithNoCase(statusLine, "HTTP/1.0 ") && !startsWithNoCase(statusLine, "HTTP/1.1 ")) {
    return base::failure("HTTP answer: not HTTP/1.x");
  }
  // Both prefixes are nine characters long, so the code sits at 9 to 11 and substr cannot start
  // past the end. "HTTP/1.1 20" fails for having two digits, "HTTP/1.1 2000" because index 12 is
  // not a space.
  const std::string_view code = statusLine.substr(9, 3);
  const auto status = decimal(code, 3);
  if (!status || code.size() != 3 || *status < 100 ||
      (statusLine.size() > 12 && statusLine[12] != ' ')) {
    return base::failure("HTTP answer: malformed status line");
  }
  return *status;
}

}  // namespace

std::optional<GatewayUrl> gatewayUrl(std::string_view url, const Ipv4Address& gateway) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() > kUpnpMaxUrlSize || !startsWithNoCase(url, kScheme)) return std::nullopt;
  if (!std::all_of(url.begin(), url.end(), isUrlCharacter)) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  const size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? "/" : rest.substr(slash);

  GatewayUrl result{.port = 80, .path = std::string(path)};
  std::string_view host = authority;
  if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    // Five digits still allow 99999, hence the separate upper bound. A colon with nothing after it
    // fails too, as decimal refuses empty text.
    const auto port = decimal(authority.substr(colon + 1), 5);
    if (!port || *port == 0 || *port > 65535) return std::nullopt;
    result.port = static_cast<uint16_t>(*port);
  }
  const auto address = parseAddress(host);
  if (!address || *address != gateway) return std::nullopt;
  return result;
}

// MX lets a device delay its reply by up to a second, so the caller has to listen at least that
// long.
std::string buildSsdpSearch() {
  return "M-SEARCH * HTTP/1.1\r\n"
         "HOST: 239.255.255.250:1900\r\n"
         "MAN: \"ssdp:discover\"\r\n"
         "MX: 1\r\n"
         "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
         "\r\n";
}

// Needs a 200 status, an ST that names a gateway device and one distinct LOCATION, in whichever
// order the headers come. The URL is returned as received; comparing its host with the gateway is
// the work of gatewayUrl.
std::optional<std::string> ssdpLocation(std::span<const uint8_t> datagram) {
  std::string_view text(reinterpret_cast<const char*>(datagram.data()), datagram.size());
  const auto status = takeLine(text);
  if (!status || !startsWithNoCase(*status, "HTTP/1.1 200")) return std::nullopt;
  std::optional<std::string_view> location;
  bool gatewayDevice = false;
  while (auto line = takeLine(text)) {
    if (line->empty()) break;
    const auto header = splitHeader(*line);
    if (!header) return std::nullopt;
    if (base::equalsIgnoringAsciiCase(header->name, "LOCATION")) {
      // Two different locations in one reply leave it unclear which counts.
      if (location && *location != header->value) return std::nullopt;
      location = header->value;
    } else if (base::equalsIgnoringAsciiCase(header->name, "ST")) {
      gatewayDevice = header->value.starts_with(kIgdDevice);
    }
  }
  if (!location || !gatewayDevice || location->empty() || location->size() > kUpnpMaxUrlSize) {
    return std::nullopt;
  }
  return std::string(*location);
}

// HTTP/1.0 with "Connection: close" asks for an answer that ends with the connection. That fits
// parseHttpAnswer, which refuses transfer codings and, without a Content-Length, takes all the
// remaining bytes as the body.
std::string buildHttpGet(const GatewayUrl& url, const Ipv4Address& gateway) {
  return "GET " + url.path + " HTTP/1.0\r\nHost: " + hostHeader(url, gateway) +
         "\r\nConnection: close\r\n\r\n";
}

// The body is built first because its byte count goes into Content-Length. `serviceType` and
// `action` are escaped in the XML but go into the SOAPAction header as they are, so they must hold
// no quotes or line breaks; the service types that parseDescription returns are fixed strings that
// meet this.
std::string buildSoapRequest(const GatewayUrl& control, const Ipv4Address& gateway,
                             std::string_view serviceType, std::string_view action,
                             std::span<const SoapArgument> arguments) {
  std::string body =
      "<?xml version=\"1.0\"?>\r\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:";
  body += escapeXml(action);
  body += " xmlns:u=\"";
  body += escapeXml(serviceType);
  body += "\">";
  for (const SoapArgument& argument : arguments) {
    const std::string name = escapeXml(argument.name);
    body += '<';
    body += name;
    body += '>';
    body += escapeXml(argument.value);
    body += "</";
    body += name;
    body += '>';
  }
  body += "</u:";
  body += escapeXml(action);
  body += "></s:Body></s:Envelope>\r\n";
  return "POST " + control.path + " HTTP/1.0\r\nHost: " + hostHeader(control, gateway) +
         "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"" +
         std::string(serviceType) + "#" + std::string(action) +
         "\"\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

// Expects the complete answer, since missing bytes are an error and not a request for more. With
// "Content-Length: 5", three body bytes fail as cut short, while eight are trimmed to five.
Expected<HttpAnswer> parseHttpAnswer(std::string_view bytes) {
  std::string_view text = bytes;
  const auto statusLine = takeLine(text);
  if (!statusLine) return base::failure("HTTP answer: no status line");
  const auto status = statusCode(*statusLine);
  if (!status) return base::failure(status.error());
  std::optional<size_t> contentLength;
  bool headersEnded = false;
  while (auto line = takeLine(text)) {
    if (line->empty()) {
      headersEnded = true;
      break;
    }
    const auto header = splitHeader(*line);
    if (!header) return base::failure("HTTP answer: malformed header line");
    if (base::equalsIgnoringAsciiCase(header->name, "Content-Length")) {
      const auto length = decimal(header->value, 9);
      // A repeated Content-Length passes only if it states the same number; otherwise the end of
      // the body would be ambiguous.
      if (!length || (contentLength && *contentLength != *length)) {
        return base::failure("HTTP answer: malformed Content-Length");
      }
      contentLength = *length;
    } else if (base::equalsIgnoringAsciiCase(header->name, "Transfer-Encoding") &&
               !base::equalsIgnoringAsciiCase(header->value, "identity")) {
      // Chunk sizes would otherwise stay in the body and reach the XML parsers as text.
      return base::failure("HTTP answer: transfer coding not accepted");
    }
  }
  // The loop also ends when no LF is left; only the flag tells that from a proper blank line.
  if (!headersEnded) return base::failure("HTTP answer: headers cut short");
  if (contentLength) {
    if (*contentLength > text.size()) return base::failure("HTTP answer: body cut short");
    text = text.substr(0, *contentLength);
  }
  // Checked after the trim, so surplus bytes beyond Content-Length do not count.
  if (text.size() > kUpnpMaxAnswerSize) return base::failure("HTTP answer: body too large");
  return HttpAnswer{.status = static_cast<int>(*status), .body = std::string(text)};
}

// The control URL comes out of the router's description and may name a different host, so it has
// to go through gatewayUrl, which also yields the form that buildSoapRequest takes.
std::optional<IgdService> parseDescription(std::string_view body, std::string_view descriptionUrl) {
  if (body.size() > kUpnpMaxAnswerSize || descriptionUrl.size() > kUpnpMaxUrlSize) {
    return std::nullopt;
  }
  // The library's structures are large C arrays; they live on the heap.
  auto data = std::make_unique<IGDdatas>();
  parserootdesc(body.data(), static_cast<int>(body.size()), data.get());
  // strnlen keeps the read inside the array even if the text fills it without a terminator.
  const std::string_view serviceType(data->first.servicetype,
                                     strnlen(data->first.servicetype, MINIUPNPC_URL_MAXSIZE));
  if (std::find(kConnectionServices.begin(), kConnectionServices.end(), serviceType) ==
      kConnectionServices.end()) {
    return std::nullopt;
  }
  // GetUPNPUrls wants a C string, and a string_view need not end in a null.
  const std::string url(descriptionUrl);
  UPNPUrls urls{};
  GetUPNPUrls(&urls, data.get(), url.c_str(), 0);
  std::optional<IgdService> service;
  if (urls.controlURL != nullptr) {
    service = IgdService{.serviceType = std::string(serviceType), .controlUrl = urls.controlURL};
  }
  FreeUPNPUrls(&urls);
  return service;
}

std::optional<std::string> SoapAnswer::value(std::string_view name) const {
  // The first match wins, in document order, because parseSoapAnswer has undone the library's
  // reversed order.
  for (const auto& [key, text] : values) {
    if (key == name) return text;
  }
  return std::nullopt;
}

// A router's refusal is a successful parse with `fault` set; the error result is for answers that
// cannot be used. Status 500 is read like 200 because SOAP sends its faults with it: a 500 whose
// body holds errorCode 718 gives `fault` true and `errorCode` 718.
Expected<SoapAnswer> parseSoapAnswer(int status, std::string_view body) {
  if (status != 200 && status != 500) {
    return base::failure("SOAP answer: HTTP status " + std::to_string(status));
  }
  if (body.size() > kUpnpMaxAnswerSize) return base::failure("SOAP answer: too large");
  NameValueParserData data{};
  ParseNameValue(body.data(), static_cast<int>(body.size()), &data);
  SoapAnswer answer;
  bool faultSeen = false;
  for (const NameValue* entry = data.l_head; entry != nullptr; entry = entry->l_next) {
    const std::string name(entry->name, strnlen(entry->name, sizeof entry->name));
    const std::string value(entry->value, strnlen(entry->value, sizeof entry->value));
    // Either element marks a fault, even under status 200.
    if (name == "faultcode" || name == "errorCode") faultSeen = true;
    answer.values.emplace_back(name, value);
  }
  ClearNameValueList(&data);
  // The library builds its list newest first.
  std::reverse(answer.values.begin(), answer.values.end());
  if (status == 500 || faultSeen) {
    // A 500 without a fault element says nothing about the action, so it is not passed on as the
    // router's refusal.
    if (!faultSeen) return base::failure("SOAP answer: status 500 without a fault");
    answer.fault = true;
    if (const auto code = answer.value("errorCode")) {
      // Text that is not a number of up to four digits becomes 0, and the fault still stands.
      answer.errorCode = static_cast<int>(decimal(*code, 4).value_or(0));
    }
  }
  return answer;
}

}  // namespace diag
