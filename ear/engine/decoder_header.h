#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace pimlet::ear {

// What the decoder file's GGUF header says: the "pimlet.format" string, else the type label of
// "token_embd.weight", else "unknown"; and how many tensors there are, of which mlx_a8 (type 64).
struct DecoderHeader {
  std::string format;
  std::uint64_t tensor_count = 0;
  std::uint64_t mlx_a8_tensor_count = 0;
};

// 0 "f32", 1 "f16", 8 "q8_0", 30 "bf16", 64 "mlx_a8", else "type N".
std::string ggml_type_label(std::uint32_t type);

// Maps the file, reads its header with every read checked against the size, and closes it again.
// Throws std::runtime_error: the mapping's errors, "ear decoder GGUF header is damaged: ",
// "ear decoder file is not a GGUF: ", "ear decoder GGUF has an unknown value type: " (each followed
// by the path) and "ear decoder GGUF version N: " + path.
DecoderHeader read_decoder_header(const std::string& path);

// The reader over bytes already in memory; `path` only names the file in errors.
DecoderHeader parse_decoder_header(std::span<const unsigned char> bytes, const std::string& path);

}  // namespace pimlet::ear
