#pragma once

// The fixed tables of the jar world: its nine objects and what each sense perceives of them, the action
// verbs, the lines that report a finished routine and the wording of the human's events. The object
// names, verbs and routine lines are the personality tables' own rows; nothing here copies them.

#include <array>
#include <span>
#include <string_view>

#include "memory/personality_tables.h"

namespace pimlet {

struct JarSense {
  std::string_view sense;  // "smell", "taste", "touch", "motion" or "sight"
  std::string_view text;
};

struct JarObject {
  std::string_view id;    // "t0" to "t8"
  std::string_view name;  // kind and name separated by " / "
  std::span<const JarSense> senses;
};

struct RoutineOutcome {
  std::string_view routine;
  std::string_view letter;
  std::string_view target;
  std::string_view line;
};

struct HumanEvent {
  std::string_view key;
  std::string_view text;
};

extern const std::array<JarObject, 9> jar_object_table;

// The verbs are the action words, in their order.
inline constexpr const auto& jar_verb_table = action_words;

extern const std::array<RoutineOutcome, 7> routine_outcome_table;

inline constexpr std::array<HumanEvent, 5> human_event_table{{
    {"human.returned", "the human returns"},
    {"music.started", "music begins"},
    {"touch.stroked", "the human strokes your fur"},
    {"ball.kicked", "the human kicks the ball"},
    {"bowl.filled", "the human fills your bowl"},
}};

// The trimmed words ask the companion to stop talking ("that's enough", "shut up", with his name or
// "please" around them).
bool is_stop_request(std::u16string_view words);

}  // namespace pimlet
