#include "platform/block_file.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pimlet::platform {

std::unique_ptr<BlockReadFile> BlockReadFile::open(const std::filesystem::path& path, bool unbuffered) {
  // O_NONBLOCK keeps the open from waiting for a FIFO's writer; the type check below refuses it.
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  bool direct = unbuffered;
  int fd = ::open(path.c_str(), kFlags | (unbuffered ? O_DIRECT : 0));
  if (fd < 0 && unbuffered && errno == EINVAL) {  // older tmpfs and a few others refuse O_DIRECT
    direct = false;
    fd = ::open(path.c_str(), kFlags);
  }
  if (fd < 0) return nullptr;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return nullptr;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(fd);
    return nullptr;
  }
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return std::unique_ptr<BlockReadFile>(new BlockReadFile(fd, static_cast<std::uint64_t>(st.st_size), direct));
}

BlockReadFile::BlockReadFile(int fd, std::uint64_t size, bool direct) : fd_(fd), size_(size), direct_(direct) {}

BlockReadFile::~BlockReadFile() { close(fd_); }

std::int64_t BlockReadFile::read_at(void* buffer, std::size_t size, std::uint64_t offset) noexcept {
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fd_, out + done, size - done, static_cast<off_t>(offset + done));
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      // An unbuffered read continues only at an aligned offset; a short one means the end.
      if (direct_.load() && done % 4096 != 0) break;
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    // Some file systems accept O_DIRECT at open and refuse it per read: fall back to buffered.
    if (errno == EINVAL && direct_.load()) {
      const int flags = fcntl(fd_, F_GETFL);
      if (flags >= 0 && fcntl(fd_, F_SETFL, flags & ~O_DIRECT) == 0) {
        direct_.store(false);
        continue;
      }
    }
    return -1;
  }
  return static_cast<std::int64_t>(done);
}

std::unique_ptr<AppendFile> AppendFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<AppendFile>(new AppendFile(fd));
}

AppendFile::~AppendFile() { close(fd_); }

std::size_t AppendFile::write(const void* data, std::size_t size) noexcept {
  const auto* in = static_cast<const unsigned char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd_, in + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return done;
}

}  // namespace pimlet::platform
