#include "base/ipv4_endpoint.h"

namespace base {

std::string Ipv4Endpoint::addressText() const {
  std::string text;
  for (size_t i = 0; i < address.size(); ++i) {
    if (i > 0) text.push_back('.');
    text.append(std::to_string(address[i]));
  }
  return text;
}

std::string Ipv4Endpoint::toString() const { return addressText() + ":" + std::to_string(port); }

}  // namespace base
