// Writes the seed corpus of the picture fuzz target: a few small pictures of every format and variant
// the decoder handles. Usage: decode_picture_seeds FOLDER

#include <fstream>
#include <string>

#include "tests/platform/picture_files.h"

namespace {

using pimlet::test::Bytes;

// Fills width*height*channels bytes with i*37+11 cut to a byte, so neighbouring values differ: 11,
// 48, 85 and so on.
Bytes pattern(int width, int height, int channels) {
  Bytes out;
  for (int i = 0; i < width * height * channels; ++i) out.push_back(static_cast<std::uint8_t>(i * 37 + 11));
  return out;
}

// Writes the bytes as a binary file called name inside folder.
void put(const std::string& folder, const std::string& name, const Bytes& bytes) {
  std::ofstream(folder + "/" + name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  // Exits with 2 unless exactly one folder argument is given.
  if (argc != 2) return 2;
  const std::string folder = argv[1];
  namespace t = pimlet::test;
  put(folder, "rgb.png", t::write_png(pattern(5, 3, 3), 5, 3));
  t::PngOptions adam7;
  adam7.interlaced = true;
  adam7.color_type = PNG_COLOR_TYPE_RGB_ALPHA;
  put(folder, "adam7-rgba.png", t::write_png(pattern(9, 9, 4), 9, 9, adam7));
  t::PngOptions palette;
  palette.color_type = PNG_COLOR_TYPE_PALETTE;
  palette.bit_depth = 4;
  palette.palette = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  palette.alpha = {0, 128};
  // At bit depth 4 each byte holds two palette indexes, so four bytes cover the 4 by 2 image. The
  // alpha list applies to the first two palette entries.
  put(folder, "palette.png", t::write_png(Bytes{0x01, 0x23, 0x30, 0x12}, 4, 2, palette));
  t::PngOptions grey16;
  grey16.color_type = PNG_COLOR_TYPE_GRAY;
  grey16.bit_depth = 16;
  // pattern(3, 2, 2) gives 12 bytes, two for each 16-bit grey sample of the 3 by 2 image.
  put(folder, "grey16.png", t::write_png(pattern(3, 2, 2), 3, 2, grey16));
  t::JpegOptions exif;
  exif.app1 = {t::exif_block(6)};
  put(folder, "exif6.jpg", t::write_jpeg(pattern(4, 3, 3), 4, 3, exif));
  t::JpegOptions grey;
  grey.grey = true;
  grey.quality = 50;
  grey.app1 = {t::exif_block(8, false)};
  put(folder, "grey.jpg", t::write_jpeg(pattern(9, 7, 1), 9, 7, grey));
  put(folder, "two-frames.gif",
      t::write_gif({{0, 0, 0}, {255, 255, 255}, {255, 0, 0}},
                   {{Bytes{0, 1, 2, 1, 0, 2}, 3, 2, false, 1}, {Bytes(6, 2), 3, 2, false, -1}}));
  // The single frame is 3 by 10 with every index 1 and the interlace flag set, so the decoder must
  // reorder its rows.
  put(folder, "interlaced.gif", t::write_gif({{0, 0, 0}, {9, 9, 9}}, {{Bytes(3 * 10, 1), 3, 10, true, -1}}));
  put(folder, "lossless.webp", t::write_webp(pattern(4, 3, 4), 4, 3));
  t::TiffOptions turned;
  turned.orientation = 6;
  put(folder, "turned.tif", t::write_tiff(pattern(4, 3, 3), 4, 3, turned));
  t::TiffOptions grey_tiff;
  grey_tiff.grey = true;
  put(folder, "grey.tif", t::write_tiff(pattern(5, 2, 1), 5, 2, grey_tiff));
  put(folder, "bottom-up.bmp", t::write_bmp(pattern(5, 3, 3), 5, 3));
  put(folder, "top-down.bmp", t::write_bmp(pattern(2, 4, 3), 2, 4, true));
  put(folder, "two-images.ico",
      t::write_ico({{pattern(2, 2, 4), 2, 2, {}}, {{}, 3, 2, t::write_png(pattern(3, 2, 3), 3, 2)}}));
  put(folder, "turned.heic", t::write_heif(pattern(16, 16, 3), 16, 16, 6));
  return 0;
}
