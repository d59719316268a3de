#include "diag/removal_on_signal.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>

#include "diag/socket_wait.h"

namespace diag {
namespace {

constexpr std::array<int, 2> kSignals{SIGINT, SIGTERM};
// How long the handler waits for a connection to the router, and then for
// the first byte of its answer (so that the request is read before the
// process is gone): short, since the user asked the program to end.
constexpr int kHandlerWaitMilliseconds = 300;

enum SlotState : int { kEmpty, kFilling, kArmed };

// Plain data only: the handler reads it while the rest of the program may be
// anywhere. `state` says when the rest is complete.
struct RemovalSlot {
  std::atomic<int> state{kEmpty};
  RemovalTransport transport = RemovalTransport::kDatagram;
  sockaddr_in local{};
  sockaddr_in destination{};
  std::array<uint8_t, kRemovalMaxSize> request{};
  size_t size = 0;
  // The actions that the handlers replaced, and which of them were replaced.
  std::array<struct sigaction, kSignals.size()> previous{};
  std::array<bool, kSignals.size()> installed{};
};

RemovalSlot
    slot;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables): read by a signal handler
static_assert(std::atomic<int>::is_always_lock_free);

const sockaddr* asSockaddr(const sockaddr_in& address) {
  return reinterpret_cast<const sockaddr*>(&address);
}

// Waits for `events` on `fd` for at most the handler's wait.
bool waitFor(int fd, short events) {
  pollfd entry{fd, events, 0};
  return ::poll(&entry, 1, kHandlerWaitMilliseconds) == 1 && (entry.revents & events) != 0;
}

// Async-signal-safe from here to the end of the handler: socket, bind,
// sendto, connect, poll, getsockopt, write, read, close, sigaction, raise.
void sendDatagrams() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::bind(fd, asSockaddr(slot.local), sizeof slot.local) == 0) {
    for (int copy = 0; copy < 2; ++copy) {
      if (::sendto(fd, slot.request.data(), slot.size, 0, asSockaddr(slot.destination),
                   sizeof slot.destination) < 0) {
        break;
      }
    }
  }
  ::close(fd);
}

void sendOverStream() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const bool connected = [fd] {
    if (::bind(fd, asSockaddr(slot.local), sizeof slot.local) != 0) return false;
    if (::connect(fd, asSockaddr(slot.destination), sizeof slot.destination) == 0) return true;
    if (errno != EINPROGRESS || !waitFor(fd, POLLOUT)) return false;
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }();
  size_t sent = 0;
  while (connected && sent < slot.size) {
    const ssize_t written = ::send(fd, slot.request.data() + sent, slot.size - sent, MSG_NOSIGNAL);
    if (written > 0) {
      sent += static_cast<size_t>(written);
    } else if (written < 0 && errno == EAGAIN && waitFor(fd, POLLOUT)) {
      continue;
    } else {
      break;
    }
  }
  if (sent == slot.size && waitFor(fd, POLLIN)) {
    std::array<char, 64> answer{};
    if (::read(fd, answer.data(), answer.size()) < 0) {
      // The request went out; an answer that cannot be read changes nothing.
    }
  }
  ::close(fd);
}

extern "C" void removeMappingOnSignal(int signal) {
  const int savedErrno = errno;
  if (slot.state.load() == kArmed) {
    slot.state.store(kEmpty);
    if (slot.transport == RemovalTransport::kDatagram) {
      sendDatagrams();
    } else {
      sendOverStream();
    }
  }
  // The signal is blocked while its handler runs: raised here, it ends the
  // process with its default action as soon as the handler returns, so the
  // exit status is the one it would have been without the handler.
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultAction.sa_mask);
  if (::sigaction(signal, &defaultAction, nullptr) != 0 || ::raise(signal) != 0) {
    ::_exit(128 + signal);
  }
  errno = savedErrno;
}

void restoreActions() {
  for (size_t i = 0; i < kSignals.size(); ++i) {
    if (slot.installed[i]) ::sigaction(kSignals[i], &slot.previous[i], nullptr);
    slot.installed[i] = false;
  }
}

}  // namespace

base::Expected<ArmedRemoval> ArmedRemoval::arm(RemovalTransport transport,
                                               const base::Ipv4Endpoint& local,
                                               const base::Ipv4Endpoint& destination,
                                               std::span<const uint8_t> request) {
  if (request.size() > kRemovalMaxSize) return base::failure("the removal request is too large");
  int expected = kEmpty;
  if (!slot.state.compare_exchange_strong(expected, kFilling)) {
    return base::failure("a router mapping is held already");
  }
  slot.transport = transport;
  slot.local = base::toSockaddr({.address = local.address, .port = 0});
  slot.destination = base::toSockaddr(destination);
  std::copy(request.begin(), request.end(), slot.request.begin());
  slot.size = request.size();
  slot.state.store(kArmed);

  struct sigaction action {};
  action.sa_handler = removeMappingOnSignal;
  sigemptyset(&action.sa_mask);
  for (const int signal : kSignals) sigaddset(&action.sa_mask, signal);
  for (size_t i = 0; i < kSignals.size(); ++i) {
    struct sigaction previous {};
    if (::sigaction(kSignals[i], nullptr, &previous) != 0) continue;
    // A signal that the caller's parent had ignored (a background job's
    // SIGINT) stays ignored: it does not end the run, so nothing is to remove.
    if (previous.sa_handler == SIG_IGN) continue;
    if (::sigaction(kSignals[i], &action, &slot.previous[i]) == 0) slot.installed[i] = true;
  }
  ArmedRemoval armed;
  armed.held_ = true;
  return armed;
}

ArmedRemoval::~ArmedRemoval() {
  if (!held_) return;
  // No longer armed from here on, so a signal now ends the run without
  // sending; the actions then go back to what they were.
  slot.state.store(kFilling);
  restoreActions();
  slot.state.store(kEmpty);
}

}  // namespace diag
