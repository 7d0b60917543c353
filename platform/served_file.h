#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/socket.h"

namespace pimlet::platform {

// A regular file open for reading, with the size it had when opened. Its bytes go to a socket with
// sendfile, or through a caller's buffer where the file system cannot do that: nothing is mapped, as
// mapping and unmapping every served file costs more kernel work than the copy it saves.
class ServedFile {
 public:
  ServedFile() = default;
  ServedFile(ServedFile&& other) noexcept;
  ServedFile& operator=(ServedFile&& other) noexcept;
  ServedFile(const ServedFile&) = delete;
  ServedFile& operator=(const ServedFile&) = delete;
  ~ServedFile() { reset(); }

  // Opens the file; nothing when it cannot be opened or is not a regular file (a folder, a device or
  // a pipe, which could block the reader).
  static std::optional<ServedFile> open_regular(const std::filesystem::path& path) noexcept;

  bool is_open() const noexcept { return fd_ >= 0; }
  std::uint64_t size() const noexcept { return size_; }
  void reset() noexcept;

  // Up to `size` bytes from `offset`; 0 at the end of the file, -1 on a read error.
  long read_at(void* buffer, std::size_t size, std::uint64_t offset) const noexcept;

  // Sends up to `count` bytes from `offset` straight from the file. A file system that cannot do this
  // gives IoStatus::failed with `unsupported` set; the caller then reads into its own buffer.
  struct SendResult {
    IoResult io;
    bool unsupported = false;
  };
  SendResult send_to(const Socket& socket, std::uint64_t offset, std::size_t count) const noexcept;

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace pimlet::platform
