// The service client against the stand-in service over verified TLS: what
// each call sends, how it reads a good answer, and the failure texts of each
// call, which differ from call to call and reach the user's screen.
#include "api/client.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "testing/environment.h"
#include "testing/process.h"
#include "testing/standin.h"
#include "testing/standin_test.h"

namespace api {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;
using nlohmann::json;

// Mebibyte used around the client's body cap: an answer padded to exactly 1,048,576 bytes must
// still decode, while one 4096 bytes longer must fail.
constexpr size_t kMiB = 1'048'576;
// Besides being sent as the bearer token, this text is searched for in error messages by
// expectNoToken, so it has to be a string that no ordinary message would contain by chance.
const std::string kToken = "tok-7f3a.Secret_value";

// The first 16 hex digits of the SHA-256 of `text`, as the stand-in logs a
// credential.
std::string sha256Prefix(const std::string& text) {
  // Sized for the largest digest OpenSSL can produce; SHA-256 fills the first 32 bytes and reports
  // that count in `length`.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr), 1);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // Eight bytes at two digits each give the 16 digits; a byte 0x7f becomes "7f", high half first.
  // The test on `length` keeps the loop within the bytes that were really written, since a failed
  // EXPECT above does not stop the function.
  for (unsigned int i = 0; i < 8 && i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4U]);
    hex.push_back(kHex[digest[i] & 0xFU]);
  }
  return hex;
}

// The four calls, so that one table can hold cases for any of them.
enum class Call { RequestDeviceCode, PollDeviceToken, CheckLimit, SubmitReport };
// The order matters: the status test reads its expected messages by the index of the call in this
// array, so a reordering here must be matched in every row there.
constexpr Call kCalls[] = {Call::RequestDeviceCode, Call::PollDeviceToken, Call::CheckLimit,
                           Call::SubmitReport};

struct Endpoint {
  const char* name;
  const char* method;
  const char* path;
};

// The paths are relative to the base URL, which lets the same entry serve as a scenario key, a
// filter on the request log and the tail of a full URL. The fall-through return is reached only by
// a value outside the enum and would hold null pointers.
Endpoint endpointOf(Call call) {
  switch (call) {
    case Call::RequestDeviceCode:
      return {"RequestDeviceCode", "POST", "/api/cli/device-code.php"};
    case Call::PollDeviceToken:
      return {"PollDeviceToken", "POST", "/api/cli/device-token.php"};
    case Call::CheckLimit:
      return {"CheckLimit", "GET", "/api/cli/check-limit.php"};
    case Call::SubmitReport:
      return {"SubmitReport", "POST", "/api/cli/nat-test.php"};
  }
  return {};
}

// A device code holding every character that the JSON writer must escape.
const std::string kDeviceCode = "dc<1>&\"2\"";

// RawData is itself JSON text but travels as a plain string, so its quotes must be escaped again
// on upload, and its "<", ">" and "&" exercise the escaping of those characters too.
ReportRequest sampleReport() {
  return {.PublicIP = "203.0.113.7",
          .MappingBehavior = "EIM",
          .FilteringBehavior = "N/A",
          .NATType = "Full Cone NAT",
          .NATLevel = 1,
          .RawData = R"({"server":"a<b>&c","ports":[20000,20001]})",
          .DurationMs = 4321,
          .ClientOS = "linux/amd64"};
}

