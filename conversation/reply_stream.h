#pragma once

// The streaming parser of one jar reply: the head (delivery token, style or mood word), the displayable
// body cleaned of what must never be shown or spoken, and, at the end, the action section.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "conversation/reply_lines.h"
#include "conversation/reply_records.h"

namespace pimlet {

class ReplyStream {
 public:
  static constexpr std::size_t default_input_limit = 65536;

  std::u16string buffer;   // the raw reply text received so far; once the head is parsed, the body only
  std::u16string display;  // the displayable text as last computed
  std::size_t emitted = 0;
  std::optional<ActionSection> section;
  std::vector<ReplyWant> wants;
  std::uint32_t level = 0;  // delivery level: 0 none, 1 neutral ... 6 quiet
  std::uint8_t head_parsed = 0;
  std::uint8_t closed = 0;
  std::uint8_t actions_invalid = 0;
  std::uint8_t wants_invalid = 0;
  std::size_t input_limit = default_input_limit;
  std::size_t input_count = 0;

  // The newly displayable text since the last call; `final` once, when the reply is complete. Text once
  // handed out is never taken back, so a feed only hands out what no later text can change.
  std::u16string feed(bool final);
  void reset();
  std::u16string display_trimmed() const;
  // Parses the action section that starts at `offset` of the body.
  void split_lines(std::size_t offset);

 private:
  std::u16string feed_unguarded(bool final);
  bool parse_head(bool final);
  // Follows the body's lines as they arrive: the start of the last line, and the action section.
  void scan_lines();
  // Moves the settled beginning of the body's speech, up to `end`, into the display for good.
  void settle(std::size_t end);

  // The body is cleaned in two parts: a settled beginning, whose cleaned text no later text can change,
  // and the rest, cleaned again with every piece. So a piece costs what the unsettled rest holds, not
  // what the whole reply has grown to.
  std::size_t settled_ = 0;          // units of `buffer` settled
  std::size_t settled_display_ = 0;  // units of `display` that the settled units give
  std::size_t lines_scanned_ = 0;    // units of `buffer` looked at for line feeds
  std::size_t settle_scanned_ = 0;   // units of `buffer` looked at for settle points
  std::size_t line_start_ = 0;       // where the last line of `buffer` starts
  std::size_t section_at_ = 0;       // where the action section starts, when `section_found_`
  bool section_found_ = false;
  bool body_done_ = false;   // `display` is final: the action section has begun
  bool human_turn_ = false;  // the model wrote the human's turn: nothing after it is settled
};

}  // namespace pimlet
