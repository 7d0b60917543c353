#pragma once

// Picture files written by the tests themselves (libpng, libjpeg, giflib, libwebp), so that no image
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

}  // namespace pimlet::test
