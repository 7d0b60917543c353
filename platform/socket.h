#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace pimlet::platform {

// An owned socket descriptor (non-blocking, close-on-exec); closed by its destructor.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) noexcept : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  int fd() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept;
  void close() noexcept;

 private:
  int fd_ = -1;
};

enum class IoStatus {
  ok,           // bytes moved (possibly fewer than asked)
  would_block,  // nothing moved; try again when the socket reports readiness
  closed,       // the peer closed its side (receive only)
  reset,        // a connection that died before it could be accepted
  failed,       // any other socket error
};

struct IoResult {
  std::size_t bytes = 0;
  IoStatus status = IoStatus::ok;
  int error = 0;  // errno of a failure
};

// IPv4 TCP stream socket, non-blocking and close-on-exec; invalid on failure.
Socket tcp_socket();

// Lets a restarted server bind its port while old connections sit in TIME_WAIT. On Linux this never
// allows a second listener on a port that is in use.
bool reuse_address(const Socket& socket);

// Binds to 127.0.0.1 and the port (0 asks for a temporary port).
bool bind_loopback(const Socket& socket, int port);
bool listen_on(const Socket& socket, int backlog);
// The bound port, or -1.
int local_port(const Socket& socket);

struct Accepted {
  Socket socket;
  IoStatus status = IoStatus::failed;
};
// One accept; the new socket is non-blocking and close-on-exec.
Accepted accept_peer(const Socket& listener);

bool set_nodelay(const Socket& socket);

IoResult receive(const Socket& socket, void* buffer, std::size_t size);
// Sends up to two buffers in one call; never raises SIGPIPE when the peer has gone.
IoResult send_two(const Socket& socket, const void* first, std::size_t first_size, const void* second,
                  std::size_t second_size);
bool shutdown_send(const Socket& socket);

struct PollItem {
  int fd = -1;
  bool readable = false;  // data, a pending connection or an orderly close
  bool hangup = false;
  bool error = false;  // a socket error or an invalid descriptor
};
// Polls every item for readability without waiting; false when the poll itself failed.
bool poll_now(std::span<PollItem> items);

std::string error_text(int error);

}  // namespace pimlet::platform
