#pragma once

// Picture files written by the tests themselves (libpng, libjpeg, giflib, libwebp, libheif, and by
// hand for the simple container formats TIFF, BMP and ICO), so that no image
// file is kept in the repository. Pixels are given as RGB or RGBA rows from the top. Header only: the
// platform and brain test programs both include it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gif_lib.h>
#include <jpeglib.h>
#include <libheif/heif.h>
#include <png.h>
#include <webp/encode.h>

namespace pimlet::test {

using Bytes = std::vector<std::uint8_t>;

struct PngOptions {
  int color_type = PNG_COLOR_TYPE_RGB;  // RGB, RGBA, GRAY, PALETTE
  int bit_depth = 8;
  bool interlaced = false;
  std::vector<png_color> palette;  // PALETTE: pixels hold indices
  std::vector<png_byte> alpha;     // PALETTE: tRNS entries
};

// samples: height rows of width × channels samples (16-bit depth: the high byte first per sample
// given as two bytes).
inline Bytes write_png(const Bytes& samples, int width, int height, const PngOptions& options = {}) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("write_png failed");
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t length) {
        auto* bytes = static_cast<Bytes*>(png_get_io_ptr(p));
        bytes->insert(bytes->end(), data, data + length);
      },
      nullptr);
  png_set_IHDR(png, info, width, height, options.bit_depth, options.color_type,
               options.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!options.palette.empty())
    png_set_PLTE(png, info, options.palette.data(), static_cast<int>(options.palette.size()));
  if (!options.alpha.empty())
    png_set_tRNS(png, info, options.alpha.data(), static_cast<int>(options.alpha.size()), nullptr);
  png_write_info(png, info);
  const std::size_t row_bytes = samples.size() / static_cast<std::size_t>(height);
  const int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass)
    for (int y = 0; y < height; ++y)
      png_write_row(png, const_cast<png_bytep>(samples.data() + static_cast<std::size_t>(y) * row_bytes));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

inline std::uint32_t png_crc(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// One PNG chunk with its length and CRC.
inline void append_png_chunk(Bytes& out, const char* type, const Bytes& data) {
  const auto be32 = [&](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  };
  be32(static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  be32(png_crc(out.data() + start, out.size() - start));
}

// A PNG whose header declares width × height RGB pixels and whose pixel data is filler that no
// decoder can inflate.
inline Bytes png_with_header_only(std::uint32_t width, std::uint32_t height) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes header;
  for (std::uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<std::uint8_t>(v >> shift));
  header.insert(header.end(), {8, 2, 0, 0, 0});
  append_png_chunk(out, "IHDR", header);
  append_png_chunk(out, "IDAT", Bytes(64, 0xA5));
  append_png_chunk(out, "IEND", {});
  return out;
}

// An EXIF block (APP1 payload) whose IFD0 holds tag 274 with the given type, count and value.
inline Bytes exif_block(std::uint16_t value, bool little = true, std::uint16_t type = 3, std::uint32_t count = 1) {
  Bytes out = {'E', 'x', 'i', 'f', 0, 0};
  const auto put16 = [&](std::uint16_t v) {
    if (little) {
      out.push_back(static_cast<std::uint8_t>(v));
      out.push_back(static_cast<std::uint8_t>(v >> 8));
    } else {
      out.push_back(static_cast<std::uint8_t>(v >> 8));
      out.push_back(static_cast<std::uint8_t>(v));
    }
  };
  const auto put32 = [&](std::uint32_t v) {
    if (little) {
      put16(static_cast<std::uint16_t>(v));
      put16(static_cast<std::uint16_t>(v >> 16));
    } else {
      put16(static_cast<std::uint16_t>(v >> 16));
      put16(static_cast<std::uint16_t>(v));
    }
  };
  out.push_back(little ? 'I' : 'M');
  out.push_back(little ? 'I' : 'M');
  put16(42);
  put32(8);  // IFD0 right after the header
  put16(2);  // two entries: a resolution unit first, then the orientation
  put16(296);
  put16(3);
  put32(1);
  put16(2);
  put16(0);
  put16(274);
  put16(type);
  put32(count);
  put16(value);
  put16(0);
  put32(0);  // no next IFD
  return out;
}

struct JpegOptions {
  bool grey = false;
  int quality = 100;
  std::vector<Bytes> app1;  // APP1 payloads in order (EXIF, XMP…)
};

// rgb: height rows of width × 3 bytes (grey: width × 1).
inline Bytes write_jpeg(const Bytes& rgb, int width, int height, const JpegOptions& options = {}) {
  jpeg_compress_struct info{};
  jpeg_error_mgr error{};
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = options.grey ? 1 : 3;
  info.in_color_space = options.grey ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, options.quality, TRUE);
  for (int i = 0; i < info.num_components; ++i) info.comp_info[i].h_samp_factor = info.comp_info[i].v_samp_factor = 1;
  jpeg_start_compress(&info, TRUE);
  for (const Bytes& block : options.app1)
    jpeg_write_marker(&info, JPEG_APP0 + 1, block.data(), static_cast<unsigned>(block.size()));
  const std::size_t stride = static_cast<std::size_t>(width) * static_cast<std::size_t>(info.input_components);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb.data() + info.next_scanline * stride);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  Bytes out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

