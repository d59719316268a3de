#include "gui/gui_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gui/status_page.h"
#include "gui/status_site.h"
#include "testing/polling_flood.h"
#include "testing/raw_http.h"
#include "ui/language.h"

namespace gui {
namespace {

using nlohmann::json;

using testsupport::exchange;
using testsupport::RawConnection;
using testsupport::RawResponse;

// How often text holds part.
size_t countOf(std::string_view text, std::string_view part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

json natResult(std::string reportUrl) {
  return resultJson({.NATType = "Restricted Cone NAT",
                     .NATLevel = 2,
                     .LevelName = "NAT2",
                     .PublicIP = "203.0.113.45",
                     .MappingBehavior = "EIM",
                     .FilteringBehavior = "ADF",
                     .Connectivity = "Good",
                     .ReportURL = std::move(reportUrl)});
}

TEST(StateJson, WritesMembersInOrderAndLeavesEmptyOnesOut) {
  struct Case {
    const char* what = nullptr;
    GUIState state;
    const char* json = nullptr;
  };
  const Case cases[] = {
      {"phase only, also when empty", GUIState{}, "{\"phase\":\"\"}\n"},
      {"login", GUIState{.Phase = "login", .Message = "Initializing..."},
       "{\"phase\":\"login\",\"message\":\"Initializing...\"}\n"},
      {"every text member, in declared order",
       GUIState{.Phase = "detecting",
                .Message = "m",
                .UserCode = "ABCD-EFGH",
                .AuthURL = "https://x/device",
                .Username = "alice"},
       "{\"phase\":\"detecting\",\"message\":\"m\",\"user_code\":\"ABCD-EFGH\","
       "\"auth_url\":\"https://x/device\",\"username\":\"alice\"}\n"},
      {"markup escaped, Chinese kept",
       GUIState{.Phase = "error", .Message = "检测失败: <b>&</b>", .Username = "<x>"},
       "{\"phase\":\"error\",\"message\":\"检测失败: \\u003cb\\u003e\\u0026\\u003c/b\\u003e\","
       "\"username\":\"\\u003cx\\u003e\"}\n"},
      {"result with its keys sorted, an empty report link kept, the level a number",
       GUIState{.Phase = "result", .Result = natResult("")},
       "{\"phase\":\"result\",\"result\":{\"connectivity\":\"Good\",\"filtering_behavior\":"
       "\"ADF\",\"level_name\":\"NAT2\",\"mapping_behavior\":\"EIM\",\"nat_level\":2,"
       "\"nat_type\":\"Restricted Cone NAT\",\"public_ip\":\"203.0.113.45\",\"report_url\":\"\"}}"
       "\n"},
      {"a diagnosis after the result, its members in their own order",
       GUIState{.Phase = "result",
                .Result = nlohmann::json{{"nat_level", 1}},
                .Diagnosis = nlohmann::ordered_json{{"way_out", {{"known", false}}},
                                                    {"findings", {{{"text", "<i>"}}}}}},
       "{\"phase\":\"result\",\"result\":{\"nat_level\":1},\"diagnosis\":{\"way_out\":"
       "{\"known\":false},\"findings\":[{\"text\":\"\\u003ci\\u003e\"}]}}\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stateJson(c.state), c.json) << c.what;
  }
}

class GUIServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ui::SetLanguage("en"); }
  void TearDown() override { ui::SetLanguage("zh"); }

  // A started server; its address is kept in url_.
  std::unique_ptr<GUIServer> started() {
    auto server = GUIServer::NewGUIServer();
    auto url = server->Start();
    EXPECT_TRUE(url.has_value()) << (url ? "" : url.error().message());
    if (url) url_ = *url;
    return server;
  }

  std::string url_;
};

TEST_F(GUIServerTest, AddressCarriesPortTokenAndLanguage) {
  for (const char* language : {"zh", "en"}) {
    ui::SetLanguage(language);
    auto server = started();
    ASSERT_GT(server->port(), 0);
    EXPECT_EQ(server->token().size(), 48u);
    EXPECT_EQ(server->token().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(url_, "http://127.0.0.1:" + std::to_string(server->port()) +
                        "/web/index.html?token=" + server->token() + "&lang=" + language);
  }
}

TEST_F(GUIServerTest, TwoServersGetDifferentTokens) {
  auto first = started();
  auto second = started();
  EXPECT_NE(first->token(), second->token());
}

TEST_F(GUIServerTest, InitialStateIsInTheCurrentLanguage) {
  const std::pair<const char*, const char*> cases[] = {
      {"en", "{\"phase\":\"login\",\"message\":\"Initializing...\"}\n"},
      {"zh", "{\"phase\":\"login\",\"message\":\"正在初始化...\"}\n"},
  };
  for (const auto& [language, expected] : cases) {
    ui::SetLanguage(language);
    auto server = started();
    RawResponse response = exchange(server->port(), "GET", "/api/state?token=" + server->token());
    EXPECT_EQ(response.status, 200) << language;
    EXPECT_EQ(response.header("content-type"), "application/json");
    EXPECT_EQ(response.body, expected);
  }
}

TEST_F(GUIServerTest, StateAnswersThePublishedState) {
  auto server = started();
  const std::string path = "/api/state?token=" + server->token();
  auto state = std::make_shared<const GUIState>(
      GUIState{.Phase = "result", .Result = natResult("https://x/nat-report/AB12-cd34")});
  server->SetState(state);
  RawResponse response = exchange(server->port(), "GET", path);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, stateJson(*state));

  server->SetState(std::make_shared<const GUIState>(
      GUIState{.Phase = "detecting", .Message = "a<b", .Username = "x&y"}));
  EXPECT_EQ(exchange(server->port(), "GET", path).body,
            "{\"phase\":\"detecting\",\"message\":\"a\\u003cb\",\"username\":\"x\\u0026y\"}\n");
}

TEST_F(GUIServerTest, StateRefusesOtherMethodsAndWrongTokens) {
  auto server = started();
  const std::string& token = server->token();
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* method;
    std::string target;
    int status;
    const char* body;
  };
  const Case cases[] = {
      // The method is judged first, whatever the token.
      {"POST", "/api/state?token=" + token, 405, "method not allowed\n"},
      {"POST", "/api/state", 405, "method not allowed\n"},
      {"HEAD", "/api/state?token=" + token, 405, ""},  // HEAD answers carry no body
      {"HEAD", "/api/state", 405, ""},
      {"PUT", "/api/state?token=" + token, 405, "method not allowed\n"},
      {"DELETE", "/api/state?token=" + token, 405, "method not allowed\n"},
      {"GET", "/api/state", 403, "forbidden\n"},
      {"GET", "/api/state?token=", 403, "forbidden\n"},
      {"GET", "/api/state?token=" + std::string(48, '0'), 403, "forbidden\n"},
      {"GET", "/api/state?token=" + token + "0", 403, "forbidden\n"},
      {"GET", "/api/state?token=" + token.substr(1), 403, "forbidden\n"},
      {"GET", "/api/state?token=" + upper, 403, "forbidden\n"},
      {"GET", "/api/state?tok=" + token, 403, "forbidden\n"},
      // Only the first value counts.
      {"GET", "/api/state?token=x&token=" + token, 403, "forbidden\n"},
      {"GET", "/api/state?token=" + token + "&token=x", 200, nullptr},
      {"GET", "/api/state?lang=en&token=" + token, 200, nullptr},
  };
  for (const Case& c : cases) {
    RawResponse response = exchange(server->port(), c.method, c.target);
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.header("allow"), c.status == 405 ? "GET" : "");
    if (c.body == nullptr) {
      EXPECT_EQ(response.body, "{\"phase\":\"login\",\"message\":\"Initializing...\"}\n");
      continue;
    }
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(response.header("x-content-type-options"), "nosniff");
  }
}

