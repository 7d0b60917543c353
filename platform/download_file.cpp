/*
 * Handles the file a download writes into, plus helpers that judge and fix files that are
 * programs. DownloadFile::open checks that the opened descriptor is a regular file before clearing
 * O_NONBLOCK; reserve and write_at then act on that descriptor at explicit offsets.
 * keep_program_executable and is_startable_program both sniff the first bytes through
 * starts_as_program, and the latter uses only system calls. Every failure path closes the
 * descriptor it opened.
 */
#include "platform/download_file.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pimlet::platform {

std::unique_ptr<DownloadFile> DownloadFile::open(const std::filesystem::path& path, int& error, bool truncate) {
  error = 0;
  // O_NONBLOCK: a FIFO planted at the path must not hold the open until a reader comes.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0644);
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    error = errno;
    ::close(fd);
    return nullptr;
  }
  // fstat itself succeeded here, so EINVAL stands for a path that is not a regular file.
  if (!S_ISREG(info.st_mode)) {
    error = EINVAL;
    ::close(fd);
    return nullptr;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  // Blocking writes are restored for the regular file; if F_GETFL fails, the descriptor stays
  // non-blocking and is still returned.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::unique_ptr<DownloadFile>(new DownloadFile(fd));
}

DownloadFile::~DownloadFile() { ::close(fd_); }

void DownloadFile::reserve(std::uint64_t size) noexcept {
  // KEEP_SIZE, never posix_fallocate: a resume takes the file's size as the bytes already here.
  if (size > 0) (void)::fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
}

bool DownloadFile::write_at(const void* data, std::size_t size, std::uint64_t offset, int& error) noexcept {
  const auto* bytes = static_cast<const unsigned char*>(data);
  // pwrite may write fewer bytes than asked, so pointer, count and offset advance together until
  // nothing is left.
  while (size > 0) {
    const ssize_t wrote = ::pwrite(fd_, bytes, size, static_cast<off_t>(offset));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    if (wrote == 0) {
      // A zero-byte write with bytes still left is reported as ENOSPC, which ends the loop instead
      // of retrying forever.
      error = ENOSPC;
      return false;
    }
    bytes += wrote;
    size -= static_cast<std::size_t>(wrote);
    offset += static_cast<std::uint64_t>(wrote);
  }
  return true;
}

bool create_empty_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

namespace {

// An ELF image or a script with its interpreter line.
bool starts_as_program(int fd) noexcept {
  unsigned char head[4] = {};
  ssize_t got = 0;
  do {
    // pread at offset 0 leaves the file position alone; an interrupted read is retried.
    got = ::pread(fd, head, sizeof head, 0);
  } while (got < 0 && errno == EINTR);
  // A file shorter than four bytes cannot be ELF, but it may still start with "#!".
  if (got >= 4 && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') return true;
  return got >= 2 && head[0] == '#' && head[1] == '!';
}

}  // namespace

bool keep_program_executable(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0;
  if (ok && S_ISREG(info.st_mode) && starts_as_program(fd)) {
    // Execute where read is allowed, as chmod +x does under a 022 umask; nothing else changes.
    const mode_t mode = info.st_mode & 07777;
    // Each read bit, shifted right by two, lands on the execute bit of the same class: 0644
    // becomes 0755, 0640 becomes 0750, 0600 becomes 0700.
    const mode_t wanted = mode | ((mode & 0444) >> 2);
    // fchmod acts on the descriptor already checked, and it is skipped when no bit would change.
    if (wanted != mode) ok = ::fchmod(fd, wanted) == 0;
  }
  ::close(fd);
  return ok;
}

bool is_startable_program(const char* path) noexcept {
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  // access checks execute permission for the real user ID on the path, in addition to the
  // regular-file and header checks on the open descriptor.
  const bool startable =
      ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::access(path, X_OK) == 0 && starts_as_program(fd);
  ::close(fd);
  return startable;
}

std::uint64_t file_link_count(const std::filesystem::path& path) {
  struct stat info {};
  // Any lstat failure, not only a missing file, gives 0.
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.st_nlink);
}

}  // namespace pimlet::platform
