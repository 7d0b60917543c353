/*
 * Decodes the first frame of an in-memory image into a 4-byte-per-pixel BGRA buffer, picking the
 * decoder by leading signature bytes. The JPEG, PNG, GIF and WebP paths each read the header, take
 * an EXIF orientation where the format carries one, call allocate with the size and max_pixels,
 * and then decode into frame.bgra. Library errors become fail calls named by the step that broke:
 * a header that cannot be read, a layout the path does not handle, or broken pixel data. The TIFF
 * orientation reader is shared by the JPEG, PNG and WebP paths.
 */
#include "platform/image_decode.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include "platform/image_decode_formats.h"

namespace pimlet::platform {
namespace {

using namespace decode_detail;

// A progressive JPEG may repeat tiny scans that each cost a pass over the whole image; real files
// have a dozen or so.
constexpr int max_jpeg_scans = 500;

// True when `length` bytes at offset `at` match `magic`. The size is checked first, so a short
// buffer is never read past its end. The length is passed in because several signatures contain
// zero bytes.
bool starts_with(std::span<const std::uint8_t> bytes, const char* magic, std::size_t length, std::size_t at = 0) {
  return bytes.size() >= at + length && std::memcmp(bytes.data() + at, magic, length) == 0;
}

// Reads 16 bits in either byte order: for bytes 0x2A 0x00, little gives 42 and big gives 10752.
std::uint16_t read16(const std::uint8_t* p, bool little) {
  return little ? static_cast<std::uint16_t>(p[0] | p[1] << 8) : static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// Built from two 16-bit halves read in the same order; little-endian puts the first pair in the
// low half.
std::uint32_t read32(const std::uint8_t* p, bool little) {
  return little ? static_cast<std::uint32_t>(read16(p, true)) | static_cast<std::uint32_t>(read16(p + 2, true)) << 16
                : static_cast<std::uint32_t>(read16(p, false)) << 16 | read16(p + 2, false);
}

// --- JPEG --------------------------------------------------------------------------------------
// libjpeg reports errors through a callback that must not return; it jumps back into the step that
// called the library. The steps hold no objects with destructors, so the jump skips nothing.

struct JpegError {
  jpeg_error_mgr manager;  // first, so the library's pointer to it is a pointer to this
  std::jmp_buf jump;
};

// Replaces libjpeg's default error exit, which ends the process. The jump lands at whichever
// setjmp the current step took.
void jpeg_fail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }
// Warnings and trace messages are dropped instead of printed to stderr.
void jpeg_silent(j_common_ptr) {}

// libjpeg calls this monitor as it works. Once the input scan number passes 500 it raises an error
// through jpeg_fail, so the step's setjmp returns false.
void jpeg_scan_limit(j_common_ptr info) {
  if (info->is_decompressor && reinterpret_cast<j_decompress_ptr>(info)->input_scan_number > max_jpeg_scans)
    jpeg_fail(info);
}

// Owns the decompressor. created records whether jpeg_create_decompress ran, so the destructor
// never destroys an unset struct. info.err and info.progress point into this same object, so it
// stays in place once set up.
struct JpegDecoder {
  jpeg_decompress_struct info{};
  JpegError error{};
  jpeg_progress_mgr progress{};
  bool created = false;

