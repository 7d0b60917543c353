#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace pimlet::platform {

// A regular file mapped read-only in whole; an empty file is open with no mapping.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() { reset(); }

  // Opens and maps the file; nothing when it cannot be opened, is not a regular file (a folder, a
  // device or a pipe, which could block the reader) or cannot be mapped.
  static std::optional<MappedFile> open_regular(const std::filesystem::path& path) noexcept;

  // Which step refused the file.
  enum class Failure { none, open, size, map };
  // The same, telling the failed step: `open` for a path that cannot be opened or is not a regular
  // file, `size` when its size cannot be read, `map` when the mapping fails.
  static std::optional<MappedFile> open_regular(const std::filesystem::path& path, Failure& failure) noexcept;

  bool is_open() const noexcept { return open_; }
  const unsigned char* data() const noexcept { return static_cast<const unsigned char*>(view_); }
  std::uint64_t size() const noexcept { return size_; }
  void reset() noexcept;

 private:
  void* view_ = nullptr;
  std::uint64_t size_ = 0;
  bool open_ = false;
};

}  // namespace pimlet::platform