struct GifFrame {
  Bytes indices;  // height rows of width palette indices
  int width = 0;
  int height = 0;
  bool interlaced = false;
  int transparent = -1;  // palette index marked transparent, or -1
};

// A GIF with one global colour table and the frames in order.
inline Bytes write_gif(const std::vector<GifColorType>& colors, const std::vector<GifFrame>& frames) {
  Bytes out;
  int error = 0;
  GifFileType* gif = EGifOpen(
      &out,
      [](GifFileType* g, const GifByteType* data, int length) {
        auto* bytes = static_cast<Bytes*>(g->UserData);
        bytes->insert(bytes->end(), data, data + length);
        return length;
      },
      &error);
  int bits = 1;
  while ((1 << bits) < static_cast<int>(colors.size())) ++bits;
  std::vector<GifColorType> table(colors);
  table.resize(static_cast<std::size_t>(1) << bits);
  ColorMapObject* map = GifMakeMapObject(1 << bits, table.data());
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, frames[0].width, frames[0].height, bits, 0, map);
  for (const GifFrame& frame : frames) {
    if (frame.transparent >= 0) {
      const GifByteType control[4] = {1, 0, 0, static_cast<GifByteType>(frame.transparent)};
      EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control);
    }
    EGifPutImageDesc(gif, 0, 0, frame.width, frame.height, frame.interlaced, nullptr);
    std::vector<int> order;
    if (frame.interlaced) {
      static constexpr int start[] = {0, 4, 2, 1};
      static constexpr int step[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (int y = start[pass]; y < frame.height; y += step[pass]) order.push_back(y);
    } else {
      for (int y = 0; y < frame.height; ++y) order.push_back(y);
    }
    for (int y : order) {
      Bytes row(frame.indices.begin() + y * frame.width, frame.indices.begin() + (y + 1) * frame.width);
      EGifPutLine(gif, row.data(), frame.width);
    }
  }
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return out;
}

// Lossless WebP of BGRA pixels.
inline Bytes write_webp(const Bytes& bgra, int width, int height) {
  std::uint8_t* data = nullptr;
  const std::size_t size = WebPEncodeLosslessBGRA(bgra.data(), width, height, width * 4, &data);
  Bytes out(data, data + size);
  WebPFree(data);
  return out;
}

// --- hand-built containers ----------------------------------------------------------------------

