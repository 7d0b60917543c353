// TIFF through libtiff, read from memory. libtiff's RGBA reader converts every photometric layout it
// knows; the orientation tag is reported, not applied, so that every format is turned by one code path.

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <vector>

#include <tiffio.h>

#include "platform/image_decode_formats.h"

namespace pimlet::platform::decode_detail {
namespace {

// No single allocation of libtiff's may exceed this: a full frame at the pixel limit as 32-bit
// samples, with room to spare.
constexpr tmsize_t max_tiff_allocation = tmsize_t{256} << 20;

struct Source {
  std::span<const std::uint8_t> bytes;
  toff_t position = 0;
};

tmsize_t read_memory(thandle_t handle, void* out, tmsize_t length) {
  auto* source = static_cast<Source*>(handle);
  if (length < 0) return -1;
  const toff_t left = source->position < source->bytes.size() ? source->bytes.size() - source->position : 0;
  const toff_t n = std::min<toff_t>(static_cast<toff_t>(length), left);
  if (n > 0) std::memcpy(out, source->bytes.data() + source->position, static_cast<std::size_t>(n));
  source->position += n;
  return static_cast<tmsize_t>(n);
}

tmsize_t write_nothing(thandle_t, void*, tmsize_t) { return -1; }

toff_t seek_memory(thandle_t handle, toff_t offset, int whence) {
  auto* source = static_cast<Source*>(handle);
  toff_t base = 0;
  if (whence == SEEK_CUR) {
    base = source->position;
  } else if (whence == SEEK_END) {
    base = source->bytes.size();
  } else if (whence != SEEK_SET) {
    return static_cast<toff_t>(-1);
  }
  if (offset > ~toff_t{0} - base) return static_cast<toff_t>(-1);
  source->position = base + offset;
  return source->position;
}

int close_nothing(thandle_t) { return 0; }
toff_t size_of(thandle_t handle) { return static_cast<Source*>(handle)->bytes.size(); }
int map_nothing(thandle_t, void**, toff_t*) { return 0; }
void unmap_nothing(thandle_t, void*, toff_t) {}

// Returning 1 keeps libtiff from also calling its process-wide handlers, which print to stderr.
int silent(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffClose {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

struct RgbaImageEnd {
  void operator()(TIFFRGBAImage* image) const { TIFFRGBAImageEnd(image); }
};

}  // namespace

ImageFrame decode_tiff(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
  Source source{bytes};
  const std::unique_ptr<TIFFOpenOptions, decltype(&TIFFOpenOptionsFree)> options(TIFFOpenOptionsAlloc(),
                                                                                 TIFFOpenOptionsFree);
  if (!options) throw std::bad_alloc();
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), max_tiff_allocation);
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), silent, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), silent, nullptr);
  // "m": never map the file; the handle is memory already.
  const std::unique_ptr<TIFF, TiffClose> tiff(TIFFClientOpenExt("picture", "rm", &source, read_memory, write_nothing,
                                                                seek_memory, close_nothing, size_of, map_nothing,
                                                                unmap_nothing, options.get()));
  if (!tiff) fail(unrecognized);
  std::uint32_t width = 0, height = 0;
  if (TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) != 1 ||
      TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height) != 1)
    fail(bad_properties);
  check_size(width, height, max_pixels);
  ImageFrame frame;
  std::uint16_t orientation = ORIENTATION_TOPLEFT;
  if (TIFFGetField(tiff.get(), TIFFTAG_ORIENTATION, &orientation) == 1) frame.orientation = orientation;

  char message[1024] = {};
  if (TIFFRGBAImageOK(tiff.get(), message) != 1) fail(unsupported);
  TIFFRGBAImage image{};
  // stop = 1: a broken strip fails the whole read instead of leaving rows blank.
  if (TIFFRGBAImageBegin(&image, tiff.get(), 1, message) != 1) fail(unsupported);
  const std::unique_ptr<TIFFRGBAImage, RgbaImageEnd> end(&image);
  // Rows as stored, top first: the orientation is applied later with every other format's.
  image.req_orientation = ORIENTATION_TOPLEFT;
  image.orientation = ORIENTATION_TOPLEFT;
  std::vector<std::uint32_t> raster(static_cast<std::size_t>(width) * height);
  if (TIFFRGBAImageGet(&image, raster.data(), width, height) != 1) fail(invalid_data);

  allocate(frame, width, height, max_pixels);
  std::uint8_t* out = frame.bgra.data();
  for (const std::uint32_t pixel : raster) {
    out[0] = static_cast<std::uint8_t>(TIFFGetB(pixel));
    out[1] = static_cast<std::uint8_t>(TIFFGetG(pixel));
    out[2] = static_cast<std::uint8_t>(TIFFGetR(pixel));
    out[3] = static_cast<std::uint8_t>(TIFFGetA(pixel));
    out += 4;
  }
  return frame;
}

}  // namespace pimlet::platform::decode_detail