// Runs one call and renders the record it returned as its fields joined by
// "|", so that tables can name the expected record of any call.
base::Expected<std::string> run(Client& client, Call call,
                                const ReportRequest& report = sampleReport()) {
  // A separator goes in once the text has content, so later empty fields stay visible: "pending",
  // "", "0", "" becomes "pending||0|". That is how a table can tell an absent token or user name
  // from a filled one.
  const auto join = [](std::initializer_list<std::string> fields) {
    std::string text;
    for (const std::string& field : fields) text.append(text.empty() ? "" : "|").append(field);
    return text;
  };
  // Only the success value is rendered; an error passes through map as the client made it, so
  // tests can still inspect its causes and HTTPError detail. `report` matters to SubmitReport
  // alone, and polling uses kDeviceCode.
  switch (call) {
    case Call::RequestDeviceCode:
      return client.RequestDeviceCode().map([&](const DeviceCodeResponse& r) {
        return join(
            {r.DeviceCode, r.UserCode, std::to_string(r.ExpiresIn), std::to_string(r.Interval)});
      });
    case Call::PollDeviceToken:
      return client.PollDeviceToken(kDeviceCode).map([&](const DeviceTokenResponse& r) {
        return join({r.Status, r.AccessToken, std::to_string(r.UserID), r.Username});
      });
    case Call::CheckLimit:
      return client.CheckLimit().map([&](const LimitResponse& r) {
        return join({r.CanTest ? "true" : "false", std::to_string(r.RemainingTests)});
      });
    case Call::SubmitReport:
      return client.SubmitReport(report).map([&](const ReportResponse& r) {
        return join({r.ReportCode, r.ReportURL});
      });
  }
  return base::failure("unknown call");
}

// A good 200 answer of each endpoint and the record it decodes to.
std::pair<json, std::string> goodAnswer(Call call) {
  // The first half is what the service is told to send, the second is what run() renders from it,
  // in the record's field order. The two must be changed together, along with the order of the
  // fields in run().
  switch (call) {
    case Call::RequestDeviceCode:
      return {{{"device_code", "dc-9"},
               {"user_code", "ABCD-EFGH"},
               {"expires_in", 600},
               {"interval", 5}},
              "dc-9|ABCD-EFGH|600|5"};
    case Call::PollDeviceToken:
      return {
          {{"status", "ok"}, {"access_token", "t-1"}, {"user_id", 1001}, {"username", "tester"}},
          "ok|t-1|1001|tester"};
    case Call::CheckLimit:
      return {{{"can_test", true}, {"remaining_tests", 12}}, "true|12"};
    case Call::SubmitReport:
      return {
          {{"report_code", "AB12-CD34"}, {"report_url", "https://x.example/nat-report/AB12-CD34"}},
          "AB12-CD34|https://x.example/nat-report/AB12-CD34"};
  }
  return {};
}

// The client reads the trust and proxy settings when it is made, so each
// test makes its clients after the fixture has set them.
class ClientTest : public testsupport::StandInTest {
 protected:
  // The token is fixed when the client is made, so a test that needs another credential makes
  // another client. An empty token gives a client that sends no Authorization header.
  Client client(const std::string& token = kToken) const {
    return Client::New(token, standIn_->apiBaseUrl());
  }

  // Scripts one answer for each of the given endpoints (see SCENARIOS.md).
  void script(const std::map<std::string, json>& answers) {
    json endpoints = json::object();
    // Each path maps to a list of answers, here with one element, as in
    // {"endpoints":{"/api/cli/check-limit.php":[{"status":200}]}}. Calling json::array explicitly
    // makes the list form certain, whatever the answer holds.
    for (const auto& [path, answer] : answers) endpoints[path] = json::array({answer});
    // A fatal assertion inside a helper leaves only the helper: the test is marked as failed but
    // carries on after its call to script().
    ASSERT_TRUE(standIn_->setScenario(json{{"endpoints", endpoints}}.dump()));
  }

  // The same answer on all four endpoints.
  void scriptAll(const json& answer) {
    std::map<std::string, json> answers;
    // All four answers go into a single scenario, so a test can make the four calls one after
    // another without scripting again in between.
    for (Call call : kCalls) answers[endpointOf(call).path] = answer;
    script(answers);
  }

  std::string url(Call call) const { return standIn_->apiBaseUrl() + endpointOf(call).path; }

  // Keeps the order of the log, so the last element is the latest request to that path. An entry
  // without a path is treated as having an empty one and matches no endpoint.
  std::vector<json> requestsTo(const std::string& path) const {
    std::vector<json> found;
    for (auto& logged : standIn_->requests()) {
      if (logged.value("path", "") == path) found.push_back(std::move(logged));
    }
    return found;
  }
};