  ~JpegDecoder() {
    if (created) jpeg_destroy_decompress(&info);
  }
};

bool jpeg_header(JpegDecoder& d, std::span<const std::uint8_t> bytes) {
  d.info.err = jpeg_std_error(&d.error.manager);
  d.error.manager.error_exit = jpeg_fail;
  d.error.manager.output_message = jpeg_silent;
  // The jump point is set before the first library call, so an error in create, source setup or
  // header reading returns false here.
  if (setjmp(d.error.jump)) return false;
  jpeg_create_decompress(&d.info);
  d.created = true;
  d.progress.progress_monitor = jpeg_scan_limit;
  d.info.progress = &d.progress;
  // The source reads straight from the caller's bytes, which must stay alive until decoding ends.
  jpeg_mem_src(&d.info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  // Keeps APP1 markers at full length for the EXIF search after the header.
  jpeg_save_markers(&d.info, JPEG_APP0 + 1, 0xFFFF);
  // TRUE makes a stream holding only tables, with no image, an error rather than a normal return.
  jpeg_read_header(&d.info, TRUE);
  return true;
}

// Adobe writes CMYK inverted (0 = full ink); other writers store it plain.
void cmyk_to_bgra(const std::uint8_t* cmyk, std::uint8_t* bgra, JDIMENSION width, bool inverted) {
  for (JDIMENSION x = 0; x < width; ++x, cmyk += 4, bgra += 4) {
    // Inverted input already holds 255 minus the ink amount, so only plain input is flipped here.
    const unsigned c = inverted ? cmyk[0] : 255u - cmyk[0];
    const unsigned m = inverted ? cmyk[1] : 255u - cmyk[1];
    const unsigned y = inverted ? cmyk[2] : 255u - cmyk[2];
    const unsigned k = inverted ? cmyk[3] : 255u - cmyk[3];
    // Each channel is (255 − ink) times (255 − black), divided by 255 with rounding. Plain yellow
    // c=0, m=0, y=255, k=0 gives blue 0, green 255 and red 255.
    bgra[0] = static_cast<std::uint8_t>((y * k + 127) / 255);
    bgra[1] = static_cast<std::uint8_t>((m * k + 127) / 255);
    bgra[2] = static_cast<std::uint8_t>((c * k + 127) / 255);
    bgra[3] = 255;
  }
}

// cmyk_row: room for one row of 4-byte CMYK samples when the output is CMYK, else null.
bool jpeg_pixels(JpegDecoder& d, std::uint8_t* out, std::uint8_t* cmyk_row) {
  // This step takes a fresh jump point, so its errors return here and not to the header step,
  // which has already returned.
  if (setjmp(d.error.jump)) return false;
  jpeg_start_decompress(&d.info);
  const JDIMENSION width = d.info.output_width;
  while (d.info.output_scanline < d.info.output_height) {
    // Each row lands at its scanline index times width*4 bytes, using the output width;
    // decode_jpeg checks that width against the allocated size afterwards.
    std::uint8_t* target = out + static_cast<std::size_t>(d.info.output_scanline) * width * 4;
    JSAMPROW row = cmyk_row != nullptr ? cmyk_row : target;
    // One row per call; any other count fails the step.
    if (jpeg_read_scanlines(&d.info, &row, 1) != 1) return false;
    // saw_Adobe_marker selects the inverted CMYK reading.
    if (cmyk_row != nullptr) cmyk_to_bgra(cmyk_row, target, width, d.info.saw_Adobe_marker);
  }
  return true;
}

ImageFrame decode_jpeg(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
  JpegDecoder d;
  if (!jpeg_header(d, bytes)) fail(unrecognized);
  ImageFrame frame;
  // Only the first APP1 block with the EXIF prefix sets the orientation; without one, the frame
  // keeps the value it was created with.
  for (jpeg_saved_marker_ptr marker = d.info.marker_list; marker != nullptr; marker = marker->next) {
    const std::span<const std::uint8_t> data(marker->data, marker->data_length);
    if (marker->marker == JPEG_APP0 + 1 && starts_with(data, "Exif\0\0", 6)) {
      frame.orientation = exif_orientation(data);
      break;
    }
  }
  bool cmyk = false;
  switch (d.info.jpeg_color_space) {
    case JCS_GRAYSCALE:
    case JCS_YCbCr:
    case JCS_RGB:
      // Grey, YCbCr and RGB are converted by the library itself into 4-byte BGRA through
      // libjpeg-turbo's extended colour spaces.
      d.info.out_color_space = JCS_EXT_BGRA;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      // CMYK and YCCK come out as 4-byte CMYK, and each row is turned into BGRA by cmyk_to_bgra.
      d.info.out_color_space = JCS_CMYK;
      cmyk = true;
      break;
    default:
      fail(unsupported);
  }
  // The header's size and max_pixels go to allocate before any pixel is decoded.
  allocate(frame, d.info.image_width, d.info.image_height, max_pixels);
  // Empty unless the output is CMYK; then it holds the single row of scratch samples that
  // jpeg_pixels needs.
  std::vector<std::uint8_t> cmyk_row(cmyk ? static_cast<std::size_t>(frame.width) * 4 : 0);
  if (!jpeg_pixels(d, frame.bgra.data(), cmyk ? cmyk_row.data() : nullptr)) fail(invalid_data);
  // The buffer was sized from the header, so an output of any other size is refused.
  if (d.info.output_width != d.info.image_width || d.info.output_height != d.info.image_height) fail(invalid_data);
  return frame;
}

// --- PNG ---------------------------------------------------------------------------------------

struct PngSource {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t position;
};

// libpng's read callback over the memory span. A request for more than remains raises a libpng
// error, which png_fail turns into a jump to the active setjmp.
void png_read_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  // Written as size minus position so the check cannot overflow; position never exceeds size,
  // since it only grows by lengths that passed this check.
  if (length > source->size - source->position) png_error(png, "truncated");
  std::memcpy(out, source->data + source->position, length);
  source->position += length;
}

// libpng error callback; png_longjmp never returns into libpng.
void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_silent(png_structp, png_const_charp) {}

// Owns the read and info structs; the destructor passes info only when it was created.
struct PngDecoder {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngSource source{};

