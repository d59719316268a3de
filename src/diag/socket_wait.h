// What the diagnosis's own sockets (netlink, TCP, libnatpmp's) need beside
// base::UdpSocket: a wait for a descriptor that ends at an absolute deadline.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"
#include "base/udp_socket.h"

namespace diag {

using WaitClock = std::chrono::steady_clock;

// Milliseconds until `deadline` for poll: 0 once it has passed, at most a
// minute at a time.
int remainingMilliseconds(WaitClock::time_point deadline);

// Waits until `fd` has one of `events`, at most until `deadline`, through
// EINTR. Fails with `timedOut` as the text of a std::errc::timed_out error
// once the deadline has passed, and with the errno of a failing poll under
// `what`.
base::Status waitFor(int fd, short events, WaitClock::time_point deadline,
                     std::string_view timedOut, std::string_view what);

}  // namespace diag
