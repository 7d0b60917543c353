// Windows bitmaps and icons through gdk-pixbuf's loaders, each asked for by name so that no other
// loader ever sees the bytes. The loaders allocate the whole frame from the declared size, so that
// size is read here first and held against the pixel limit.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "platform/image_decode_formats.h"

namespace pimlet::platform::decode_detail {
namespace {

std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

std::uint32_t be32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) << 24 | static_cast<std::uint32_t>(bytes[at + 1]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 8 | static_cast<std::uint32_t>(bytes[at + 3]);
}

std::uint16_t le16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// A signed 32-bit size field; a negative width, or the one height without a magnitude, is unreadable.
std::uint64_t magnitude(std::uint32_t field, bool sign_allowed) {
  const auto value = static_cast<std::int32_t>(field);
  if (value >= 0) return static_cast<std::uint64_t>(value);
  if (!sign_allowed || value == INT32_MIN) fail(bad_properties);
  return static_cast<std::uint64_t>(-static_cast<std::int64_t>(value));
}

// A device-independent bitmap header at `at` (after a bitmap's file header, or inside an icon): the
// width and height of the picture it describes. An icon's header counts the mask rows too.
void check_dib(std::span<const std::uint8_t> bytes, std::size_t at, bool in_icon, std::uint64_t max_pixels) {
  if (bytes.size() < at + 4) fail(bad_properties);
  const std::uint32_t header = le32(bytes, at);
  std::uint64_t width = 0, height = 0;
  if (header == 12) {  // the old OS/2 core header: 16-bit sizes
    if (bytes.size() < at + 8) fail(bad_properties);
    width = le16(bytes, at + 4);
    height = le16(bytes, at + 6);
  } else if (header == 16 || header == 40 || header == 52 || header == 56 || header == 64 || header == 108 ||
             header == 124) {  // the sizes Windows and OS/2 wrote; the loader reads the header whole
    if (bytes.size() < at + 12) fail(bad_properties);
    width = magnitude(le32(bytes, at + 4), false);
    height = magnitude(le32(bytes, at + 8), !in_icon);  // negative: rows stored from the top
  } else {
    fail(unrecognized);
  }
  check_size(width, in_icon ? height / 2 : height, max_pixels);
  // The loader makes room for the colour table the header announces before reading it.
  if (header >= 40 && bytes.size() >= at + 36) {
    const std::uint64_t colours = le32(bytes, at + 32);
    if (at + header + colours * 4 > bytes.size()) fail(invalid_data);
  }
}

// The width and height an icon image declares (its PNG header or its bitmap header), once checked.
struct Size {
  std::uint64_t width = 0, height = 0;
};

Size icon_entry_size(std::span<const std::uint8_t> bytes, std::size_t at, std::uint64_t max_pixels) {
  if (bytes.size() >= at + 24 && std::memcmp(bytes.data() + at, "\x89PNG", 4) == 0) {
    const Size size{be32(bytes, at + 16), be32(bytes, at + 20)};  // IHDR
    check_size(size.width, size.height, max_pixels);
    return size;
  }
  check_dib(bytes, at, true, max_pixels);
  const std::uint32_t header = le32(bytes, at);
  if (header == 12) return {le16(bytes, at + 4), le16(bytes, at + 6) / 2u};
  return {le32(bytes, at + 4), le32(bytes, at + 8) / 2};
}

struct IconEntry {
  std::size_t index = 0;
  std::size_t offset = 0;
  std::size_t length = 0;
  bool png = false;
};

// The largest image of the icon (the first of equals); every image's size is checked.
IconEntry choose_icon_entry(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
  if (bytes.size() < 6) fail(unrecognized);
  const std::uint16_t count = le16(bytes, 4);
  if (count == 0 || bytes.size() < 6 + std::size_t{16} * count) fail(unrecognized);
  IconEntry best;
  std::uint64_t best_area = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t length = le32(bytes, 6 + 16 * i + 8);
    const std::size_t at = le32(bytes, 6 + 16 * i + 12);
    const Size size = icon_entry_size(bytes, at, max_pixels);
    if (size.width * size.height > best_area) {
      best_area = size.width * size.height;
      best = {i, at, std::min(length, bytes.size() - at), std::memcmp(bytes.data() + at, "\x89PNG", 4) == 0};
    }
  }
  return best;
}

