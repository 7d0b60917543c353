/*
 * Tests rewrite_state_on_wake, event_turn_text and replace_first_match. Only wake outcome 2
 * rewrites the state, swapping the mood and activity values for waking ones.
 */
#include "life/wake_state.h"

#include <gtest/gtest.h>

#include "text/js_rule.h"

namespace pimlet {
namespace {

TEST(WakeState, RewriteStateOnWake) {
  const std::u16string asleep = u"mood=asleep\nactivity=sleeping\n";
  const struct {
    const char* name;
    std::u16string state;
    bool in_force;
    double draw;
    bool spoken;
    std::u16string words;
    int outcome;
  } cases[] = {
      {"awake state", u"mood=calm\n", true, 0.9, false, u"", 0},
      {"sleep not in force", asleep, false, 0.9, true, u"WAKE UP", 0},
      {"shouted", asleep, true, 0.5, true, u"WAKE UP", 2},
      {"shouted, low draw", asleep, true, 0.34, true, u"WAKE UP", 1},
      {"spoken softly", asleep, true, 0.99, true, u"wake up", 1},
      {"spoken without letters", asleep, true, 0.99, true, u"!!!", 1},
      {"unspoken, draw 0.24", asleep, true, 0.24, false, u"", 1},
      {"unspoken, draw 0.25", asleep, true, 0.25, false, u"", 2},
  };
  // The outcome is 0 unless the state is asleep and sleep is in force. Capitalised speech wakes at
  // draw 0.5 but not at 0.34. Soft or letterless speech stays at 1 even at 0.99, and silence wakes
  // from draw 0.25 upward.
  for (const auto& c : cases) {
    const WakeResult result = rewrite_state_on_wake(c.state, c.in_force, c.draw, c.spoken, c.words);
    EXPECT_EQ(result.outcome, c.outcome) << c.name;
    EXPECT_EQ(result.text, c.outcome == 2 ? u"mood=groggy\nactivity=waking up\n" : c.state) << c.name;
  }
  EXPECT_EQ(rewrite_state_on_wake(u"x=1\nmood=asleep", true, 0.9, false, u"").text, u"x=1\nmood=groggy")
      << "no activity line is added";
}

TEST(WakeState, EventTurnText) {
  const struct {
    std::u16string event, detail;
    bool act_only;
    std::u16string text;
  } cases[] = {
      {u"", u"", false, u"ctxcueHUMAN\n[time]\n(silence)"},
      {u"", u"hi", false, u"ctxcueHUMAN\n[time]\nhi"},
      {u"ball kicked", u"", false, u"ctxcueHUMAN\n[time]\nEvent: ball kicked"},
      {u"ball kicked", u"nice", true, u"ctxcueHUMAN\n[time]\nEvent: ball kicked\nnice\nChoose an ACT only; no speech."},
  };
  // Context, cue and time are joined directly, then the body follows. The body is "(silence)" when
  // both are empty, else the detail, or "Event: " and the event with the detail on its own line.
  // act_only adds the ACT-only line.
  for (const auto& c : cases) EXPECT_EQ(event_turn_text(u"ctx", u"cue", u"[time]\n", c.event, c.detail, c.act_only), c.text);
}

TEST(WakeState, ReplaceFirstMatchIsLiteral) {
  const js_text::Rule rule(u"b+", false, false);
  // The replacement is inserted as written, with "$&" and "$1" left unexpanded, and only the first
  // run of b is replaced.
  EXPECT_EQ(replace_first_match(rule, u"abbcbb", u"$&-$1"), u"a$&-$1cbb");
  EXPECT_EQ(replace_first_match(rule, u"xyz", u"Q"), u"xyz");
}

}  // namespace
}  // namespace pimlet
