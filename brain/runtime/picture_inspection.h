#pragma once

// Looking at a picture the user gave: decoding it upright to RGB, having the vision projector turn it
// into soft tokens, one prompt turn around them, and the model's JSON answer ("summary",
// "description") cut to the lengths the conversation stores.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brain/session/session_work_results.h"  // PictureResult

namespace pimlet {

class GemmaSampler;
class GemmaTokenizer;

// Rows from the top, three bytes a pixel (red, green, blue), no padding.
struct RgbImage {
  std::vector<std::uint8_t> pixels;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

inline constexpr std::size_t max_picture_bytes = 8388608;
inline constexpr std::uint64_t max_picture_pixels = 24000000;

// The first frame, upright by its EXIF orientation. Throws std::invalid_argument: "Image must be at
// most 8 MB" for 0 or more than 8,388,608 bytes, and the decoder's texts (platform/image_decode.h).
RgbImage decode_picture(std::span<const std::uint8_t> bytes);

// Turns the image by an EXIF orientation (1..8); any other value returns it unchanged.
RgbImage orient_rgb(RgbImage image, int orientation);

}  // namespace pimlet

namespace pimlet::llama {

class Session;
class Vision;

struct PictureAnswer {
  std::string summary;
  std::string description;
};

inline constexpr std::size_t max_summary_code_points = 120;
inline constexpr std::size_t max_description_code_points = 4000;
inline constexpr std::size_t max_picture_error_code_points = 200;

// The answer in the model's text, from its first '{' to its last '}'. Throws std::runtime_error "Image
// inspection did not produce a description" (no such braces, or not an object with the two string
// members), "Image inspection returned an empty description", or the JSON parser's error.
PictureAnswer parse_picture_answer(std::string_view text);

// Steady-clock nanoseconds; the inspection gives up 90 seconds after it starts.
using PictureClock = std::function<std::int64_t()>;

// One picture pass over the session's model on the brain worker thread: never waits for the session
// lock (busy), stops when the background interrupt counter moves or the time runs out (cancelled), and
// leaves the model empty. Failures of the work come back in the result's error text. The tokenizer
// and sampler are the loaded model's.
PictureResult inspect_picture(Session& session, const Vision& vision, const GemmaTokenizer& tokenizer,
                              GemmaSampler& sampler, std::span<const std::uint8_t> bytes,
                              const PictureClock& clock = {});

}  // namespace pimlet::llama
