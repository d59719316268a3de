// What the operations of a detection observe on its socket, and the kinds of
// probe that the procedure asks for.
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

// The round trips of a path so far, each counted once its answer came or its
// time ran out.
struct LossTally {
  int answered = 0;
  int lost = 0;

  int total() const { return answered + lost; }
  LossTally& operator+=(const LossTally& other) {
    answered += other.answered;
    lost += other.lost;
    return *this;
  }
  bool operator==(const LossTally&) const = default;
};

// The two kinds of probe. With kDifferentPort the datagram comes from another
// port of the named server, with kDifferentIp from its address.
enum class ProbeMode { kDifferentIp, kDifferentPort };

}  // namespace nat
