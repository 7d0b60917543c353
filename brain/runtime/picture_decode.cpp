/*
 * Decodes picture bytes into tightly packed RGB, then turns the pixels upright by the decoder's
 * orientation value, copying into a new buffer when a turn is needed.
 */
#include "brain/runtime/picture_inspection.h"

#include <stdexcept>
#include <utility>

#include "platform/image_decode.h"

namespace pimlet {

RgbImage decode_picture(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > max_picture_bytes) throw std::invalid_argument("Image must be at most 8 MB");
  const platform::ImageFrame frame = platform::decode_image(bytes, max_picture_pixels);
  RgbImage image;
  image.width = frame.width;
  image.height = frame.height;
  // The product is taken in size_t, so width times height is not an int32 multiplication.
  const std::size_t count = static_cast<std::size_t>(frame.width) * static_cast<std::size_t>(frame.height);
  image.pixels.resize(count * 3);
  const std::uint8_t* in = frame.bgra.data();
  std::uint8_t* out = image.pixels.data();
  // Each BGRA pixel becomes RGB with alpha dropped: bytes 10, 20, 30, 255 give 30, 20, 10.
  for (std::size_t i = 0; i < count; ++i, in += 4, out += 3) {
    out[0] = in[2];
    out[1] = in[1];
    out[2] = in[0];
  }
  return orient_rgb(std::move(image), frame.orientation);
}

RgbImage orient_rgb(RgbImage image, int orientation) {
  // Orientation 1 and any value outside 2..8 keep the buffer as it is.
  if (orientation < 2 || orientation > 8) return image;
  const std::size_t w = static_cast<std::size_t>(image.width);
  const std::size_t h = static_cast<std::size_t>(image.height);
  const bool swap = orientation >= 5;  // 5..8 turn the picture on its side
  // Destination rows are out_width pixels long, which is the source height when the sides swap.
  const std::size_t out_width = swap ? h : w;
  RgbImage turned;
  turned.width = swap ? image.height : image.width;
  turned.height = swap ? image.width : image.height;
  turned.pixels.resize(image.pixels.size());
  for (std::size_t i = 0; i < h; ++i) {
    for (std::size_t j = 0; j < w; ++j) {
      std::size_t row = 0, column = 0;
      switch (orientation) {
        case 2:
          row = i, column = w - 1 - j;
          break;
        case 3:
          row = h - 1 - i, column = w - 1 - j;
          break;
        case 4:
          row = h - 1 - i, column = j;
          break;
        case 5:
          row = j, column = i;
          break;
        case 6:
          // For a 4 by 2 image, source pixel (0, 0) goes to row 0, column 1 of the 2-wide result,
          // and (1, 3) goes to row 3, column 0.
          row = j, column = h - 1 - i;
          break;
        case 7:
          row = w - 1 - j, column = h - 1 - i;
          break;
        default:
          row = w - 1 - j, column = i;
          break;  // 8
      }
      const std::uint8_t* from = image.pixels.data() + (i * w + j) * 3;
      std::uint8_t* to = turned.pixels.data() + (row * out_width + column) * 3;
      to[0] = from[0];
      to[1] = from[1];
      to[2] = from[2];
    }
  }
  return turned;
}

}  // namespace pimlet
