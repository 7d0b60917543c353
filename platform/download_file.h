#pragma once

// The file a download writes into: written at explicit offsets from the size already on disk, with
// its full size reserved up front without changing the size a resume reads back.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace pimlet::platform {

class DownloadFile {
 public:
  // Opens or creates the file for writing (mode 0644). Nothing, with errno in `error`, when the path
  // is a symbolic link, names anything but a regular file (a FIFO is refused without waiting on it)
  // or cannot be opened. `truncate` empties an existing file.
  static std::unique_ptr<DownloadFile> open(const std::filesystem::path& path, int& error, bool truncate = false);
  ~DownloadFile();
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  // Reserves disk blocks for `size` bytes; the file's size stays as it is. A file system that cannot
  // reserve is simply written without.
  void reserve(std::uint64_t size) noexcept;
  // Writes every byte at `offset`; false with errno in `error` (a full disk, a size limit).
  bool write_at(const void* data, std::size_t size, std::uint64_t offset, int& error) noexcept;

 private:
  explicit DownloadFile(int fd) : fd_(fd) {}
  int fd_;
};

// Creates an empty file; false when anything (a link included) is already at the path or it fails.
bool create_empty_file(const std::filesystem::path& path);

// Gives a regular file that is a program (an ELF image or a "#!" script) the execute bits its read
// bits allow: downloads are written 0644, and a program arriving so could never be started. False
// when the file cannot be read or changed; true for any other file, left as it is.
bool keep_program_executable(const std::filesystem::path& path);

// True when the path is a regular file this user may execute that starts as a program does. Only
// system calls: safe in a child between fork and exec.
bool is_startable_program(const char* path) noexcept;

// Hard links of the file at the path (a symbolic link itself is counted, not followed); 0 when missing.
std::uint64_t file_link_count(const std::filesystem::path& path);

}  // namespace pimlet::platform
