/*
 * Checks LifeState::lived_context, which gathers live wants, familiar dispositions and encounters
 * into a block headed "LIVED CONTEXT" for the prompt. It returns an empty string when nothing
 * qualifies. Each case uses a fresh LifeRig, which supplies the state, a settable clock and the
 * jar_block tag list. The helpers below build want rows and familiarity dispositions so each case
 * changes one field. The tests pin which entries are shown, in what order, how each line reads,
 * and where a long body is cut.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "life/life_state.h"
#include "tests/support/life_rig.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

using Json = nlohmann::ordered_json;
using test::jar_block;
using test::LifeRig;

// Converts the UTF-16 result to UTF-8 so expectations can be plain literals; an empty query means
// nothing was asked.
std::string context(const LifeState& state, std::u16string_view block, std::u16string_view query = u"") {
  return js_text::utf16_to_utf8(state.lived_context(block, query));
}

// Expires is set far ahead, so the want stays live unless a case lowers it; ready is the flag that
// selects the "ready to reconsider" wording.
Want want_row(const char* code, const char* target, const char* status, int ready, const char* trigger = "quiet") {
  Want want;
  want.code = code;
  want.target = target;
  want.status = status;
  want.ready = ready;
  want.trigger = trigger;
  want.expires = 9e9;
  return want;
}

// The subject id is built from strength and evidence count, so dispositions that differ in those
// numbers get distinct ids and upsert_disposition keeps them side by side. Rows built with equal
// numbers share an id.
Json familiar(double strength, double confidence, double evidence_count, double reinforced_at) {
  return {{"kind", "familiarity"},
          {"subject", {{"type", "routine"}, {"id", "ritual:" + std::to_string(strength) + std::to_string(evidence_count)}}},
          {"valence", 0.4},
          {"strength", strength},
          {"confidence", confidence},
          {"lastReinforcedAt", reinforced_at},
          {"metadata", {{"evidenceCount", evidence_count}, {"cue", "ball.kicked"}, {"code", "F"}, {"target", "t1"}}}};
}

// An empty state prints nothing. A completed want, a pending want whose expires time is already
// past, and an encounter that the query "castle" does not match all leave the block empty as well.
TEST(LivedContext, NothingToTell) {
  LifeRig rig;
  EXPECT_EQ(context(rig.state, jar_block), "");
  rig.state.wants.push_back(want_row("F", "t1", "completed", 1));
  rig.state.wants.push_back(want_row("F", "t1", "pending", 1));
  rig.state.wants.back().expires = 1000;
  rig.state.record_encounter("t1", "touch", "r");
  EXPECT_EQ(context(rig.state, jar_block, u"castle"), "");
}

// Codes F and E print as "fetch" and "eat"; an unknown code prints "undefined". The status picks
// the phrase: pending and ready gives "ready to reconsider", running gives "in progress", and
// pending but not ready gives "waiting for" plus the trigger.
TEST(LivedContext, WantLines) {
  struct Case {
    Want want;
    const char16_t* block;
    const char* line;  // "" when left out
  };
  // The target "-" is shown even with an empty block. In the last two blocks t1 is not picked up
  // as a tag, once alone on the first line and once with a space before "=", so the want is left
  // out entirely.
  const Case cases[] = {
      {want_row("F", "t1", "pending", 1), jar_block, "Want: fetch t1; ready to reconsider (F:t1)."},
      {want_row("F", "t1", "running", 0), jar_block, "Want: fetch t1; in progress (F:t1)."},
      {want_row("E", "t2", "pending", 0, "meal"), jar_block, "Want: eat t2; waiting for meal (E:t2)."},
      {want_row("N", "-", "pending", 0, "return"), u"", "Want: undefined -; waiting for return (N:-)."},
      {want_row("F", "t1", "pending", 1), u"t1=ball", ""},
      {want_row("F", "t1", "pending", 1), u"x\r\nt1 =ball", ""},
  };
  for (const auto& c : cases) {
    LifeRig rig;
    rig.state.wants.push_back(c.want);
    // A shown want yields the header, its one line and a closing newline; an omitted one yields an
    // empty string.
    const std::string expected = *c.line ? std::string("LIVED CONTEXT\n") + c.line + "\n" : "";
    EXPECT_EQ(context(rig.state, c.block), expected) << c.line;
  }
}

TEST(LivedContext, FamiliarPatterns) {
  // Times are in milliseconds, so "now" is day 40 and reinforcement ages are measured back from
  // it.
  const double day = 86'400'000;
  const double now = 40 * day;
  struct Case {
    const char* name;
    Json disposition;
    bool familiar;
  };
  Json high_impact = familiar(0.5, 0.6, 3, now);
  high_impact["metadata"]["highImpactEvidence"] = true;
  Json high_impact_text = familiar(0.5, 0.6, 3, now);
  high_impact_text["metadata"]["highImpactEvidence"] = "true";
  Json weak_valence = familiar(0.7, 0.7, 3, now);
  weak_valence["valence"] = -0.09;
  Json no_count = familiar(0.7, 0.7, 3, now);
  no_count["metadata"].erase("evidenceCount");
  // Between them these cases fix the thresholds. Evidence count must be at least 3. Reinforcement
  // must fall within 30 days: 29 is in, 31 is out. Strength 0.24 fails even with confidence 1. A
  // strength × confidence of 0.3 fails unless highImpactEvidence is the boolean true; the string
  // "true" does not count. Valence -0.09 fails, and a missing evidence count fails.
  const Case cases[] = {
      {"strong", familiar(0.7, 0.7, 3, now), true},
      {"evidence count 2", familiar(0.7, 0.7, 2, now), false},
      {"31 days ago", familiar(0.7, 0.7, 3, now - 31 * day), false},
      {"29 days ago", familiar(0.7, 0.7, 3, now - 29 * day), true},
      {"strength 0.24", familiar(0.24, 1, 3, now), false},
      {"product 0.3", familiar(0.5, 0.6, 3, now), false},
      {"product 0.3, high impact", high_impact, true},
      {"product 0.3, high impact as text", high_impact_text, false},
      {"weak valence", weak_valence, false},
      {"no evidence count", no_count, false},
  };
  for (const auto& c : cases) {
    LifeRig rig;
    // The clock must match "now", or the 30-day window would be measured from the rig's own time.
    rig.time = now;
    rig.state.upsert_disposition(c.disposition);
    EXPECT_EQ(rig.state.familiar_patterns().size(), c.familiar ? 1u : 0u) << c.name;
  }

  LifeRig rig;
  rig.time = now;
  // Evidence counts of 3 + strength make each row identifiable in the printed lines. Of the
  // strengths 0.6 to 0.9 plus the 0.95 row, only four come back, strongest first. The 0.7 row is
  // dropped here even though it qualifies on its own, so the list is capped at four.
  for (const double strength : {0.6, 0.9, 0.7, 0.85, 0.8}) {
    rig.state.upsert_disposition(familiar(strength, 0.7, 3 + strength, now));
  }
  Json bare = familiar(0.95, 0.7, 3, now);
  // Only a string evidenceCount of "4" is left. It still counts as evidence, and the missing cue,
  // code and target print as "undefined".
  bare["metadata"] = {{"evidenceCount", "4"}};
  rig.state.upsert_disposition(bare);
  const Json patterns = rig.state.familiar_patterns();
  ASSERT_EQ(patterns.size(), 4u);
  EXPECT_EQ(patterns[0]["strength"], 0.95);
  EXPECT_EQ(patterns[1]["metadata"]["evidenceCount"], 3.9);
  EXPECT_EQ(patterns[2]["strength"], 0.85);
  EXPECT_EQ(patterns[3]["strength"], 0.8);
  // Lines appear in the same order as familiar_patterns, and the cue "ball.kicked" with code F
  // prints as "when the human kicks the ball, you fetch t1".
  EXPECT_EQ(context(rig.state, u""),
            "LIVED CONTEXT\n"
            "Familiar shared pattern (4 occasions): when undefined, you undefined .\n"
            "Familiar shared pattern (3.9 occasions): when the human kicks the ball, you fetch t1.\n"
            "Familiar shared pattern (3.85 occasions): when the human kicks the ball, you fetch t1.\n"
            "Familiar shared pattern (3.8 occasions): when the human kicks the ball, you fetch t1.\n");
}

TEST(LivedContext, EncountersTheMomentIsAbout) {
  LifeRig rig;
  for (const auto& [target, sense] : std::vector<std::pair<const char*, const char*>>{
           {"t3", "taste"}, {"t0", "smell"}, {"t2", "sight"}, {"t1", "touch"}, {"t1", "motion"}}) {
    // Advancing the clock gives each encounter a distinct, later time, which the recency ordering
    // and tie-breaks rely on.
    rig.time += 1000;
    rig.state.record_encounter(target, sense, "r");
  }
  // Nothing asked: the last encounter's target, found among the tags.
  EXPECT_EQ(context(rig.state, jar_block),
            "LIVED CONTEXT\n"
            "Encountered t1 (play object / ball; motion): A round ball; it rolls and bounces when pushed.\n"
            "Encountered t1 (play object / ball; touch): The ball fits between your jaws and can be carried or dropped.\n");
  // "ball" and "the" both count; more matching words rank first, ties keep the most recent first, at most
  // three, and one whose target is not in the block is dropped without a replacement.
  EXPECT_EQ(context(rig.state, u"x\nt1=ball\nt2=bowl", u"Where is the BALL?"),
            "LIVED CONTEXT\n"
            "Encountered t1 (play object / ball; touch): The ball fits between your jaws and can be carried or dropped.\n"
            "Encountered t1 (play object / ball; motion): A round ball; it rolls and bounces when pushed.\n");
  // Case in the query does not matter: "BOWL" picks out the t2 sight encounter alone.
  EXPECT_EQ(context(rig.state, jar_block, u"BOWL"),
            "LIVED CONTEXT\n"
            "Encountered t2 (feeding vessel / kibble bowl; sight): A bowl the human can refill with small pieces of kibble.\n");
}

TEST(LivedContext, LongBodyIsCut) {
  LifeRig rig;
  Want want = want_row("F", "t1", "pending", 1);
  want.target = "t1";
  // A 1900-character code is no known verb, so the line reads "undefined t1", and the code
  // repeated inside the "(code:target)" tail pushes the body past the limit.
  want.code = std::string(1900, 'F');
  rig.state.wants.push_back(want);
  const std::u16string block = u"x\nt1=ball";
  const std::u16string text = rig.state.lived_context(block, u"");
  // The body after the 14-unit header is held to 1800 UTF-16 units, and a newline is still
  // appended after the cut.
  ASSERT_EQ(text.size(), 14u + 1800u + 1u);
  EXPECT_EQ(text.substr(0, 14), u"LIVED CONTEXT\n");
  EXPECT_EQ(text.substr(14, 30), u"Want: undefined t1; ready to r");
  EXPECT_EQ(text.back(), u'\n');
  // The last kept unit is still an 'F', so the cut falls inside the long code rather than at a
  // line break.
  EXPECT_EQ(text[14 + 1799], u'F');
}

}  // namespace
}  // namespace pimlet
