// The HTTPS client against the stand-in service over real TLS, verified with
// the stand-in's own test CA: what goes out on the wire, connection reuse,
// the body cap, failures before and after the answer's headers, redirects,
// certificate checks and proxies from the environment.
#include "base/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "testing/environment.h"
#include "testing/process.h"
#include "testing/standin.h"
#include "testing/standin_test.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

// What the stand-in logs of the headers libcurl sends by itself.
const std::set<std::string> kLibraryHeaders = {"Host", "Accept", "Content-Length"};

Headers headersOf(const nlohmann::json& logged) {
  Headers headers;
  for (const auto& pair : logged.at("headers")) {
    headers.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
  }
  return headers;
}

class HttpClientTest : public testsupport::StandInTest {
 protected:
  static HttpClient makeClient(std::chrono::milliseconds timeout = 10s, int maxRedirects = 10) {
    auto client = HttpClient::create({.totalTimeout = timeout, .maxRedirects = maxRedirects});
    EXPECT_TRUE(client.has_value()) << client.error().message();
    return std::move(*client);
  }

  // Scripts the answers of the stand-in's paths (see its SCENARIOS.md).
  void script(const nlohmann::json& endpoints) {
    ASSERT_TRUE(standIn_->setScenario(nlohmann::json{{"endpoints", endpoints}}.dump()));
  }

  std::string url(const std::string& path) const { return standIn_->apiBaseUrl() + path; }

  std::vector<nlohmann::json> requestsTo(const std::string& path) const {
    std::vector<nlohmann::json> found;
    for (auto& logged : standIn_->requests()) {
      if (logged.value("path", "") == path) found.push_back(std::move(logged));
    }
    return found;
  }
};

TEST_F(HttpClientTest, SendsTheCallersHeadersInOrderAndOnlyWhatTheLibraryMustAdd) {
  struct Case {
    const char* name;
    std::string method;
    Headers headers;
    std::optional<std::string> body;
  };
  const Case cases[] = {
      // The service client's body-less GET still names a content type.
      {"get",
       "GET",
       {{"Content-Type", "application/json"},
        {"User-Agent", "TARVO-NAT-CLI/1.1.1 (linux/amd64)"},
        {"Authorization", "Bearer test-token"}},
       std::nullopt},
      {"post",
       "POST",
       {{"Content-Type", "application/json"}, {"X-Second", "two"}, {"X-Empty", ""}},
       R"({"payload":"00ff","use_alt_port":false})"},
      // Without a content type of the caller's, none goes out (no form type).
      {"post without content type", "POST", {{"X-Only", "1"}}, "a=1&b=2"},
      {"post without body", "POST", {}, std::nullopt},
      // A body this large would make libcurl ask for "100 Continue" first.
      {"post with a large body",
       "POST",
       {{"Content-Type", "text/plain"}},
       std::string(1'200'000, 'p')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/headers/" + std::to_string(&c - cases);
    script({{path, {{{"status", 200}, {"body", "fine"}}}}});
    HttpClient client = makeClient();
    auto response =
        client.send({.method = c.method, .url = url(path), .headers = c.headers, .body = c.body});
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "fine");
    EXPECT_FALSE(response->bodyError.has_value());

    const auto logged = requestsTo(path);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].at("method"), c.method);
    EXPECT_EQ(logged[0].at("body"), c.body.value_or(""));
    Headers ours;
    std::set<std::string> added;
    for (const auto& [name, value] : headersOf(logged[0])) {
      if (kLibraryHeaders.contains(name)) {
        added.insert(name);
        if (name == "Content-Length") {
          EXPECT_EQ(value, std::to_string(c.body.value_or("").size()));
        }
      } else {
        ours.emplace_back(name, value);
      }
    }
    Headers expected = c.headers;
    for (auto& [name, value] : expected) {
      // The stand-in logs a credential as the start of its SHA-256 only.
      if (name == "Authorization") value = "Bearer <redacted sha256=4c5dc9b7708905f7>";
    }
    EXPECT_EQ(ours, expected);
    EXPECT_TRUE(added.contains("Host"));
    EXPECT_EQ(added.contains("Content-Length"), c.method == "POST");
  }
}

