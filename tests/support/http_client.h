#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pimlet::test {

// A plain TCP client connection to 127.0.0.1, for talking raw HTTP to the loopback server. Reads
// are bounded by time-outs, so a server that misbehaves fails the test instead of hanging it.
class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends every byte (waiting while the socket is full).
  bool send_all(std::string_view bytes);
  // Sends what fits now without waiting; returns the count.
  std::size_t send_some(std::string_view bytes);

  struct Received {
    std::string bytes;
    bool closed = false;  // the server closed (or reset) the connection
    bool reset = false;
  };
  // Reads until the server closes the connection or `timeout_ms` passes without it.
  Received read_until_close(int timeout_ms = 5000);
  // Reads whatever has arrived, without waiting.
  Received read_available();

 private:
  int fd_ = -1;
};

struct HttpResponse {
  bool complete = false;    // a head ending in a blank line arrived
  std::string status_line;  // without its line end
  int status = 0;
  std::string head;  // through the blank line
  std::string body;
  bool closed = false;  // the server closed the connection afterwards
  std::string raw;      // everything received
};

HttpResponse parse_response(std::string_view bytes);

// The value of the response's header `name` (as the server spells it); "(none)" when it has none.
std::string header_value(const HttpResponse& response, std::string_view name);

// One request on a fresh connection; reads until the server closes it.
HttpResponse http_exchange(int port, std::string_view request, int timeout_ms = 5000);

// Keeps a port of 127.0.0.1 taken by listening on it.
class PortBlocker {
 public:
  PortBlocker();
  ~PortBlocker();
  PortBlocker(const PortBlocker&) = delete;
  PortBlocker& operator=(const PortBlocker&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = -1;
};

}  // namespace pimlet::test
