// The STUN Binding exchange that tells which public IPv4 endpoint the NAT has
// given to the detection socket, as seen from one server.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"
#include "base/ipv4_endpoint.h"
#include "nat/detection_socket.h"
#include "nat/observation.h"

namespace nat {

struct BindingTiming {
  // How long one attempt waits for an accepted answer. The program always
  // uses the default; tests shorten it so that a silent server costs less.
  std::chrono::milliseconds attemptTimeout{2000};
};

// Asks the STUN server at `server` for the socket's mapped endpoint, with
// three attempts that all carry the same request, waiting through the
// detection's socket. Each attempt is added to `attempts` as a round trip,
// answered or lost: the probes judge the path's loss by them. `serverName` is
// the server as the settings name it ("host:port"), which the error of a
// binding that got no answer shows.
base::Expected<base::Ipv4Endpoint> stunBinding(DetectionSocket& socket,
                                               const base::Ipv4Endpoint& server,
                                               std::string_view serverName, LossTally& attempts,
                                               const BindingTiming& timing = {});

}  // namespace nat
