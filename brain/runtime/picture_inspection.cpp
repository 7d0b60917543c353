/*
 * Runs one picture through the vision encoder and the session's text model, then pulls a JSON
 * summary and description out of the generated text. inspect_picture takes the session lock
 * without waiting, then decodes, encodes, prefills a single user turn of image placeholders and
 * generates greedily, testing for a stop between steps. However the run ends, the model is cleared
 * before the lock is released, and standard exceptions become the result's error text.
 */
#include "brain/runtime/picture_inspection.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "brain/model/text_model.h"
#include "brain/runtime/runtime_log.h"
#include "brain/runtime/vision.h"
#include "brain/sampling/gemma_sampler.h"
#include "brain/sampling/gemma_tokenizer.h"
#include "brain/session/prompt_framing.h"
#include "brain/session/session.h"
#include "platform/steady_clock.h"
#include "text/embedded_asset.h"
#include "text/native_rules.h"

namespace pimlet::llama {
namespace {

constexpr const char* no_description = "Image inspection did not produce a description";
// 90 seconds in nanoseconds, counted from the clock's first reading.
constexpr std::int64_t time_limit_ns = 90000000000;
constexpr std::size_t max_generated = 384;
constexpr std::array<std::int32_t, 3> end_tokens = {1, 50, 106};

// Words of the summary joined by single spaces: every character that rule 13 removes on its own
// separates words and is dropped.
std::string rebuild_summary(std::string_view text) {
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = utf8_sequence_length(text, i);
    // A zero length still advances one byte, so malformed UTF-8 cannot stall the loop.
    if (length == 0) length = 1;
    const std::string_view character = text.substr(i, length);
    i += length;
    if (is_blank(character)) {
      gap = true;
      continue;
    }
    // Leading and trailing blanks vanish and runs of blanks collapse: "  a   b  " gives "a b".
    if (gap && !out.empty()) out += ' ';
    out += character;
    gap = false;
  }
  return out;
}

double elapsed_ms(std::int64_t from, std::int64_t to) { return static_cast<double>(to - from) / 1e6; }

}  // namespace

PictureAnswer parse_picture_answer(std::string_view text) {
  const std::string cleaned = strip_native_rule_13(text);
  const std::size_t open = cleaned.find('{');
  const std::size_t close = cleaned.rfind('}');
  // The close < open test covers text like "} {", where the last closing brace comes before the
  // first opening one.
  if (open == std::string::npos || close == std::string::npos || close < open) throw std::runtime_error(no_description);
  const nlohmann::json answer = nlohmann::json::parse(std::string_view(cleaned).substr(open, close - open + 1));
  if (!answer.is_object()) throw std::runtime_error(no_description);
  const auto summary = answer.find("summary");
  const auto description = answer.find("description");
  if (summary == answer.end() || !summary->is_string() || description == answer.end() || !description->is_string())
    throw std::runtime_error(no_description);
  PictureAnswer result;
  // The summary is cut after it is rebuilt, so the 120 code points count the single-spaced words.
  result.summary = std::string(first_code_points(
      rebuild_summary(strip_native_rule_13(summary->get_ref<const std::string&>())), max_summary_code_points));
  result.description = std::string(
      first_code_points(strip_native_rule_13(description->get_ref<const std::string&>()), max_description_code_points));
  // Emptiness is tested after stripping and cutting, so an answer made only of removed characters
  // fails here.
  if (result.summary.empty() || result.description.empty())
    throw std::runtime_error("Image inspection returned an empty description");
  return result;
}

