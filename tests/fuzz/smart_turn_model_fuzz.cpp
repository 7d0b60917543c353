// libFuzzer target: random bytes as a SmartTurn model file through the initializer reader. Every
// outcome is a table or one of the reader's three errors, and every raw view lies inside the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "voice/smart_turn/onnx_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using pimlet::OnnxReader;
  try {
    const auto table = OnnxReader::read_initializers(data, size);
    for (const auto& [name, tensor] : table) {
      if (name != tensor.name) __builtin_trap();
      if (tensor.raw_size > 0 && (tensor.raw < data || tensor.raw + tensor.raw_size > data + size)) __builtin_trap();
    }
  } catch (const std::runtime_error& e) {
    const char* m = e.what();
    if (std::strcmp(m, "Invalid SmartTurn model varint") != 0 && std::strcmp(m, "Truncated SmartTurn model") != 0 &&
        std::strcmp(m, "Unsupported SmartTurn model encoding") != 0)
      __builtin_trap();
  }
  return 0;
}