TEST_F(HttpClientTest, RequestsOfOneClientShareAConnectionAndNothingElse) {
  script({{"/first", {{{"status", 200}, {"body", "1"}}}},
          {"/second", std::vector<nlohmann::json>(2, {{"status", 200}, {"body", "2"}})}});
  HttpClient client = makeClient();
  auto first = client.send({.method = "POST",
                            .url = url("/first"),
                            .headers = {{"Content-Type", "application/json"}},
                            .body = "{\"n\":1}"});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto second =
      client.send({.method = "GET", .url = url("/second"), .headers = {{"X-Later", "yes"}}});
  ASSERT_TRUE(second.has_value()) << second.error().message();
  HttpClient other = makeClient();
  auto third = other.send({.method = "GET", .url = url("/second")});
  ASSERT_TRUE(third.has_value()) << third.error().message();

  const auto firstLog = requestsTo("/first");
  const auto secondLog = requestsTo("/second");
  ASSERT_EQ(firstLog.size(), 1u);
  ASSERT_EQ(secondLog.size(), 2u);
  EXPECT_EQ(firstLog[0].at("connection"), secondLog[0].at("connection"));
  EXPECT_NE(secondLog[0].at("connection"), secondLog[1].at("connection"));
  // The GET that follows a POST carries none of the POST's body or headers.
  EXPECT_EQ(secondLog[0].at("method"), "GET");
  EXPECT_EQ(secondLog[0].at("body"), "");
  Headers sent;
  for (const auto& header : headersOf(secondLog[0])) {
    if (!kLibraryHeaders.contains(header.first)) sent.push_back(header);
  }
  EXPECT_EQ(sent, (Headers{{"X-Later", "yes"}}));
  for (const auto& [name, value] : headersOf(secondLog[0])) EXPECT_NE(name, "Content-Length");
}

TEST_F(HttpClientTest, BodyIsCutAtTheCapWithoutAnError) {
  constexpr size_t kMiB = 1'048'576;
  struct Case {
    size_t bodySize = 0;
    std::optional<size_t> cap;
    size_t expectedSize = 0;
  };
  const Case cases[] = {
      {kMiB + kMiB / 2, kMiB, kMiB},                     // longer than the cap: cut
      {kMiB, kMiB, kMiB},                                // exactly the cap: whole
      {kMiB + kMiB / 2, std::nullopt, kMiB + kMiB / 2},  // no cap: whole
  };
  HttpClient client = makeClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bodySize) + " bytes, cap " + std::to_string(c.cap.value_or(0)));
    script({{"/big", {{{"status", 200}, {"body_size", c.bodySize}}}}});
    auto response = client.send({.method = "GET", .url = url("/big"), .maxBodyBytes = c.cap});
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->status, 200);
    EXPECT_FALSE(response->bodyError.has_value()) << response->bodyError->message();
    ASSERT_EQ(response->body.size(), c.expectedSize);
    // The stand-in's large body is one JSON string literal of x's.
    EXPECT_EQ(response->body.substr(0, 3), "\"xx");
    EXPECT_EQ(response->body.find_first_not_of('x', 1),
              c.expectedSize == c.bodySize ? c.bodySize - 1 : std::string::npos);
  }
}

// The client's total time-out in the failure tests below, and a stall far
// longer than any of them may take: a wait that ends well before the stall
// was ended by the client, however slowly the machine runs, and a loaded
// machine still finishes its handshake well within the time-out.
constexpr auto kFailureTimeout = std::chrono::milliseconds(5000);
constexpr int kStallMs = 120'000;
constexpr auto kWellBeforeTheStall = std::chrono::seconds(60);