PictureResult inspect_picture(Session& session, const Vision& vision, const GemmaTokenizer& tokenizer,
                              GemmaSampler& sampler, std::span<const std::uint8_t> bytes, const PictureClock& clock) {
  PictureResult result;
  // The snapshot is taken before the lock attempt, so an interrupt raised while this call is
  // starting still stops it.
  const std::uint64_t interrupts = session.background_interrupts();
  std::unique_lock<std::mutex> lock(session.lock(), std::try_to_lock);
  if (!lock.owns_lock()) {
    result.busy = true;
    return result;
  }
  const auto now = [&] { return clock ? clock() : platform::steady_ns(); };
  const std::int64_t start = now();
  const auto stop = [&] { return session.background_interrupts() != interrupts || now() - start > time_limit_ns; };
  TextModel& model = session.model();

  // The steps that may fail; false when the stop test ended them.
  const auto run = [&]() -> bool {
    const RgbImage image = decode_picture(bytes);
    const double decode_ms = elapsed_ms(start, now());
    if (stop()) return false;

    const std::int64_t encode_start = now();
    ImageEmbedding embedding = vision.encode(image.pixels, image.width, image.height);
    const double encode_ms = elapsed_ms(encode_start, now());
    if (stop()) return false;

    const PromptSeparators& separators = prompt_separators();
    std::string prompt = "<bos>" + separators.user_open + "<|image>";
    // One placeholder goes in per embedding token: an embedding of 16 tokens puts 16 between the
    // image markers.
    for (std::int32_t i = 0; i < embedding.tokens; ++i) prompt += "<|image|>";
    prompt += "<image|>" + embedded_asset(8) + separators.turn_close +
              (session.separator_variant() == 1 ? separators.model_open : separators.model_open_alt);
    const std::vector<std::int32_t> tokens = tokenizer.encode(prompt);

    const std::int64_t prefill_start = now();
    model.prefill_image(tokens, ImageInput{embedding.values.data(), embedding.tokens, embedding.width});
    const double prefill_ms = elapsed_ms(prefill_start, now());
    // The embedding is replaced with an empty one once prefilled, so its values are not kept
    // through generation.
    embedding = ImageEmbedding{};

    std::vector<std::int32_t> generated;
    while (generated.size() < max_generated) {
      if (stop()) return false;
      const std::int32_t token = sampler.greedy(model.logits(-1), nullptr);
      if (std::find(end_tokens.begin(), end_tokens.end(), token) != end_tokens.end()) break;
      generated.push_back(token);
      // The 384th token is not fed back, since no further logits are read after it.
      if (generated.size() < max_generated) model.forward(std::span<const std::int32_t>(&token, 1), LogitsMode::last);
    }

    std::size_t soft = 0;
    for (const std::int32_t token : tokens) soft += token == image_placeholder ? 1 : 0;
    char line[256];
    std::snprintf(line, sizeof line,
                  "[llama] image soft=%zu prompt=%zu decode=%.1fms encode=%.1fms prefill=%.1fms tokens=%zu "
                  "total=%.1fms",
                  soft, tokens.size(), decode_ms, encode_ms, prefill_ms, generated.size(), elapsed_ms(start, now()));
    log_line(line);
    if (stop()) return false;

    PictureAnswer answer = parse_picture_answer(tokenizer.decode(generated, true));
    result.summary = std::move(answer.summary);
    result.description = std::move(answer.description);
    return true;
  };

  std::exception_ptr failure;
  try {
    // A false run is a stop, not a failure, so it sets cancelled and leaves the error empty.
    if (!run()) result.cancelled = true;
  } catch (const std::exception&) {
    failure = std::current_exception();
  } catch (...) {
    // Non-standard exceptions clear the model and propagate, and the unique_lock releases the
    // session lock as they unwind.
    model.clear();
    throw;
  }
  // Clearing before unlocking means the next holder of the session lock never sees the picture's
  // prefilled state.
  model.clear();
  lock.unlock();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      result.summary.clear();
      result.description.clear();
      // The error text is cut to 200 code points, and any partial answer is dropped.
      result.error = std::string(first_code_points(error.what(), max_picture_error_code_points));
    }
  }
  return result;
}

}  // namespace pimlet::llama
