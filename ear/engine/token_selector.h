#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "voice/turn/asr_job.h"

namespace pimlet::ear {

inline constexpr std::uint32_t kVocabularySize = 151936;
inline constexpr std::uint64_t kHistoryLimit = 4096;

// The engine's buffers that every selection reuses: the logits work buffer and the seen flags
// (all 0 between selections), both one entry per vocabulary id.
struct SelectorBuffers {
  float* work = nullptr;
  std::uint8_t* seen = nullptr;
};

// A draw in 0.000001 to 1; empty unless the transcription samples.
using UniformSource = std::function<float()>;

// Picks the next token from the last position's logits (kVocabularySize floats): repetition
// penalty over the distinct history tokens, the n-gram ban, then the arg-max or, at a positive
// temperature, the arg-max after Gumbel noise. Throws std::invalid_argument on bad options or input.
std::int32_t select_token(const float* logits, std::span<const std::int32_t> history,
                          const QwenTranscriptionOptions& options, const UniformSource& uniform,
                          SelectorBuffers buffers);

// The draw made of one generator output w: (w >> 8) / 16,777,215 * 0.999999 + 0.000001 in single
// precision, held below 1.0. A draw of 1.0 would give its token an infinite Gumbel score whatever its
// logit; the top of the range is now the largest float below 1.0.
float uniform_draw(std::uint32_t w);

// One MT19937 generator seeded from the platform's random device; each call is uniform_draw of its
// next output.
UniformSource make_uniform_source();
// The same draw over a generator seeded with `seed`, for reproducible runs.
UniformSource make_uniform_source(std::uint32_t seed);

}  // namespace pimlet::ear
