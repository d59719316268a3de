// Cryptographically secure random bytes from the kernel (getrandom(2)).
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace base {

// Fills all of `out`, or fails with the kernel's error.
Status secureRandom(std::span<uint8_t> out);

}  // namespace base
