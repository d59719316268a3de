// The UPnP messages on bytes: which URLs count as the gateway's, what an SSDP
// reply and an HTTP answer must look like, and what libminiupnpc's parsers
// make of a description and of SOAP answers as routers send them.
#include "diag/upnp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace diag {
namespace {

const Ipv4Address kGateway{192, 168, 1, 1};

std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(GatewayUrl, KeepsOnlyPlainHttpOnTheGatewaysOwnAddress) {
  struct Row {
    std::string url;
    std::optional<GatewayUrl> expected;
  };
  const std::vector<Row> rows{
      // The usual form, and the scheme in capitals.
      {"http://192.168.1.1:5000/rootDesc.xml", GatewayUrl{5000, "/rootDesc.xml"}},
      {"HTTP://192.168.1.1/desc?x=1", GatewayUrl{80, "/desc?x=1"}},
      // No path is the root.
      {"http://192.168.1.1:49152", GatewayUrl{49152, "/"}},
      // Another host on the LAN, or one that only starts like the gateway.
      {"http://192.168.1.2:5000/rootDesc.xml", std::nullopt},
      {"http://192.168.1.10/rootDesc.xml", std::nullopt},
      {"http://192.168.1.1.example/rootDesc.xml", std::nullopt},
      // A name, which a resolver could point anywhere.
      {"http://router.lan:5000/rootDesc.xml", std::nullopt},
      // A user part that hides the real host, and a backslash that some
      // readers take for a slash.
      {"http://192.168.1.1@198.51.100.7/rootDesc.xml", std::nullopt},
      {"http://192.168.1.1:5000\\@198.51.100.7/", std::nullopt},
      // Leading zeros, which some readers take for octal.
      {"http://192.168.001.1/rootDesc.xml", std::nullopt},
      // Other schemes, and none.
      {"https://192.168.1.1/rootDesc.xml", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"192.168.1.1:5000/rootDesc.xml", std::nullopt},
      // Ports out of range or not decimal.
      {"http://192.168.1.1:0/x", std::nullopt},
      {"http://192.168.1.1:65536/x", std::nullopt},
      {"http://192.168.1.1:+80/x", std::nullopt},
      {"http://192.168.1.1:/x", std::nullopt},
      // Bytes that would end or split a request line, and a fragment.
      {"http://192.168.1.1/a b", std::nullopt},
      {"http://192.168.1.1/a\r\nX-Injected: 1", std::nullopt},
      {"http://192.168.1.1/a#b", std::nullopt},
      // Longer than any real IGD's.
      {"http://192.168.1.1/" + std::string(kUpnpMaxUrlSize, 'a'), std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(gatewayUrl(row.url, kGateway), row.expected) << row.url;
  }
}

TEST(SsdpLocation, ReadsTheLocationOfAGatewayDevicesReply) {
  const std::string reply =
      "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n"
      "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
      "USN: uuid:1::urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nEXT:\r\n"
      "location:  http://192.168.1.1:5000/rootDesc.xml \r\n\r\n";
  EXPECT_EQ(ssdpLocation(bytesOf(reply)), "http://192.168.1.1:5000/rootDesc.xml");

  // Each datagram is written over two lines or more.
  // NOLINTBEGIN(bugprone-suspicious-missing-comma)
  const std::vector<std::string> refused{
      // A search, not a reply, and a reply that is not a success.
      "M-SEARCH * HTTP/1.1\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
      "LOCATION: http://192.168.1.1/\r\n\r\n",
      "HTTP/1.1 404 Not Found\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
      "LOCATION: http://192.168.1.1/\r\n\r\n",
      // Some other kind of device.
      "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:MediaServer:1\r\n"
      "LOCATION: http://192.168.1.1/\r\n\r\n",
      // No location, an empty one, and two that disagree.
      "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n",
      "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
      "LOCATION:\r\n\r\n",
      "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
      "LOCATION: http://192.168.1.1/a\r\nLOCATION: http://192.168.1.1/b\r\n\r\n",
      // A header line without a colon.
      "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
      "garbage\r\nLOCATION: http://192.168.1.1/\r\n\r\n",
      "",
  };
  // NOLINTEND(bugprone-suspicious-missing-comma)
  for (const std::string& datagram : refused) {
    EXPECT_EQ(ssdpLocation(bytesOf(datagram)), std::nullopt) << datagram;
  }
}

TEST(HttpAnswer, TakesTheBodyAsItsLengthSays) {
  auto answer = parseHttpAnswer("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello, and more");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "hello");

  // Without a length the body is what came before the connection closed.
  answer = parseHttpAnswer("HTTP/1.0 500 Internal Server Error\nServer: x\n\n<fault/>");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(answer->body, "<fault/>");
}

TEST(HttpAnswer, RefusesWhatItCannotReadSafely) {
  const std::vector<std::pair<std::string, std::string>> rows{
      {"", "no status line"},
      {"ICY 200 OK\r\n\r\n", "not HTTP/1.x"},
      {"HTTP/1.1 2x0 OK\r\n\r\n", "malformed status line"},
      {"HTTP/1.1 2000 OK\r\n\r\n", "malformed status line"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", "headers cut short"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", "body cut short"},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "malformed Content-Length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc",
       "malformed Content-Length"},
      // Chunks would need a decoder; an HTTP/1.0 request never gets them.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "transfer coding not accepted"},
      {"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", "malformed header line"},
      {"HTTP/1.1 200 OK\r\n\r\n" + std::string(kUpnpMaxAnswerSize + 1, 'x'), "body too large"},
  };
  for (const auto& [bytes, reason] : rows) {
    const auto answer = parseHttpAnswer(bytes);
    ASSERT_FALSE(answer) << bytes.substr(0, 60);
    EXPECT_EQ(answer.error().message(), "HTTP answer: " + reason) << bytes.substr(0, 60);
  }
}