struct Unref {
  void operator()(GdkPixbufLoader* loader) const { g_object_unref(loader); }
};

const char* message_for(const GError* error) {
  if (error != nullptr && error->domain == GDK_PIXBUF_ERROR) {
    if (error->code == GDK_PIXBUF_ERROR_UNKNOWN_TYPE) return unrecognized;
    if (error->code == GDK_PIXBUF_ERROR_UNSUPPORTED_OPERATION) return unsupported;
  }
  return invalid_data;
}

ImageFrame decode_with_loader(const char* type, std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
  GError* error = nullptr;
  const std::unique_ptr<GdkPixbufLoader, Unref> loader(gdk_pixbuf_loader_new_with_type(type, &error));
  if (!loader) {
    g_clear_error(&error);
    fail(unavailable);
  }
  const bool written = gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), &error) != FALSE;
  GError* close_error = nullptr;
  // A loader must be closed even after a failed write.
  const bool closed = gdk_pixbuf_loader_close(loader.get(), &close_error) != FALSE;
  const char* message = written && closed ? nullptr : message_for(error != nullptr ? error : close_error);
  g_clear_error(&error);
  g_clear_error(&close_error);
  if (message != nullptr) fail(message);
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
  if (pixbuf == nullptr) fail(cannot_decode);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
      (channels != 3 && channels != 4))
    fail(unsupported);
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  if (width < 0 || height < 0) fail(bad_properties);
  ImageFrame frame;
  allocate(frame, static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), max_pixels);
  const std::size_t stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::uint8_t* out = frame.bgra.data();
  for (int y = 0; y < height; ++y) {
    const guint8* in = pixels + static_cast<std::size_t>(y) * stride;
    for (int x = 0; x < width; ++x, in += channels, out += 4) {
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
      out[3] = channels == 4 ? in[3] : 255;
    }
  }
  return frame;
}

// An uncompressed bitmap (plain or with colour masks) must hold all its rows: the loader would show
// the missing ones as black.
void check_bmp_rows(std::span<const std::uint8_t> bytes) {
  if (le32(bytes, 14) < 40 || bytes.size() < 34) return;
  const std::uint32_t compression = le32(bytes, 30);
  if (compression != 0 && compression != 3) return;
  const std::uint64_t width = le32(bytes, 18);
  const auto height = static_cast<std::int32_t>(le32(bytes, 22));
  const std::uint64_t rows =
      height < 0 ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(height)) : static_cast<std::uint64_t>(height);
  const std::uint64_t stride = (width * le16(bytes, 28) + 31) / 32 * 4;
  if (le32(bytes, 10) + stride * rows > bytes.size()) fail(invalid_data);
}

}  // namespace

ImageFrame decode_bmp(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
  if (bytes.size() < 18) fail(unrecognized);  // the file header and the size of the bitmap header
  check_dib(bytes, 14, false, max_pixels);
  // Pixels said to start past the end: the loader would grow its buffer to reach them.
  if (le32(bytes, 10) > bytes.size()) fail(invalid_data);
  check_bmp_rows(bytes);
  return decode_with_loader("bmp", bytes, max_pixels);
}

ImageFrame decode_ico(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
  const IconEntry entry = choose_icon_entry(bytes, max_pixels);
  const std::span<const std::uint8_t> image = bytes.subspan(entry.offset, entry.length);
  // gdk-pixbuf reads no PNG images inside icons.
  if (entry.png) return decode_png_file(image, max_pixels);
  // An icon of the chosen image alone, so that the loader cannot pick another one.
  std::vector<std::uint8_t> single(bytes.begin(), bytes.begin() + 22);
  single[4] = 1;
  single[5] = 0;
  std::memcpy(single.data() + 6, bytes.data() + 6 + 16 * entry.index, 16);
  const std::uint32_t at = 22;
  const std::uint32_t length = static_cast<std::uint32_t>(image.size());
  for (int i = 0; i < 4; ++i) {
    single[6 + 8 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    single[6 + 12 + i] = static_cast<std::uint8_t>(at >> (8 * i));
  }
  single.insert(single.end(), image.begin(), image.end());
  return decode_with_loader("ico", single, max_pixels);
}

}  // namespace pimlet::platform::decode_detail
