#pragma once

// The state text around sleep: whether the human's input wakes a sleeping companion, and the human
// side of a jar turn.

#include <string>
#include <string_view>

namespace pimlet {

namespace js_text {
class Rule;
}

struct WakeResult {
  int outcome = 0;  // 0 not asleep, 1 stays asleep, 2 wakes
  std::u16string text;
};

// Asleep means sleep is in force and a line is exactly "mood=asleep". Spoken words wake him only when
// shouted (upper case, no lower case) and the draw is at least 0.35; anything else wakes him when the
// draw is at least 0.25. Waking rewrites the mood line to "mood=groggy" and the first activity line to
// "activity=waking up".
WakeResult rewrite_state_on_wake(std::u16string_view state, bool sleep_in_force, double draw, bool spoken,
                                 std::u16string_view words);

// head + cue + "HUMAN\n" + preamble, then "Event: " + event (and "\n" + detail) or the detail, or
// "(silence)"; "\nChoose an ACT only; no speech." when act_only.
std::u16string event_turn_text(std::u16string_view head, std::u16string_view cue, std::u16string_view preamble,
                               std::u16string_view event, std::u16string_view detail, bool act_only);

// The text with the first match of the rule replaced by the replacement taken literally ("$&" stays
// "$&"); a copy of the text when nothing matches.
std::u16string replace_first_match(const js_text::Rule& rule, std::u16string_view text, std::u16string_view replacement);

}  // namespace pimlet
