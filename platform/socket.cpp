/*
 * Thin wrappers over Linux socket calls for a loopback TCP server. Socket owns a descriptor and
 * closes it; tcp_socket, bind_loopback and listen_on make a listener, and accept_peer yields
 * non-blocking peers. Each I/O call retries on EINTR and maps errno to an IoStatus, so callers
 * loop on would_block and wait for the readiness that poll_now reports.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <iterator>
#include <vector>

namespace pimlet::platform {

Socket& Socket::operator=(Socket&& other) noexcept {
  // The self-check keeps a self-move from closing the descriptor it would then take back.
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

int Socket::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void Socket::close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Socket tcp_socket() { return Socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP)); }

bool reuse_address(const Socket& socket) {
  const int one = 1;
  return ::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
}

bool bind_loopback(const Socket& socket, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

bool listen_on(const Socket& socket, int backlog) { return ::listen(socket.fd(), backlog) == 0; }

int local_port(const Socket& socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  // The port comes back in network order; a listener bound with port 0 reports the kernel's chosen
  // port here.
  return ntohs(address.sin_port);
}

Accepted accept_peer(const Socket& listener) {
  Accepted result;
  for (;;) {
    const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      result.socket = Socket(fd);
      result.status = IoStatus::ok;
      return result;
    }
    if (errno == EINTR) continue;
    // An empty queue on the non-blocking listener is not an error: the caller waits for the next
    // readable event.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      result.status = IoStatus::would_block;
    } else if (errno == ECONNABORTED || errno == EPROTO) {
      result.status = IoStatus::reset;
    } else {
      result.status = IoStatus::failed;
    }
    return result;
  }
}

bool set_nodelay(const Socket& socket) {
  const int one = 1;
  return ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

IoResult receive(const Socket& socket, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(socket.fd(), buffer, size, 0);
    if (n > 0) return {static_cast<std::size_t>(n), IoStatus::ok, 0};
    // Zero bytes from recv means the peer shut down its sending side.
    if (n == 0) return {0, IoStatus::closed, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, IoStatus::would_block, 0};
    return {0, IoStatus::failed, errno};
  }
}

IoResult send_two(const Socket& socket, const void* first, std::size_t first_size, const void* second,
                  std::size_t second_size) {
  iovec parts[2] = {{const_cast<void*>(first), first_size}, {const_cast<void*>(second), second_size}};
  msghdr message{};
  message.msg_iov = parts;
  // An empty second buffer drops to one iovec; with 100 and 0 bytes, sendmsg sees only the first.
  message.msg_iovlen = second_size == 0 ? 1 : 2;
  for (;;) {
    const ssize_t n = ::sendmsg(socket.fd(), &message, MSG_NOSIGNAL);
    // A partial send still counts as ok. With buffers of 100 and 50 bytes, n = 120 means the first
    // went whole plus 20 bytes of the second, and the caller resends the rest.
    if (n >= 0) return {static_cast<std::size_t>(n), IoStatus::ok, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, IoStatus::would_block, 0};
    return {0, IoStatus::failed, errno};
  }
}

bool shutdown_send(const Socket& socket) { return ::shutdown(socket.fd(), SHUT_WR) == 0; }

bool poll_now(std::span<PollItem> items) {
  // The transport polls at most a few dozen sockets per pass; keep that off the heap.
  pollfd local[64];
  std::vector<pollfd> large;
  pollfd* fds = local;
  if (items.size() > std::size(local)) {
    large.resize(items.size());
    fds = large.data();
  }
  for (std::size_t i = 0; i < items.size(); ++i) fds[i] = {items[i].fd, POLLIN, 0};
  int n;
  do {
    // A zero timeout reports readiness as it is now and never waits.
    n = ::poll(fds, items.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const short r = fds[i].revents;
    items[i].readable = (r & POLLIN) != 0;
    items[i].hangup = (r & POLLHUP) != 0;
    // POLLNVAL marks a closed or invalid descriptor among the items, and it is reported as that
    // item's error rather than failing the whole poll.
    items[i].error = (r & (POLLERR | POLLNVAL)) != 0;
  }
  return true;
}

std::string error_text(int error) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not be the buffer.
  return ::strerror_r(error, buffer, sizeof buffer);
}

}  // namespace pimlet::platform