// Failures after the status line: the answer is kept with what had arrived.
TEST_F(HttpClientTest, FailureWhileReadingTheBodyKeepsStatusAndBytesRead) {
  const std::string body(2000, 'b');
  struct Case {
    const char* name;
    nlohmann::json endpoints;
    std::optional<std::errc> code;
  };
  const Case cases[] = {
      {"connection cut",
       {{"/fail", {{{"status", 203}, {"body", body}, {"cut", true}}}}},
       std::nullopt},
      {"time-out during the body",
       {{"/fail", {{{"status", 203}, {"body", body}, {"stall_ms", kStallMs}}}}},
       std::errc::timed_out},
      {"cut after a redirect",
       {{"/fail", {{{"redirect", "/fail-target"}}}},
        {"/fail-target", {{{"status", 203}, {"body", body}, {"cut", true}}}}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.endpoints);
    HttpClient client = makeClient(kFailureTimeout);
    const auto started = Clock::now();
    auto response = client.send({.method = "GET", .url = url("/fail")});
    EXPECT_LT(Clock::now() - started, kWellBeforeTheStall);
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->status, 203);
    EXPECT_EQ(response->body, body.substr(0, body.size() / 2));
    ASSERT_TRUE(response->bodyError.has_value());
    if (c.code) {
      EXPECT_TRUE(response->bodyError->has(*c.code)) << response->bodyError->message();
    }
  }
}

// Failures before any answer: no response at all, and curl's text kept.
TEST_F(HttpClientTest, FailureBeforeTheAnswerIsAnError) {
  const std::string closedPort = "https://127.0.0.1:" + std::to_string(testsupport::freeTcpPort());
  struct Case {
    const char* name;
    nlohmann::json endpoints;
    std::string target;  // a path on the stand-in, or a whole URL
    std::string messagePart;
    std::optional<std::errc> code;
  };
  const Case cases[] = {
      {"time-out before the headers",
       {{"/slow", {{{"status", 200}, {"body", "late"}, {"delay_ms", kStallMs}}}}},
       "/slow",
       "Timeout was reached",
       std::errc::timed_out},
      {"closed without an answer",
       {{"/closed", {{{"close", true}}}}},
       "/closed",
       "Empty reply",
       std::nullopt},
      {"closed port", {}, closedPort + "/", "Couldn't connect", std::errc::connection_refused},
      {"redirect to a closed port",
       {{"/away", {{{"redirect", closedPort + "/x"}}}}},
       "/away",
       "Couldn't connect",
       std::errc::connection_refused},
      {"redirect to plain HTTP",
       {{"/plain", {{{"redirect", "http://127.0.0.1:1/x"}}}}},
       "/plain",
       "Protocol \"http\" not supported",
       std::nullopt},
      {"too many redirects",
       {{"/loop", std::vector<nlohmann::json>(5, {{"redirect", "/loop"}})}},
       "/loop",
       "redirects",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.endpoints);
    HttpClient client = makeClient(kFailureTimeout, 2);
    const std::string target = c.target.starts_with("/") ? url(c.target) : c.target;
    const auto started = Clock::now();
    auto response = client.send({.method = "GET", .url = target});
    EXPECT_LT(Clock::now() - started, kWellBeforeTheStall);
    ASSERT_FALSE(response.has_value()) << "status " << response->status;
    EXPECT_TRUE(response.error().message().starts_with("GET " + target + ": "))
        << response.error().message();
    EXPECT_NE(response.error().message().find(c.messagePart), std::string::npos)
        << response.error().message();
    if (c.code) {
      EXPECT_TRUE(response.error().has(*c.code)) << response.error().message();
    }
  }
}

// Requests that cannot go out as asked fail before anything is sent; a line
// break in a header would let its value smuggle in a header of its own.
TEST_F(HttpClientTest, RefusesRequestsItCannotSendFaithfully) {
  const HttpRequest cases[] = {
      {.method = "GET",
       .url = url("/refused"),
       .headers = {{"Authorization", "Bearer a\r\nX-Evil: 1"}}},
      {.method = "GET", .url = url("/refused"), .headers = {{"Bad Name", "1"}}},
      {.method = "GET", .url = url("/refused"), .body = "a GET has no body"},
      {.method = "PUT", .url = url("/refused")},
  };
  HttpClient client = makeClient();
  for (const HttpRequest& request : cases) {
    SCOPED_TRACE(request.method + " " + (request.headers.empty() ? "" : request.headers[0].first));
    auto response = client.send(request);
    EXPECT_FALSE(response.has_value());
  }
  EXPECT_TRUE(requestsTo("/refused").empty());
}