TEST_F(GUIServerTest, ServesThePageAndRedirectsToIt) {
  auto server = started();
  const std::string query = "token=" + server->token() + "&lang=en";
  struct Case {
    const char* method;
    std::string target;
    int status;
    std::string location;  // for 301
  };
  const Case cases[] = {
      {"GET", "/web/index.html?" + query, 301, "./?" + query},
      {"GET", "/web/index.html", 301, "./"},
      {"GET", "/web?" + query, 301, "/web/?" + query},
      {"GET", "/web", 301, "/web/"},
      {"GET", "/web/", 200, ""},
      {"GET", "/web/?" + query, 200, ""},
      // The page is not protected by the token.
      {"HEAD", "/web/", 200, ""},
      {"HEAD", "/web/index.html?" + query, 301, "./?" + query},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    RawResponse response = exchange(server->port(), c.method, c.target);
    EXPECT_EQ(response.status, c.status);
    if (c.status == 301) {
      EXPECT_EQ(response.header("location"), c.location);
    } else {
      EXPECT_EQ(response.header("content-type"), "text/html; charset=utf-8");
      // A HEAD answer tells the length and carries no body.
      EXPECT_EQ(response.header("content-length"), std::to_string(web::kIndexHtmlText.size()));
      EXPECT_EQ(response.body, c.method == std::string("HEAD") ? "" : web::kIndexHtmlText);
    }
  }
}

