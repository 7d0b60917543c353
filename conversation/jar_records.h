#pragma once

// Records that carry what happened in the jar into a reply: the jar events the page and the voice
// pipeline report, the prompt record of a reply and the note that it renders to.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pimlet {

// A named detail of a jar event: a number, a text or a boolean.
struct EventFact {
  std::u16string name;
  std::variant<double, std::u16string, bool> value;

  bool operator==(const EventFact&) const = default;
};

struct JarEvent {
  std::u16string id;
  std::u16string kind;
  std::optional<std::u16string> target;
  std::u16string summary;
  std::vector<EventFact> facts;
  std::optional<std::pair<std::u16string, std::u16string>> chain;  // parent id, chain id (may be empty)
  std::optional<std::u16string> key;
  std::optional<bool> evaluate;
};

// Fills the event from an "event" object; a member of another type than expected is skipped. Throws
// std::invalid_argument for invalid UTF-8 in a string.
void read_jar_event(const nlohmann::json& object, JarEvent& event);

// The texts as a JSON array of UTF-8 strings, in order.
nlohmann::json event_ids_json(const std::vector<std::u16string>& ids);

// What a jar reply has to react to; the reply note is rendered from it.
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
  int wake_outcome = 0;
  bool typed = false;
  std::u16string praise_kind;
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
  bool persistent = true;  // false: an ephemeral request outside the kept conversation
  int token_limit = 120;
};

}  // namespace pimlet
