#pragma once

// The guidance placed after the human's line in a jar reply: what the reply reacts to (jar events, the
// return from a game, waking up, praise or scolding, an answer to the companion's own question), with
// the memory context and the request's size and persistence.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pimlet {

// The parts of a reply about to be requested, filled by the conversation.
struct ReplyPrompt {
  std::vector<std::u16string> event_kinds;
  std::optional<int> greeting_angle;
  bool returned_after_betrayal = false;
  bool returned_angry = false;
  bool returned_plain = false;
  std::optional<std::u16string> return_note;
  bool sleep_announcement = false;
  bool meal_preparing = false;
  bool idle_only = false;
  int wake_outcome = 0;  // 2: the human just woke the companion
  bool typed = false;
  std::u16string praise_kind;  // "praise", "scold" or empty
  std::u16string human_words;
  std::u16string last_line;
  bool special_request = false;
  std::u16string backstory;
  std::u16string related_memories;
  bool picture_reply = false;
  std::u16string picture_reply_text;
  std::u16string pictures;
  std::optional<std::u16string> memory_extra;

  bool has_event(std::u16string_view kind) const;
};

struct ReplyNote {
  std::u16string note;
  std::u16string memory_context;
  bool persistent = true;  // false: an ephemeral exchange, not kept in the conversation
  int token_limit = 120;
};

// The 14 ways of welcoming the human back; row 0 is the fallback.
const std::array<std::u16string, 14>& greeting_styles();

ReplyNote describe_jar_event(const ReplyPrompt& prompt);

}  // namespace pimlet
