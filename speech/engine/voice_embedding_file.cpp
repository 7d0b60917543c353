/*
 * Stores voice embeddings as a flat binary: a 4-byte magic, a 4-byte rank, one 8-byte extent per
 * dimension, then the floats, all in host byte order through memcpy. read_embedding_file maps the
 * file and gives its bytes to parse_embedding; write_embedding_file builds the same layout in
 * memory and writes it atomically.
 */
#include "speech/engine/voice_embedding_file.h"

#include <cstdint>
#include <cstring>

#include "platform/atomic_file.h"
#include "platform/file_map.h"

namespace pimlet::pocket_tts {
namespace {

constexpr std::uint32_t kMagic = 0x31424D45;  // "EMB1"

}  // namespace

std::optional<Tensor> parse_embedding(const unsigned char* bytes, std::size_t size) {
  std::size_t at = 0;
  auto read = [&](void* out, std::size_t n) {
    // Written as size - at < n, which cannot overflow because at never exceeds size.
    if (size - at < n) return false;
    std::memcpy(out, bytes + at, n);
    at += n;
    return true;
  };
  std::uint32_t magic = 0;
  std::int32_t rank = 0;
  if (!read(&magic, 4) || magic != kMagic || !read(&rank, 4) || rank < 1 || rank > 10) return std::nullopt;
  Tensor t;
  t.shape.resize(static_cast<std::size_t>(rank));
  for (auto& d : t.shape) {
    if (!read(&d, 8) || d <= 0) return std::nullopt;
  }
  // The count is checked against the floats left before anything is allocated.
  const std::size_t floats_left = (size - at) / sizeof(float);
  std::size_t count = 1;
  for (const std::int64_t d : t.shape) {
    const auto f = static_cast<std::uint64_t>(d);
    // Checked against the running product before multiplying: shape [4, 5] with 18 floats left
    // fails at 5, since 4 > 18 / 5 = 3.
    if (f > floats_left || count > floats_left / f) return std::nullopt;
    count *= static_cast<std::size_t>(f);
  }
  t.data.resize(count);
  // Bytes after the last counted float are ignored.
  std::memcpy(t.data.data(), bytes + at, count * sizeof(float));
  return t;
}

std::optional<Tensor> read_embedding_file(const std::string& path) {
  const auto file = platform::MappedFile::open_regular(path);
  // A missing or empty file gives nothing without parsing.
  if (!file || file->size() == 0) return std::nullopt;
  return parse_embedding(file->data(), static_cast<std::size_t>(file->size()));
}

bool write_embedding_file(const std::string& path, const Tensor& embedding) {
  std::string bytes;
  auto put = [&](const void* p, std::size_t n) { bytes.append(static_cast<const char*>(p), n); };
  const std::uint32_t magic = kMagic;
  const auto rank = static_cast<std::int32_t>(embedding.shape.size());
  put(&magic, 4);
  put(&rank, 4);
  for (const std::int64_t d : embedding.shape) put(&d, 8);
  put(embedding.data.data(), embedding.data.size() * sizeof(float));
  // True only when the atomic write reports that it reached its final step.
  return platform::write_file_atomically(path, bytes).failed_at == platform::AtomicWrite::Step::done;
}

}  // namespace pimlet::pocket_tts
