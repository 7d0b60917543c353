// HEIF (and the AVIF flavour of the same container) through libheif. libheif applies the picture's
// rotation, mirror and crop properties; a HEIF writer must keep any EXIF orientation equal to them, so
// it is not applied a second time.

#include <memory>
#include <new>

#include <libheif/heif.h>

#include "platform/image_decode_formats.h"

namespace pimlet::platform::decode_detail {
namespace {

// heif_init is counted; the library stays initialised for the life of the process.
bool heif_ready() {
  // The result is kept in a function-local static, so heif_init runs only once, even across
  // threads. A failed init is remembered, and every later call reports unavailable without trying
  // again.
  static const bool ready = heif_init(nullptr).code == heif_error_Ok;
  return ready;
}

}  // namespace

ImageFrame decode_heif(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
  if (!heif_ready()) fail(unavailable);
  const std::unique_ptr<heif_context, decltype(&heif_context_free)> context(heif_context_alloc(), heif_context_free);
  if (!context) throw std::bad_alloc();
  // The "without copy" read keeps pointing into bytes, which stays valid here because the context
  // is freed before this function returns.
  if (heif_context_read_from_memory_without_copy(context.get(), bytes.data(), bytes.size(), nullptr).code !=
      heif_error_Ok)
    fail(unrecognized);
  if (heif_context_get_number_of_top_level_images(context.get()) < 1) fail(unrecognized);
  heif_image_handle* raw_handle = nullptr;
  if (heif_context_get_primary_image_handle(context.get(), &raw_handle).code != heif_error_Ok || raw_handle == nullptr)
    fail(cannot_decode);
  const std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handle(raw_handle,
                                                                                        heif_image_handle_release);
  const int declared_width = heif_image_handle_get_width(handle.get());
  const int declared_height = heif_image_handle_get_height(handle.get());
  if (declared_width < 0 || declared_height < 0) fail(bad_properties);
  // The size is checked before anything is decoded. For example, 9000 × 9000 is 81,000,000 pixels,
  // which fails against a max_pixels of 50,000,000.
  check_size(static_cast<std::uint64_t>(declared_width), static_cast<std::uint64_t>(declared_height), max_pixels);

  const std::unique_ptr<heif_decoding_options, decltype(&heif_decoding_options_free)> options(
      heif_decoding_options_alloc(), heif_decoding_options_free);
  if (!options) throw std::bad_alloc();
  // HDR pictures come out as 8-bit samples, which is the only depth the plane check further down
  // accepts.
  options->convert_hdr_to_8bit = 1;
  heif_image* raw_image = nullptr;
  const heif_error decoded =
      heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, options.get());
  // The image is wrapped before the error is examined, so a partly made image is released on every
  // failing path.
  const std::unique_ptr<heif_image, decltype(&heif_image_release)> image(raw_image, heif_image_release);
  if (decoded.code == heif_error_Unsupported_feature || decoded.code == heif_error_Unsupported_filetype)
    fail(unsupported);
  if (decoded.code != heif_error_Ok || !image) fail(invalid_data);

  // These sizes come after libheif's rotation and crop, so they can differ from the declared ones
  // (a 90° turn swaps them), and allocate checks them again.
  const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
  const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
  if (width < 0 || height < 0) fail(invalid_data);
  int stride = 0;
  const std::uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  // A stride smaller than width × 4 bytes could not hold a full row of RGBA pixels.
  if (plane == nullptr || heif_image_get_bits_per_pixel_range(image.get(), heif_channel_interleaved) != 8 ||
      stride < width * 4)
    fail(unsupported);
  ImageFrame frame;
  allocate(frame, static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), max_pixels);
  std::uint8_t* out = frame.bgra.data();
  // Input rows may carry padding, so each one starts again at plane + y × stride, while out runs
  // on without gaps. Swapping bytes 0 and 2 turns RGBA into BGRA.
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* in = plane + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
    for (int x = 0; x < width; ++x, in += 4, out += 4) {
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
      out[3] = in[3];
    }
  }
  return frame;
}

}  // namespace pimlet::platform::decode_detail