// Nothing on the server is changed by a request, so only GET and HEAD are
// answered (the state only to GET); every other method is refused with the
// methods that are, the token or the path notwithstanding.
TEST_F(GUIServerTest, AnswersOnlyGetAndHead) {
  auto server = started();
  const std::string query = "?token=" + server->token() + "&lang=en";
  for (const char* method : {"POST", "PUT", "DELETE", "TRACE", "OPTIONS", "PATCH", "CONNECT"}) {
    for (const std::string& target : {"/web/" + query, "/web/index.html" + query, "/web" + query,
                                      std::string("/web/"), std::string("/nothing")}) {
      SCOPED_TRACE(std::string(method) + " " + target);
      RawResponse response = exchange(server->port(), method, target);
      EXPECT_EQ(response.status, 405);
      EXPECT_EQ(response.header("allow"), "GET, HEAD");
      EXPECT_EQ(response.body, "method not allowed\n");
      EXPECT_EQ(response.header("content-type"), "text/plain; charset=utf-8");
    }
  }
  // The address is checked first, as for every request.
  RawConnection misdirected(server->port());
  ASSERT_TRUE(misdirected.send("PUT /web/ HTTP/1.1\r\nHost: rebound.example\r\n\r\n"));
  auto response = misdirected.readAnswer();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 421);
}

TEST_F(GUIServerTest, UnknownPathsAreNotFound) {
  auto server = started();
  for (const char* target : {"/", "/favicon.ico", "/web/missing.js", "/web/sub/", "/api/state/",
                             "/api", "/api/state.json", "/webx"}) {
    SCOPED_TRACE(target);
    RawResponse response = exchange(server->port(), "GET", target);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "404 page not found\n");
    EXPECT_EQ(response.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(response.header("x-content-type-options"), "nosniff");
  }
}

// Headers of a local app page on every answer: nothing is sniffed, no
// referrer leaves the page, only the page's own script and style run, it
// talks only to its own origin and no other page may frame it.
TEST_F(GUIServerTest, EveryAnswerCarriesThePageHeaders) {
  auto server = started();
  const std::string policy = "default-src 'none'; script-src '" +
                             std::string(web::kIndexHtmlScriptHash) + "'; style-src '" +
                             std::string(web::kIndexHtmlStyleHash) +
                             "'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
                             "frame-ancestors 'none'";
  const int port = server->port();
  const std::string token = "?token=" + server->token() + "&lang=en";
  struct Case {
    std::string request;
    int status;
  };
  const Case cases[] = {
      {testsupport::request("GET", "/web/", port), 200},
      {testsupport::request("GET", "/web/" + token, port), 200},
      {testsupport::request("GET", "/web/index.html" + token, port), 301},
      {testsupport::request("GET", "/web" + token, port), 301},
      {testsupport::request("GET", "/favicon.ico", port), 404},
      {testsupport::request("GET", "/api/state" + token, port), 200},
      {testsupport::request("GET", "/api/state", port), 403},
      {testsupport::request("POST", "/api/state", port), 405},
      {testsupport::request("PUT", "/web/" + token, port), 405},
      {"GET /web/" + token + " HTTP/1.1\r\nHost: rebound.example\r\n\r\n", 421},
      {"GET /web/" + token + " HTTP/1.1\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    RawConnection connection(port);
    ASSERT_TRUE(connection.send(c.request));
    // Each answer goes out in one write (see below).
    const std::string bytes = connection.readOnce(std::chrono::seconds(10));
    auto response = testsupport::wholeAnswer(bytes);
    ASSERT_TRUE(response.has_value()) << bytes;
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->header("x-content-type-options"), "nosniff");
    EXPECT_EQ(response->header("referrer-policy"), "no-referrer");
    EXPECT_EQ(response->header("content-security-policy"), policy);
    // No cache keeps the state, nor an address or a redirect that carries
    // the token; the header comes once.
    EXPECT_EQ(response->header("cache-control"), "no-store");
    EXPECT_EQ(countOf(bytes.substr(0, bytes.find("\r\n\r\n")), "\r\nCache-Control:"), 1u);
  }
  EXPECT_TRUE(web::kIndexHtmlScriptHash.starts_with("sha256-"));
  EXPECT_EQ(web::kIndexHtmlScriptHash.size(), 7u + 44u);  // base64 of 32 bytes
}

