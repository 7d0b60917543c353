// libFuzzer target: random bytes through the speech engine's ".npy" parser. Any outcome but a filled
// tensor must be one of the parser's exceptions; a filled tensor must hold what its shape promises.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "speech/engine/model_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pimlet::pocket_tts::Tensor tensor;
  try {
    pimlet::pocket_tts::parse_npy(data, size, "fuzz.npy", tensor);
  } catch (const std::runtime_error&) {
    if (!tensor.shape.empty() || !tensor.data.empty()) __builtin_trap();
    return 0;
  } catch (const std::invalid_argument&) {
    return 0;
  } catch (const std::out_of_range&) {
    return 0;
  }
  std::size_t count = 1;
  for (const std::int64_t extent : tensor.shape) count *= extent < 1 ? 1 : static_cast<std::size_t>(extent);
  if (tensor.shape.empty() || count != tensor.data.size() || count * 4 > size) __builtin_trap();
  return 0;
}
