/*
 * Turns an absolute deadline into a series of bounded poll calls. Each round works out the time
 * left afresh, so an interrupted or capped wait goes on without moving the deadline.
 */
#include "diag/socket_wait.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

namespace diag {

int remainingMilliseconds(WaitClock::time_point deadline) {
  // Rounded up: 0.4 ms left gives 1, not 0, which waitFor would take for an expired deadline.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - WaitClock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

base::Status waitFor(int fd, short events, WaitClock::time_point deadline,
                     std::string_view timedOut, std::string_view what) {
  while (true) {
    const int left = remainingMilliseconds(deadline);
    if (left == 0) {
      return base::failure(
          base::Error(std::string(timedOut), std::make_error_code(std::errc::timed_out)));
    }
    pollfd entry{.fd = fd, .events = events, .revents = 0};
    const int ready = ::poll(&entry, 1, left);
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) {
      return base::failure(base::Error::fromErrno(what, errno));
    }
  }
}

}  // namespace diag
