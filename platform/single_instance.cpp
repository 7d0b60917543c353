#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace pimlet::platform {
namespace {

// A socket address for the file. sun_path holds only 107 bytes; a longer path (a deep data
// folder) is reached through the folder's descriptor under /proc/self/fd, which stays short.
class SocketAddress {
 public:
  explicit SocketAddress(const std::filesystem::path& file) {
    address_.sun_family = AF_UNIX;
    std::string text = file.string();
    if (text.size() >= sizeof address_.sun_path) {
      dir_fd_ = open(file.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (dir_fd_ < 0) return;
      text = "/proc/self/fd/" + std::to_string(dir_fd_) + "/" + file.filename().string();
      if (text.size() >= sizeof address_.sun_path) return;
    }
    std::memcpy(address_.sun_path, text.data(), text.size());
    valid_ = true;
  }
  ~SocketAddress() {
    if (dir_fd_ >= 0) close(dir_fd_);
  }
  SocketAddress(const SocketAddress&) = delete;
  SocketAddress& operator=(const SocketAddress&) = delete;

  bool valid() const { return valid_; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address_); }
  socklen_t size() const { return sizeof address_; }
  const char* path() const { return address_.sun_path; }

 private:
  sockaddr_un address_{};
  int dir_fd_ = -1;
  bool valid_ = false;
};

bool peer_is_same_user(int fd, unsigned long* pid) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
  if (pid != nullptr) *pid = static_cast<unsigned long>(cred.pid);
  return cred.uid == getuid();
}

}  // namespace

InstanceLock::InstanceLock(const std::filesystem::path& file) {
  // O_NONBLOCK: something other than a file at the path (a FIFO) must not hold the start.
  fd_ = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd_ < 0 && errno == EACCES) {
    // A lock file we may not write (left by a root run, say) still takes a lock when it can be read:
    // flock needs no write access. Refusing to start because of it would never end by itself.
    fd_ = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  }
  if (fd_ < 0) {
    error_ = errno;
    state_ = State::failed;
    return;
  }
  while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    error_ = errno;
    state_ = error_ == EWOULDBLOCK ? State::taken : State::failed;
    close(fd_);
    fd_ = -1;
    return;
  }
  state_ = State::owned;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) close(fd_);
}

HandOverResult hand_over(const std::filesystem::path& socket_file, std::string_view message) {
  HandOverResult result;
  SocketAddress address(socket_file);
  if (!address.valid()) return result;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return result;
  // A listener that never accepts (a hung instance, or someone else's socket) would hold a blocking
  // connect forever; on a local socket the send time-out bounds the connect and the send alike.
  const timeval limit{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  int rc;
  while ((rc = connect(fd, address.get(), address.size())) != 0 && errno == EINTR) {
  }
  unsigned long pid = 0;
  if (rc == 0 && peer_is_same_user(fd, &pid)) {
    std::size_t sent = 0;
    while (sent < message.size()) {
      const ssize_t n = send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    result.delivered = sent == message.size();
    result.pid = pid;
  }
  close(fd);
  return result;
}

HandOverListener::HandOverListener(const std::filesystem::path& socket_file) : file_(socket_file) {
  SocketAddress address(socket_file);
  if (!address.valid()) throw std::system_error(ENAMETOOLONG, std::generic_category(), "hand-over socket");
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "hand-over socket");
  unlink(address.path());
  if (bind(fd_, address.get(), address.size()) != 0 || chmod(address.path(), 0600) != 0 || listen(fd_, 8) != 0) {
    const int error = errno;
    close(fd_);
    unlink(address.path());
    throw std::system_error(error, std::generic_category(), "hand-over socket");
  }
}

HandOverListener::~HandOverListener() {
  close(fd_);
  std::error_code ec;
  std::filesystem::remove(file_, ec);
}

std::optional<std::string> HandOverListener::take_message() {
  int client;
  while ((client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (client < 0) return std::nullopt;
  std::optional<std::string> message;
  if (peer_is_same_user(client, nullptr)) {
    message.emplace();
    char buffer[256];
    while (message->size() < sizeof buffer) {
      pollfd entry{client, POLLIN, 0};
      const int ready = poll(&entry, 1, 1000);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      const ssize_t n = read(client, buffer, sizeof buffer - message->size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      message->append(buffer, static_cast<std::size_t>(n));
    }
  }
  close(client);
  return message;
}

}  // namespace pimlet::platform
