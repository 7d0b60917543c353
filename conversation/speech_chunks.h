#pragma once

// Cutting a growing reply text into speech chunks that end at sentence or clause boundaries, so that
// synthesis can start before the reply is complete.

#include <optional>
#include <string_view>
#include <vector>

#include "conversation/reply_records.h"

namespace pimlet {

struct SpeechSplit {
  std::vector<std::u16string_view> chunks;
  std::u16string_view rest;  // waits for more text
  bool early = false;        // the first chunk was an early first break ending in a letter or digit
};

// One step of the splitter: the chunk (trimmed), the text after it, and whether it was an early first
// break ending in a letter or digit.
struct SpeechChunk {
  std::u16string_view chunk;
  std::u16string_view rest;
  bool early = false;
};

// Throws std::invalid_argument "speech chunk limits must be positive" for a zero limit.
SpeechSplit split_speech_chunks(std::u16string_view text, bool final, bool first, const SpeechChunkLimits& limits);

// Nothing when the text has to wait for more.
std::optional<SpeechChunk> next_speech_chunk(std::u16string_view text, bool first, bool final,
                                             const SpeechChunkLimits& limits);

}  // namespace pimlet
