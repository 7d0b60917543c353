/*
 * Client helpers for raw HTTP against the loopback server. RawConnection wraps one non-blocking
 * socket from connect_loopback; read_until_close gathers what read_available drains until the peer
 * closes or the time runs out, and parse_response splits those bytes into status, head and body.
 * http_exchange chains these into a one-shot request, and PortBlocker holds a listening port so a
 * test can find it taken.
 */
#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>

#include <cstdlib>

#include "tests/support/loopback_socket.h"

namespace pimlet::test {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

RawConnection::RawConnection(int port) : fd_(connect_loopback(port, false)) {}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send_all(std::string_view bytes) { return test::send_all(fd_, bytes); }

// A full buffer and an error both return 0; MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
std::size_t RawConnection::send_some(std::string_view bytes) {
  const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

RawConnection::Received RawConnection::read_available() {
  Received received;
  char buffer[65536];
  for (;;) {
    // The socket is non-blocking, so this drains until EAGAIN rather than waiting for more.
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) {
      received.bytes.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      received.closed = true;
    } else if (errno == EINTR) {
      continue;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      received.closed = true;
      received.reset = true;
    }
    return received;
  }
}

RawConnection::Received RawConnection::read_until_close(int timeout_ms) {
  Received total;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    Received part = read_available();
    total.bytes += part.bytes;
    if (part.closed) {
      total.closed = true;
      total.reset = part.reset;
      return total;
    }
    // The poll's result is not checked: whatever wakes it, the next pass reads again and
    // recomputes the time left.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return total;
    pollfd item{fd_, POLLIN, 0};
    ::poll(&item, 1, static_cast<int>(left.count()));
  }
}

std::string header_value(const HttpResponse& response, std::string_view name) {
  // The leading line end keeps the match at the start of a header line and off the status line,
  // and the match is case-sensitive; a head holding "\r\nContent-Length: 5\r\n" gives "5" for
  // Content-Length.
  const std::string key = "\r\n" + std::string(name) + ": ";
  const auto at = response.head.find(key);
  if (at == std::string::npos) return "(none)";
  const auto start = at + key.size();
  return response.head.substr(start, response.head.find("\r\n", start) - start);
}

HttpResponse parse_response(std::string_view bytes) {
  HttpResponse response;
  response.raw = std::string(bytes);
  const auto end = bytes.find("\r\n\r\n");
  // Without the blank line only raw is set, and complete stays false.
  if (end == std::string_view::npos) return response;
  response.complete = true;
  response.head = std::string(bytes.substr(0, end + 4));
  response.body = std::string(bytes.substr(end + 4));
  response.status_line = std::string(bytes.substr(0, bytes.find("\r\n")));
  // The code starts after the nine characters of "HTTP/1.1 ", so "HTTP/1.1 404 Not Found" gives
  // 404.
  if (response.status_line.size() > 9) response.status = std::atoi(response.status_line.c_str() + 9);
  return response;
}

HttpResponse http_exchange(int port, std::string_view request, int timeout_ms) {
  RawConnection connection(port);
  // A failed connect or send returns a default response with complete false.
  if (!connection.connected() || !connection.send_all(request)) return {};
  const auto received = connection.read_until_close(timeout_ms);
  HttpResponse response = parse_response(received.bytes);
  response.closed = received.closed;
  return response;
}

PortBlocker::PortBlocker() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback(0);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd_, 1) != 0) {
    return;
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  // The port is read back because bind used port 0, which lets the kernel pick a free one; on any
  // failure port() stays -1.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length) == 0) port_ = ntohs(bound.sin_port);
}

PortBlocker::~PortBlocker() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace pimlet::test