// A page on another site whose name has been pointed at 127.0.0.1 (DNS
// rebinding) sends its own name as Host: it gets neither the state nor the
// page.
TEST_F(GUIServerTest, AnswersOnlyRequestsSentToItsOwnAddress) {
  auto server = started();
  const std::string port = std::to_string(server->port());
  const std::string state = "{\"phase\":\"login\",\"message\":\"Initializing...\"}\n";
  struct Case {
    std::string hostLines;
    int status;
    const char* body;  // nullptr: the state or the page
  };
  const Case cases[] = {
      {"Host: 127.0.0.1:" + port + "\r\n", 200, nullptr},
      {"Host: localhost:" + port + "\r\n", 200, nullptr},
      {"Host: LocalHost:" + port + "\r\n", 200, nullptr},  // host names ignore case
      {"Host: rebound.example:" + port + "\r\n", 421, "misdirected request\n"},
      {"Host: 127.0.0.1\r\n", 421, "misdirected request\n"},
      {"Host: 127.0.0.1:" + std::to_string(server->port() + 1) + "\r\n", 421,
       "misdirected request\n"},
      {"Host: 127.0.0.2:" + port + "\r\n", 421, "misdirected request\n"},
      {"Host: localhost.:" + port + "\r\n", 421, "misdirected request\n"},
      {"Host: 127.0.0.1:" + port + "\r\nHost: rebound.example\r\n", 400, "bad request\n"},
      {"Host: 127.0.0.1:" + port + "\r\nHost: 127.0.0.1:" + port + "\r\n", 400, "bad request\n"},
      {"", 400, "bad request\n"},
  };
  for (const Case& c : cases) {
    for (const std::string& target :
         {"/api/state?token=" + server->token(), std::string("/web/")}) {
      SCOPED_TRACE(c.hostLines + target);
      RawConnection connection(server->port());
      ASSERT_TRUE(connection.send("GET " + target + " HTTP/1.1\r\n" + c.hostLines +
                                  "Connection: close\r\n\r\n"));
      auto response = connection.readAnswer();
      ASSERT_TRUE(response.has_value());
      EXPECT_EQ(response->status, c.status);
      if (c.body != nullptr) {
        EXPECT_EQ(response->body, c.body);
        EXPECT_EQ(response->header("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(response->header("x-content-type-options"), "nosniff");
      } else {
        EXPECT_EQ(response->body, target == "/web/" ? std::string(web::kIndexHtmlText) : state);
      }
    }
  }
}

// The page polls on one kept-alive connection for as long as it is open, so
// the server never asks it to connect again after a few requests. Each answer
// goes out in one write, so that no part of it waits under Nagle's rule for
// the peer's delayed acknowledgement of another: one read takes it whole.
TEST_F(GUIServerTest, KeepsThePageConnectionAliveAndAnswersInOneWrite) {
  auto server = started();
  RawConnection page(server->port());
  const std::string poll =
      testsupport::request("GET", "/api/state?token=" + server->token(), server->port());
  const std::string reload = testsupport::request("GET", "/web/", server->port());
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(page.send(i % 10 == 0 ? reload : poll));
    auto response = testsupport::wholeAnswer(page.readOnce(std::chrono::seconds(10)));
    ASSERT_TRUE(response.has_value()) << "no whole answer in one read";
    EXPECT_EQ(response->status, 200);
    EXPECT_NE(response->header("connection"), "close");
  }
}

// The request line, the number of header lines and the size of the head are
// bounded; past a bound the request is refused and the connection ends,
// without the server holding on to what was sent. A body is never read.
TEST_F(GUIServerTest, BoundsWhatARequestMaySend) {
  auto server = started();
  const int port = server->port();
  std::string manyHeaders;
  for (int i = 0; i < 101; ++i) manyHeaders += "X-" + std::to_string(i) + ": x\r\n";
  // Lines of a kilobyte each.
  const auto kilobyteLines = [](int count) {
    std::string lines;
    for (int i = 0; i < count; ++i) {
      lines += "X-" + std::to_string(i) + ": " + std::string(1000, 'x') + "\r\n";
    }
    return lines;
  };
  std::string fewHeaders;
  for (int i = 0; i < 90; ++i)
    fewHeaders += "X-" + std::to_string(i) + ": " + std::string(100, 'x') + "\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    int status;  // 0: the connection ends without an answer
  };
  const Case cases[] = {
      {"90 header lines of 100 bytes", testsupport::request("GET", "/web/", port, fewHeaders), 200},
      {"a request line of 9 KiB",
       testsupport::request("GET", "/web/?" + std::string(size_t{9} * 1024, 'a'), port), 0},
      {"a head of 24 KiB", testsupport::request("GET", "/web/", port, kilobyteLines(24)), 200},
      {"101 header lines", testsupport::request("GET", "/web/", port, manyHeaders), 400},
      {"a header line of 9 KiB",
       testsupport::request("GET", "/web/", port,
                            "X-Big: " + std::string(size_t{9} * 1024, 'x') + "\r\n"),
       400},
      // Past the memory that the library gives a connection, the library
      // refuses the request itself.
      {"a head of 40 KiB", testsupport::request("GET", "/web/", port, kilobyteLines(40)), 431},
      {"a request line of 1 MiB",
       testsupport::request("GET", "/" + std::string(1 << 20, 'a'), port), 414},
      {"a header line of 1 MiB",
       testsupport::request("GET", "/web/", port, "X-Big: " + std::string(1 << 20, 'x') + "\r\n"),
       431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection connection(port);
    // The server may stop reading and close before all is sent.
    connection.send(c.bytes);
    auto response = connection.readAnswer();
    if (c.status == 0) {
      EXPECT_FALSE(response.has_value()) << response->status;
      continue;
    }
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(response->body, "bad request\n");
      EXPECT_EQ(response->header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(response->header("x-content-type-options"), "nosniff");
    }
    if (c.status != 200) {
      EXPECT_EQ(response->header("connection"), "close");
      EXPECT_TRUE(connection.closedWithin(std::chrono::seconds(10)));
    }
  }

  // Announced bodies are not waited for: the answer comes at once, and the
  // connection ends with it, as the body's bytes would be taken for the
  // next request.
  for (const char* body : {"Content-Length: 1000000\r\n", "Transfer-Encoding: chunked\r\n"}) {
    SCOPED_TRACE(body);
    RawConnection connection(port);
    ASSERT_TRUE(connection.send(testsupport::request("GET", "/web/", port, body)));
    auto response = connection.readAnswer();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->header("connection"), "close");
    EXPECT_TRUE(connection.closedWithin(std::chrono::seconds(10)));
  }
  EXPECT_EQ(exchange(port, "GET", "/web/").status, 200);
}

