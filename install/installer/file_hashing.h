#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

namespace pimlet {

class Sha256;
namespace platform {
class AppendFile;
}

// Results of the file readers and checks.
inline constexpr int kReadDone = 0;    // done, or the digest matches
inline constexpr int kReadFailed = 1;  // failed, or the digest does not match
inline constexpr int kReadCancelled = 2;

// Size of one read: large and page-aligned, as unbuffered reads require.
inline constexpr std::size_t kReadBlockSize = 4 * 1024 * 1024;

// The two page-aligned read buffers that the file readers alternate between, so that hashing or
// writing one block overlaps reading the next. Made once per run and reused for every file.
class ReadBuffers {
 public:
  ReadBuffers();
  // Without buffers (allocation failed) every reader gives kReadFailed at once.
  explicit ReadBuffers(bool allocate);
  ~ReadBuffers();
  ReadBuffers(const ReadBuffers&) = delete;
  ReadBuffers& operator=(const ReadBuffers&) = delete;

  bool ready() const { return buffers_[0] != nullptr && buffers_[1] != nullptr; }
  unsigned char* buffer(int slot) { return buffers_[slot]; }
  // Files are read past the page cache where the file system allows it, so a multi-gigabyte
  // model set does not evict everything else; false reads through it.
  bool unbuffered = true;
  // Reads started since construction, for checking that a limit stops the reading.
  std::uint64_t reads_started = 0;

 private:
  unsigned char* buffers_[2] = {nullptr, nullptr};
};

// Adds the first min(limit, file size) bytes of the file to the hasher. A set cancel flag is seen
// after each completed block.
int hash_file_prefix(ReadBuffers& buffers, const std::filesystem::path& file, std::uint64_t limit,
                     const std::atomic<bool>& cancel, Sha256& hasher);

// Adds the whole file to the hasher.
int hash_file(ReadBuffers& buffers, const std::filesystem::path& file, const std::atomic<bool>& cancel, Sha256& hasher);

// Receives a block to write; returns the bytes it wrote.
using PartWriter = std::function<std::size_t(const unsigned char* data, std::size_t size)>;

// Writes the whole part file to the output and adds what was written to the hasher; kReadDone or
// kReadFailed. A join is never cancelled halfway: it runs to its end or to a failure.
int append_part(ReadBuffers& buffers, const std::filesystem::path& part, const PartWriter& output, Sha256& hasher);
int append_part(ReadBuffers& buffers, const std::filesystem::path& part, platform::AppendFile& output, Sha256& hasher);

// Time and bytes spent re-reading finished files.
struct RereadStats {
  double seconds = 0;
  std::uint64_t bytes = 0;
};

// Re-reads the whole file and compares its digest with the expected one, exactly (an upper-case
// or empty expectation never matches). kReadCancelled when the cancel flag was set.
int reread_check(const std::filesystem::path& file, std::string_view expected, Sha256& hasher, ReadBuffers& buffers,
                 const std::atomic<bool>& cancelled, RereadStats& stats);

// With `hashed` (the hasher saw the whole file as it arrived) compares its digest without reading
// the disk; otherwise re-reads the file.
int verify_file(bool hashed, const std::filesystem::path& file, std::string_view expected, Sha256& hasher,
                ReadBuffers& buffers, const std::atomic<bool>& cancelled, RereadStats& stats);

}  // namespace pimlet
