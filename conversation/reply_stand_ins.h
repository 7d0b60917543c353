#pragma once

// Placeholders for the reply parser, the final-parse command rules and the speech splitter, so that the
// reply pipeline runs end to end before they exist. Each does the least its caller needs and keeps the
// name and shape the real one will have:
// - ReplyStream: no head, mood or style words and no cleaning; a leading delivery token (① to ⑥) sets
//   the level, and circled numbers never reach the display text.
// - command_from_words: only the bare word "stop" is a command (C).
// - split_speech_chunks: cuts after a sentence end followed by white space; no clause or early breaks.
// - ReplyPipeline::parse_reply (in reply_stand_ins.cpp): no action section; only a forced N plan or
//   the direct command becomes the plan.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conversation/reply_records.h"

namespace pimlet {

// The streaming parser of one reply.
class ReplyStream {
 public:
  static constexpr std::size_t default_input_limit = 65536;

  std::u16string buffer;   // the raw reply text received so far
  std::u16string display;  // the displayable text as last computed
  std::size_t emitted = 0;
  std::size_t scanned = 0;  // units of buffer already filtered into display
  std::vector<ReplyWant> wants;
  std::uint32_t level = 0;  // delivery level: 0 none, 1 neutral ... 6 quiet
  std::uint8_t head_parsed = 0;
  std::uint8_t closed = 0;
  std::uint8_t actions_invalid = 0;
  std::uint8_t wants_invalid = 0;
  std::size_t input_limit = default_input_limit;
  std::size_t input_count = 0;

  // The newly displayable text since the last call.
  std::u16string feed(bool final);
  void reset();
  std::u16string display_trimmed() const;
};

struct SpeechSplit {
  std::vector<std::u16string_view> chunks;
  std::u16string_view rest;  // waits for more text
  bool early = false;        // the first chunk was an early first break ending in a letter or digit
};

// Throws std::invalid_argument "speech chunk limits must be positive" for a zero limit.
SpeechSplit split_speech_chunks(std::u16string_view text, bool final, bool first, const SpeechChunkLimits& limits);

// C, T or A from the human's words, or nothing.
std::optional<ReplyAction> command_from_words(std::u16string_view words);

}  // namespace pimlet