// Sends `bytes` on a connection of its own, and gives the one answer that
// comes back before the server ends the connection; none when no answer
// came, or when a second one did.
std::optional<RawResponse> theOnlyAnswer(int port, const std::string& bytes) {
  RawConnection connection(port);
  EXPECT_TRUE(connection.send(bytes));
  auto first = connection.readAnswer();
  if (!first) return std::nullopt;
  EXPECT_EQ(first->header("connection"), "close");
  EXPECT_TRUE(connection.closedWithin(std::chrono::seconds(10)));
  if (auto second = connection.readAnswer(std::chrono::milliseconds(1))) {
    ADD_FAILURE() << "also answered: " << second->status << " " << second->body;
    return std::nullopt;
  }
  return first;
}

// Whatever follows a request that the server refuses, or a request that
// carries a body, is never taken for a request: the connection ends after
// the one answer. A page whose name has been rebound to 127.0.0.1 could
// otherwise hide a second request, with a Host that the check accepts, in a
// body or in header lines that the server has not read.
TEST_F(GUIServerTest, NothingAfterARefusedRequestOrABodyIsTakenForARequest) {
  auto server = started();
  const int port = server->port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string hidden =
      testsupport::request("GET", "/api/state?token=" + server->token(), port);
  const std::string length = "Content-Length: " + std::to_string(hidden.size()) + "\r\n";
  struct Case {
    const char* what;
    std::string head;  // followed by the hidden request
    int status;
  };
  const Case cases[] = {
      {"an unknown protocol version", "GET /web/ HTTP/9.9\r\n" + host + "\r\n", 505},
      {"a request line without a version", "GET /web/\r\n" + host + "\r\n", 400},
      {"a request line of four words", "GET /web/ HTTP/1.1 x\r\n" + host + "\r\n", 400},
      {"a header line without a colon", "GET /web/ HTTP/1.1\r\n" + host + "junk\r\n\r\n", 400},
      {"a body behind a malformed range",
       "GET /web/ HTTP/1.1\r\n" + host + "Range: bytes=x\r\n" + length + "\r\n", 200},
      {"a body behind a first length of 0",
       "GET /web/ HTTP/1.1\r\n" + host + "Content-Length: 0\r\n" + length + "\r\n", 200},
      {"a body behind two equal lengths",
       "GET /web/ HTTP/1.1\r\n" + host + length + length + "\r\n", 200},
      {"a body on a GET", "GET /web/ HTTP/1.1\r\n" + host + length + "\r\n", 200},
      {"a body on a POST", "POST /web/ HTTP/1.1\r\n" + host + length + "\r\n", 405},
      {"a chunked body",
       "GET /web/ HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n" +
           std::to_string(hidden.size()) + "\r\n",
       200},
      {"a refused Host with a body",
       "POST /web/ HTTP/1.1\r\nHost: rebound.example\r\n" + length + "\r\n", 421},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto first = theOnlyAnswer(port, c.head + hidden);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->status, c.status);
  }
}

