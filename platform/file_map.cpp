/*
 * Opens a path read-only, keeps it only when it is a regular file, and maps its whole content
 * privately for reading, closing the descriptor straight after. A moved-from object is left empty
 * with no mapping. reset unmaps and clears all three fields, so the destructor and move assignment
 * share one release path.
 */
#include "platform/file_map.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <utility>

namespace pimlet::platform {

MappedFile::MappedFile(MappedFile&& other) noexcept
    : view_(std::exchange(other.view_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      open_(std::exchange(other.open_, false)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    // This object's own mapping is released before it takes the other's, so move assignment leaks
    // nothing.
    reset();
    view_ = std::exchange(other.view_, nullptr);
    size_ = std::exchange(other.size_, 0);
    open_ = std::exchange(other.open_, false);
  }
  return *this;
}

void MappedFile::reset() noexcept {
  if (view_ != nullptr) ::munmap(view_, static_cast<std::size_t>(size_));
  view_ = nullptr;
  size_ = 0;
  open_ = false;
}

std::optional<MappedFile> MappedFile::open_regular(const std::filesystem::path& path) noexcept {
  Failure failure = Failure::none;
  return open_regular(path, failure);
}

std::optional<MappedFile> MappedFile::open_regular(const std::filesystem::path& path, Failure& failure) noexcept {
  // Starts as `open`, so both the failed open and the not-a-regular-file refusal below report that
  // step.
  failure = Failure::open;
  // O_NONBLOCK: opening a FIFO must not wait for a writer; anything but a regular file is refused below.
  int fd;
  // Retries only when a signal interrupted the open; any other error gives up.
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    failure = Failure::size;
    ::close(fd);
    return std::nullopt;
  }
  if (!S_ISREG(info.st_mode) || info.st_size < 0) {
    ::close(fd);
    return std::nullopt;
  }
  MappedFile file;
  file.size_ = static_cast<std::uint64_t>(info.st_size);
  // A zero-length mmap fails, so an empty file stays open with a null view and size 0.
  if (file.size_ > 0) {
    void* view = ::mmap(nullptr, static_cast<std::size_t>(file.size_), PROT_READ, MAP_PRIVATE, fd, 0);
    if (view == MAP_FAILED) {
      failure = Failure::map;
      ::close(fd);
      return std::nullopt;
    }
    file.view_ = view;
    // The whole view is streamed from start to end; ask for it ahead.
    ::madvise(view, static_cast<std::size_t>(file.size_), MADV_SEQUENTIAL);
    ::madvise(view, static_cast<std::size_t>(file.size_), MADV_WILLNEED);
  }
  ::close(fd);  // the mapping keeps the file
  // open_ is set only once every step has passed, so a half-built file is never reported open.
  file.open_ = true;
  failure = Failure::none;
  return file;
}

}  // namespace pimlet::platform
