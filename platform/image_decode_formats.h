#pragma once

// What the per-format picture decoders share: the failure texts, the size check and the decoders
// themselves. Used by platform/image_decode*.cpp only.

#include <cstdint>
#include <span>
#include <stdexcept>

#include "platform/image_decode.h"

namespace pimlet::platform::decode_detail {

inline constexpr const char* unavailable = "Image decoding is unavailable";
inline constexpr const char* unrecognized = "Unrecognized image";
inline constexpr const char* cannot_decode = "Cannot decode image";
inline constexpr const char* bad_properties = "Invalid image properties";
inline constexpr const char* too_large = "Image dimensions are too large";
inline constexpr const char* unsupported = "Unsupported image pixel layout";
inline constexpr const char* invalid_data = "Invalid image data";

[[noreturn]] inline void fail(const char* message) { throw std::invalid_argument(message); }

// The declared size against the pixel limit, before a single pixel is decoded.
inline void check_size(std::uint64_t width, std::uint64_t height, std::uint64_t max_pixels) {
  if (width == 0 || height == 0 || width > max_pixels || height > max_pixels || width * height > max_pixels)
    fail(too_large);
}

// Checks the declared size and makes room for the frame.
inline void allocate(ImageFrame& frame, std::uint64_t width, std::uint64_t height, std::uint64_t max_pixels) {
  check_size(width, height, max_pixels);
  frame.width = static_cast<std::int32_t>(width);
  frame.height = static_cast<std::int32_t>(height);
  frame.bgra.assign(static_cast<std::size_t>(width * height * 4), 0);
}

ImageFrame decode_png_file(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels);
ImageFrame decode_tiff(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels);
ImageFrame decode_heif(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels);
// Windows bitmaps and icons (cursors too), through gdk-pixbuf's loaders.
ImageFrame decode_bmp(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels);
ImageFrame decode_ico(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels);

}  // namespace pimlet::platform::decode_detail
