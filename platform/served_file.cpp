#include "platform/served_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <utility>

namespace pimlet::platform {

ServedFile::ServedFile(ServedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

ServedFile& ServedFile::operator=(ServedFile&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void ServedFile::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

std::optional<ServedFile> ServedFile::open_regular(const std::filesystem::path& path) noexcept {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; anything but a regular file is refused below.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) {
    ::close(fd);
    return std::nullopt;
  }
  // The whole file is streamed from start to end; ask for it ahead.
  if (info.st_size > 0) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
  }
  ServedFile file;
  file.fd_ = fd;
  file.size_ = static_cast<std::uint64_t>(info.st_size);
  return file;
}

long ServedFile::read_at(void* buffer, std::size_t size, std::uint64_t offset) const noexcept {
  for (;;) {
    const ssize_t n = ::pread(fd_, buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -1;
  }
}

ServedFile::SendResult ServedFile::send_to(const Socket& socket, std::uint64_t offset,
                                           std::size_t count) const noexcept {
  // sendfile has no MSG_NOSIGNAL: SIGPIPE is blocked on this thread for the call, and one that a gone
  // peer raised is taken back before the old mask returns, so it never reaches the process.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  off_t position = static_cast<off_t>(offset);
  ssize_t n;
  do {
    n = ::sendfile(socket.fd(), fd_, &position, count);
  } while (n < 0 && errno == EINTR);
  const int error = n < 0 ? errno : 0;
  // A call that moved some bytes before the peer went still raised the signal, so look every time.
  sigset_t pending;
  if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
    const timespec no_wait{};
    while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (n >= 0) return {{static_cast<std::size_t>(n), IoStatus::ok, 0}, false};
  if (error == EAGAIN || error == EWOULDBLOCK) return {{0, IoStatus::would_block, 0}, false};
  const bool unsupported = error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
  return {{0, IoStatus::failed, error}, unsupported};
}

}  // namespace pimlet::platform