  ~PngDecoder() {
    if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  }
};

bool png_header(PngDecoder& d) {
  d.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_silent);
  if (d.png == nullptr) return false;
  // This jump point covers info creation and header reading; any libpng error after it returns
  // false.
  if (setjmp(png_jmpbuf(d.png))) return false;
  d.info = png_create_info_struct(d.png);
  if (d.info == nullptr) return false;
  png_set_read_fn(d.png, &d.source, png_read_memory);
  // The pixel limit decides, not libpng's default cap of a million per side.
  png_set_user_limits(d.png, 0x7fffffff, 0x7fffffff);
  png_read_info(d.png, d.info);
  return true;
}

enum class PngStep { done, unsupported, invalid };

PngStep png_pixels(PngDecoder& d, std::uint8_t* out, std::size_t width) {
  if (setjmp(png_jmpbuf(d.png))) return PngStep::invalid;
  png_set_expand(d.png);  // palette to colour, low-bit grey to 8 bits, tRNS to alpha
  // Together with the expansion, these transforms make every input come out as 8-bit blue, green,
  // red and a fourth byte: 16-bit samples are scaled down, grey is spread to three channels, the
  // order becomes BGR, and a 0xFF filler fills in where no alpha exists.
  png_set_scale_16(d.png);
  png_set_gray_to_rgb(d.png);
  png_set_bgr(d.png);
  png_set_filler(d.png, 0xFF, PNG_FILLER_AFTER);
  // passes is 7 for an Adam7 image and 1 otherwise. Each pass reads every row into the same place
  // in out, and libpng merges the new pixels into what earlier passes left there.
  const int passes = png_set_interlace_handling(d.png);
  png_read_update_info(d.png, d.info);
  // After the transforms, a row must be exactly width*4 bytes; any other layout fails as
  // unsupported.
  if (png_get_rowbytes(d.png, d.info) != width * 4) return PngStep::unsupported;
  const png_uint_32 height = png_get_image_height(d.png, d.info);
  for (int pass = 0; pass < passes; ++pass)
    for (png_uint_32 y = 0; y < height; ++y)
      png_read_row(d.png, out + static_cast<std::size_t>(y) * width * 4, nullptr);
  return PngStep::done;
}

ImageFrame decode_png(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
  PngDecoder d;
  d.source = {bytes.data(), bytes.size(), 0};
  if (!png_header(d)) fail(unrecognized);
  ImageFrame frame;
  png_uint_32 exif_size = 0;
  png_bytep exif = nullptr;
  // eXIf holds bare TIFF data with no EXIF prefix, so tiff_orientation reads it directly.
  if (png_get_eXIf_1(d.png, d.info, &exif_size, &exif) != 0 && exif != nullptr)
    frame.orientation = tiff_orientation(std::span<const std::uint8_t>(exif, exif_size));
  allocate(frame, png_get_image_width(d.png, d.info), png_get_image_height(d.png, d.info), max_pixels);
  // unsupported fails inside the switch; invalid leaves it and ends in the invalid_data failure
  // below.
  switch (png_pixels(d, frame.bgra.data(), static_cast<std::size_t>(frame.width))) {
    case PngStep::done:
      return frame;
    case PngStep::unsupported:
      fail(unsupported);
    case PngStep::invalid:
      break;
  }
  fail(invalid_data);
}

// --- GIF ---------------------------------------------------------------------------------------

struct GifSource {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t position;
};

// giflib's read callback. It copies at most what remains and returns the count actually copied,
// which is 0 at the end of the data.
int gif_read_memory(GifFileType* gif, GifByteType* out, int length) {
  auto* source = static_cast<GifSource*>(gif->UserData);
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(length), source->size - source->position);
  std::memcpy(out, source->data + source->position, n);
  source->position += n;
  return static_cast<int>(n);
}

