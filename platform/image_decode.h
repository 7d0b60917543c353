#pragma once

// Decoding of picture files (JPEG, PNG, WebP, GIF) into the pixels of their first frame, with the
// libraries of the system (libjpeg-turbo, libpng, libwebp, giflib).

#include <cstdint>
#include <span>
#include <vector>

namespace pimlet::platform {

// The first frame of a picture as 32-bit BGRA, rows from the top, width × 4 bytes a row. Colours are
// the stored ones (an alpha channel is kept as read, never composited); orientation is the EXIF
// orientation value (tag 274 of the first image directory) of a JPEG, 1 when there is none.
struct ImageFrame {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> bgra;
  std::uint16_t orientation = 1;
};

// Decodes the first frame. The declared width and height are checked against max_pixels before any
// pixel is decoded. Every failure is std::invalid_argument with one of these texts:
//   "Unrecognized image"             no known format, its header cannot be read, or it has no frame
//   "Cannot decode image"            the first frame's own header cannot be read
//   "Image dimensions are too large" zero width or height, or more than max_pixels pixels
//   "Unsupported image pixel layout" pixels that have no conversion to BGRA
//   "Invalid image data"             the pixel data is broken
ImageFrame decode_image(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels);

// The orientation in an EXIF block (the APP1 payload that starts with "Exif\0\0"): tag 274 of IFD0
// when it is one 16-bit unsigned value; 1 for any other type or count, a missing tag or a broken block.
std::uint16_t exif_orientation(std::span<const std::uint8_t> app1);

}  // namespace pimlet::platform
