// What one operation of a detection observed on its socket.
#pragma once

#include <optional>

#include "base/error.h"

namespace nat {

// From binding 1 on the mapping is kept alive while the detection waits, and
// a refresh answer may show that the NAT has made a new mapping meanwhile:
// then mappingChanged holds that ("E1 → the other endpoint", with a
// MappingChanged detail) and the outcome means nothing.
template <typename T>
struct Observation {
  base::Expected<T> outcome;
  std::optional<base::Error> mappingChanged;
};

}  // namespace nat
