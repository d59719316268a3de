#include "base/random.h"

#include <sys/random.h>

#include <cerrno>

namespace base {

Status secureRandom(std::span<uint8_t> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    // Without flags getrandom blocks only until the kernel's pool is first
    // initialised, which is what a security-relevant token needs.
    ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return failure(Error::fromErrno("getrandom", errno));
    }
    filled += static_cast<size_t>(got);
  }
  return {};
}

}  // namespace base
