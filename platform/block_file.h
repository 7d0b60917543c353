#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace pimlet::platform {

// A regular file opened for large sequential reads at explicit offsets, bypassing the page cache
// where the file system allows it. Reads at different offsets may run on different threads.
class BlockReadFile {
 public:
  // Nothing when the path cannot be opened or names anything but a regular file; a FIFO or a
  // device is refused without waiting on it. `unbuffered` asks to bypass the page cache, which
  // quietly falls back to buffered reads where the file system refuses it.
  static std::unique_ptr<BlockReadFile> open(const std::filesystem::path& path, bool unbuffered = true);
  ~BlockReadFile();
  BlockReadFile(const BlockReadFile&) = delete;
  BlockReadFile& operator=(const BlockReadFile&) = delete;

  std::uint64_t size() const { return size_; }
  bool direct() const { return direct_.load(); }

  // Reads up to `size` bytes at `offset` into `buffer`, fewer only at the end of the file; -1 on a
  // read error. Unbuffered reads need `buffer`, `size` and `offset` aligned to the page size.
  std::int64_t read_at(void* buffer, std::size_t size, std::uint64_t offset) noexcept;

 private:
  BlockReadFile(int fd, std::uint64_t size, bool direct);
  int fd_;
  std::uint64_t size_;
  std::atomic<bool> direct_;
};

// A file that bytes are appended to.
class AppendFile {
 public:
  // Creates the file when missing (mode 0644); nothing when it cannot be opened for writing.
  static std::unique_ptr<AppendFile> open(const std::filesystem::path& path);
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Bytes written at the end of the file: `size` unless a write failed (a full disk, a size limit).
  std::size_t write(const void* data, std::size_t size) noexcept;

 private:
  explicit AppendFile(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace pimlet::platform