// No text anywhere in an error chain may carry the access token.
void expectNoToken(const base::Error& error) {
  // Each link is checked on its own, because a caller may print or log a cause separately from the
  // error that wraps it.
  for (const base::Error* link = &error; link != nullptr; link = link->cause()) {
    EXPECT_EQ(link->message().find(kToken), std::string::npos) << link->message();
  }
}

// Runs every call without and with a token and compares the body as exact text, so key order and
// escaping count as well as the values. The allowance check sends an empty body but still carries
// the Content-Type header.
TEST_F(ClientTest, EachCallSendsItsMethodPathHeadersAndBodyExactly) {
  // Headers that libcurl adds by itself and that the client leaves alone.
  const std::set<std::string> libraryHeaders = {"Host", "Accept", "Content-Length"};
  const std::map<Call, std::string> bodies = {
      {Call::RequestDeviceCode, R"({"client_info":"linux/amd64"})"},
      {Call::PollDeviceToken, R"({"device_code":"dc\u003c1\u003e\u0026\"2\""})"},
      {Call::CheckLimit, ""},
      {Call::SubmitReport,
       R"({"public_ip":"203.0.113.7","mapping_behavior":"EIM","filtering_behavior":"N/A",)"
       R"("nat_type":"Full Cone NAT","nat_level":1,)"
       R"("raw_data":"{\"server\":\"a\u003cb\u003e\u0026c\",\"ports\":[20000,20001]}",)"
       R"("duration_ms":4321,"client_os":"linux/amd64"})"},
  };
  for (const std::string& token : {std::string(), kToken}) {
    for (Call call : kCalls) {
      const Endpoint endpoint = endpointOf(call);
      SCOPED_TRACE(std::string(endpoint.name) + (token.empty() ? " without" : " with") + " token");
      script({{endpoint.path, {{"status", 200}, {"json", goodAnswer(call).first}}}});
      Client tested = client(token);
      auto result = run(tested, call);
      ASSERT_TRUE(result.has_value()) << result.error().message();

      const auto logged = requestsTo(endpoint.path);
      ASSERT_FALSE(logged.empty());
      // The same endpoint is called once per token round, so the last entry is taken to be sure of
      // checking the request just made.
      const json& request = logged.back();
      EXPECT_EQ(request.at("method"), endpoint.method);
      EXPECT_EQ(request.at("query"), "");
      EXPECT_EQ(request.at("body"), bodies.at(call));
      Headers sent;
      for (const auto& header : request.at("headers")) {
        const auto name = header.at(0).get<std::string>();
        // What remains after this filter is compared as an ordered list, so an extra, repeated or
        // reordered header fails the test, not just an absent one.
        if (!libraryHeaders.contains(name))
          sent.emplace_back(name, header.at(1).get<std::string>());
      }
      Headers expected = {{"Content-Type", "application/json"},
                          {"User-Agent", "TARVO-NAT-CLI/1.1.1 (linux/amd64)"}};
      if (!token.empty()) {
        // The log holds a hash in place of the credential, so the expected value is built from the
        // hash of the token that was sent.
        expected.emplace_back("Authorization",
                              "Bearer <redacted sha256=" + sha256Prefix(token) + ">");
      }
      EXPECT_EQ(sent, expected);
    }
  }
}

// A default-made request must still send empty strings and zeros rather than drop the keys.
TEST_F(ClientTest, ReportBodyHoldsAllEightKeysEvenWhenEmpty) {
  script({{endpointOf(Call::SubmitReport).path,
           {{"status", 200}, {"json", goodAnswer(Call::SubmitReport).first}}}});
  Client tested = client();
  auto result = run(tested, Call::SubmitReport, ReportRequest{});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  const auto logged = requestsTo(endpointOf(Call::SubmitReport).path);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].at("body"),
            R"({"public_ip":"","mapping_behavior":"","filtering_behavior":"","nat_type":"",)"
            R"("nat_level":0,"raw_data":"","duration_ms":0,"client_os":""})");
}

