#include "diag/report.h"

namespace diag {

const ProtocolReport& RouterAnswers::of(Protocol protocol) const {
  switch (protocol) {
    case Protocol::kNatPmp:
      return natPmp;
    case Protocol::kPcp:
      return pcp;
    case Protocol::kUpnp:
      break;
  }
  return upnp;
}

const char* protocolName(Protocol protocol) {
  switch (protocol) {
    case Protocol::kNatPmp:
      return "nat_pmp";
    case Protocol::kPcp:
      return "pcp";
    case Protocol::kUpnp:
      return "upnp_igd";
  }
  return "unknown";
}

}  // namespace diag
