/*
 * Input checks that text models run before a forward step, an image prefill or construction, so
 * every model refuses the same inputs with the same exceptions.
 */
#include "brain/model/text_model.h"

#include <stdexcept>

namespace pimlet::llama {

void check_step(std::span<const std::int32_t> tokens, LogitsMode mode, std::int64_t held, std::int64_t capacity) {
  const auto count = static_cast<std::int64_t>(tokens.size());
  if (count < 1 || count > max_step_tokens) throw std::invalid_argument("Gemma step requires 1..512 tokens");
  for (const std::int32_t id : tokens)
    if (id < 0 || id >= vocab_size) throw std::invalid_argument("Invalid Gemma token");
  // Limits the step to the room left after held tokens. E.g. capacity 8192 with 8190 held allows
  // at most 2 tokens, so a 3-token step throws.
  if (count > vocab_size - held || count > capacity - held)
    throw std::invalid_argument("Gemma cache capacity/position exceeded");
  // Steps asking for every row are capped at max_verify_tokens.
  if (mode == LogitsMode::all && count > max_verify_tokens)
    throw std::invalid_argument("Gemma verify step requires 1..8 tokens");
}

ImageSpan check_image_prefill(std::span<const std::int32_t> tokens, const ImageInput& image, bool model_not_empty,
                              std::int32_t width, std::int64_t capacity) {
  const auto count = static_cast<std::int64_t>(tokens.size());
  if (count < 1 || count > max_step_tokens || image.embeddings == nullptr || image.width != width || image.tokens < 1 ||
      image.tokens > max_step_tokens || count > capacity)
    throw std::invalid_argument("Invalid image prefill input");

  std::int32_t start = -1;
  std::int32_t end = -1;
  // The placeholders must form one unbroken run: end marks one past the last one seen, so a
  // placeholder after a gap throws. E.g. ids [5, P, P, 7, P] throw at index 4, where end is 3.
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(count); ++i) {
    const std::int32_t id = tokens[static_cast<std::size_t>(i)];
    if (id < 0 || id >= vocab_size) throw std::invalid_argument("Invalid image prompt token");
    if (id != image_placeholder) continue;
    if (start < 0) {
      start = i;
    } else if (end != i) {
      throw std::invalid_argument("Multiple image spans unsupported");
    }
    end = i + 1;
  }
  // The run must hold exactly image.tokens placeholders.
  if (start < 0 || end - start != image.tokens) throw std::invalid_argument("Image placeholder count mismatch");
  // Checked last, so malformed input reports invalid_argument even when the model is not empty.
  if (model_not_empty) throw std::logic_error("Image prefill requires empty caches");
  return {start, end};
}

void check_capacity(std::int64_t capacity) {
  if (capacity < 1 || capacity > vocab_size) throw std::invalid_argument("Invalid Gemma cache capacity");
}

}  // namespace pimlet::llama
