/*
 * Replaces a file by writing the bytes to a sibling .tmp file, fsyncing it and renaming it over
 * the target. A failure reports the step that failed and its errno, and removes the temporary
 * file. write_all loops because write may accept fewer bytes than asked.
 */
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace pimlet::platform {
namespace {

// Interrupted writes are retried. A zero return is reported as EIO, so the caller always sees a
// non-zero errno on failure.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

AtomicWrite write_file_atomically(const std::filesystem::path& file, std::string_view bytes) {
  const std::string temp = file.string() + ".tmp";
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return {AtomicWrite::Step::create, errno};
  if (!write_all(fd, bytes) || fsync(fd) != 0) {
    // errno is saved before close and unlink can overwrite it.
    const int error = errno;
    close(fd);
    unlink(temp.c_str());
    return {AtomicWrite::Step::write, error};
  }
  if (close(fd) != 0) {
    const int error = errno;
    unlink(temp.c_str());
    return {AtomicWrite::Step::write, error};
  }
  if (std::rename(temp.c_str(), file.c_str()) != 0) {
    const int error = errno;
    unlink(temp.c_str());
    return {AtomicWrite::Step::replace, error};
  }
  // Make the rename itself durable; the new file is complete either way.
  const std::filesystem::path parent = file.has_parent_path() ? file.parent_path() : ".";
  // A failure to open or fsync the directory is ignored, and the write still reports success.
  const int dir = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return {};
}

}  // namespace pimlet::platform