// A head that HTTP/1.1 does not allow is refused with 400 and ends the
// connection, so that nothing hidden in it or after it is ever answered: a
// request target with a NUL (the library would hand over the target cut at
// it, yet read the query behind it) or another control byte, a line ended by
// a bare LF or a CR alone, and header lines written other than "name: value",
// which the server cannot tell from those. Plain heads as clients write them
// are answered.
TEST_F(GUIServerTest, RefusesHeadsThatAreNotWrittenPlainly) {
  auto server = started();
  const int port = server->port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port);
  const std::string state = "/api/state?token=" + server->token();
  const std::string hidden = testsupport::request("GET", state, port);
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string head;  // followed by the hidden request
    // The library refuses a CR alone on the request line itself, with an
    // answer of its own.
    bool libraryAnswers = false;
  };
  const Case cases[] = {
      {"a NUL in the target before the query",
       "GET /api/state\0?token="s + server->token() + " HTTP/1.1\r\n" + host + "\r\n\r\n"},
      {"a NUL in the query", "GET " + state + "\0x HTTP/1.1\r\n"s + host + "\r\n\r\n"},
      {"a NUL in the path", "GET /web/\0 HTTP/1.1\r\n"s + host + "\r\n\r\n"},
      {"a control byte in the target", "GET /web/\x01 HTTP/1.1\r\n" + host + "\r\n\r\n"},
      {"an escape in the target", "GET /web/?\x1b[2J HTTP/1.1\r\n" + host + "\r\n\r\n"},
      {"a tab in the target", "GET /web/\t HTTP/1.1\r\n" + host + "\r\n\r\n"},
      {"a DEL in the target", "GET /web/\x7f HTTP/1.1\r\n" + host + "\r\n\r\n"},
      {"a bare LF after the request line", "GET /web/ HTTP/1.1\n" + host + "\r\n\r\n"},
      {"a bare LF after a header line", "GET /web/ HTTP/1.1\r\n" + host + "\n\r\n"},
      {"a bare LF for the empty line", "GET /web/ HTTP/1.1\r\n" + host + "\r\n\n"},
      {"bare LFs only", "GET /web/ HTTP/1.1\n" + host + "\n\n"},
      {"a CR without LF after a header line", "GET /web/ HTTP/1.1\r\n" + host + "\rX-A: b\r\n\r\n"},
      {"a CR without LF after the request line", "GET /web/ HTTP/1.1\r" + host + "\r\n\r\n", true},
      {"a NUL in a header value", "GET /web/ HTTP/1.1\r\n" + host + "\r\nX-A: a\0b\r\n\r\n"s},
      {"an escape in a header value", "GET /web/ HTTP/1.1\r\n" + host + "\r\nX-A: \x1b\r\n\r\n"},
      {"a folded header line", "GET /web/ HTTP/1.1\r\n" + host + "\r\nX-A: a\r\n b\r\n\r\n"},
      {"no space after a colon",
       "GET /web/ HTTP/1.1\r\nHost:127.0.0.1:" + std::to_string(port) + "\r\n\r\n"},
      {"two spaces after a colon",
       "GET /web/ HTTP/1.1\r\nHost:  127.0.0.1:" + std::to_string(port) + "\r\n\r\n"},
      {"two spaces in the request line", "GET  /web/ HTTP/1.1\r\n" + host + "\r\n\r\n"},
      // Refused before the body is looked at, so the handler never sees it.
      {"no space after a colon, and a body",
       "GET /web/ HTTP/1.1\r\nHost:127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Length: " + std::to_string(hidden.size()) + "\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto first = theOnlyAnswer(port, c.head + hidden);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->status, 400);
    if (c.libraryAnswers) continue;
    EXPECT_EQ(first->body, "bad request\n");
    EXPECT_EQ(first->header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(first->header("cache-control"), "no-store");
  }

  // What browsers, curl, Python and wrk send, with what HTTP/1.1 also allows
  // around it, is answered: a tab for the space, spaces at the end of a
  // value, an empty line before the request, and a head that comes a byte
  // at a time.
  const std::string chromium =
      "GET " + state + " HTTP/1.1\r\n" + host +
      "\r\nConnection: keep-alive\r\nsec-ch-ua-platform: \"Linux\"\r\nUser-Agent: Mozilla/5.0 "
      "(X11; Linux x86_64)\r\nAccept: */*\r\nSec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: "
      "cors\r\nAccept-Encoding: gzip, deflate, br, zstd\r\nAccept-Language: en-US,en;q=0.9\r\n\r\n";
  const std::string plain[] = {
      chromium,
      "GET " + state + " HTTP/1.1\r\nHost:\t127.0.0.1:" + std::to_string(port) + "\r\n\r\n",
      "GET " + state + " HTTP/1.1\r\n" + host + "\r\nX-A: a  \r\nX-B: \r\n\r\n",
      "\r\nGET " + state + " HTTP/1.1\r\n" + host + "\r\n\r\n",
      "GET " + state + " HTTP/1.0\r\n" + host + "\r\n\r\n",
  };
  for (const std::string& head : plain) {
    SCOPED_TRACE(head);
    RawConnection connection(port);
    ASSERT_TRUE(connection.send(head));
    auto answer = connection.readAnswer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200);
  }
  RawConnection bytewise(port);
  for (const char byte : chromium + chromium) ASSERT_TRUE(bytewise.send(std::string(1, byte)));
  for (int i = 0; i < 2; ++i) {
    auto answer = bytewise.readAnswer();
    ASSERT_TRUE(answer.has_value()) << i;
    EXPECT_EQ(answer->status, 200);
  }
}

