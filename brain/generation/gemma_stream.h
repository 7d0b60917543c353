#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brain/sampling/gemma_tokenizer.h"

namespace pimlet::llama {

// Turns the tokens a generation samples into reply text, one delta per token, and decides when the
// reply is over: an end token, the token limit, a stop request (never before the first token), the
// reply rules' end signal, or a game text rule in a game chat.
//
// A character spelled by byte tokens arrives one byte at a time; its bytes are held back until the
// character is complete, so no delta ever shows half of it. Whatever is still held when the stream
// ends comes out then (one U+FFFD per byte when it never became valid). The deltas always add up
// to text().
class GemmaStream {
 public:
  static constexpr std::size_t max_prefix_bytes = 65536;
  static constexpr std::size_t max_end_tokens = 8;

  GemmaStream(GemmaTokenizer tokenizer, std::span<const std::int32_t> end_tokens, std::int32_t token_limit,
              std::string_view prefix, std::int32_t game_kind);

  // The prefix text on the first call; empty afterwards.
  std::string start();
  // The text that token adds (empty when no token is given or the stream is finished).
  std::string accept(std::optional<std::int32_t> token, bool stop);
  // Ends the stream; returns whatever was still held back.
  std::string finish();

  bool started() const { return started_; }
  bool finished() const { return finished_; }
  // The reply rules' first flag over the text: the generators then use the ban mask.
  bool rule_flag() const { return rule_flag_; }
  const std::vector<std::int32_t>& tokens() const { return tokens_; }
  std::int32_t token_limit() const { return token_limit_; }
  const std::string& text() const { return text_; }  // prefix included

 private:
  // Token count whose decode shows only whole characters: an unfinished trailing byte run is left out.
  std::size_t complete_tokens() const;
  std::string visible_text(std::size_t count) const;
  std::string end_stream();

  GemmaTokenizer tokenizer_;
  std::int32_t game_kind_;
  std::vector<std::int32_t> end_tokens_;
  std::vector<std::int32_t> tokens_;
  std::int32_t token_limit_;
  std::size_t shown_points_ = 0;  // code points of the text shown so far
  std::string prefix_;
  std::string text_;
  bool started_ = false;
  bool finished_ = false;
  bool first_ = true;
  bool rule_flag_ = false;
  bool holding_ = false;  // the last token left an unfinished byte run out of the text
};

}  // namespace pimlet::llama
