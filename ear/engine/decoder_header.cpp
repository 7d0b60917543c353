/*
 * Reads just enough of a GGUF header to report the decoder's format and tensor counts, without
 * loading any tensor data. Reader walks the bytes with every read checked against what is left and
 * throws on any overrun. parse_decoder_header skips every metadata value but "pimlet.format", then
 * reads each tensor's name and type.
 */
#include "ear/engine/decoder_header.h"

#include <cstring>
#include <stdexcept>
#include <string_view>

#include "ear/engine/mapped_file.h"

namespace pimlet::ear {
namespace {

// GGUF value type codes for string and array, and the tensor type code of mlx_a8.
constexpr std::uint32_t kString = 8;
constexpr std::uint32_t kArray = 9;
constexpr std::uint32_t kMlxA8 = 64;

// Fixed sizes of the scalar GGUF value types; 0 for string, array and unknown types.
std::uint64_t value_size(std::uint32_t type) {
  // Scalar types are grouped by their width in bytes, so skipping a value needs only its type.
  switch (type) {
    case 0: case 1: case 7: return 1;
    case 2: case 3: return 2;
    case 4: case 5: case 6: return 4;
    case 10: case 11: case 12: return 8;
    default: return 0;
  }
}

class Reader {
 public:
  Reader(std::span<const unsigned char> bytes, const std::string& path) : bytes_(bytes), path_(path) {}

  [[noreturn]] void damaged() const { throw std::runtime_error("ear decoder GGUF header is damaged: " + path_); }

  // Compared against what is left, so a length near 2^64 cannot wrap the position.
  void skip(std::uint64_t n) {
    if (n > bytes_.size() - at_) damaged();
    at_ += n;
  }
  template <class T>
  T scalar() {
    T value;
    // Subtracting from the size, not adding to the position, keeps the check free of overflow.
    if (sizeof(T) > bytes_.size() - at_) damaged();
    std::memcpy(&value, bytes_.data() + at_, sizeof(T));
    at_ += sizeof(T);
    return value;
  }
  // A string is an 8-byte length and then its bytes. The view points into `bytes_`, so it is valid
  // only while those bytes are.
  std::string_view string() {
    const auto length = scalar<std::uint64_t>();
    if (length > bytes_.size() - at_) damaged();
    const std::string_view text(reinterpret_cast<const char*>(bytes_.data() + at_), length);
    at_ += length;
    return text;
  }

 private:
  std::span<const unsigned char> bytes_;
  // Held by reference, so a Reader must not outlive the path it was given.
  const std::string& path_;
  std::uint64_t at_ = 0;
};

}  // namespace

std::string ggml_type_label(std::uint32_t type) {
  switch (type) {
    case 0: return "f32";
    case 1: return "f16";
    case 8: return "q8_0";
    case 30: return "bf16";
    case kMlxA8: return "mlx_a8";
    default: return "type " + std::to_string(type);
  }
}

DecoderHeader parse_decoder_header(std::span<const unsigned char> bytes, const std::string& path) {
  Reader in(bytes, path);
  // The size is checked before the magic is compared, so a file under 4 bytes reads as damaged
  // rather than past its end.
  if (bytes.size() < 4) in.damaged();
  if (std::memcmp(bytes.data(), "GGUF", 4) != 0) throw std::runtime_error("ear decoder file is not a GGUF: " + path);
  in.skip(4);
  const auto version = in.scalar<std::uint32_t>();
  // Only versions 2 and 3 are read, and both use the 64-bit counts read below.
  if (version != 2 && version != 3) {
    throw std::runtime_error("ear decoder GGUF version " + std::to_string(version) + ": " + path);
  }
  DecoderHeader header;
  const auto tensors = in.scalar<std::uint64_t>();
  const auto values = in.scalar<std::uint64_t>();
  const auto unknown = [&] { throw std::runtime_error("ear decoder GGUF has an unknown value type: " + path); };
  // Every pass consumes at least one byte or throws, so the counts need no bound of their own.
  for (std::uint64_t v = 0; v < values; ++v) {
    const std::string_view key = in.string();
    const auto type = in.scalar<std::uint32_t>();
    if (type == kString) {
      const std::string_view text = in.string();
      // Assigning to a std::string copies the text, so the header stays valid after the mapping
      // closes. A later duplicate key overwrites an earlier one.
      if (key == "pimlet.format") header.format = text;
    } else if (type == kArray) {
      const auto element = in.scalar<std::uint32_t>();
      const auto count = in.scalar<std::uint64_t>();
      if (element == kString) {
        // String elements have their own lengths, so they are read one by one rather than skipped
        // as a block.
        for (std::uint64_t i = 0; i < count; ++i) in.string();
      } else {
        const std::uint64_t size = value_size(element);
        if (size == 0) unknown();
        // Guards the multiplication. For example, a count of 2^62 with 8-byte elements would wrap
        // to 0 and skip nothing.
        if (count > UINT64_MAX / size) in.damaged();
        in.skip(count * size);
      }
    } else {
      const std::uint64_t size = value_size(type);
      if (size == 0) unknown();
      in.skip(size);
    }
  }
  std::string embedding_label;
  for (std::uint64_t t = 0; t < tensors; ++t) {
    const std::string_view name = in.string();
    const auto dims = in.scalar<std::uint32_t>();
    if (dims > 4) in.damaged();
    // Each dimension is an 8-byte extent.
    in.skip(std::uint64_t{8} * dims);
    const auto type = in.scalar<std::uint32_t>();
    in.skip(8);  // data offset
    ++header.tensor_count;
    if (type == kMlxA8) ++header.mlx_a8_tensor_count;
    if (name == "token_embd.weight") embedding_label = ggml_type_label(type);
  }
  // An explicit format string takes precedence over the embedding tensor's type.
  if (header.format.empty()) header.format = embedding_label.empty() ? "unknown" : embedding_label;
  return header;
}

DecoderHeader read_decoder_header(const std::string& path) {
  MappedFile file;
  file.open(path);
  // The mapping lives until the function returns. Because of the copy in the parse, nothing
  // returned points into it.
  return parse_decoder_header({file.data(), static_cast<std::size_t>(file.size())}, path);
}

}  // namespace pimlet::ear