// Work that must go on during an exchange is called while the exchange is
// under way: the stand-in holds its answer until a file exists, and only the
// callback makes that file. (Held for good otherwise, the request would end
// in the client's time-out.)
TEST_F(HttpClientTest, CallsBackWhileTheExchangeIsUnderWay) {
  testsupport::TempDir dir;
  const std::string released = dir.path() + "/released";
  script({{"/held", {{{"wait_for_file", released}}}}});
  HttpClient client = makeClient(60s);
  int calls = 0;
  auto response = client.send({.method = "GET",
                               .url = url("/held"),
                               .whileWaiting =
                                   [&] {
                                     if (calls++ == 0) std::ofstream(released).flush();
                                   },
                               .waitStep = 20ms});
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->status, 404);
  EXPECT_GE(calls, 1);
  // A request without a callback is sent just as well, on the same
  // connection.
  auto plain = client.send({.method = "GET", .url = url("/held")});
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  const auto requests = requestsTo("/held");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["connection"], requests[1]["connection"]);
}

TEST_F(HttpClientTest, FollowsRedirectsOnTheSameOriginAndReportsTheFinalAnswer) {
  script({{"/moved", {{{"redirect", "/moved-twice"}}}},
          {"/moved-twice", {{{"redirect", url("/destination")}}}},
          {"/destination", {{{"status", 202}, {"body", "arrived"}}}}});
  HttpClient client = makeClient();
  auto response = client.send({.method = "GET", .url = url("/moved")});
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->status, 202);
  EXPECT_EQ(response->body, "arrived");
  EXPECT_FALSE(response->bodyError.has_value());
  EXPECT_EQ(requestsTo("/destination").size(), 1u);
}

TEST_F(HttpClientTest, UntrustedCertificateFails) {
  testsupport::TempDir otherCa;
  auto generated = testsupport::runProgram(
      "/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                           "/CN=Another test CA", "-keyout", otherCa.path() + "/key.pem", "-out",
                           otherCa.path() + "/ca.pem"});
  ASSERT_TRUE(generated.has_value()) << generated.error().message();
  ASSERT_EQ(generated->exitStatus, 0) << generated->err;

  std::optional<HttpClient> client;
  {
    // The trust store is read when the client is created.
    testsupport::ScopedEnvironment otherTrust({{"SSL_CERT_FILE", otherCa.path() + "/ca.pem"}});
    client.emplace(makeClient());
  }
  auto response = client->send({.method = "GET", .url = url("/api/cli/check-limit.php")});
  ASSERT_FALSE(response.has_value());
  EXPECT_NE(response.error().message().find("certificate"), std::string::npos)
      << response.error().message();
  EXPECT_TRUE(requestsTo("/api/cli/check-limit.php").empty());
}

TEST_F(HttpClientTest, HonoursProxySettingsFromTheEnvironment) {
  const std::string deadProxy = "http://127.0.0.1:" + std::to_string(testsupport::freeTcpPort());
  struct Case {
    std::map<std::string, std::optional<std::string>> environment;
    bool reachesTheService;
  };
  const Case cases[] = {
      {{{"HTTPS_PROXY", deadProxy}}, false},
      {{{"https_proxy", deadProxy}}, false},
      {{{"HTTPS_PROXY", deadProxy}, {"NO_PROXY", "127.0.0.1"}}, true},
      {{{"https_proxy", deadProxy}, {"no_proxy", "localhost,127.0.0.1"}}, true},
  };
  script({{"/via", std::vector<nlohmann::json>(2, {{"status", 200}, {"body", "direct"}})}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.environment.begin()->first + (c.reachesTheService ? " bypassed" : ""));
    testsupport::ScopedEnvironment proxy(c.environment);
    HttpClient client = makeClient();
    auto response = client.send({.method = "GET", .url = url("/via")});
    EXPECT_EQ(response.has_value(), c.reachesTheService)
        << (response ? response->body : response.error().message());
  }
  EXPECT_EQ(requestsTo("/via").size(), 2u);
}

}  // namespace
}  // namespace base