// A deleter for unique_ptr, so the giflib handle is closed on every way out of decode_gif.
struct GifClose {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

ImageFrame decode_gif(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
  GifSource source{bytes.data(), bytes.size(), 0};
  int error = 0;
  // DGifOpen reads the file header and screen descriptor; a null return means that failed.
  const std::unique_ptr<GifFileType, GifClose> gif(DGifOpen(&source, gif_read_memory, &error));
  if (!gif) fail(unrecognized);
  // The first frame is the first image descriptor; extensions before it are skipped.
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) fail(unrecognized);
    if (type == IMAGE_DESC_RECORD_TYPE) break;
    if (type != EXTENSION_RECORD_TYPE) fail(unrecognized);  // the trailer: no frame at all
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) fail(unrecognized);
    // Each extension is read through its last sub-block, which giflib marks with a null block.
    while (block != nullptr)
      if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) fail(unrecognized);
  }
  if (DGifGetImageDesc(gif.get()) == GIF_ERROR) fail(cannot_decode);
  const GifImageDesc& desc = gif->Image;
  // giflib keeps these sizes as ints, so negatives are refused before the casts to unsigned.
  if (desc.Width < 0 || desc.Height < 0) fail(cannot_decode);
  ImageFrame frame;
  allocate(frame, static_cast<std::uint64_t>(desc.Width), static_cast<std::uint64_t>(desc.Height), max_pixels);
  // A frame's local colour table takes precedence over the global one.
  const ColorMapObject* colors = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
  if (colors == nullptr || colors->Colors == nullptr) fail(unsupported);

  // One row of palette indices, reused for every row.
  std::vector<GifPixelType> line(static_cast<std::size_t>(frame.width));
  const auto put_row = [&](int y) {
    std::uint8_t* out = frame.bgra.data() + static_cast<std::size_t>(y) * frame.width * 4;
    for (GifPixelType index : line) {
      // An index past the colour table reads as black, as the table's unused entries would.
      if (index < colors->ColorCount) {
        const GifColorType& c = colors->Colors[index];
        out[0] = c.Blue;
        out[1] = c.Green;
        out[2] = c.Red;
      }
      out[3] = 255;
      out += 4;
    }
  };
  const auto read_row = [&](int y) {
    if (DGifGetLine(gif.get(), line.data(), frame.width) == GIF_ERROR) fail(invalid_data);
    put_row(y);
  };
  // Interlaced rows arrive in four passes: every 8th row from 0, every 8th from 4, every 4th from
  // 2, then every 2nd from 1. For a height of 10 that is rows 0 and 8, then 4, then 2 and 6, then
  // 1, 3, 5, 7 and 9.
  if (desc.Interlace) {
    static constexpr int start[] = {0, 4, 2, 1};
    static constexpr int step[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
      for (int y = start[pass]; y < frame.height; y += step[pass]) read_row(y);
  } else {
    for (int y = 0; y < frame.height; ++y) read_row(y);
  }
  return frame;
}

// --- WebP --------------------------------------------------------------------------------------

ImageFrame decode_webp(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
  const WebPData data{bytes.data(), bytes.size()};
  // The demuxer takes simple, extended and animated files alike; frame number 1 is the first
  // frame.
  const std::unique_ptr<WebPDemuxer, decltype(&WebPDemuxDelete)> demux(WebPDemux(&data), WebPDemuxDelete);
  if (!demux) fail(unrecognized);
  WebPIterator iterator{};
  if (!WebPDemuxGetFrame(demux.get(), 1, &iterator)) fail(unrecognized);
  // Releases the iterator on every way out once it has been filled.
  const std::unique_ptr<WebPIterator, decltype(&WebPDemuxReleaseIterator)> release(&iterator, WebPDemuxReleaseIterator);
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) fail(unrecognized);
  const std::uint8_t* fragment = iterator.fragment.bytes;
  const std::size_t fragment_size = iterator.fragment.size;
  // Features come from the frame's own bitstream, not the container, so the size is the first
  // frame's.
  if (WebPGetFeatures(fragment, fragment_size, &config.input) != VP8_STATUS_OK) fail(cannot_decode);
  if (config.input.width < 0 || config.input.height < 0) fail(cannot_decode);
  ImageFrame frame;
  WebPChunkIterator exif{};
  // Chunk number 1 is the first EXIF chunk; its iterator is released as soon as the orientation
  // has been read.
  if (WebPDemuxGetChunk(demux.get(), "EXIF", 1, &exif)) {
    // Some writers keep the JPEG-style "Exif\0\0" prefix in the chunk.
    const std::span<const std::uint8_t> block(exif.chunk.bytes, exif.chunk.size);
    frame.orientation = starts_with(block, "Exif\0\0", 6) ? exif_orientation(block) : tiff_orientation(block);
    WebPDemuxReleaseChunkIterator(&exif);
  }
  allocate(frame, static_cast<std::uint64_t>(config.input.width), static_cast<std::uint64_t>(config.input.height),
           max_pixels);
  config.output.colorspace = MODE_BGRA;  // straight alpha, colours as stored
  // The decoder writes straight into frame.bgra, with a row stride of width*4 and the buffer's
  // full size as its bound.
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = frame.bgra.data();
  config.output.u.RGBA.stride = frame.width * 4;
  config.output.u.RGBA.size = frame.bgra.size();
  const VP8StatusCode status = WebPDecode(fragment, fragment_size, &config);
  // Called whatever the status; with external memory set, it leaves frame.bgra alone.
  WebPFreeDecBuffer(&config.output);
  if (status == VP8_STATUS_UNSUPPORTED_FEATURE) fail(unsupported);
  if (status != VP8_STATUS_OK) fail(invalid_data);
  return frame;
}

}  // namespace

