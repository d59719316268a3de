// The STUN Binding exchange that tells which public IPv4 endpoint the NAT has
// given to the detection socket, as seen from one server.
#pragma once

#include <chrono>

#include "base/error.h"
#include "base/ipv4_endpoint.h"
#include "nat/detection_socket.h"

namespace nat {

struct BindingTiming {
  // How long one attempt waits for an accepted answer. The program always
  // uses the default; tests shorten it so that a silent server costs less.
  std::chrono::milliseconds attemptTimeout{2000};
};

// Found in the error of a binding that none of its attempts got an answer
// for; the caller names the server beside it.
struct NoBindingAnswer : base::ErrorDetail {};

// Asks the STUN server at `server` for the socket's mapped endpoint, with
// three attempts that all carry the same request, waiting through the
// detection's socket, which counts each attempt as a round trip.
base::Expected<base::Ipv4Endpoint> stunBinding(DetectionSocket& socket,
                                               const base::Ipv4Endpoint& server,
                                               const BindingTiming& timing = {});

}  // namespace nat
