/*
 * Checks how trait changes proposed by a review become a new stored trait state. trait_step_bounds
 * maps attachment to a step and a bond-gain limit, and review_trait_settings turns those bounds
 * into damper settings. apply_trait_proposal takes the stored state, a proposal, a verifier
 * verdict, the current time, a step and the settings. It returns a reason, the next state and a
 * change record. The helpers splice raw JSON text into fixed envelopes, so the pieces passed to
 * them must already be valid JSON fragments.
 */
#include "memory/trait_steps.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "text/json_parse.h"

namespace pimlet {
namespace {

using Json = nlohmann::ordered_json;

// ordered_json keeps members in insertion order, which the record-order check in
// MomentumBlockAndHistory relies on.
Json parse(const std::string& text) { return parse_json<Json>(text); }

// The verdict must hold a boolean true; Outcomes shows that the string "true" is rejected.
const Json kApproved = parse(R"({"approved":true})");

// Builds a proposal that asks for a change, with the changes spliced in as array text. The empty
// default for block leaves newMutablePersonalityBlock out entirely rather than setting it to an
// empty string.
Json proposal_of(const std::string& changes, const char* block = "") {
  Json proposal = parse(R"({"shouldChange":true,"traitChanges":)" + changes + "}");
  if (*block != '\0') proposal["newMutablePersonalityBlock"] = block;
  return proposal;
}

// Builds a schema-3 stored state whose current block is "Block.". The members that follow must be
// one or more comma-separated JSON members with no trailing comma.
Json state_of(const std::string& members) {
  return parse(R"({"schemaVersion":3,"currentBlock":"Block.",)" + members + "}");
}

// At or below 0.08, including zero and negatives, the widest bounds 0.06/0.12 hold; from 0.75 up,
// and for NaN and infinity, the narrowest 0.02/0.04 hold. In between, the expected values lie on a
// straight line: 0.415 is halfway from 0.08 to 0.75 and gives the halfway values 0.04 and 0.08.
// 0.2 is 0.12/0.67 of the way, giving 0.06 − 0.04 × 0.179 ≈ 0.0528.
TEST(TraitStepBoundsTable, FromAttachment) {
  struct Case {
    double attachment, step, gain;
  };
  const Case cases[] = {{0.08, 0.06, 0.12},
                        {0, 0.06, 0.12},
                        {-5, 0.06, 0.12},
                        {0.2, 0.0528, 0.1057},
                        {0.415, 0.04, 0.08},
                        {0.6, 0.029, 0.0579},
                        {0.75, 0.02, 0.04},
                        {1, 0.02, 0.04},
                        {std::numeric_limits<double>::quiet_NaN(), 0.02, 0.04},
                        {std::numeric_limits<double>::infinity(), 0.02, 0.04}};
  for (const Case& c : cases) {
    const TraitStepBounds bounds = trait_step_bounds(c.attachment);
    // The comparison is exact, so the returned values must be the rounded decimals themselves.
    EXPECT_EQ(bounds.max_step, c.step) << c.attachment;
    EXPECT_EQ(bounds.max_bond_gain, c.gain) << c.attachment;
  }
  // The gain limit follows the bounds (0.1057 for attachment 0.2), while the loss limit stays 0.06
  // instead of the 0.0528 step. The window is one hour in milliseconds, and the trait list is the
  // default one.
  const Json settings = review_trait_settings(trait_step_bounds(0.2));
  EXPECT_EQ(settings["bondGainDamper"],
            parse(R"({"windowMs":3600000,"maxGainPerWindow":0.1057,"maxLossPerWindow":0.06})"));
  EXPECT_EQ(settings["traits"], default_trait_settings["traits"]);
}

// Runs one stored state through three outcomes: no change wanted, verdict refused, and applied.
TEST(ApplyTraitProposal, Outcomes) {
  const Json state = state_of(R"("traits":{"playerAttachment":0.5})");
  const Json change = R"([{"trait":"playerAttachment","target":0.7,"applyNow":0.06}])";
  const Json settings = default_trait_settings;

  // With shouldChange false there is no verification, and the returned state is the normalised
  // reading of the stored one, not the raw input.
  Json result = apply_trait_proposal(state, parse(R"({"shouldChange":false})"), kApproved, 0, 0.06, settings);
  EXPECT_EQ(result["reason"], "proposal_no_change");
  EXPECT_FALSE(result.contains("verification"));
  EXPECT_EQ(result["state"], read_trait_state(&state, settings));

  result = apply_trait_proposal(state, proposal_of(change), parse(R"({"approved":"true"})"), 0, 0.06, settings);
  EXPECT_EQ(result["reason"], "verification_rejected");
  EXPECT_EQ(result["applied"], false);
  EXPECT_EQ(result["verification"]["risk"], "rejected");

  // The stored state has no version, so it reads as version 1 and the applied change makes it 2;
  // versions come back as doubles.
  result = apply_trait_proposal(state, proposal_of(change), kApproved, 0, 0.06, settings);
  EXPECT_EQ(result["reason"], "applied");
  EXPECT_EQ(result["state"]["version"], 2.0);
  EXPECT_EQ(result["record"]["previousVersion"], 1.0);
}

// The settings allow 0.08 of bond gain per hour; the stored window began at 1000 ms and has
// already gained 0.07.
TEST(ApplyTraitProposal, BondGainDamper) {
  const Json settings = review_trait_settings({0.06, 0.08});
  const Json stored =
      state_of(R"("traits":{"playerAttachment":0.5,"commandResentment":0.5},"momentum":{"playerAttachment":0.3},)"
               R"("bondGainWindowStartAt":1000,"bondGainWindowGained":0.07,"bondGainWindowLost":0)");
  const Json change = proposal_of(R"([{"trait":"playerAttachment","target":0.7,"applyNow":0.06}])");

  // At 2000 ms the window is still open, so the requested 0.06 rise is cut to the 0.01 left:
  // attachment 0.5 becomes 0.51, the window total reaches 0.08 and its start stays at 1000. The
  // new momentum of 0.19 equals the distance still left to the target 0.7, and it replaces the
  // stored 0.3.
  Json result = apply_trait_proposal(stored, change, kApproved, 2000, 0.06, settings);
  ASSERT_EQ(result["reason"], "applied");
  const Json& next = result["state"];
  EXPECT_EQ(next["traits"]["playerAttachment"], 0.51);
  EXPECT_EQ(next["bondGainWindowGained"], 0.08);
  EXPECT_EQ(next["bondGainWindowStartAt"], 1000.0);
  EXPECT_EQ(next["momentum"]["playerAttachment"], 0.19);
  EXPECT_EQ(result["record"]["remainingMomentum"], parse(R"({"playerAttachment":0.19})"));
  EXPECT_EQ(result["record"]["appliedDeltas"], parse(R"({"playerAttachment":0.01})"));

  // The window is used up: nothing moves and the stored momentum is kept.
  Json full = stored;
  full["bondGainWindowGained"] = 0.08;
  result = apply_trait_proposal(full, change, kApproved, 2000, 0.06, settings);
  EXPECT_EQ(result["reason"], "clamped_noop");
  EXPECT_EQ(result["state"]["momentum"], parse(R"({"playerAttachment":0.3})"));
  EXPECT_TRUE(result.contains("proposal"));

  // Exactly one window later a new window starts with both totals 0.
  result = apply_trait_proposal(full, change, kApproved, 1000 + 3600000, 0.06, settings);
  ASSERT_EQ(result["reason"], "applied");
  // The new window starts at the call time, 3,601,000, and the full 0.06 step fits under the fresh
  // limit.
  EXPECT_EQ(result["state"]["bondGainWindowStartAt"], 3601000.0);
  EXPECT_EQ(result["state"]["bondGainWindowGained"], 0.06);
  EXPECT_EQ(result["state"]["bondGainWindowLost"], 0.0);

  // An undamped trait moves by its full step whatever the totals.
  result = apply_trait_proposal(full, proposal_of(R"([{"trait":"commandResentment","target":0.7,"applyNow":0.06}])"),
                                kApproved, 2000, 0.06, settings);
  EXPECT_EQ(result["state"]["traits"]["commandResentment"], 0.56);
}

// The stored window has already lost 0.05, and the proposal asks for a 0.06 fall toward 0.3. Each
// damper variant decides how much of that fall happens: 0.44 is the full fall and 0.5 is none.
TEST(ApplyTraitProposal, LossLimits) {
  const Json stored = state_of(R"("traits":{"playerAttachment":0.5},"bondGainWindowLost":0.05)");
  const Json fall = proposal_of(R"([{"trait":"playerAttachment","target":0.3,"applyNow":0.06}])");
  struct Case {
    const char* damper;
    double want;
  };
  const Case cases[] = {
      {R"({"windowMs":3600000})", 0.44},                          // no loss limit
      {R"({"windowMs":3600000,"maxLossPerWindow":null})", 0.44},  // null is no limit either
      {R"({"windowMs":3600000,"maxLossPerWindow":"abc"})", 0.5},  // unreadable limit blocks falls
      {R"({"windowMs":3600000,"maxLossPerWindow":0.06})", 0.49},  // 0.01 left in the window
      {R"({"windowMs":3600000,"maxLossPerWindow":0.06,"enabled":false})", 0.44},
      {R"({"traits":["fireAversion"],"maxLossPerWindow":0})", 0.44},    // attachment not damped
      {R"({"traits":"playerAttachment","maxLossPerWindow":0})", 0.44},  // a truthy non-array names nothing
  };
  for (const Case& c : cases) {
    // The settings hold only a damper. Where the damper names no traits, playerAttachment is still
    // damped, as the "abc" and 0.06 cases show.
    const Json settings = Json{{"bondGainDamper", parse(c.damper)}};
    const Json result = apply_trait_proposal(stored, fall, kApproved, 10, 0.06, settings);
    EXPECT_EQ(result["state"]["traits"]["playerAttachment"], c.want) << c.damper;
  }
}

TEST(ApplyTraitProposal, SoftRails) {
  struct Case {
    double current, target, step;
  };
  // The new value is the old one plus the rounded step, not rounded again.
  const Case cases[] = {
      {0.9, 1.0, 0.012},     // room 0.05 of zone 0.25
      {0.95, 1.0, 0},        // at the rail
      {0.95, 0.5, -0.06},    // away from the rail: full step
      {0.07, 0.0, -0.0048},  // room 0.02
  };
  // Rails sit 0.05 in from each end and slow a move toward them across a zone 0.25 wide. From 0.9
  // toward 1.0, the room to 0.95 is 0.05, so the 0.06 step scales to 0.06 × 0.05 / 0.25 = 0.012.
  // From 0.07 toward 0, the room to 0.05 is 0.02, giving 0.0048. A move away from a rail is not
  // scaled.
  for (const Case& c : cases) {
    // A minimal stored state holding only the schema version and the one trait.
    const Json stored = Json{{"schemaVersion", 3}, {"traits", {{"fireAversion", c.current}}}};
    Json change = proposal_of("[]");
    // The change is added as a JSON object rather than spliced text, so the double target goes in
    // exactly.
    change["traitChanges"].push_back({{"trait", "fireAversion"}, {"target", c.target}, {"applyNow", 0.06}});
    const Json result = apply_trait_proposal(stored, change, kApproved, 0, 0.06, default_trait_settings);
    const Json& traits = result["state"]["traits"];
    // Compared exactly against the double sum current + step, so the result must be that sum with
    // no second rounding.
    EXPECT_EQ(traits["fireAversion"], c.current + c.step) << c.current << " toward " << c.target;
    if (c.step != 0) {
      EXPECT_EQ(result["record"]["appliedDeltas"]["fireAversion"], c.step) << c.current;
    } else {
      // A zero step moves nothing and is reported as clamped_noop instead of an applied delta.
      EXPECT_EQ(result["reason"], "clamped_noop") << c.current;
    }
  }
}

TEST(ApplyTraitProposal, MomentumBlockAndHistory) {
  Json stored = state_of(R"("traits":{"fireAversion":0.5},"momentum":{"fireAversion":0.2})");
  // Reaching the target removes older momentum.
  Json result = apply_trait_proposal(stored, proposal_of(R"([{"trait":"fireAversion","target":0.53,"applyNow":0.03}])"),
                                     kApproved, 0, 0.06, default_trait_settings);
  // 0.5 + 0.03 lands exactly on 0.53, so no distance is left and the stored momentum of 0.2 is
  // dropped rather than kept.
  EXPECT_EQ(result["state"]["traits"]["fireAversion"], 0.53);
  EXPECT_EQ(result["state"]["momentum"], Json::object());
  EXPECT_EQ(result["record"]["remainingMomentum"], Json::object());

  // Two changes of one trait both start from the value before the review; the later one decides.
  result = apply_trait_proposal(
      stored,
      proposal_of(
          R"([{"trait":"fireAversion","target":0.6,"applyNow":0.05},{"trait":"fireAversion","target":0.4,"applyNow":0.02}])"),
      kApproved, 0, 0.06, default_trait_settings);
  // Both changes start from 0.5: the first would give 0.55 and the second 0.5 − 0.02 = 0.48. Only
  // the later one is applied and recorded.
  EXPECT_EQ(result["state"]["traits"]["fireAversion"], 0.48);
  EXPECT_EQ(result["record"]["appliedDeltas"], parse(R"({"fireAversion":-0.02})"));

  // A block-only change is applied and resets the baseline.
  Json history = Json::array();
  // Twenty-five entries, createdAt 0 to 24, fill the history, so the new entry pushes the oldest
  // out.
  for (int i = 0; i < 25; ++i) history.push_back(Json{{"createdAt", i}});
  stored["history"] = history;
  // A stale baseline that the block change must overwrite.
  stored["traitsAtLastBlockChange"] = parse(R"({"fireAversion":0.1})");
  // No trait changes, only a new block, at time 77.
  result = apply_trait_proposal(stored, proposal_of("[]", "New block."), kApproved, 77, 0.06, default_trait_settings);
  ASSERT_EQ(result["reason"], "applied");
  const Json& next = result["state"];
  EXPECT_EQ(next["currentBlock"], "New block.");
  EXPECT_EQ(next["traitsAtLastBlockChange"], next["traits"]);
  // The extrema restart at the present value, so min and max are both 0.5.
  EXPECT_EQ(next["traitExtremaSinceBlockChange"]["fireAversion"], parse(R"({"min":0.5,"max":0.5})"));
  EXPECT_EQ(result["record"]["appliedDeltas"], Json::object());
  EXPECT_EQ(result["record"]["oldMutablePersonalityBlock"], "Block.");
  // The history stays at 25 entries: entry 0 is dropped, entry 1 becomes first, and the new entry,
  // created at 77, is last.
  ASSERT_EQ(next["history"].size(), 25u);
  EXPECT_EQ(next["history"][0]["createdAt"], 1);
  EXPECT_EQ(next["history"][24]["createdAt"], 77.0);
  std::vector<std::string> names;
  // Collects the record's member names in the order they were written, which ordered_json
  // preserves.
  for (const auto& [name, value] : result["record"].items()) names.push_back(name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"version", "previousVersion", "createdAt", "changeKind", "reason", "evidenceIds",
                                      "oldMutablePersonalityBlock", "newMutablePersonalityBlock", "traitsBefore",
                                      "traitsAfter", "appliedDeltas", "remainingMomentum", "emotionTargetChanges",
                                      "emotionSensitivityChanges", "rollbackHooks", "verifier", "rollbackAvailable"}));
}

// Each stored value cannot be read as a state: null, an array, or an object whose members have the
// wrong types or impossible values.
TEST(ApplyTraitProposal, HostileStoredState) {
  // Wrongly typed stored members take the normalised defaults; nothing throws.
  const char* states[] = {"null", "[]",
                          R"({"traits":"x","momentum":7,"history":{},"version":"NaN",)"
                          R"("bondGainWindowStartAt":"Infinity","bondGainWindowGained":-5})"};
  for (const char* text : states) {
    const Json result =
        apply_trait_proposal(parse(text), proposal_of(R"([{"trait":"playerAttachment","target":0.5,"applyNow":0.06}])"),
                             kApproved, 5, 0.06, review_trait_settings(trait_step_bounds(0.08)));
    // Attachment 0.08 gives step 0.06 and gain limit 0.12. 0.14 is 0.06 above 0.08, so a state
    // without readable traits starts playerAttachment at 0.08, and an unreadable version reads as
    // 1 and becomes 2.
    EXPECT_EQ(result["reason"], "applied") << text;
    EXPECT_EQ(result["state"]["traits"]["playerAttachment"], 0.14) << text;
    EXPECT_EQ(result["state"]["version"], 2.0) << text;
  }
}

}  // namespace
}  // namespace pimlet
