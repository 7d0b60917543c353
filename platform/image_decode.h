#pragma once

// Decoding of picture files (JPEG, PNG, WebP, GIF, TIFF, HEIF, BMP, ICO) into the pixels of their
// first frame, with the libraries of the system (libjpeg-turbo, libpng, libwebp, giflib, libtiff,
// libheif, and gdk-pixbuf's loaders for bitmaps and icons).

#include <cstdint>
#include <span>
#include <vector>

namespace pimlet::platform {

// The first frame of a picture as 32-bit BGRA, rows from the top, width × 4 bytes a row. Colours are
// the stored ones (an alpha channel is kept as read, never composited); orientation is the EXIF
// orientation value (tag 274 of the first image directory) of a JPEG (APP1), PNG (eXIf), WebP (EXIF)
// or TIFF, 1 when there is none. A HEIF picture comes already turned by its own rotation and mirror
// properties, which its EXIF orientation only repeats, so it reports 1.
struct ImageFrame {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> bgra;
  std::uint16_t orientation = 1;
};

// Decodes the first frame. The declared width and height are checked against max_pixels before any
// pixel is decoded. Every failure is std::invalid_argument with one of these texts:
//   "Image decoding is unavailable"  the system's decoder for the format cannot be loaded
//   "Unrecognized image"             no known format, its header cannot be read, or it has no frame
//   "Cannot decode image"            the first frame's own header cannot be read
//   "Invalid image properties"       the first frame's width and height cannot be read
//   "Image dimensions are too large" zero width or height, or more than max_pixels pixels
//   "Unsupported image pixel layout" pixels that have no conversion to BGRA
//   "Invalid image data"             the pixel data is broken
ImageFrame decode_image(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels);

// The orientation in an EXIF block (the APP1 payload that starts with "Exif\0\0"): tag 274 of IFD0
// when it is one 16-bit unsigned value; 1 for any other type or count, a missing tag or a broken block.
std::uint16_t exif_orientation(std::span<const std::uint8_t> app1);

// The same for a block that starts right at its TIFF header ("II" or "MM"), as PNG and WebP store it.
std::uint16_t tiff_orientation(std::span<const std::uint8_t> tiff);

}  // namespace pimlet::platform
