#pragma once

// The recogniser's job and result as the ASR queue hands them to the processor.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ear/pcm/audio_buffer_pool.h"

namespace pimlet {

struct QwenTranscriptionOptions {
  std::uint64_t max_new_tokens = 128;
  float repetition_penalty = 1.05F;
  std::uint64_t no_repeat_ngram_size = 0;
  float temperature = 0.0F;
  std::string context;
  std::optional<std::string> language = std::string("en");
};

struct QwenTranscription {
  std::string text;
  std::vector<std::int32_t> tokens;
  // 0 ended by the model, 1 stopped at the token limit, 2 stopped by the cancel flag.
  std::int32_t status = 0;
};

struct QwenJob {
  std::string turn_id;
  std::uint64_t identity = 0;
  audio::AudioBlock audio;
  QwenTranscriptionOptions options;
};

// Transcribes one job; polls the flag while decoding and throws on failure.
using AsrProcessor = std::function<QwenTranscription(const QwenJob&, const std::atomic<bool>*)>;

}  // namespace pimlet
