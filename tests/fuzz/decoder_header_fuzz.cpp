// libFuzzer target: random bytes as the ear's decoder GGUF header. Every input either reads or fails
// with one of the reader's own errors; counts never exceed what the bytes can hold.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "ear/engine/decoder_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pimlet;
  try {
    const ear::DecoderHeader header = ear::parse_decoder_header({data, size}, "fuzz.gguf");
    // Each tensor description takes at least 24 bytes.
    if (header.tensor_count > size / 24 || header.mlx_a8_tensor_count > header.tensor_count) __builtin_trap();
    if (header.format.empty() || header.format.size() > size) __builtin_trap();
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    if (message.find("ear decoder") != 0) __builtin_trap();
  }
  return 0;
}
