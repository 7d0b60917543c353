/*
 * Tests of LifeState::apply_action_result and apply_routine_result, driven through LifeRig with
 * its settable time. A result is matched to a want by requestId and updates that want's status and
 * retry time. A completed result leaves encounters (target:sense) for its steps, marks pending
 * wants ready and records evidence. When a human event cued a completed single-code action within
 * 90 s, it learns or reinforces a familiarity disposition for that ritual. The tests cover both
 * accepted shapes and the malformed ones that must be ignored.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "life/dispositions.h"
#include "life/life_state.h"
#include "tests/support/life_rig.h"

namespace pimlet {
namespace {

using Json = nlohmann::ordered_json;
using test::jar_block;
using test::LifeRig;

// Key of the ritual "fetch t1 when the ball is kicked"; the code appears as "f" here, while the
// subject id keeps "F".
constexpr char ritual_key[] = "familiarity:activity:ritual:ball.kicked:f:t1";

std::vector<std::string> encounter_list(const LifeState& state) {
  std::vector<std::string> list;
  for (const Encounter& encounter : state.encounters) list.push_back(encounter.target + ":" + encounter.sense);
  return list;
}

// A running fetch of the ball, dispatched under request "req-1".
void run_fetch(LifeRig& rig) {
  rig.state.set_world_objects(jar_block);
  rig.state.apply_reply_action({{u"F", u"t1", u"quiet"}}, "turn", jar_block);
  ASSERT_TRUE(rig.state.adopt_plan("req-1", Json::parse(R"({"code":"F","target":"t1"})"), false));
}

// Only status, trigger and expiry are set; the other fields keep their defaults.
void add_pending(LifeState& state, const char* trigger, double expires) {
  Want want;
  want.status = "pending";
  want.trigger = trigger;
  want.expires = expires;
  state.wants.push_back(want);
}

// Each result is dropped whole: a requestId of 0 or "" (while 1 is accepted further down) or none
// at all, a status that is not exactly "completed", or a non-object.
TEST(ActionResults, ResultsThatAreIgnored) {
  for (const char* result : {R"({"requestId":0,"status":"completed","code":"F","target":"t1"})",
                             R"({"requestId":"","status":"completed","code":"F","target":"t1"})",
                             R"({"status":"completed","code":"F","target":"t1"})",
                             R"({"requestId":"r","status":"done","code":"F","target":"t1"})",
                             R"({"requestId":"r","status":" completed","code":"F","target":"t1"})", "[1]"}) {
    LifeRig rig;
    add_pending(rig.state, "quiet", 500);
    rig.state.apply_action_result(Json::parse(result), std::nullopt);
    EXPECT_TRUE(rig.state.evidence.empty()) << result;
    EXPECT_TRUE(rig.state.encounters.empty()) << result;
    EXPECT_EQ(rig.state.wants[0].status, "pending") << result;  // not even pruned
  }
}

TEST(ActionResults, CompletedResultClosesItsWantOnce) {
  LifeRig rig;
  run_fetch(rig);
  // This time becomes the encounter's last_at, which the repeat below must leave untouched.
  rig.time = 2000;
  const Json result = Json::parse(R"({"requestId":"req-1","status":"completed","code":"F","target":"t1"})");
  rig.state.apply_action_result(result, std::nullopt);
  const Want& want = rig.state.wants[0];
  EXPECT_EQ(want.status, "completed");
  EXPECT_FALSE(want.request);
  EXPECT_EQ(want.reason, "completed");
  EXPECT_EQ(want.attempts, 1);
  EXPECT_EQ(want.engine["current"], nullptr);
  EXPECT_EQ(encounter_list(rig.state), (std::vector<std::string>{"t1:touch"}));

  // The same result arrives again after the want has been made running under req-1 once more. The
  // status, the encounter time and the evidence count all stay the same, so a request is closed
  // only once.
  rig.time = 3000;
  rig.state.wants[0].status = "running";
  rig.state.wants[0].request = "req-1";
  rig.state.apply_action_result(result, std::nullopt);
  EXPECT_EQ(rig.state.wants[0].status, "running");
  EXPECT_EQ(rig.state.encounters[0].last_at, 2000);
  EXPECT_EQ(rig.state.evidence.size(), 1u);
}

TEST(ActionResults, FailedResultOnlyUpdatesItsWant) {
  struct Case {
    const char* result;
    const char* status;
    double retry_at;
    const char* reason;
  };
  // Failed becomes abandoned and a plain cancel becomes cancelled, both with no retry. A rejection
  // or a suspension instead returns the want to pending at 2000 + 60000 = 62000 or 2000 + 5000 =
  // 7000.
  const Case cases[] = {
      {R"({"requestId":"req-1","status":"failed","code":"E","target":"t1"})", "abandoned", 0, "failed"},
      {R"({"requestId":"req-1","status":"cancelled","code":"F","target":"t1"})", "cancelled", 0, "cancelled"},
      {R"({"requestId":"req-1","status":"rejected","reason":"path blocked by the tree"})", "pending", 62'000,
       "path blocked by the tree"},
      {R"({"requestId":"req-1","status":"cancelled","reason":"jar suspended"})", "pending", 7'000, "jar suspended"},
  };
  for (const auto& c : cases) {
    LifeRig rig;
    run_fetch(rig);
    add_pending(rig.state, "meal", 9e9);
    rig.time = 2000;
    // A cue is given, yet no outcome other than completion leaves encounters, readies the meal
    // want or teaches a disposition.
    rig.state.apply_action_result(Json::parse(c.result), LastEvent{"ball.kicked", "k", 1500});
    const Want& want = rig.state.wants[0];
    EXPECT_EQ(want.status, c.status) << c.result;
    EXPECT_EQ(want.retry_at, c.retry_at) << c.result;
    EXPECT_EQ(want.reason, c.reason) << c.result;
    EXPECT_FALSE(want.request) << c.result;
    EXPECT_TRUE(rig.state.encounters.empty()) << c.result;
    EXPECT_EQ(rig.state.wants[1].ready, 0) << c.result;
    EXPECT_TRUE(rig.state.dispositions.empty()) << c.result;
  }

  LifeRig rig;
  run_fetch(rig);
  // 159 one-unit characters plus a four-byte character that takes two UTF-16 units makes 161
  // units. The cut at 160 splits the pair, and the lone half becomes the three bytes expected
  // below.
  const std::string reason = std::string(159, 'r') + "\xf0\x9f\x90\xb6";
  rig.state.apply_action_result(Json{{"requestId", "req-1"}, {"status", "failed"}, {"reason", reason}}, std::nullopt);
  // Cut at 160 UTF-16 units, inside the surrogate pair.
  EXPECT_EQ(rig.state.wants[0].reason, std::string(159, 'r') + "\xef\xbf\xbd");
}

TEST(ActionResults, SensesOfTheSteps) {
  struct Case {
    const char* code;
    const char* target;
    const char* encounter;  // "" for none
  };
  // The sense depends on both code and target; an empty code on t2 still gives taste, and several
  // pairs, including unknown t9, leave no encounter.
  const Case cases[] = {
      {"L", "t2", "t2:sight"}, {"I", "t0", "t0:smell"}, {"I", "t1", ""},       {"I", "t6", "t6:sight"},
      {"E", "t2", "t2:taste"}, {"R", "t3", "t3:taste"}, {"", "t2", "t2:taste"}, {"F", "t1", "t1:touch"},
      {"P", "t0", "t0:touch"}, {"Y", "t4", "t4:touch"}, {"Z", "t4", "t4:touch"}, {"S", "t5", "t5:touch"},
      {"M", "t0", ""},         {"D", "t0", ""},         {"U", "t5", ""},         {"L", "t9", ""},
  };
  for (const auto& c : cases) {
    LifeRig rig;
    rig.state.apply_action_result(Json{{"requestId", 1}, {"status", "completed"}, {"code", c.code}, {"target", c.target}},
                                  std::nullopt);
    const std::vector<std::string> expected = *c.encounter ? std::vector<std::string>{c.encounter} : std::vector<std::string>{};
    EXPECT_EQ(encounter_list(rig.state), expected) << c.code << " " << c.target;
    if (!expected.empty()) {
      // A numeric requestId is kept as its text, "1".
      EXPECT_EQ(rig.state.encounters[0].source, "1");
    }
  }

  LifeRig rig;
  add_pending(rig.state, "meal", 9e9);
  add_pending(rig.state, "meal", 1000);
  add_pending(rig.state, "quiet", 9e9);
  // Of the steps, only the P step on t0 leaves an encounter; the one on unknown t9, the null or
  // missing codes and the bare number leave none.
  rig.state.apply_action_result(
      Json::parse(R"({"requestId":"r","status":"completed","code":"M","steps":[{"code":"E","target":"t9"},)"
                  R"({"code":null,"target":"t0"},{"target":"t0"},5,{"code":"P","target":"t0"}]})"),
      LastEvent{"ball.kicked", "k", 1000});
  // Only the first meal want becomes ready. Dispositions stay empty because the result carries
  // several steps, which is one of the cases below that teaches nothing.
  EXPECT_EQ(rig.state.wants[0].ready, 1);
  EXPECT_EQ(rig.state.wants[1].ready, 0);
  EXPECT_EQ(rig.state.wants[2].ready, 0);
  EXPECT_EQ(encounter_list(rig.state), (std::vector<std::string>{"t0:touch"}));
  EXPECT_TRUE(rig.state.dispositions.empty());
}

TEST(ActionResults, SharedActivityIsLearned) {
  LifeRig rig;
  const LastEvent kick{"ball.kicked", "k1", 1000};
  // The cue at 1000 is 89999 ms old, just under the 90 s limit; the first case of
  // CuesThatTeachNothing is exactly 90000 ms old and teaches nothing.
  rig.time = 90'999;
  rig.state.apply_action_result(Json::parse(R"({"requestId":"a","status":"completed","code":"F","target":"t1"})"), kick);
  ASSERT_EQ(rig.state.dispositions.size(), 1u);
  const auto& [key, learned] = rig.state.dispositions[0];
  EXPECT_EQ(key, ritual_key);
  EXPECT_EQ(learned["subject"].dump(),
            R"({"type":"routine","id":"ritual:ball.kicked:F:t1","name":"fetch t1 when the human kicks the ball","tags":[]})");
  EXPECT_EQ(learned["strength"].get<double>(), 0.18);
  EXPECT_EQ(learned["valence"].get<double>(), 0.4);
  // Confidence starts from 0.45 and gains 0.1 times the remaining 0.55 raised to 1.15; the delta
  // in the metadata is that same gain.
  EXPECT_DOUBLE_EQ(learned["confidence"].get<double>(), 0.45 + 0.1 * std::pow(0.55, 1.15));
  EXPECT_EQ(learned["learnedFrom"], "completed a shared activity");
  EXPECT_EQ(learned["provenanceEventIds"], Json::array({"k1"}));
  EXPECT_EQ(learned["lastReinforcedAt"].get<double>(), 90'999);
  EXPECT_EQ(learned["metadata"].dump(),
            R"({"ruleId":"shared-activity","eventType":"shared_activity","evidenceCount":1.0,"positiveEvidence":1.0,)"
            R"("negativeEvidence":0.0,"contradictionCount":0.0,"lastReinforcementOpposed":false,)"
            R"("lastEffectiveStrengthDelta":0.18,"lastEffectiveConfidenceDelta":)" +
                Json(learned["confidence"].get<double>() - 0.45).dump() +
                R"(,"unreinforcedDecayUnits":0,"lastDecayAccelerationScale":1,"lastDecayReason":"",)"
                R"("cue":"ball.kicked","code":"F","target":"t1"})");
  // Evidence from a ritual is named after the cue's event id, not the request.
  EXPECT_EQ(rig.state.evidence.back().id, "ritual:k1");

  // Within 30 minutes nothing more is learned, not even the event's evidence.
  rig.time += 1'799'999;
  rig.state.apply_action_result(Json::parse(R"({"requestId":"b","status":"completed","code":"F","target":"t1"})"),
                                LastEvent{"ball.kicked", "k2", rig.time});
  EXPECT_EQ(rig.state.evidence.back().id, "result:b");
  rig.time += 1;
  rig.state.apply_action_result(Json::parse(R"({"requestId":"c","status":"completed","code":"F","target":"t1"})"),
                                LastEvent{"ball.kicked", "k2", rig.time});
  EXPECT_EQ(rig.state.evidence.back().id, "ritual:k2");
  EXPECT_EQ(rig.state.dispositions[0].second["metadata"]["evidenceCount"], 2.0);
  // One human event teaches once.
  rig.time += 1'800'000;
  rig.state.apply_action_result(Json::parse(R"({"requestId":"d","status":"completed","code":"F","target":"t1"})"),
                                LastEvent{"ball.kicked", "k2", rig.time});
  EXPECT_EQ(rig.state.dispositions[0].second["metadata"]["evidenceCount"], 2.0);
}

TEST(ActionResults, CuesThatTeachNothing) {
  struct Case {
    const char* name;
    const char* result;
    LastEvent cue;
  };
  const Case cases[] = {
      {"cue over 90 s old", R"({"requestId":"a","status":"completed","code":"F","target":"t1"})",
       {"ball.kicked", "k", 10'000}},
      {"not a human event", R"({"requestId":"a","status":"completed","code":"F","target":"t1"})",
       {"mood.changed", "k", 100'000}},
      {"code without a verb", R"({"requestId":"a","status":"completed","code":"N","target":"t1"})",
       {"ball.kicked", "k", 100'000}},
      {"no code member", R"({"requestId":"a","status":"completed","target":"t1","steps":[{"code":"F"}]})",
       {"ball.kicked", "k", 100'000}},
      {"two steps", R"({"requestId":"a","status":"completed","code":"F","steps":[{"code":"F"},{"code":"D"}]})",
       {"ball.kicked", "k", 100'000}},
  };
  for (const auto& c : cases) {
    LifeRig rig;
    rig.time = 100'000;
    rig.state.apply_action_result(Json::parse(c.result), c.cue);
    EXPECT_TRUE(rig.state.dispositions.empty()) << c.name;
    // The single evidence entry is the result's own; none comes from a cue that teaches nothing.
    EXPECT_EQ(rig.state.evidence.size(), 1u) << c.name;
  }
}

TEST(ActionResults, OpposedLessonWeakensADislike) {
  struct Case {
    double strength;
    double valence;
    double new_strength;
    double new_valence;
  };
  // A dislike of strength 0.5 at -0.6 drops to 0.338, with its valence pulled toward 0.4 by the
  // weights shown. One of strength 0.1 drops to 0.031 and takes 0.4 outright.
  const Case cases[] = {
      {0.5, -0.6, 0.338, (0.5 * -0.6 + 0.0648) / (0.5 + 0.162)},
      {0.1, -0.6, 0.031, 0.4},
  };
  for (const auto& c : cases) {
    LifeRig rig;
    rig.state.upsert_disposition(Json{{"kind", "familiarity"},
                                      {"subject", {{"type", "routine"}, {"id", "ritual:ball.kicked:F:t1"}}},
                                      {"valence", c.valence},
                                      {"strength", c.strength},
                                      {"confidence", 0.5},
                                      {"provenanceEventIds", {"x", "y"}},
                                      {"lastReinforcedAt", -5'000'000},
                                      {"minimumConfidence", 0.45}});
    rig.state.apply_action_result(Json::parse(R"({"requestId":"a","status":"completed","code":"F","target":"t1"})"),
                                  LastEvent{"ball.kicked", "k", 1000});
    const Json& learned = rig.state.find_disposition(ritual_key)->second;
    EXPECT_NEAR(learned["strength"].get<double>(), c.new_strength, 1e-12) << c.strength;
    EXPECT_NEAR(learned["valence"].get<double>(), c.new_valence, 1e-12) << c.strength;
    // Confidence does not fall below the disposition's minimumConfidence of 0.45.
    EXPECT_EQ(learned["confidence"].get<double>(), 0.45) << c.strength;
    EXPECT_EQ(learned["metadata"]["evidenceCount"], 3.0) << c.strength;
    EXPECT_EQ(learned["metadata"]["contradictionCount"], 1.0) << c.strength;
    EXPECT_EQ(learned["metadata"]["lastReinforcementOpposed"], true) << c.strength;
    EXPECT_EQ(learned["provenanceEventIds"], Json::array({"x", "y", "k"})) << c.strength;
  }
}

TEST(ActionResults, RoutineResults) {
  struct Case {
    const char* result;
    bool applied;
  };
  // Routine ids of up to 100 characters are accepted, while 101 is refused.
  const std::string id_100(100, 'a');
  const std::string id_101(101, 'a');
  // A meal counts only with piecesEaten a positive whole number below 2^53, a string id that is
  // not empty, and the exact name "meal". Unlike action results, the status is accepted with
  // spaces around it.
  const Case cases[] = {
      {R"({"id":"m","status":"completed","name":"meal","piecesEaten":2})", true},
      {R"({"id":"m","status":" completed ","name":"meal","piecesEaten":2.0})", true},
      {R"({"id":"m","status":"completed","name":"meal","piecesEaten":0})", false},
      {R"({"id":"m","status":"completed","name":"meal","piecesEaten":1.5})", false},
      {R"({"id":"m","status":"completed","name":"meal","piecesEaten":"3"})", false},
      {R"({"id":"m","status":"completed","name":"meal","piecesEaten":-2})", false},
      {R"({"id":"m","status":"completed","name":"meal","piecesEaten":9007199254740992})", false},
      {R"({"id":"m","status":"completed","name":"meal"})", false},
      {R"({"id":"m","status":"failed","name":"meal","piecesEaten":2})", false},
      {R"({"id":7,"status":"completed","name":"meal","piecesEaten":2})", false},
      {R"({"id":"","status":"completed","name":"meal","piecesEaten":2})", false},
      {R"({"id":"m","status":"completed","name":"Meal","piecesEaten":2})", false},
  };
  for (const auto& c : cases) {
    LifeRig rig;
    add_pending(rig.state, "meal", 9e9);
    rig.state.apply_routine_result(Json::parse(c.result));
    EXPECT_EQ(rig.state.wants[0].ready, c.applied ? 1 : 0) << c.result;
    EXPECT_EQ(encounter_list(rig.state), c.applied ? std::vector<std::string>{"t2:taste"} : std::vector<std::string>{})
        << c.result;
    if (c.applied) {
      // Evidence from a routine is named "result:routine:" plus the routine id.
      EXPECT_EQ(rig.state.evidence[0].id, "result:routine:m");
    }
  }
  for (const auto& [id, applied] : {std::pair{id_100, true}, std::pair{id_101, false}}) {
    LifeRig rig;
    // A "toy" routine needs no piecesEaten, and on success it leaves an encounter touching t1.
    rig.state.apply_routine_result(Json{{"id", id}, {"status", "completed"}, {"name", "toy"}});
    EXPECT_EQ(encounter_list(rig.state), applied ? std::vector<std::string>{"t1:touch"} : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace pimlet
