// Many local clients that poll one address of the status server, as a local
// process that wants to hold every slot of the server would: each client
// sends its request as soon as it is connected and again a second after each
// answer, and connects again at once whenever the server closes it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/unique_fd.h"

namespace testsupport {

class PollingFlood {
 public:
  // Starts `clients` clients against 127.0.0.1:port, each sending `request`
  // (a whole request) on a thread of the flood's own.
  PollingFlood(int port, size_t clients, std::string request);
  // Stops the clients and closes their connections.
  ~PollingFlood();
  PollingFlood(const PollingFlood&) = delete;
  PollingFlood& operator=(const PollingFlood&) = delete;

  // Whether every client has had at least one whole answer.
  bool eachAnswered() const;
  // Waits until every client has had at least one whole answer; false when
  // that has not happened within the time-out.
  bool waitUntilEachAnswered(std::chrono::milliseconds timeout);
  // Whole answers so far, and connections made again after the server
  // closed one.
  size_t answers() const { return answers_; }
  size_t reconnects() const { return reconnects_; }

 private:
  struct Client;
  using Clock = std::chrono::steady_clock;
  // When a client is to poll again (or to connect again after a failure),
  // for the connection that its generation counts.
  using Due = std::pair<Clock::time_point, std::pair<size_t, uint64_t>>;

  void run();
  void connect(Client& client);
  void finishConnecting(Client& client);
  void send(Client& client);
  // Reads what is there; false when the server has closed the connection.
  bool receive(Client& client);
  void answered(Client& client);

  int port_;
  std::string request_;
  std::vector<Client> clients_;
  // Only the flood's thread touches the clients and this.
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due_;
  base::UniqueFd events_;
  base::UniqueFd wake_;
  std::atomic<size_t> answers_ = 0;
  std::atomic<size_t> reconnects_ = 0;
  mutable std::mutex mu_;
  std::condition_variable answered_;
  size_t answeredOnce_ = 0;  // guarded by mu_
  std::thread thread_;
};

}  // namespace testsupport