inline void put_le(Bytes& out, std::uint32_t value, int size) {
  for (int i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

inline void set_le32(Bytes& out, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

struct TiffOptions {
  int orientation = 0;  // 0: no orientation tag
  bool grey = false;    // one 8-bit sample a pixel instead of RGB
  bool omit_width = false;
};

// An uncompressed little-endian TIFF of one strip. rgb: height rows of width × 3 bytes (grey: × 1).
inline Bytes write_tiff(const Bytes& rgb, int width, int height, const TiffOptions& options = {}) {
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count, value;
  };
  const std::uint16_t samples = options.grey ? 1 : 3;
  std::vector<Entry> entries;
  if (!options.omit_width) entries.push_back({256, 4, 1, static_cast<std::uint32_t>(width)});
  entries.push_back({257, 4, 1, static_cast<std::uint32_t>(height)});
  entries.push_back({258, 3, samples, 0});  // bits per sample; three of them live outside the entry
  entries.push_back({259, 3, 1, 1});
  entries.push_back({262, 3, 1, options.grey ? 1u : 2u});
  entries.push_back({273, 4, 1, 0});  // strip offset, set below
  if (options.orientation != 0) entries.push_back({274, 3, 1, static_cast<std::uint32_t>(options.orientation)});
  entries.push_back({277, 3, 1, samples});
  entries.push_back({278, 4, 1, static_cast<std::uint32_t>(height)});
  entries.push_back({279, 4, 1, static_cast<std::uint32_t>(rgb.size())});
  entries.push_back({284, 3, 1, 1});
  const std::uint32_t directory_end = 8 + 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
  const std::uint32_t bits_at = directory_end;
  const std::uint32_t pixels_at = bits_at + 6;
  Bytes out = {'I', 'I', 42, 0};
  put_le(out, 8, 4);
  put_le(out, static_cast<std::uint32_t>(entries.size()), 2);
  for (Entry e : entries) {
    if (e.tag == 258) e.value = samples == 1 ? 8 : bits_at;
    if (e.tag == 273) e.value = pixels_at;
    put_le(out, e.tag, 2);
    put_le(out, e.type, 2);
    put_le(out, e.count, 4);
    put_le(out, e.value, 4);
  }
  put_le(out, 0, 4);
  for (int i = 0; i < 3; ++i) put_le(out, 8, 2);
  out.insert(out.end(), rgb.begin(), rgb.end());
  return out;
}

// A 24-bit Windows bitmap, rows stored from the bottom (or from the top: a negative height).
inline Bytes write_bmp(const Bytes& rgb, int width, int height, bool top_down = false) {
  const std::size_t stride = (static_cast<std::size_t>(width) * 3 + 3) / 4 * 4;
  Bytes out = {'B', 'M'};
  put_le(out, static_cast<std::uint32_t>(54 + stride * static_cast<std::size_t>(height)), 4);
  put_le(out, 0, 4);
  put_le(out, 54, 4);
  put_le(out, 40, 4);
  put_le(out, static_cast<std::uint32_t>(width), 4);
  put_le(out, static_cast<std::uint32_t>(top_down ? -height : height), 4);
  put_le(out, 1, 2);
  put_le(out, 24, 2);
  put_le(out, 0, 4);
  put_le(out, static_cast<std::uint32_t>(stride * static_cast<std::size_t>(height)), 4);
  for (int i = 0; i < 4; ++i) put_le(out, i < 2 ? 2835 : 0, 4);
  for (int r = 0; r < height; ++r) {
    const int y = top_down ? r : height - 1 - r;
    const std::size_t start = out.size();
    for (int x = 0; x < width; ++x) {
      const std::uint8_t* p = rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
      out.insert(out.end(), {p[2], p[1], p[0]});
    }
    out.resize(start + stride, 0);
  }
  return out;
}

// One image of an icon: a 32-bit bitmap with an empty mask, or a PNG file as it is.
struct IconImage {
  Bytes rgba;  // height rows of width × 4 bytes (bitmap entries)
  int width = 0;
  int height = 0;
  Bytes png;  // non-empty: a PNG entry
};

inline Bytes write_ico(const std::vector<IconImage>& images) {
  std::vector<Bytes> bodies;
  for (const IconImage& image : images) {
    if (!image.png.empty()) {
      bodies.push_back(image.png);
      continue;
    }
    Bytes body;
    put_le(body, 40, 4);
    put_le(body, static_cast<std::uint32_t>(image.width), 4);
    put_le(body, static_cast<std::uint32_t>(image.height * 2), 4);  // colour rows, then mask rows
    put_le(body, 1, 2);
    put_le(body, 32, 2);
    for (int i = 0; i < 6; ++i) put_le(body, 0, 4);
    for (int y = image.height - 1; y >= 0; --y)
      for (int x = 0; x < image.width; ++x) {
        const std::uint8_t* p = image.rgba.data() + (static_cast<std::size_t>(y) * image.width + x) * 4;
        body.insert(body.end(), {p[2], p[1], p[0], p[3]});
      }
    const std::size_t mask_stride = (static_cast<std::size_t>(image.width) + 31) / 32 * 4;
    body.resize(body.size() + mask_stride * static_cast<std::size_t>(image.height), 0);
    bodies.push_back(body);
  }
  Bytes out;
  put_le(out, 0, 2);
  put_le(out, 1, 2);
  put_le(out, static_cast<std::uint32_t>(images.size()), 2);
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    out.push_back(static_cast<std::uint8_t>(images[i].width >= 256 ? 0 : images[i].width));
    out.push_back(static_cast<std::uint8_t>(images[i].height >= 256 ? 0 : images[i].height));
    out.insert(out.end(), {0, 0});
    put_le(out, 1, 2);
    put_le(out, 32, 2);
    put_le(out, static_cast<std::uint32_t>(bodies[i].size()), 4);
    put_le(out, offset, 4);
    offset += static_cast<std::uint32_t>(bodies[i].size());
  }
  for (const Bytes& body : bodies) out.insert(out.end(), body.begin(), body.end());
  return out;
}

// --- HEIF --------------------------------------------------------------------------------------

// A HEVC-coded HEIF (lossy: colours come back near the source). orientation 1..8 is stored as the
// container's rotation and mirror properties.
inline Bytes write_heif(const Bytes& rgb, int width, int height, int orientation = 1) {
  const auto check = [](heif_error error) {
    if (error.code != heif_error_Ok) throw std::runtime_error(std::string("write_heif: ") + error.message);
  };
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  heif_image* image = nullptr;
  heif_encoding_options* options = heif_encoding_options_alloc();
  Bytes out;
  try {
    check(heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder));
    check(heif_encoder_set_lossy_quality(encoder, 95));
    check(heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image));
    check(heif_image_add_plane(image, heif_channel_interleaved, width, height, 8));
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    for (int y = 0; y < height; ++y)
      std::memcpy(plane + static_cast<std::size_t>(y) * stride, rgb.data() + static_cast<std::size_t>(y) * width * 3,
                  static_cast<std::size_t>(width) * 3);
    options->image_orientation = static_cast<heif_orientation>(orientation);
    check(heif_context_encode_image(context, image, encoder, options, nullptr));
    heif_writer writer{};
    writer.writer_api_version = 1;
    writer.write = [](heif_context*, const void* data, size_t size, void* target) {
      auto* bytes = static_cast<Bytes*>(target);
      const auto* p = static_cast<const std::uint8_t*>(data);
      bytes->insert(bytes->end(), p, p + size);
      return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
    };
    check(heif_context_write(context, &writer, &out));
  } catch (...) {
    heif_encoding_options_free(options);
    if (image != nullptr) heif_image_release(image);
    if (encoder != nullptr) heif_encoder_release(encoder);
    heif_context_free(context);
    throw;
  }
  heif_encoding_options_free(options);
  heif_image_release(image);
  heif_encoder_release(encoder);
  heif_context_free(context);
  return out;
}

}  // namespace pimlet::test
