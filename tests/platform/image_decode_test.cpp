/*
 * Checks decode_image, which turns the bytes of a PNG, JPEG, GIF, WebP, TIFF, BMP, ICO or HEIF
 * picture into a BGRA frame with its size and EXIF-style orientation. On refused input it throws
 * std::invalid_argument with a fixed message. The tests write small pictures with the
 * picture_files helpers, compare the colours read back, patch header fields to probe the size
 * limit and broken files, and check exif_orientation on its own. Every decode here uses a limit of
 * 24,000,000 pixels unless a test sets its own.
 */
#include "platform/image_decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/platform/picture_files.h"

// x265, which writes the HEIF pictures of these tests, keeps a few blocks for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace pimlet::platform {
namespace {

using test::Bytes;

// Distinct colours for every pixel of a small picture, RGB rows from the top.
Bytes pattern_rgb(int width, int height) {
  // Channel values are cast to bytes, so for wider pictures they wrap modulo 256.
  Bytes rgb;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      rgb.insert(rgb.end(), {static_cast<std::uint8_t>(x * 40 + y * 7), static_cast<std::uint8_t>(y * 20 + 5),
                             static_cast<std::uint8_t>(200 - x * 30 - y * 3)});
  return rgb;
}

Bytes with_alpha(const Bytes& rgb, std::uint8_t alpha) {
  Bytes rgba;
  for (std::size_t i = 0; i < rgb.size(); i += 3) rgba.insert(rgba.end(), {rgb[i], rgb[i + 1], rgb[i + 2], alpha});
  return rgba;
}

// write_webp takes BGRA input, so the channels are swapped and a fixed alpha is appended.
Bytes rgb_to_bgra(const Bytes& rgb, std::uint8_t alpha) {
  Bytes bgra;
  for (std::size_t i = 0; i < rgb.size(); i += 3) bgra.insert(bgra.end(), {rgb[i + 2], rgb[i + 1], rgb[i], alpha});
  return bgra;
}

// The colours of a decoded frame as RGB; the alpha byte is not part of the picture's colours.
Bytes colours_of(const ImageFrame& frame) {
  Bytes rgb;
  for (std::size_t i = 0; i < frame.bgra.size(); i += 4)
    rgb.insert(rgb.end(), {frame.bgra[i + 2], frame.bgra[i + 1], frame.bgra[i]});
  return rgb;
}

// One palette entry per pixel, so identity indices reproduce the picture exactly.
std::vector<GifColorType> palette_of(const Bytes& rgb) {
  std::vector<GifColorType> colors;
  for (std::size_t i = 0; i < rgb.size(); i += 3) colors.push_back({rgb[i], rgb[i + 1], rgb[i + 2]});
  return colors;
}

// Index i names palette entry i; the byte cast allows at most 256 distinct indices.
Bytes identity_indices(int count) {
  Bytes indices;
  for (int i = 0; i < count; ++i) indices.push_back(static_cast<std::uint8_t>(i));
  return indices;
}

// 6000 × 4000 = 24,000,000 pixels, which the refusal cases use as the largest picture that passes
// the size check.
constexpr std::uint64_t limit = 24000000;

// One picture file and the size and RGB colours it must decode to.
struct LosslessCase {
  const char* name;
  Bytes file;
  int width;
  int height;
  Bytes colours;  // expected RGB
};

std::vector<LosslessCase> lossless_cases() {
  std::vector<LosslessCase> cases;
  const Bytes small = pattern_rgb(3, 2);
  const Bytes tall = pattern_rgb(3, 11);  // enough rows for every interlace pass to matter
  cases.push_back({"png rgb", test::write_png(small, 3, 2), 3, 2, small});
  {
    Bytes rgba = with_alpha(small, 255);
    // Index 7 is the second pixel's alpha byte.
    rgba[7] = 0;  // a fully transparent pixel keeps its stored colour
    test::PngOptions options;
    options.color_type = PNG_COLOR_TYPE_RGB_ALPHA;
    cases.push_back({"png rgba, transparent pixel", test::write_png(rgba, 3, 2, options), 3, 2, small});
  }
  {
    test::PngOptions options;
    options.interlaced = true;
    cases.push_back({"png adam7", test::write_png(tall, 3, 11, options), 3, 11, tall});
  }
  {
    test::PngOptions options;
    options.color_type = PNG_COLOR_TYPE_PALETTE;
    // Each pixel gets its own palette entry, as in palette_of.
    for (std::size_t i = 0; i < small.size(); i += 3) options.palette.push_back({small[i], small[i + 1], small[i + 2]});
    // tRNS alpha is given for the first three entries only. Alpha is not compared, so the colours
    // must come back unchanged.
    options.alpha = {255, 0, 128};
    cases.push_back({"png palette with tRNS", test::write_png(identity_indices(6), 3, 2, options), 3, 2, small});
  }
  {
    // 16-bit grey samples v × 257 scale back to exactly v.
    const Bytes levels = {0, 17, 99, 128, 201, 255};
    Bytes samples, grey;
    for (std::uint8_t v : levels) {
      // Two equal bytes make the big-endian 16-bit sample v × 257; for example, 99 becomes 0x6363
      // = 25,443.
      samples.insert(samples.end(), {v, v});
      grey.insert(grey.end(), {v, v, v});
    }
    test::PngOptions options;
    options.color_type = PNG_COLOR_TYPE_GRAY;
    options.bit_depth = 16;
    cases.push_back({"png grey 16-bit", test::write_png(samples, 3, 2, options), 3, 2, grey});
  }
  {
    // The first frame names index 1 as transparent. The second frame is all index 0 and must not
    // show.
    test::GifFrame first{identity_indices(6), 3, 2, false, 1};
    test::GifFrame second{Bytes(6, 0), 3, 2, false, -1};
    cases.push_back({"gif, first of two frames, transparent index keeps its colour",
                     test::write_gif(palette_of(small), {first, second}), 3, 2, small});
  }
  {
    // 33 indices for 3 × 11 pixels, stored interlaced.
    test::GifFrame frame{identity_indices(33), 3, 11, true, -1};
    cases.push_back({"gif interlaced", test::write_gif(palette_of(tall), {frame}), 3, 11, tall});
  }
  cases.push_back({"webp lossless", test::write_webp(rgb_to_bgra(small, 255), 3, 2), 3, 2, small});
  // Alpha 128 must not change the colours read back.
  cases.push_back({"webp lossless, half alpha", test::write_webp(rgb_to_bgra(small, 128), 3, 2), 3, 2, small});
  cases.push_back({"tiff rgb", test::write_tiff(small, 3, 2), 3, 2, small});
  {
    Bytes grey, grey_rgb;
    for (std::size_t i = 0; i < tall.size(); i += 3) {
      grey.push_back(tall[i]);
      grey_rgb.insert(grey_rgb.end(), {tall[i], tall[i], tall[i]});
    }
    test::TiffOptions options;
    options.grey = true;
    cases.push_back({"tiff grey", test::write_tiff(grey, 3, 11, options), 3, 11, grey_rgb});
  }
  // Three pixels of three bytes need row padding in a bitmap.
  cases.push_back({"bmp rows from the bottom", test::write_bmp(tall, 3, 11), 3, 11, tall});
  // Three-byte pixels make 9-byte rows that are padded to 12; the true argument stores rows
  // top-down.
  cases.push_back({"bmp rows from the top", test::write_bmp(small, 3, 2, true), 3, 2, small});
  {
    // The loader shows the largest image of an icon.
    const Bytes big = pattern_rgb(5, 4);
    // Alpha 200 on the larger image is not compared; only the 5 × 4 size and the colours are.
    cases.push_back({"ico, largest of two bitmaps",
                     test::write_ico({{with_alpha(small, 255), 3, 2, {}}, {with_alpha(big, 200), 5, 4, {}}}), 5, 4,
                     big});
    // An entry whose data is a whole PNG file, with no bitmap pixels of its own.
    cases.push_back({"ico holding a png", test::write_ico({{{}, 5, 4, test::write_png(big, 5, 4)}}), 5, 4, big});
  }
  return cases;
}

TEST(ImageDecode, LosslessFormatsGiveTheStoredColoursOfTheFirstFrame) {
  for (const LosslessCase& c : lossless_cases()) {
    SCOPED_TRACE(c.name);
    const ImageFrame frame = decode_image(c.file, limit);
    EXPECT_EQ(frame.width, c.width);
    EXPECT_EQ(frame.height, c.height);
    // Four bytes per pixel, in BGRA order.
    ASSERT_EQ(frame.bgra.size(), static_cast<std::size_t>(c.width * c.height * 4));
    EXPECT_EQ(colours_of(frame), c.colours);
    // None of these files carries an orientation, so 1 is reported.
    EXPECT_EQ(frame.orientation, 1);
  }
}

// JPEG is lossy, so each byte may differ from the source by up to 6. The grey picture uses each
// pixel's red value as its level and is expected back in all three channels.
TEST(ImageDecode, JpegColourAndGreyStayCloseToTheSource) {
  const Bytes rgb = pattern_rgb(5, 4);
  Bytes grey;
  for (std::size_t i = 0; i < rgb.size(); i += 3) grey.push_back(rgb[i]);
  Bytes grey_rgb;
  for (std::uint8_t v : grey) grey_rgb.insert(grey_rgb.end(), {v, v, v});
  test::JpegOptions grey_options;
  grey_options.grey = true;
  const struct {
    const char* name;
    Bytes file;
    Bytes expected;
  } cases[] = {
      {"colour", test::write_jpeg(rgb, 5, 4), rgb},
      {"grey", test::write_jpeg(grey, 5, 4, grey_options), grey_rgb},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ImageFrame frame = decode_image(c.file, limit);
    ASSERT_EQ(frame.width, 5);
    ASSERT_EQ(frame.height, 4);
    const Bytes colours = colours_of(frame);
    ASSERT_EQ(colours.size(), c.expected.size());
    for (std::size_t i = 0; i < colours.size(); ++i) EXPECT_NEAR(colours[i], c.expected[i], 6) << "byte " << i;
  }
}

TEST(ImageDecode, JpegOrientationComesFromTheExifBlock) {
  const Bytes rgb = pattern_rgb(4, 3);
  // An APP1 payload that does not begin with the Exif prefix and must be skipped.
  const Bytes xmp = {'h', 't', 't', 'p', ':', '/', '/', 'n', 's', '.', 'x', 0};
  // exif_block takes the value, a little-endian flag and, as the LONG cases show, a field type and
  // count. Only a single SHORT is read as the orientation, and with two EXIF blocks the first one
  // is used.
  const struct {
    const char* name;
    std::vector<Bytes> app1;
    int orientation;
  } cases[] = {
      {"no EXIF", {}, 1},
      {"orientation 6", {test::exif_block(6)}, 6},
      {"big-endian orientation 8", {test::exif_block(8, false)}, 8},
      {"XMP block before the EXIF block", {xmp, test::exif_block(3)}, 3},
      {"orientation stored as a LONG", {test::exif_block(6, true, 4)}, 1},
      {"first EXIF block wins", {test::exif_block(5), test::exif_block(7)}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::JpegOptions options;
    options.app1 = c.app1;
    EXPECT_EQ(decode_image(test::write_jpeg(rgb, 4, 3, options), limit).orientation, c.orientation);
  }
}

// Every format that can carry an orientation reports it; the pixels stay as stored.
TEST(ImageDecode, OrientationComesFromWhereverTheFormatKeepsIt) {
  const Bytes rgb = pattern_rgb(3, 2);
  const Bytes png = test::write_png(rgb, 3, 2);
  const auto png_with = [&](const char* type, const Bytes& data) {
    // The 33 bytes are the 8-byte signature plus the 25-byte IHDR chunk (4 bytes of length, 4 of
    // type, 13 of data and 4 of CRC).
    Bytes file(png.begin(), png.begin() + 33);  // signature and header, so the chunk comes before the pixels
    test::append_png_chunk(file, type, data);
    file.insert(file.end(), png.begin() + 33, png.end());
    return file;
  };
  // Drops the six-byte Exif prefix, leaving bare TIFF-layout data of the kind a PNG eXIf chunk
  // holds.
  const auto without_prefix = [](Bytes block) { return Bytes(block.begin() + 6, block.end()); };
  const Bytes bare = without_prefix(test::exif_block(6));
  const auto webp_with = [&](const Bytes& exif) {
    // An extended WebP: VP8X with the EXIF flag, the image chunk, then the EXIF chunk.
    const Bytes simple = test::write_webp(rgb_to_bgra(rgb, 255), 3, 2);
    // A VP8X chunk of 10 bytes: four flag bytes, where 0x08 is the EXIF flag, then width − 1 and
    // height − 1 in three little-endian bytes each.
    Bytes file = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'X', 10, 0, 0, 0, 0x08, 0, 0, 0};
    test::put_le(file, 2, 3);  // width - 1
    test::put_le(file, 1, 3);  // height - 1
    // Skips the 12-byte RIFF header of the simple file and copies its image chunk.
    file.insert(file.end(), simple.begin() + 12, simple.end());
    file.insert(file.end(), {'E', 'X', 'I', 'F'});
    test::put_le(file, static_cast<std::uint32_t>(exif.size()), 4);
    file.insert(file.end(), exif.begin(), exif.end());
    // RIFF chunks are padded to an even length.
    if (exif.size() % 2 != 0) file.push_back(0);
    // The RIFF size counts everything after the file's first eight bytes.
    test::set_le32(file, 4, static_cast<std::uint32_t>(file.size() - 8));
    return file;
  };
  test::TiffOptions tiff8;
  tiff8.orientation = 8;
  const struct {
    const char* name;
    Bytes file;
    int orientation;
  } cases[] = {
      {"png eXIf", png_with("eXIf", bare), 6},
      {"png eXIf big-endian", png_with("eXIf", without_prefix(test::exif_block(3, false))), 3},
      {"png eXIf holding a LONG", png_with("eXIf", without_prefix(test::exif_block(6, true, 4))), 1},
      {"png without eXIf", png, 1},
      {"webp EXIF", webp_with(bare), 6},
      {"webp EXIF with the JPEG prefix", webp_with(test::exif_block(5)), 5},
      {"tiff orientation tag", test::write_tiff(rgb, 3, 2, tiff8), 8},
      {"tiff without the tag", test::write_tiff(rgb, 3, 2), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ImageFrame frame = decode_image(c.file, limit);
    EXPECT_EQ(frame.orientation, c.orientation);
    EXPECT_EQ(frame.width, 3);
    EXPECT_EQ(colours_of(frame), rgb);
  }
}

// HEIF is lossy and small pictures are coded in blocks: four flat quadrants of distinct colours show
// where each part of the picture went.
TEST(ImageDecode, HeifComesBackTurnedByItsOwnRotation) {
  constexpr int w = 64, h = 32;
  const std::uint8_t colours[4][3] = {{220, 30, 30}, {30, 200, 30}, {30, 30, 220}, {230, 230, 40}};
  Bytes rgb;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The quadrant index is 2 for the bottom half plus 1 for the right half.
      const auto& c = colours[(y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0)];
      rgb.insert(rgb.end(), {c[0], c[1], c[2]});
    }
  // Quadrants as top-left, top-right, bottom-left, bottom-right of the picture shown.
  const struct {
    int orientation;
    int width, height;
    int quadrants[4];
  } cases[] = {
      {1, w, h, {0, 1, 2, 3}},
      {6, h, w, {2, 0, 3, 1}},  // turned clockwise: the left column becomes the top row
      {3, w, h, {3, 2, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.orientation);
    const ImageFrame frame = decode_image(test::write_heif(rgb, w, h, c.orientation), limit);
    // The decoder turns the pixels itself, so the frame reports orientation 1 and, for orientation
    // 6, a 32 × 64 size.
    EXPECT_EQ(frame.orientation, 1);
    ASSERT_EQ(frame.width, c.width);
    ASSERT_EQ(frame.height, c.height);
    // Samples the middle of each quadrant, away from the edges where lossy coding blurs the
    // colours.
    const int at_x[4] = {c.width / 4, 3 * c.width / 4, c.width / 4, 3 * c.width / 4};
    const int at_y[4] = {c.height / 4, c.height / 4, 3 * c.height / 4, 3 * c.height / 4};
    for (int q = 0; q < 4; ++q) {
      // The offset (y × width + x) × 4 points into BGRA data, so p[2] is red and p[0] is blue.
      const std::uint8_t* p = frame.bgra.data() + (static_cast<std::size_t>(at_y[q]) * frame.width + at_x[q]) * 4;
      const auto& expected = colours[c.quadrants[q]];
      EXPECT_NEAR(p[2], expected[0], 24) << "quadrant " << q;
      EXPECT_NEAR(p[1], expected[1], 24) << "quadrant " << q;
      EXPECT_NEAR(p[0], expected[2], 24) << "quadrant " << q;
    }
  }
}

// Returns a copy of file with bytes written starting at offset at.
Bytes patched(Bytes file, std::size_t at, std::initializer_list<std::uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
  return file;
}

// Returns the offset of the first occurrence; it throws when the needle is absent, so a case fails
// instead of patching an unrelated offset.
std::size_t find(const Bytes& file, std::initializer_list<std::uint8_t> needle) {
  const auto it = std::search(file.begin(), file.end(), needle.begin(), needle.end());
  if (it == file.end()) throw std::logic_error("marker not found");
  return static_cast<std::size_t>(it - file.begin());
}

// A lossless WebP header declaring width × height, followed by filler.
Bytes webp_header(std::uint32_t width, std::uint32_t height) {
  // 0x2f is the VP8L signature byte. width − 1 fills the low 14 bits and height − 1 the next 14,
  // so 6001 × 4000 packs as 6000 | 3999 << 14.
  const std::uint32_t bits = (width - 1) | (height - 1) << 14;
  Bytes chunk = {0x2f, static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
                 static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
  // Filler pads the chunk to 64 bytes, so nothing past the header decodes.
  chunk.resize(64, 0x5A);
  Bytes out = {
      'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'L', static_cast<std::uint8_t>(chunk.size()),
      0,   0,   0};
  out.insert(out.end(), chunk.begin(), chunk.end());
  // The file is 20 + 64 = 84 bytes, so the RIFF size of 76 fits in the two low bytes written.
  const std::uint32_t riff = static_cast<std::uint32_t>(out.size() - 8);
  out[4] = static_cast<std::uint8_t>(riff);
  out[5] = static_cast<std::uint8_t>(riff >> 8);
  return out;
}

TEST(ImageDecode, RefusesBrokenAndOversizedPictures) {
  const Bytes png = test::write_png(pattern_rgb(3, 2), 3, 2);
  const Bytes jpeg = test::write_jpeg(pattern_rgb(8, 8), 8, 8);
  // Skipping the marker, the two-byte length and the precision byte lands on the height.
  const std::size_t sof = find(jpeg, {0xFF, 0xC0}) + 5;  // height then width, big-endian
  const Bytes gif = test::write_gif(palette_of(pattern_rgb(1, 1)), {{Bytes{0}, 1, 1, false, -1}});
  // 0x2C starts the image descriptor; after the left and top fields, two bytes each and zero here,
  // come the width and height.
  const std::size_t descriptor = find(gif, {0x2C, 0, 0, 0, 0}) + 5;  // width then height, little-endian
  Bytes no_frame = gif;
  // Cuts the file before the descriptor and ends it with the 0x3B trailer.
  no_frame.resize(descriptor - 5);
  no_frame.push_back(0x3B);
  const Bytes webp = test::write_webp(rgb_to_bgra(pattern_rgb(3, 2), 255), 3, 2);
  const Bytes tiff = test::write_tiff(pattern_rgb(3, 2), 3, 2);
  // A header declaring the size over pixel data of a few bytes only.
  const auto tiff_of = [](std::uint32_t width, std::uint32_t height) {
    Bytes file = test::write_tiff(pattern_rgb(3, 2), 3, 2);
    test::set_le32(file, find(file, {0x00, 0x01, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00}) + 8, width);
    test::set_le32(file, find(file, {0x01, 0x01, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00}) + 8, height);
    return file;
  };
  const Bytes bmp = test::write_bmp(pattern_rgb(3, 2), 3, 2);
  // The width sits at offset 18 and the height at 22 of the bitmap headers.
  const auto bmp_of = [&](std::int32_t width, std::int32_t height) {
    Bytes file = bmp;
    test::set_le32(file, 18, static_cast<std::uint32_t>(width));
    test::set_le32(file, 22, static_cast<std::uint32_t>(height));
    return file;
  };
  const Bytes ico = test::write_ico({{with_alpha(pattern_rgb(3, 2), 255), 3, 2, {}}});
  // The first image's bitmap header starts at 22, after the 6-byte icon header and one 16-byte
  // entry. Its height field counts both the colour half and the mask half, so it holds twice the
  // height.
  const auto ico_of = [&](std::uint32_t width, std::uint32_t height) {
    Bytes file = ico;
    test::set_le32(file, 22 + 4, width);
    test::set_le32(file, 22 + 8, height * 2);
    return file;
  };
  // Offset 18 is the data-offset field of the first directory entry.
  const auto ico_pointing_to = [&](std::uint32_t offset) {
    Bytes file = ico;
    test::set_le32(file, 6 + 12, offset);
    return file;
  };
  const Bytes heif = test::write_heif(pattern_rgb(16, 16), 16, 16);

  // Each case gives the message that decode_image must throw. 6,000 × 4,000 equals the limit,
  // passes the size check and fails on its data, while 24,000,001 × 1 fails on the pixel count
  // alone. A zero width is reported as too large, and a negative bitmap height of −4,000 passes
  // the check as 4,000. Offset 29 of the PNG is the IHDR checksum. Patched sizes use 6001 = 0x1771
  // and 4000 = 0x0FA0, written big-endian for JPEG and little-endian for GIF.
  const struct {
    const char* name;
    Bytes file;
    // The two-bit TIFF case rewrites the three 8s of BitsPerSample to 2s. The bitmap patches set
    // the header size at 14, the pixel offset at 10 and the colour count at 46.
    const char* message;
  } cases[] = {
      {"no bytes", {}, "Unrecognized image"},
      {"bitmap shorter than its headers", {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0}, "Unrecognized image"},
      {"png header of 6,001 x 4,000", test::png_with_header_only(6001, 4000), "Image dimensions are too large"},
      {"png header of 24,000,001 x 1", test::png_with_header_only(24000001, 1), "Image dimensions are too large"},
      {"png of 6,000 x 4,000 passes the size check", test::png_with_header_only(6000, 4000), "Invalid image data"},
      {"png cut inside its pixel data", Bytes(png.begin(), png.end() - 20), "Invalid image data"},
      {"png header with a bad checksum", patched(png, 29, {0x00, 0x00}), "Unrecognized image"},
      {"jpeg header of 6,001 x 4,000", patched(jpeg, sof, {0x0F, 0xA0, 0x17, 0x71}), "Image dimensions are too large"},
      {"jpeg of a start marker only", {0xFF, 0xD8, 0xFF}, "Unrecognized image"},
      {"gif frame of 6,001 x 4,000", patched(gif, descriptor, {0x71, 0x17, 0xA0, 0x0F}),
       "Image dimensions are too large"},
      {"gif frame of 0 x 1", patched(gif, descriptor, {0, 0, 1, 0}), "Image dimensions are too large"},
      {"gif without a frame", no_frame, "Unrecognized image"},
      {"webp header of 6,001 x 4,000", webp_header(6001, 4000), "Image dimensions are too large"},
      {"webp cut short", Bytes(webp.begin(), webp.begin() + 30), "Unrecognized image"},
      {"tiff header of 6,001 x 4,000", tiff_of(6001, 4000), "Image dimensions are too large"},
      {"tiff of 6,000 x 4,000 passes the size check", tiff_of(6000, 4000), "Invalid image data"},
      {"tiff without a first directory", {'I', 'I', 42, 0, 0xF0, 0, 0, 0}, "Unrecognized image"},
      {"tiff of two-bit samples", patched(tiff, find(tiff, {0x08, 0x00, 0x08, 0x00, 0x08, 0x00}), {2, 0, 2, 0, 2, 0}),
       "Unsupported image pixel layout"},
      {"bmp header of 6,001 x 4,000", bmp_of(6001, 4000), "Image dimensions are too large"},
      {"bmp header of 6,000 x -4,000 passes the size check", bmp_of(6000, -4000), "Invalid image data"},
      {"bmp header of 1 x -2,147,483,648", bmp_of(1, INT32_MIN), "Invalid image properties"},
      {"bmp header of -1 x 1", bmp_of(-1, 1), "Invalid image properties"},
      {"bmp cut inside its header", Bytes(bmp.begin(), bmp.begin() + 20), "Invalid image properties"},
      {"bmp cut inside its pixels", Bytes(bmp.begin(), bmp.end() - 10), "Invalid image data"},
      {"bmp header claiming 4 GB", patched(bmp, 14, {0x28, 0, 0, 0xFC}), "Unrecognized image"},
      {"bmp pixels said to start past the end", patched(bmp, 10, {0, 0, 0, 0x7F}), "Invalid image data"},
      {"bmp colour table of 440 million entries", patched(bmp, 46, {0xAB, 0x86, 0x61, 0x1A}), "Invalid image data"},
      {"ico without images", {0, 0, 1, 0, 0, 0}, "Unrecognized image"},
      {"ico entry pointing past the end", ico_pointing_to(400), "Invalid image properties"},
      {"ico bitmap of 6,001 x 4,000", ico_of(6001, 4000), "Image dimensions are too large"},
      {"ico png of 6,001 x 4,000", test::write_ico({{{}, 0, 0, test::png_with_header_only(6001, 4000)}}),
       "Image dimensions are too large"},
      {"heif cut short", Bytes(heif.begin(), heif.begin() + 40), "Unrecognized image"},
      {"heif with its coded data cut", Bytes(heif.begin(), heif.end() - 200), "Unrecognized image"},
  };
  // A case that decodes fails the test, and so does any exception other than
  // std::invalid_argument, because it escapes the catch.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      decode_image(c.file, limit);
      ADD_FAILURE() << "decoded";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

// 3 × 2 = 6 pixels: a limit of 6 decodes and a limit of 5 throws.
TEST(ImageDecode, PixelLimitIsInclusive) {
  const Bytes file = test::write_png(pattern_rgb(3, 2), 3, 2);
  EXPECT_EQ(decode_image(file, 6).width, 3);
  EXPECT_THROW(decode_image(file, 5), std::invalid_argument);
}

// exif_orientation returns 1 whenever it cannot read exactly one SHORT orientation entry, but
// passes any value it does read through unchecked.
TEST(ExifOrientation, ReadsOnlyOneShortOfTagTwoSeventyFour) {
  Bytes cut = test::exif_block(6);
  cut.resize(cut.size() - 10);  // the orientation entry runs past the end
  Bytes far = test::exif_block(6);
  // Byte 10, after the 6-byte prefix, the 2-byte byte-order mark and the 2-byte magic, starts the
  // IFD0 offset.
  far[10] = 0xF0;  // IFD0 offset far outside the block
  Bytes not_tiff = test::exif_block(6);
  // Byte 8 is the TIFF magic, 42.
  not_tiff[8] = 43;
  const Bytes plain = test::exif_block(6);
  // Dropping the first byte breaks the prefix.
  const Bytes no_prefix(plain.begin() + 1, plain.end());
  const struct {
    const char* name;
    Bytes block;
    int expected;
  } cases[] = {
      {"little-endian", test::exif_block(6), 6},
      {"big-endian", test::exif_block(3, false), 3},
      {"value outside 1..8 is still reported", test::exif_block(9), 9},
      {"LONG", test::exif_block(6, true, 4), 1},
      {"two SHORTs", test::exif_block(6, true, 3, 2), 1},
      {"entry cut off", cut, 1},
      {"directory offset outside", far, 1},
      {"wrong TIFF magic", not_tiff, 1},
      {"no Exif prefix", no_prefix, 1},
      {"empty", {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exif_orientation(c.block), c.expected);
  }
}

}  // namespace
}  // namespace pimlet::platform