constexpr std::string_view kDescription =
    "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
    "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
    "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
    "<serviceList><service>"
    "<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>"
    "<controlURL>/ctl/CmnIfCfg</controlURL></service></serviceList>"
    "<deviceList><device>"
    "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
    "<serviceList><service>"
    "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
    "<controlURL>/ctl/IPConn</controlURL><SCPDURL>/WANIPCn.xml</SCPDURL>"
    "</service></serviceList></device></deviceList></device></deviceList></device></root>";

TEST(Description, GivesTheConnectionServiceResolvedAgainstItsOwnUrl) {
  const auto service = parseDescription(kDescription, "http://192.168.1.1:5000/rootDesc.xml");
  ASSERT_TRUE(service);
  EXPECT_EQ(service->serviceType, "urn:schemas-upnp-org:service:WANIPConnection:1");
  EXPECT_EQ(service->controlUrl, "http://192.168.1.1:5000/ctl/IPConn");
}

TEST(Description, AUrlBaseElsewhereLeadsOffTheGateway) {
  std::string description(kDescription);
  description.insert(description.find("<device>"), "<URLBase>http://198.51.100.7:80/</URLBase>");
  const auto service = parseDescription(description, "http://192.168.1.1:5000/rootDesc.xml");
  ASSERT_TRUE(service);
  EXPECT_EQ(gatewayUrl(service->controlUrl, kGateway), std::nullopt) << service->controlUrl;
}

TEST(Description, WithoutAConnectionServiceGivesNothing) {
  std::string description(kDescription);
  const std::string_view type = "WANIPConnection:1";
  description.replace(description.find(type), type.size(), "WANIPConnection:9");
  EXPECT_EQ(parseDescription(description, "http://192.168.1.1:5000/rootDesc.xml"), std::nullopt);
  EXPECT_EQ(parseDescription("not xml at all", "http://192.168.1.1/"), std::nullopt);
}

TEST(SoapAnswer, ReadsAResponseAndAFault) {
  auto answer = parseSoapAnswer(
      200,
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<s:Body><u:GetStatusInfoResponse xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
      "<NewConnectionStatus>Connected</NewConnectionStatus>"
      "<NewLastConnectionError>ERROR_NONE</NewLastConnectionError>"
      "</u:GetStatusInfoResponse></s:Body></s:Envelope>");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_FALSE(answer->fault);
  EXPECT_EQ(answer->value("NewConnectionStatus"), "Connected");
  EXPECT_EQ(answer->value("NewUptime"), std::nullopt);

  answer = parseSoapAnswer(
      500,
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
      "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
      "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>725</errorCode>"
      "<errorDescription>OnlyPermanentLeasesSupported</errorDescription></UPnPError>"
      "</detail></s:Fault></s:Body></s:Envelope>");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_TRUE(answer->fault);
  EXPECT_EQ(answer->errorCode, 725);
}

TEST(SoapAnswer, RefusesOtherStatusesAndAnEmptyFault) {
  auto answer = parseSoapAnswer(404, "");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "SOAP answer: HTTP status 404");
  answer = parseSoapAnswer(500, "<html>oops</html>");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "SOAP answer: status 500 without a fault");
}

TEST(SoapRequest, EscapesItsTextAndCountsItsBody) {
  const std::vector<SoapArgument> arguments{{"NewPortMappingDescription", "a<b&\"c\""}};
  const std::string request = buildSoapRequest(GatewayUrl{5000, "/ctl/IPConn"}, kGateway,
                                               "urn:schemas-upnp-org:service:WANIPConnection:1",
                                               "AddPortMapping", arguments);
  EXPECT_TRUE(request.starts_with("POST /ctl/IPConn HTTP/1.0\r\nHost: 192.168.1.1:5000\r\n"))
      << request;
  EXPECT_NE(request.find("SOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:1"
                         "#AddPortMapping\"\r\n"),
            std::string::npos);
  EXPECT_NE(request.find("<NewPortMappingDescription>a&lt;b&amp;&quot;c&quot;"
                         "</NewPortMappingDescription>"),
            std::string::npos);
  const size_t bodyStart = request.find("\r\n\r\n") + 4;
  const std::string lengthHeader =
      "Content-Length: " + std::to_string(request.size() - bodyStart) + "\r\n";
  EXPECT_NE(request.find(lengthHeader), std::string::npos) << request;
}

}  // namespace
}  // namespace diag
