#include "diag/report.h"

namespace diag {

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
