// A bare HTTP/1.1 client over a loopback TCP socket for tests of the status
// server: it sends exactly the bytes it is given and reads answers as they
// come over the wire, without any decoding by a client library.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  // The value of a header, "" when it is missing.
  std::string header(const std::string& lowerCaseName) const;
};

class RawConnection {
 public:
  // Connects to 127.0.0.1:port; valid() tells whether that worked.
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Sends all bytes; false when the server has closed or reset the
  // connection meanwhile.
  bool send(std::string_view bytes);
  // Reads one answer (its body by Content-Length, or to the end of the
  // connection without one); none when the connection ends first or
  // nothing complete comes within the time-out.
  std::optional<RawResponse> readAnswer(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Everything until the end of the connection or the time-out.
  std::string readToEnd(std::chrono::milliseconds timeout);
  // What a single read takes once bytes are there; "" when none come within
  // the time-out or the connection ends.
  std::string readOnce(std::chrono::milliseconds timeout);
  // Whether the server ends the connection (end of stream or reset) within
  // the time-out, discarding whatever it still sends.
  bool closedWithin(std::chrono::milliseconds timeout);
  // Closes at once with a reset instead of an orderly end.
  void reset();
  void close();

 private:
  int fd_ = -1;
  std::string pending_;
};

// A request for target with the Host header of 127.0.0.1:port and the extra
// header lines (each ending in CRLF).
std::string request(const std::string& method, const std::string& target, int port,
                    const std::string& extraHeaders = "");

// The answer that bytes hold, when they hold exactly one whole answer with a
// Content-Length.
std::optional<RawResponse> wholeAnswer(std::string bytes);

// One request with "Connection: close" on a connection of its own.
RawResponse exchange(int port, const std::string& method, const std::string& target);

}  // namespace testsupport