TEST_F(ClientTest, DecodesTwoHundredAnswers) {
  struct Case {
    Call call;
    json answer;
    std::string expected;
  };
  // A null leaves the field at its default, hence the 0 in "x|y|0|3". The value
  // 9223372036854775807 is the largest int64_t; a detour through a double would round it to a
  // number that no longer fits, so this case shows that integers are read exactly.
  const Case cases[] = {
      {Call::RequestDeviceCode,
       {{"json", goodAnswer(Call::RequestDeviceCode).first}},
       goodAnswer(Call::RequestDeviceCode).second},
      // Keys in another letter case still match; unknown keys and nulls are
      // skipped whatever they hold.
      {Call::RequestDeviceCode,
       {{"body",
         R"({"DEVICE_CODE":"x","User_Code":"y","expires_in":null,"extra":{"a":[1,{}]},"Interval":3})"}},
       "x|y|0|3"},
      {Call::PollDeviceToken,
       {{"json", goodAnswer(Call::PollDeviceToken).first}},
       goodAnswer(Call::PollDeviceToken).second},
      {Call::PollDeviceToken, {{"body", R"({"status":"pending"})"}}, "pending||0|"},
      {Call::CheckLimit, {{"body", "{}"}}, "false|0"},
      {Call::CheckLimit,
       {{"body", R"( {"CAN_TEST":true,"Remaining_Tests":9223372036854775807,"note":"x"} )"}},
       "true|9223372036854775807"},
      // Exactly the cap: read whole (padded with spaces, so still valid JSON).
      {Call::CheckLimit,
       {{"json", {{"can_test", true}, {"remaining_tests", 3}}}, {"body_size", kMiB}},
       "true|3"},
      {Call::SubmitReport,
       {{"json", goodAnswer(Call::SubmitReport).first}},
       goodAnswer(Call::SubmitReport).second},
      {Call::SubmitReport,
       {{"body", R"({"Report_Code":"Q1W2-E3R4","REPORT_URL":"https://s.example/r?a=1&b=<2>"})"}},
       "Q1W2-E3R4|https://s.example/r?a=1&b=<2>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(endpointOf(c.call).name) + " " + c.answer.dump().substr(0, 100));
    json answer = c.answer;
    // The rows leave out the status because it is the same for all of them; it is added to a copy,
    // as the table is const.
    answer["status"] = 200;
    script({{endpointOf(c.call).path, answer}});
    Client tested = client();
    auto result = run(tested, c.call);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(*result, c.expected);
  }
}

// RequestDeviceCode and SubmitReport append ": " and the body even when it is empty, so a 204 ends
// in a colon and a space. PollDeviceToken leaves the body out altogether, and CheckLimit drops the
// colon when there is no body. Other 2xx codes such as 201 and 204 are failures too.
TEST_F(ClientTest, EveryStatusButTwoHundredFailsWithEachCallsOwnText) {
  struct Case {
    int status;
    std::string body;
    // The expected message of RequestDeviceCode, PollDeviceToken, CheckLimit
    // and SubmitReport.
    std::array<std::string, 4> messages;
  };
  const Case cases[] = {
      {201,
       "created",
       {"服务器返回 201: created", "服务器返回 201", "服务器返回 201: created",
        "服务器返回 201: created"}},
      {204, "", {"服务器返回 204: ", "服务器返回 204", "服务器返回 204", "服务器返回 204: "}},
      {401, "", {"服务器返回 401: ", "服务器返回 401", "服务器返回 401", "服务器返回 401: "}},
      {401,
       R"({"error":"expired"})",
       {R"(服务器返回 401: {"error":"expired"})", "服务器返回 401",
        R"(服务器返回 401: {"error":"expired"})", R"(服务器返回 401: {"error":"expired"})"}},
      {403,
       "quota used up",
       {"服务器返回 403: quota used up", "服务器返回 403", "服务器返回 403: quota used up",
        "服务器返回 403: quota used up"}},
      {400,
       "bad",
       {"服务器返回 400: bad", "服务器返回 400", "服务器返回 400: bad", "服务器返回 400: bad"}},
      {500,
       "busy",
       {"服务器返回 500: busy", "服务器返回 500", "服务器返回 500: busy", "服务器返回 500: busy"}},
      {500, "", {"服务器返回 500: ", "服务器返回 500", "服务器返回 500", "服务器返回 500: "}},
      // The body goes into the text byte for byte, neither trimmed nor escaped.
      {502,
       " <b>down</b>\n",
       {"服务器返回 502:  <b>down</b>\n", "服务器返回 502", "服务器返回 502:  <b>down</b>\n",
        "服务器返回 502:  <b>down</b>\n"}},
  };
  for (const Case& c : cases) {
    scriptAll({{"status", c.status}, {"body", c.body}});
    // One client makes all four calls of a row, so a failed call must not spoil the next one on
    // the same client.
    Client tested = client();
    for (size_t i = 0; i < std::size(kCalls); ++i) {
      const Call call = kCalls[i];
      SCOPED_TRACE(std::string(endpointOf(call).name) + " answered " + std::to_string(c.status) +
                   " " + c.body);
      auto result = run(tested, call);
      ASSERT_FALSE(result.has_value()) << *result;
      const base::Error& error = result.error();
      EXPECT_EQ(error.message(), c.messages[i]);
      // The status text stands at the top of the chain with nothing beneath it, unlike transport
      // and decoding failures of RequestDeviceCode, which wrap a cause.
      EXPECT_EQ(error.cause(), nullptr);
      const HTTPError* detail = error.find<HTTPError>();
      // Only CheckLimit attaches an HTTPError, and its Error() must give the very text of the
      // message. For the other calls the status survives in the message alone.
      if (call == Call::CheckLimit) {
        ASSERT_NE(detail, nullptr);
        EXPECT_EQ(detail->StatusCode, c.status);
        EXPECT_EQ(detail->Body, c.body);
        EXPECT_EQ(detail->Error(), c.messages[i]);
      } else {
        EXPECT_EQ(detail, nullptr);
      }
      // Only the allowance check tells an expired sign-in.
      EXPECT_EQ(IsUnauthorized(error), call == Call::CheckLimit && c.status == 401);
    }
  }
}

// Recognition rests on the HTTPError detail carried in the chain, so it must survive any number of
// wraps, while each wrap puts its own context and ": " in front of the text.
TEST_F(ClientTest, UnauthorizedIsFoundThroughWrapping) {
  scriptAll({{"status", 401}, {"body", ""}});
  Client tested = client();
  auto limit = tested.CheckLimit();
  ASSERT_FALSE(limit.has_value());
  const base::Error wrapped = base::Error::wrap("check", limit.error());
  const base::Error twice = base::Error::wrap("outer", wrapped);
  EXPECT_TRUE(IsUnauthorized(limit.error()));
  EXPECT_TRUE(IsUnauthorized(wrapped));
  EXPECT_TRUE(IsUnauthorized(twice));
  EXPECT_EQ(twice.message(), "outer: check: 服务器返回 401");
  // The text alone does not make an expired sign-in.
  EXPECT_FALSE(IsUnauthorized(base::Error("服务器返回 401")));
}

TEST_F(ClientTest, UndecodableTwoHundredAnswersFailWithTheDecodersMessage) {
  struct Case {
    const char* name;
    json answer;
    std::string decoderMessageStart;
  };
  // The message is compared only up to the column, since the position differs with each broken
  // body.
  const std::string syntax = "[json.exception.parse_error.101] parse error at line 1, column ";
  std::vector<Case> cases = {
      {"empty body", {{"body", ""}}, syntax},
      {"malformed", {{"body", R"({"device_code":)"}}, syntax},
      {"trailing data", {{"body", "{} {}"}}, syntax},
      {"not an object", {{"body", "[1]"}}, "json: expected an object"},
      // A JSON string longer than the cap arrives cut, without its closing quote.
      {"over 1 MiB", {{"body_size", kMiB + 4096}}, syntax},
  };
  // Every call decodes a different record, so each needs a key of its own to mistype. A quoted
  // "600" is not taken as a number, nor 1.5 as an integer: a wrong type fails the whole answer,
  // whereas a null would be skipped.
  const std::map<Call, Case> wrongTypes = {
      {Call::RequestDeviceCode,
       {"wrong type", {{"body", R"({"expires_in":"600"})"}}, R"(json: "expires_in" must be)"}},
      {Call::PollDeviceToken,
       {"wrong type", {{"body", R"({"user_id":1.5})"}}, R"(json: "user_id" must be)"}},
      {Call::CheckLimit,
       {"wrong type", {{"body", R"({"can_test":"yes"})"}}, R"(json: "can_test" must be)"}},
      {Call::SubmitReport,
       {"wrong type", {{"body", R"({"report_url":7})"}}, R"(json: "report_url" must be)"}},
  };
  for (Call call : kCalls) {
    // Each call runs the five shared cases and its own wrong type, six rounds in all, with a fresh
    // script and client for each.
    std::vector<Case> forCall = cases;
    forCall.push_back(wrongTypes.at(call));
    for (const Case& c : forCall) {
      SCOPED_TRACE(std::string(endpointOf(call).name) + ", " + c.name);
      json answer = c.answer;
      answer["status"] = 200;
      script({{endpointOf(call).path, answer}});
      Client tested = client();
      auto result = run(tested, call);
      ASSERT_FALSE(result.has_value()) << *result;
      const base::Error& error = result.error();
      // RequestDeviceCode puts its own Chinese context in front and keeps the decoder's error as
      // the cause; the other three hand the decoder's message on as it stands, leaving the context
      // to their callers.
      if (call == Call::RequestDeviceCode) {
        ASSERT_NE(error.cause(), nullptr);
        EXPECT_TRUE(error.cause()->message().starts_with(c.decoderMessageStart))
            << error.cause()->message();
        EXPECT_EQ(error.message(), "解析响应失败: " + error.cause()->message());
      } else {
        EXPECT_TRUE(error.message().starts_with(c.decoderMessageStart)) << error.message();
      }
      EXPECT_FALSE(IsUnauthorized(error));
    }
  }
}

TEST_F(ClientTest, TransportFailuresCarryTheLibrarysMessage) {
  // A port picked as free, with no service started on it by this test, so that connecting is
  // refused at once instead of waiting for a time-out.
  const std::string closedBase = "https://127.0.0.1:" + std::to_string(testsupport::freeTcpPort());
  struct Case {
    const char* name;
    std::optional<json> answer;  // none: the service cannot be reached
    std::string messageAfterUrl;
  };
  // The 4000 bytes of body let the status and part of the answer arrive before the connection
  // breaks, so the failure falls in the reading phase. With "close" no answer comes at all, which
  // gives libcurl's own wording.
  const Case cases[] = {
      {"cut mid-body",
       json{{"status", 200}, {"body", std::string(4000, ' ') + "{}"}, {"cut", true}},
       ": reading the answer: "},
      // A broken body wins over the status: not an expired sign-in.
      {"401 cut mid-body", json{{"status", 401}, {"body", std::string(4000, 'u')}, {"cut", true}},
       ": reading the answer: "},
      {"closed without an answer", json{{"close", true}}, ": Server returned nothing"},
      {"service unreachable", std::nullopt, ": Couldn't connect"},
  };
  for (const Case& c : cases) {
    if (c.answer) scriptAll(*c.answer);
    Client tested = c.answer ? client() : Client::New(kToken, closedBase);
    for (Call call : kCalls) {
      SCOPED_TRACE(std::string(endpointOf(call).name) + ", " + c.name);
      const std::string target =
          c.answer ? url(call) : closedBase + std::string(endpointOf(call).path);
      // Transport messages begin with the method and full URL, for example "GET ", the base URL,
      // "/api/cli/check-limit.php" and then ": Couldn't connect".
      const std::string start =
          std::string(endpointOf(call).method) + " " + target + c.messageAfterUrl;
      const auto started = Clock::now();
      auto result = run(tested, call);
      // Ended by what the service did, before the client's own 10-second
      // time-out could have ended it.
      EXPECT_LT(Clock::now() - started, 9s);
      ASSERT_FALSE(result.has_value()) << *result;
      const base::Error& error = result.error();
      // The same split as for undecodable answers: only RequestDeviceCode adds a context of its
      // own, here the one for network failures.
      if (call == Call::RequestDeviceCode) {
        ASSERT_NE(error.cause(), nullptr);
        EXPECT_TRUE(error.cause()->message().starts_with(start)) << error.cause()->message();
        EXPECT_EQ(error.message(), "网络请求失败: " + error.cause()->message());
      } else {
        EXPECT_TRUE(error.message().starts_with(start)) << error.message();
      }
      // Even the cut 401 must carry no HTTPError, or a broken connection would be taken for an
      // expired sign-in.
      EXPECT_EQ(error.find<HTTPError>(), nullptr);
      EXPECT_FALSE(IsUnauthorized(error));
      expectNoToken(error);
    }
  }
}

// The service stalls far longer than the bound below, so that only the
// client's own time-out can have ended the wait, however slowly the machine
// runs.
TEST_F(ClientTest, AServiceThatNeverAnswersIsGivenUpAfterTenSeconds) {
  // The stall is 120 seconds, twice the upper bound checked below.
  script({{endpointOf(Call::RequestDeviceCode).path, {{"delay_ms", 120'000}}}});
  Client tested = client();
  const auto started = Clock::now();
  auto result = tested.RequestDeviceCode();
  const auto elapsed = Clock::now() - started;
  ASSERT_FALSE(result.has_value());
  // The lower bound shows that the client really waited and did not fail early for another reason;
  // it sits a second under the nominal 10 to allow for timer differences.
  EXPECT_GE(elapsed, 9s);
  EXPECT_LT(elapsed, 60s);
  EXPECT_TRUE(result.error().message().starts_with("网络请求失败: POST " +
                                                   url(Call::RequestDeviceCode) + ": "))
      << result.error().message();
  // The time-out is also recorded as an error code, so code can recognise it without reading the
  // message.
  EXPECT_TRUE(result.error().has(std::errc::timed_out)) << result.error().message();
}

TEST_F(ClientTest, FollowsARedirectToTheFinalAnswer) {
  for (Call call : kCalls) {
    SCOPED_TRACE(endpointOf(call).name);
    // Each call gets a target path of its own, so the count of one request below cannot be
    // disturbed by the other calls in the loop.
    const std::string target = "/moved/" + std::string(endpointOf(call).name);
    script({{endpointOf(call).path, {{"redirect", target}}},
            {target, {{"status", 200}, {"json", goodAnswer(call).first}}}});
    Client tested = client();
    auto result = run(tested, call);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(*result, goodAnswer(call).second);
    EXPECT_EQ(requestsTo(target).size(), 1u);
  }
}

TEST(ReportResponseTest, WrittenAsJsonWithTheProgramsEscaping) {
  const ReportResponse response{.ReportCode = "AB12-CD34",
                                .ReportURL = "https://s.example/nat-report/AB12-CD34?a=<1>&b"};
  EXPECT_EQ(base::json::encode(toJson(response)),
            R"({"report_code":"AB12-CD34",)"
            R"("report_url":"https://s.example/nat-report/AB12-CD34?a=\u003c1\u003e\u0026b"})");
}

// The whole sign-in and a test upload against the stand-in's real state:
// device code, waiting, approval, then the allowance and the report with the
// token that the sign-in gave.
TEST_F(ClientTest, DeviceSignInThenAllowanceAndReport) {
  // The sequence is used up one poll at a time: the first poll is told to wait and the second is
  // approved, which is why the two polls below must stay in this order.
  ASSERT_TRUE(standIn_->setScenario(R"({"device": {"sequence": ["pending", "ok"]}})"));
  // Nobody is signed in yet, so the client is made without a token; the check of the log further
  // down relies on these requests having no Authorization header.
  Client anonymous = client("");
  auto code = anonymous.RequestDeviceCode();
  ASSERT_TRUE(code.has_value()) << code.error().message();
  EXPECT_FALSE(code->DeviceCode.empty());
  EXPECT_TRUE(std::regex_match(code->UserCode, std::regex("[A-Z0-9]{4}-[A-Z0-9]{4}")))
      << code->UserCode;
  EXPECT_GT(code->ExpiresIn, 0);
  EXPECT_GT(code->Interval, 0);

  auto waiting = anonymous.PollDeviceToken(code->DeviceCode);
  ASSERT_TRUE(waiting.has_value()) << waiting.error().message();
  EXPECT_EQ(waiting->Status, "pending");
  EXPECT_EQ(waiting->AccessToken, "");

  auto approved = anonymous.PollDeviceToken(code->DeviceCode);
  ASSERT_TRUE(approved.has_value()) << approved.error().message();
  EXPECT_EQ(approved->Status, "ok");
  ASSERT_FALSE(approved->AccessToken.empty());
  EXPECT_EQ(approved->UserID, 1001);
  EXPECT_EQ(approved->Username, "tester");
  const std::string token = approved->AccessToken;

  // An unknown device code is a 400, whose body stays out of the text.
  auto unknown = anonymous.PollDeviceToken("no-such-code");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "服务器返回 400");

  // A new client is needed to use the token, since the anonymous one keeps the empty token it was
  // made with.
  Client signedIn = client(token);
  auto limit = signedIn.CheckLimit();
  ASSERT_TRUE(limit.has_value()) << limit.error().message();
  EXPECT_TRUE(limit->CanTest);
  // The starting allowance; the check itself uses none of it, as the count after one upload and a
  // second check is 19.
  EXPECT_EQ(limit->RemainingTests, 20);

  ReportRequest request = sampleReport();
  auto report = signedIn.SubmitReport(request);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_TRUE(std::regex_match(report->ReportCode, std::regex("[A-Za-z0-9]{4}-[A-Za-z0-9]{4}")))
      << report->ReportCode;
  EXPECT_EQ(report->ReportURL, standIn_->apiBaseUrl() + "/nat-report/" + report->ReportCode);

  // The upload counted against the allowance, and the token also goes along
  // a redirect on the service's own origin.
  script({{"/api/cli/check-limit.php", {{"redirect", "/api/cli/check-limit.php"}}}});
  auto after = signedIn.CheckLimit();
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_EQ(after->RemainingTests, 19);

  const std::string bearer = "Bearer <redacted sha256=" + sha256Prefix(token) + ">";
  // This walk over the whole log has to come before the stale client is used, because that
  // client's requests carry another credential to the same two paths and would fail the
  // comparison.
  for (const json& logged : standIn_->requests()) {
    SCOPED_TRACE(logged.dump());
    const std::string path = logged.at("path");
    // An optional tells a header that was not sent from one sent with an empty value; the sign-in
    // paths must not have it at all.
    std::optional<std::string> authorization;
    for (const auto& header : logged.at("headers")) {
      if (header.at(0) == "Authorization") authorization = header.at(1).get<std::string>();
    }
    if (path == "/api/cli/check-limit.php" || path == "/api/cli/nat-test.php") {
      EXPECT_EQ(authorization, bearer);
    } else {
      EXPECT_EQ(authorization, std::nullopt);
    }
  }

  // A token that the service does not know: an expired sign-in for the
  // allowance check, an ordinary failure for the upload.
  Client stale = client("not-a-token");
  auto refused = stale.CheckLimit();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(IsUnauthorized(refused.error()));
  // The colon shows that this 401 came with a body, since CheckLimit leaves it out for an empty
  // one.
  EXPECT_TRUE(refused.error().message().starts_with("服务器返回 401: "))
      << refused.error().message();
  auto upload = stale.SubmitReport(request);
  ASSERT_FALSE(upload.has_value());
  EXPECT_TRUE(upload.error().message().starts_with("服务器返回 401: ")) << upload.error().message();
  // The upload gets the same status and a similar text, yet has no HTTPError, so a caller cannot
  // use IsUnauthorized to notice an expired sign-in at this point.
  EXPECT_FALSE(IsUnauthorized(upload.error()));
}

}  // namespace
}  // namespace api
