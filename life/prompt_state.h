#pragma once

// The state block at the head of every jar turn, and whether a change to it can be appended to the
// cached prompt as a short update section instead of rebuilding the (expensive) cached prefix.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pimlet {

// One parsed line of a state text.
struct StateLine {
  enum class Kind { keyed, listed, fixed };

  std::u16string section;  // the whole header line above it; empty before the first header
  std::u16string line;     // the whole line, untrimmed
  std::u16string key;      // text before the first "=" of a keyed line
  Kind kind = Kind::fixed;
};

struct StateUpdate {
  std::string text;       // state block to place in the prompt; empty when the cached prefix keeps its block
  std::string update;     // update section to append after the state block
  bool rebuild = false;   // the cached prefix cannot be kept
  bool remember = false;  // the caller keeps `text` as its remembered state
  std::string reason;     // "out of room", "sleep changed", "a change that cannot be appended" or empty
};

std::vector<StateLine> parse_state_lines(std::u16string_view text);

// Some line is exactly "mood=asleep".
bool state_is_asleep(std::u16string_view text);

// The update section that turns base into next; absent when the change cannot be appended.
std::optional<std::u16string> state_update_lines(std::u16string_view base, std::u16string_view next);

// previous: the state block inside the cached prefix (empty when none is cached); remembered: the
// caller's remembered state (given only when no prefix is cached); room: the cached prefix can still
// take appended text (true when none is cached).
StateUpdate prompt_state_update(std::string_view previous, std::string_view remembered, std::string_view next,
                                bool room);

}  // namespace pimlet
