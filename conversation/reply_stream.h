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
};

}  // namespace pimlet
