/*
 * Chooses the next token id from one row of decoder logits. Options and buffers are checked first.
 * The logits are then copied into the caller's work buffer and edited there in a fixed order: the
 * repetition penalty, then either an immediate arg-max (temperature 0 with no n-gram ban) or the
 * n-gram ban, followed at a positive temperature by Gumbel noise and a final arg-max. The seen
 * flags are borrowed scratch that each call returns to all zero. The uniform sources built here
 * turn MT19937 outputs into draws inside the range select_token accepts.
 */
#include "ear/engine/token_selector.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

#include "ear/engine/ear_kernels.h"
#include "platform/random.h"

namespace pimlet::ear {
namespace {

// The largest float below 1.0: the top of every draw, so -ln(-ln(u)) stays finite (about 16.6).
constexpr float kBelowOne = 0x1.fffffep-1F;

}  // namespace

std::int32_t select_token(const float* logits, std::span<const std::int32_t> history,
                          const QwenTranscriptionOptions& options, const UniformSource& uniform,
                          SelectorBuffers buffers) {
  const float penalty = options.repetition_penalty;
  const float temperature = options.temperature;
  if (options.max_new_tokens > kHistoryLimit || options.no_repeat_ngram_size > kHistoryLimit ||
      !std::isfinite(penalty) || !(penalty >= 1.0F) || !std::isfinite(temperature) || !(temperature >= 0.0F)) {
    throw std::invalid_argument("invalid generation options");
  }
  if (logits == nullptr || buffers.work == nullptr || buffers.seen == nullptr || history.size() > kHistoryLimit) {
    throw std::invalid_argument("invalid selector input extent");
  }
  if (temperature > 0.0F && !uniform) throw std::invalid_argument("sampling requires a uniform source");

  float* work = buffers.work;
  round_to_bf16(logits, work, kVocabularySize);
  const bool greedy = temperature == 0.0F && options.no_repeat_ngram_size == 0;

  if (penalty > 1.0F) {
    for (const std::int32_t id : history) {
      // The seen flag penalises each distinct id once, however often it repeats. With penalty
      // 1.25, a logit of 2.0 becomes 1.6 and -2.0 becomes -2.5.
      if (id < 0 || static_cast<std::uint32_t>(id) >= kVocabularySize || buffers.seen[id] != 0) continue;
      buffers.seen[id] = 1;
      const float v = work[id];
      work[id] = v > 0.0F ? v / penalty : v * penalty;
    }
    // Clears exactly the flags set above, so the buffer is all zero again for the next selection
    // without a full sweep.
    for (const std::int32_t id : history) {
      if (id >= 0 && static_cast<std::uint32_t>(id) < kVocabularySize) buffers.seen[id] = 0;
    }
  }
  if (greedy) return static_cast<std::int32_t>(argmax_f32(work, kVocabularySize));

  const std::uint64_t n = options.no_repeat_ngram_size;
  const std::uint64_t length = history.size();
  if (n > 0 && length >= n) {
    for (std::uint64_t i = 0; i + n <= length; ++i) {
      bool same = true;
      // Compares each earlier window's first n-1 ids with the last n-1 history ids; on a match,
      // the id that followed that window is banned. With n = 1 the comparison is empty, so every
      // id in the history is banned.
      for (std::uint64_t k = 0; k + 1 < n && same; ++k) same = history[i + k] == history[length - n + 1 + k];
      const std::int32_t banned = history[i + n - 1];
      if (same && banned >= 0 && static_cast<std::uint32_t>(banned) < kVocabularySize) {
        work[banned] = -std::numeric_limits<float>::infinity();
      }
    }
  }
  if (temperature > 0.0F) {
    // One draw per vocabulary id, banned ids included. A banned id stays at minus infinity because
    // the noise is always finite. For example, u = 0.5 adds -ln(-ln 0.5), about 0.37.
    for (std::uint32_t j = 0; j < kVocabularySize; ++j) {
      const float u = uniform();
      if (!std::isfinite(u) || !(u >= 0.000001F) || !(u <= 1.0F)) {
        throw std::invalid_argument("uniform draw outside production range");
      }
      // A source that still hands out 1.0 must not pick its token whatever the logit.
      work[j] = work[j] / temperature - std::log(-std::log(std::min(u, kBelowOne)));
    }
  }
  return static_cast<std::int32_t>(argmax_f32_scalar(work, kVocabularySize));
}

float uniform_draw(std::uint32_t w) {
  // w >> 8 keeps the top 24 bits, 0 to 16,777,215. w = 0 gives 0.000001 and w = 0xFFFFFFFF gives
  // 1.0 before the clamp, so every result passes select_token's range check.
  return std::min(static_cast<float>(w >> 8) / 16777215.0F * 0.999999F + 0.000001F, kBelowOne);
}

UniformSource make_uniform_source(std::uint32_t seed) {
  return [generator = std::mt19937(seed)]() mutable { return uniform_draw(static_cast<std::uint32_t>(generator())); };
}

UniformSource make_uniform_source() {
  std::uint32_t seed = 0;
  // std::random_device is used only when the platform source reports failure.
  if (!platform::fill_random(&seed, sizeof seed)) {
    std::random_device device;
    seed = device();
  }
  return make_uniform_source(seed);
}

}  // namespace pimlet::ear
