/*
 * Decides whether the human's input wakes a sleeping companion and, if it does, rewrites the mood
 * and activity lines. Also assembles the human side of a jar turn and replaces a rule's first
 * match literally. The rules are built once, on first use.
 */
#include "life/wake_state.h"

#include "text/js_rule.h"

namespace pimlet {
namespace {

const js_text::Rule& asleep_line() {
  // "(?m)" lets "^" and "$" match at line boundaries, so only a whole line reading "mood=asleep"
  // counts.
  static const js_text::Rule rule(u"(?m)^mood=asleep$", false, false);
  return rule;
}

const js_text::Rule& activity_line() {
  static const js_text::Rule rule(u"(?m)^activity=[^\\n\\r\\x{2028}\\x{2029}]*$", false, false);
  return rule;
}

// Shouting means at least one upper-case letter and no lower- or title-case letter: "HEY!" shouts,
// while "Hey" and "123" do not.
const js_text::Rule& upper_letter() {
  static const js_text::Rule rule(u"\\p{Lu}", false, true);
  return rule;
}

const js_text::Rule& lower_letter() {
  static const js_text::Rule rule(u"[\\p{Ll}\\p{Lt}]", false, true);
  return rule;
}

}  // namespace

WakeResult rewrite_state_on_wake(std::u16string_view state, bool sleep_in_force, double draw, bool spoken,
                                 std::u16string_view words) {
  WakeResult result;
  result.text = std::u16string(state);
  const bool asleep = sleep_in_force && asleep_line().match(state, 0).matched;
  if (!asleep) return result;
  const bool shouting = spoken && upper_letter().match(words, 0).matched && !lower_letter().match(words, 0).matched;
  if (spoken) {
    // With spoken shouting, a draw of 0.5 wakes (2) and 0.2 does not (1); unshouted speech never
    // wakes. Unspoken input at 0.2 stays asleep and at 0.3 wakes.
    result.outcome = shouting && draw >= 0.35 ? 2 : 1;
  } else {
    result.outcome = draw < 0.25 ? 1 : 2;
  }
  if (result.outcome == 2) {
    // Only the first matching line of each kind is rewritten; without an activity line, that part
    // is left as it was.
    result.text = replace_first_match(asleep_line(), result.text, u"mood=groggy");
    result.text = replace_first_match(activity_line(), result.text, u"activity=waking up");
  }
  return result;
}

std::u16string event_turn_text(std::u16string_view head, std::u16string_view cue, std::u16string_view preamble,
                               std::u16string_view event, std::u16string_view detail, bool act_only) {
  std::u16string text;
  text.append(head).append(cue).append(u"HUMAN\n").append(preamble);
  if (!event.empty()) {
    text.append(u"Event: ").append(event);
    if (!detail.empty()) text.append(u"\n").append(detail);
  } else if (!detail.empty()) {
    text.append(detail);
  } else {
    text.append(u"(silence)");
  }
  if (act_only) text.append(u"\nChoose an ACT only; no speech.");
  return text;
}

std::u16string replace_first_match(const js_text::Rule& rule, std::u16string_view text, std::u16string_view replacement) {
  const js_text::Match match = rule.match(text, 0);
  if (!match.matched) return std::u16string(text);
  // Group 0 is the whole match, as start and end offsets in UTF-16 units.
  const auto [start, end] = match.groups[0];
  std::u16string out(text.substr(0, start));
  out.append(replacement).append(text.substr(end));
  return out;
}

}  // namespace pimlet