// The listening port is the server's alone: no other socket, not even one of
// the same user asking to share it, can bind it and take the page's
// connections.
TEST_F(GUIServerTest, SharesItsPortWithNoOne) {
  auto server = started();
  for (const int option : {SO_REUSEPORT, SO_REUSEADDR}) {
    SCOPED_TRACE(option == SO_REUSEPORT ? "SO_REUSEPORT" : "SO_REUSEADDR");
    const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(other, 0);
    const int on = 1;
    ASSERT_EQ(::setsockopt(other, SOL_SOCKET, option, &on, sizeof on), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(server->port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int bound = ::bind(other, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int error = errno;
    ::close(other);
    EXPECT_EQ(bound, -1);
    EXPECT_EQ(error, EADDRINUSE);
  }
}

// Tests and the page harness end the server while a page may still be
// polling; that must neither wait for the page to go nor leave anything
// serving.
TEST_F(GUIServerTest, EndsWhileThePagePolls) {
  auto server = started();
  const int port = server->port();
  const std::string poll = testsupport::request("GET", "/api/state?token=" + server->token(), port);
  std::atomic<int> answers = 0;
  std::atomic<bool> ended = false;
  std::thread page([&] {
    RawConnection connection(port);
    // Long after the server should have ended, so that a server that never
    // ends shows as a failure rather than a hang.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ended && std::chrono::steady_clock::now() < giveUp) {
      if (!connection.send(poll) || !connection.readAnswer().has_value()) break;
      ++answers;
    }
  });
  while (answers < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const auto began = std::chrono::steady_clock::now();
  server.reset();
  const auto took = std::chrono::steady_clock::now() - began;
  ended = true;
  page.join();
  EXPECT_LT(took, std::chrono::seconds(10));
}

// A page opened or reloaded while many other local connections hold the
// server, silent or with unfinished requests, is served at once.
TEST_F(GUIServerTest, AFloodOfConnectionsNeverKeepsANewPageOut) {
  auto server = started();
  const int port = server->port();
  std::vector<std::unique_ptr<RawConnection>> holders;
  for (int i = 0; i < 200; ++i) {
    auto holder = std::make_unique<RawConnection>(port);
    ASSERT_TRUE(holder->valid()) << i;
    if (i % 2 == 1) holder->send("GET /web/ HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    holders.push_back(std::move(holder));
  }
  for (int reload = 0; reload < 3; ++reload) {
    SCOPED_TRACE(reload);
    RawConnection page(port);
    ASSERT_TRUE(page.send(testsupport::request("GET", "/web/", port)));
    auto response = page.readAnswer();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200);
    ASSERT_TRUE(
        page.send(testsupport::request("GET", "/api/state?token=" + server->token(), port)));
    response = page.readAnswer();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200);
  }
}

// The status page in a browser: opened or reloaded on a new kept-alive
// connection (the address that the run opens, its redirect to the page, the
// page, the first poll), then polling the state on that connection.
class BrowserPage {
 public:
  BrowserPage(int port, const std::string& token)
      : port_(port), query_("?token=" + token + "&lang=en"), state_("/api/state?token=" + token) {}

  // Whether each of the reload's answers came as the browser expects it.
  // The old page's connection stays open until the new page is there.
  bool reload() {
    auto fresh = std::make_unique<RawConnection>(port_);
    const bool loaded = ask(*fresh, "/web/index.html" + query_, 301) &&
                        ask(*fresh, "/web/" + query_, 200) && ask(*fresh, state_, 200);
    connection_ = std::move(fresh);
    return loaded;
  }
  bool poll() { return ask(*connection_, state_, 200); }

 private:
  bool ask(RawConnection& connection, const std::string& target, int status) const {
    if (!connection.send(testsupport::request("GET", target, port_))) return false;
    auto response = connection.readAnswer();
    return response && response->status == status;
  }

  int port_;
  std::string query_;
  std::string state_;
  std::unique_ptr<RawConnection> connection_;
};

// Raises this process's descriptor limit to at least count, as far as the
// hard limit allows; false when it does not.
bool allowDescriptors(rlim_t count) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= count) return true;
  if (limit.rlim_max < count) return false;
  limit.rlim_cur = count;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

struct FloodCase {
  const char* name;
  size_t pollers;
  // What each of them asks for, once a second.
  const char* target;
  // Whether the page is open before the flood comes, or opened during it.
  bool pageFirst;
};

// Names the case in the test's name as CTest lists it.
void PrintTo(const FloodCase& flood, std::ostream* out) { *out << flood.name; }

class FloodTest : public GUIServerTest, public ::testing::WithParamInterface<FloodCase> {};

// Local processes that poll what anyone may ask for (a refused path, or the
// page without the token), with more pollers than the server has slots, and
// connect again at once when closed, never keep the page from its state: the
// page already open polls on, and a page opened or reloaded during the flood
// gets in. Each poller is answered at least once before the page is judged,
// so the flood has taken every slot by then.
TEST_P(FloodTest, NeverKeepsThePageFromItsState) {
  const FloodCase& flood = GetParam();
  // Both ends of every connection are in this process.
  ASSERT_TRUE(allowDescriptors(2 * flood.pollers + 256));
  auto server = started();
  const int port = server->port();
  BrowserPage page(port, server->token());
  int polls = 0;
  int pollsAnswered = 0;
  int reloads = 0;
  int reloadsAnswered = 0;
  const auto reload = [&] {
    ++reloads;
    reloadsAnswered += page.reload() ? 1 : 0;
  };
  // Every 800 ms, as the page does.
  auto nextPoll = std::chrono::steady_clock::now();
  const auto poll = [&] {
    std::this_thread::sleep_until(nextPoll += std::chrono::milliseconds(800));
    ++polls;
    pollsAnswered += page.poll() ? 1 : 0;
  };

  if (flood.pageFirst) reload();
  testsupport::PollingFlood pollers(port, flood.pollers,
                                    testsupport::request("GET", flood.target, port));
  // A server that never lets every poller in fails here, and the page is
  // judged all the same.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  if (flood.pageFirst) {
    while (!pollers.eachAnswered() && std::chrono::steady_clock::now() < giveUp) poll();
  }
  EXPECT_TRUE(pollers.waitUntilEachAnswered(
      std::chrono::ceil<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now())))
      << "not every poller was let in";
  if (!flood.pageFirst) reload();
  for (int i = 1; i <= 6; ++i) {
    poll();
    if (i % 3 == 0) reload();
  }
  EXPECT_EQ(pollsAnswered, polls);
  EXPECT_EQ(reloadsAnswered, reloads);
  // The flood went on meanwhile: each poller asked more than once.
  EXPECT_GT(pollers.answers(), flood.pollers) << pollers.reconnects() << " reconnects";
}