// Gives the PNG path a name outside the anonymous namespace.
ImageFrame decode_detail::decode_png_file(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
  return decode_png(bytes, max_pixels);
}

// Returns 1 unless the block starts with the six-byte EXIF prefix; otherwise it reads the TIFF
// data that follows the prefix.
std::uint16_t exif_orientation(std::span<const std::uint8_t> app1) {
  if (!starts_with(app1, "Exif\0\0", 6)) return 1;
  return tiff_orientation(app1.subspan(6));
}

// Walks only the first directory. It checks the byte-order mark and the 42, follows the offset at
// byte 4, and scans the 12-byte entries for tag 274; any bounds or type mismatch gives 1. Example:
// little-endian data with one entry 12 01 03 00 01 00 00 00 06 00 reads as tag 274, type 3, count
// 1, value 6.
std::uint16_t tiff_orientation(std::span<const std::uint8_t> tiff) {
  constexpr std::uint16_t none = 1;
  if (tiff.size() < 8) return none;
  bool little = false;
  if (starts_with(tiff, "II", 2)) {
    little = true;
  } else if (!starts_with(tiff, "MM", 2)) {
    return none;
  }
  if (read16(tiff.data() + 2, little) != 42) return none;
  const std::uint64_t directory = read32(tiff.data() + 4, little);
  // The offset is held in 64 bits, so adding 2 cannot wrap even for a value near the 32-bit limit.
  if (directory + 2 > tiff.size()) return none;
  const std::uint16_t count = read16(tiff.data() + directory, little);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t entry = directory + 2 + 12 * i;
    // count may claim more entries than the data holds, so each entry is checked against the size
    // before its bytes are read.
    if (entry + 12 > tiff.size()) return none;
    const std::uint8_t* p = tiff.data() + entry;
    if (read16(p, little) != 274) continue;
    // One SHORT only: the value then sits at the start of the entry's value field.
    if (read16(p + 2, little) != 3 || read32(p + 4, little) != 1) return none;
    return read16(p + 8, little);
  }
  return none;
}

// Signatures are tested in order, and the first match picks the decoder; with no match, the call
// fails as unrecognized.
ImageFrame decode_image(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n", 8)) return decode_png(bytes, max_pixels);
  if (starts_with(bytes, "\xff\xd8\xff", 3)) return decode_jpeg(bytes, max_pixels);
  if (starts_with(bytes, "GIF87a", 6) || starts_with(bytes, "GIF89a", 6)) return decode_gif(bytes, max_pixels);
  // RIFF at offset 0 and WEBP at offset 8, with the four-byte size field between them.
  if (starts_with(bytes, "RIFF", 4) && starts_with(bytes, "WEBP", 4, 8)) return decode_webp(bytes, max_pixels);
  // Classic and big TIFF in either byte order.
  if (starts_with(bytes, "II*\0", 4) || starts_with(bytes, "MM\0*", 4) || starts_with(bytes, "II+\0", 4) ||
      starts_with(bytes, "MM\0+", 4))
    return decode_tiff(bytes, max_pixels);
  // "ftyp" at offset 4 opens an ISO box file, which goes to the HEIF path.
  if (starts_with(bytes, "ftyp", 4, 4)) return decode_heif(bytes, max_pixels);
  if (starts_with(bytes, "BM", 2)) return decode_bmp(bytes, max_pixels);
  // Two icon-style headers, both sent to decode_ico.
  if (starts_with(bytes, "\0\0\1\0", 4) || starts_with(bytes, "\0\0\2\0", 4)) return decode_ico(bytes, max_pixels);
  fail(unrecognized);
}

}  // namespace pimlet::platform
