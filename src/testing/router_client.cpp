// The router client of the diagnosis, run by the lab's tests inside a lab's
// client namespace against the router's real daemons. Prints one JSON object
// per line on standard output:
//
//   router_client query GATEWAY LOCAL
//       the three protocols' answers, asked side by side within one second;
//   router_client map PROTOCOL GATEWAY LOCAL
//       a mapping of a fresh UDP socket's port made, then removed;
//   router_client hold PROTOCOL GATEWAY LOCAL
//       a mapping made, printed, and held until a signal ends the process.
//
// PROTOCOL is nat_pmp, pcp or upnp_igd. Exit status 0, or 1 with the reason
// on standard error.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/udp_socket.h"
#include "diag/address.h"
#include "diag/report.h"
#include "diag/router.h"

namespace {

using diag::Protocol;
using std::chrono::milliseconds;

constexpr milliseconds kQueryBudget{1000};
constexpr milliseconds kMappingBudget{3000};

std::string addressText(const std::optional<diag::Ipv4Address>& address) {
  if (!address) return "";
  return diag::addressText(*address);
}

using Json = nlohmann::ordered_json;

Json reportJson(const diag::ProtocolReport& report) {
  const diag::RouterAnswer& answer = report.answer;
  return {{"answered", answer.answered},
          {"external_address", addressText(answer.externalAddress)},
          {"forwarding_impossible", answer.forwardingImpossible},
          {"not_connected", answer.notConnected},
          {"detail", report.detail}};
}

// Flushed line by line: a test reads the held mapping's line before it
// sends the signal.
void print(const Json& line) { std::cout << base::json::encode(line) << '\n' << std::flush; }

std::optional<Protocol> protocolNamed(std::string_view name) {
  for (const Protocol protocol : {Protocol::kNatPmp, Protocol::kPcp, Protocol::kUpnp}) {
    if (name == diag::protocolName(protocol)) return protocol;
  }
  return std::nullopt;
}

int fail(const std::string& message) {
  std::cerr << "router_client: " << message << "\n";
  return 1;
}

int query(const diag::Ipv4Address& gateway, const diag::Ipv4Address& local) {
  const auto started = diag::RouterClock::now();
  const diag::RouterAnswers answers = diag::queryRouter(gateway, local, started + kQueryBudget);
  const auto took =
      std::chrono::duration_cast<milliseconds>(diag::RouterClock::now() - started).count();
  print({{"nat_pmp", reportJson(answers.natPmp)},
         {"pcp", reportJson(answers.pcp)},
         {"upnp_igd", reportJson(answers.upnp)},
         {"milliseconds", took}});
  return 0;
}

// What `map` does with a mapping once it is made and printed.
enum class Afterwards { kRemove, kHoldUntilSignalled };

int map(Protocol protocol, const diag::Ipv4Address& gateway, const diag::Ipv4Address& local,
        Afterwards afterwards) {
  // A fresh socket's port, as the diagnosis maps one.
  auto socket = base::UdpSocket::bind({.address = local, .port = 0});
  if (!socket) return fail(socket.error().message());
  auto bound = socket->localEndpoint();
  if (!bound) return fail(bound.error().message());
  auto mapping = diag::mapUdpPort(protocol, gateway, local, bound->port, diag::kMappingLeaseSeconds,
                                  diag::RouterClock::now() + kMappingBudget);
  if (!mapping) {
    print({{"mapped", false}, {"error", mapping.error().message()}});
    return 0;
  }
  print({{"mapped", true},
         {"internal_port", bound->port},
         {"external", mapping->external().toString()},
         {"lease_s", mapping->leaseSeconds()}});
  if (afterwards == Afterwards::kHoldUntilSignalled) {
    while (true) ::pause();
  }
  const auto removed = mapping->remove(diag::RouterClock::now() + kMappingBudget);
  print({{"removed", removed.has_value()},
         {"error", removed ? std::string() : removed.error().message()}});
  return 0;
}

int run(const std::vector<std::string>& arguments) {
  const size_t offset = arguments.size() == 3 ? 1 : 2;
  if ((arguments.size() != 3 || arguments[0] != "query") &&
      (arguments.size() != 4 || (arguments[0] != "map" && arguments[0] != "hold"))) {
    return fail("usage: query GATEWAY LOCAL | map|hold PROTOCOL GATEWAY LOCAL");
  }
  const auto gateway = diag::parseAddress(arguments[offset]);
  const auto local = diag::parseAddress(arguments[offset + 1]);
  if (!gateway || !local) return fail("GATEWAY and LOCAL are IPv4 addresses");
  if (arguments[0] == "query") return query(*gateway, *local);
  const auto protocol = protocolNamed(arguments[1]);
  if (!protocol) return fail("PROTOCOL is nat_pmp, pcp or upnp_igd");
  return map(*protocol, *gateway, *local,
             arguments[0] == "hold" ? Afterwards::kHoldUntilSignalled : Afterwards::kRemove);
}

}  // namespace

int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