// 300 pollers are more than the server's 256 slots; 1,000 are nearly four
// times as many.
INSTANTIATE_TEST_SUITE_P(
    GUIServer, FloodTest,
    ::testing::Values(FloodCase{"Refused300PageFirst", 300, "/nothing", true},
                      FloodCase{"Refused300PageLast", 300, "/nothing", false},
                      FloodCase{"Refused1000PageFirst", 1000, "/nothing", true},
                      FloodCase{"Refused1000PageLast", 1000, "/nothing", false},
                      FloodCase{"PageWithoutToken300PageFirst", 300, "/web/", true},
                      FloodCase{"PageWithoutToken300PageLast", 300, "/web/", false},
                      FloodCase{"PageWithoutToken1000PageFirst", 1000, "/web/", true},
                      FloodCase{"PageWithoutToken1000PageLast", 1000, "/web/", false}),
    [](const ::testing::TestParamInfo<FloodCase>& c) { return std::string(c.param.name); });

TEST(StatusPage, IsEmbeddedWithTheServiceOrigin) {
  std::ifstream file(TARVO_STATUS_PAGE_SOURCE, std::ios::binary);
  ASSERT_TRUE(file);
  std::ostringstream content;
  content << file.rdbuf();
  std::string source = content.str();
  const std::string placeholder = "__TARVO_SERVICE_ORIGIN__";
  for (size_t at; (at = source.find(placeholder)) != std::string::npos;) {
    source.replace(at, placeholder.size(), TARVO_SERVICE_ORIGIN);
  }
  EXPECT_EQ(web::kIndexHtmlText, source);
  EXPECT_EQ(web::kIndexHtml[web::kIndexHtmlText.size()], '\0');
}

// Readers must always see one whole state while the main thread keeps
// replacing it.
TEST_F(GUIServerTest, ConcurrentReadersSeeWholeStates) {
  auto server = started();
  const std::string path = "/api/state?token=" + server->token();
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      const std::string n = std::to_string(i);
      server->SetState(std::make_shared<const GUIState>(
          GUIState{.Phase = "detecting", .Message = "message " + n, .Username = "user " + n}));
    }
  });
  constexpr int kReaders = 4;
  std::vector<std::thread> readers;
  readers.reserve(kReaders);
  std::atomic<int> answered = 0;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      for (int k = 0; k < 40; ++k) {
        RawResponse response = exchange(server->port(), "GET", path);
        ASSERT_EQ(response.status, 200);
        const json state = json::parse(response.body, nullptr, false);
        ASSERT_TRUE(state.is_object()) << response.body;
        if (state["phase"] == "login") continue;  // before the first SetState
        const std::string message = state["message"];
        const std::string username = state["username"];
        EXPECT_EQ(message.substr(8), username.substr(5)) << response.body;
        ++answered;
      }
    });
  }
  for (auto& reader : readers) reader.join();
  stop = true;
  writer.join();
  EXPECT_GT(answered, 0);
}

// A listener that cannot be opened comes back as the socket's own error. With
// the descriptor limit at the lowest free descriptor, the listening socket is
// the one that cannot be made.
TEST(GUIServerStart, ReturnsTheListeningError) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizers' runtime needs free descriptors of its own";
#endif
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int lowest = ::open("/dev/null", O_RDONLY);
    if (lowest < 0) ::_exit(3);
    ::close(lowest);
    const rlimit limit{static_cast<rlim_t>(lowest), static_cast<rlim_t>(lowest)};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
    auto server = GUIServer::NewGUIServer();
    auto url = server->Start();
    if (url) ::_exit(1);
    const std::string expected = std::string("listen tcp 127.0.0.1:0: ") + std::strerror(EMFILE);
    ::_exit(url.error().message() == expected ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: started anyway, 2: another message, 3: no limit set";
}

}  // namespace
}  // namespace gui
