/*
 * Reads and writes the voice state cache file, which is a 12-byte header (a 4-byte magic and an
 * 8-byte length, both little-endian) followed by the blob. Reading maps the file and copies the
 * blob out only after every header check passes. Writing builds the whole file in memory and hands
 * it to the atomic writer in one piece.
 */
#include "speech/engine/kv_file.h"

#include <cstring>
#include <string_view>

#include "platform/atomic_file.h"
#include "platform/file_map.h"
#include "speech/engine/pocket_tts.h"

namespace pimlet::pocket_tts {
namespace {

template <class T>
T read_le(const unsigned char* p) {
  T value = 0;
  // Byte i lands at bit 8*i, so the first byte is the least significant whatever the host's byte
  // order.
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(p[i]) << (8 * i);
  return value;
}

template <class T>
void append_le(std::string& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

bool read_kv_file(const std::string& path, std::vector<std::uint8_t>& blob) {
  const auto file = platform::MappedFile::open_regular(path);
  if (!file || file->size() < 12) return false;
  const unsigned char* p = file->data();
  if (read_le<std::uint32_t>(p) != kKvMagic) return false;
  const auto length = read_le<std::uint64_t>(p + 4);
  // The length is compared against size minus 12 rather than adding 12 to it, so a huge length
  // cannot wrap. The earlier size check keeps the subtraction from going below zero.
  if (length < 1 || length > kKvLongestBlob || length > file->size() - 12) return false;
  blob.assign(p + 12, p + 12 + length);
  return true;
}

bool write_kv_file(const std::vector<std::uint8_t>& blob, const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos) make_directories(std::string_view(path).substr(0, slash));
  std::string bytes;
  bytes.reserve(12 + blob.size());
  append_le<std::uint32_t>(bytes, kKvMagic);
  append_le<std::uint64_t>(bytes, blob.size());
  bytes.append(reinterpret_cast<const char*>(blob.data()), blob.size());
  return platform::write_file_atomically(path, bytes).failed_at == platform::AtomicWrite::Step::done;
}

}  // namespace pimlet::pocket_tts
