// libFuzzer target: any bytes given as a picture either decode to an upright RGB image of the declared
// size or fail with one of the decoder's invalid-argument texts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>

#include "brain/runtime/picture_inspection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const pimlet::RgbImage image = pimlet::decode_picture(std::span<const std::uint8_t>(data, size));
    const std::uint64_t pixels = static_cast<std::uint64_t>(image.width) * static_cast<std::uint64_t>(image.height);
    if (image.width <= 0 || image.height <= 0 || pixels > pimlet::max_picture_pixels ||
        image.pixels.size() != pixels * 3)
      std::abort();
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
