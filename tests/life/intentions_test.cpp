/*
 * Tests the pieces beneath arbitration: normalising a stored engine and building a working engine
 * at a given now. It also covers deriving a desire's key and ranked score, creating a committed
 * intention, and filing an ended intention into the bounded deferred list or dropping it. The last
 * piece is refreshing the current intention. Results are compared as dumped JSON text, so key
 * order and the .0 of stored doubles are part of what is checked.
 */
#include "life/intentions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pimlet {
namespace {

using Json = nlohmann::ordered_json;

const Json nearby_ball = Json::parse(R"({"objects":{"nearby":[{"id":"t1","name":"ball"}]}})");

std::vector<std::string> event_names(const IntentionEngine& engine) {
  std::vector<std::string> names;
  for (const auto& event : engine.events) names.push_back(event.name);
  return names;
}

TEST(Intentions, EngineViewAndWorkingForm) {
  struct Case {
    const char* engine;
    const char* view;
    const char* working;
  };
  // The view turns dispatchSeq text into a double and replaces a zero or empty current, deferred
  // or dispatchSeq with null, [] and 0. It keeps a wrong shape such as 5 or "x", which the working
  // engine then reads as empty.
  const Case cases[] = {
      {"{}", R"({"current":null,"deferred":[],"dispatchSeq":0.0})", R"({"current":null,"deferred":[],"dispatchSeq":0.0})"},
      {R"({"dispatchSeq":"3","deferred":[{"id":"a"}],"current":{"id":"c"}})",
       R"({"current":{"id":"c"},"deferred":[{"id":"a"}],"dispatchSeq":3.0})",
       R"({"current":{"id":"c"},"deferred":[{"id":"a"}],"dispatchSeq":3.0})"},
      {R"({"current":0,"deferred":"","dispatchSeq":"x"})", R"({"current":null,"deferred":[],"dispatchSeq":0.0})",
       R"({"current":null,"deferred":[],"dispatchSeq":0.0})"},
      // Shapes no operation could write through are read as no current intention and no deferred ones.
      {R"({"current":5,"deferred":"x"})", R"({"current":5,"deferred":"x","dispatchSeq":0.0})",
       R"({"current":null,"deferred":[],"dispatchSeq":0.0})"},
  };
  for (const auto& c : cases) {
    const Json view = engine_view(Json::parse(c.engine));
    EXPECT_EQ(view.dump(), c.view) << c.engine;
    const IntentionEngine engine = make_intention_engine(view, 5);
    EXPECT_EQ(intention_engine_to_json(engine).dump(), c.working) << c.engine;
    EXPECT_EQ(engine.now, 5);
    EXPECT_TRUE(engine.events.empty());
  }
}

TEST(Intentions, KeysAndScores) {
  // The key joins trimmed ruleId, action and targetId with colons. A number is written as text,
  // and missing or null parts are left empty.
  EXPECT_EQ(intention_key(Json::parse(R"({"ruleId":"r","action":"F"})")), "r:F:");
  EXPECT_EQ(intention_key(Json::object()), "::");
  EXPECT_EQ(intention_key(Json::parse(R"({"ruleId":7,"action":" F ","targetId":null})")), "7:F:");

  struct Case {
    const char* desire;
    bool committed;
    const char* expected;
  };
  // A score is a tier base plus salience, plus 0.12 when committed. The bases are command 80,
  // autonomous 50, reflex 100 and idle 25, which also covers missing or blank tiers. Text salience
  // is read as a number, while negative or non-finite salience becomes 0, so "0.7" gives 50.7 and
  // a committed 0.7 gives 50.82.
  const Case cases[] = {
      {R"({"tier":"command","salience":-2})", true,
       R"({"tier":"command","salience":0.0,"committed":true,"commitmentBonus":0.12,"effectiveScore":80.12})"},
      {"{}", false, R"({"committed":false,"tier":"idle","salience":0.0,"commitmentBonus":0.0,"effectiveScore":25.0})"},
      {R"({"tier":"autonomous","salience":"0.7","committed":"x"})", false,
       R"({"tier":"autonomous","salience":0.7,"committed":false,"commitmentBonus":0.0,"effectiveScore":50.7})"},
      {R"({"tier":"autonomous","salience":0.7})", true,
       R"({"tier":"autonomous","salience":0.7,"committed":true,"commitmentBonus":0.12,"effectiveScore":50.82})"},
      {R"({"tier":"reflex","salience":"1e999"})", false,
       R"({"tier":"reflex","salience":0.0,"committed":false,"commitmentBonus":0.0,"effectiveScore":100.0})"},
      {R"({"tier":"  ","salience":3})", false,
       R"({"tier":"idle","salience":3.0,"committed":false,"commitmentBonus":0.0,"effectiveScore":28.0})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commit_intention(Json::parse(c.desire), c.committed).dump(), c.expected)
        << c.desire;
  }
}

TEST(Intentions, CreatedIntention) {
  IntentionEngine engine = make_intention_engine(
      Json::parse(R"({"deferred":[{"ruleId":"X","action":"F","targetId":"t1","id":"old"},)"
                  R"({"ruleId":"Y","action":"F","targetId":"t1","id":"other"}]})"),
      1000);
  const Json desire = Json::parse(
      R"({"id":"X","ruleId":"X","action":"F","targetId":"t1","salience":0.7,"tier":"autonomous",)"
      R"("allowAutonomousAction":true,"validation":{"ok":true}})");
  // Creation removes the deferred entry with the same key, X:F:t1, and leaves Y alone. The id
  // joins the desire id with now.
  const Json intention = create_intention(engine, desire);
  EXPECT_EQ(intention.dump(),
            R"({"id":"intention:X:1000","desireId":"X","ruleId":"X","action":"F","targetId":"t1",)"
            R"("completionPolicy":"action_result","tier":"autonomous","state":"committed","salience":0.7,)"
            R"("committedAt":1000.0,"updatedAt":1000.0,"reactivationCount":0.0,"actionAttempts":0,)"
            R"("actionDispatchedAt":0,"actionDispatchDeadlineAt":0,"actionLastProgressAt":0,"lastDispatch":null,)"
            R"("lease":{"interruptible":true,"preemptionCost":0.0},"desire":)" +
                desire.dump() + "}");
  EXPECT_EQ(engine.deferred.dump(), R"([{"ruleId":"Y","action":"F","targetId":"t1","id":"other"}])");

  // Without autonomy, a blank completionPolicy becomes manual and a missing tier becomes idle.
  // Text reactivationCount becomes a number, and preemptionCost is carried into the lease. No
  // desireId is written when the desire has no id, and a numeric id is written as text.
  const Json manual = create_intention(
      engine, Json::parse(R"({"allowAutonomousAction":false,"completionPolicy":"  ","reactivationCount":"2",)"
                          R"("preemptionCost":0.5,"reason":"because"})"));
  EXPECT_EQ(manual["id"], "intention::1000");
  EXPECT_EQ(manual["completionPolicy"], "manual");
  EXPECT_EQ(manual["tier"], "idle");
  EXPECT_EQ(manual["reason"], "because");
  EXPECT_EQ(manual["reactivationCount"].dump(), "2.0");
  EXPECT_EQ(manual["lease"].dump(), R"({"interruptible":true,"preemptionCost":0.5})");
  EXPECT_FALSE(manual.contains("desireId"));
  EXPECT_EQ(create_intention(engine, Json::parse(R"({"id":1.5})"))["id"], "intention:1.5:1000");
}

TEST(Intentions, DeferOrAbandon) {
  struct Case {
    const char* name;
    const char* intention;
    const char* reason;
    const char* event;
    double reactivate_after = 0;  // of the kept entry, when deferred
    const char* kind = "";
    double expires = 0;
  };
  // Crime risk without a target defers for return as soon as detection risk is gone. Visibility
  // needs a target, and a target that is not nearby means abandonment. Kept entries expire
  // 86400000 ms after now unless the intention's own deferredTtlMs, or failing that its desire's,
  // is set. They return 60000 ms later when the target is visible, or 5000 ms later after a player
  // command conflict.
  const Case cases[] = {
      {"crime risk without a target", R"({"id":"i","targetId":""})", "crime_risk", "deferred", 1000,
       "no_detection_risk", 1000 + 86'400'000},
      {"visibility without a target", R"({"id":"i","targetId":""})", "target_visible", "abandoned"},
      {"target gone", R"({"id":"i","targetId":"t5"})", "crime_risk", "abandoned"},
      {"path", R"({"id":"i","targetId":"t1"})", "target_visible", "deferred", 61'000, "target_visible",
       1000 + 86'400'000},
      {"desire's time to live", R"({"id":"i","targetId":"t1","desire":{"deferredTtlMs":"500"}})", "timeout",
       "deferred", 61'000, "target_visible", 1500},
      {"own time to live first", R"({"id":"i","targetId":"t1","deferredTtlMs":7,"desire":{"deferredTtlMs":500}})",
       "timeout", "deferred", 61'000, "target_visible", 1007},
      {"overridden command", R"({"id":"i","targetId":"t1","tier":"command"})", "player_command_conflict",
       "abandoned"},
      {"overridden autonomous, back once already", R"({"id":"i","targetId":"t1","reactivationCount":1})",
       "player_command_conflict", "deferred", 6000, "target_visible", 1000 + 86'400'000},
      {"back once already", R"({"id":"i","targetId":"t1","reactivationCount":1})", "target_visible", "abandoned"},
      {"back once already, as text", R"({"id":"i","targetId":"t1","reactivationCount":"1"})", "crime_risk",
       "abandoned"},
  };
  // An intention that has already come back once is abandoned, even when the count is text. The
  // exception is an autonomous one overridden by a player command, which defers again; an
  // overridden command is abandoned.
  for (const auto& c : cases) {
    IntentionEngine engine = make_intention_engine(engine_view(Json::object()), 1000);
    defer_or_abandon_intention(engine, Json::parse(c.intention), c.reason, nearby_ball);
    ASSERT_EQ(engine.events.size(), 1u) << c.name;
    EXPECT_EQ(engine.events[0].name, c.event) << c.name;
    EXPECT_EQ(engine.events[0].key, intention_key(Json::parse(c.intention))) << c.name;
    if (std::string(c.event) == "abandoned") {
      EXPECT_TRUE(engine.deferred.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(engine.deferred.size(), 1u) << c.name;
    const Json& entry = engine.deferred[0];
    EXPECT_EQ(entry["state"], "deferred") << c.name;
    EXPECT_EQ(entry["deferredAt"].dump(), "1000.0") << c.name;
    EXPECT_EQ(entry["expiresAt"].get<double>(), c.expires) << c.name;
    EXPECT_EQ(entry["reactivateAfterAt"].get<double>(), c.reactivate_after) << c.name;
    EXPECT_EQ(entry["deferReason"], c.reason) << c.name;
    EXPECT_EQ(entry["reactivation"].dump(), std::string(R"({"kind":")") + c.kind + "\"}") << c.name;
  }
}

TEST(Intentions, DeferredListKeepsTheStrongestFour) {
  // The deferred list holds four entries ordered from strongest salience. A newcomer no stronger
  // than the weakest, whether tied at 0.2 or below at 0.1, is abandoned. Salience 0.35 lands
  // between 0.4 and 0.3 and pushes out k0 at 0.2.
  for (const double salience : {0.1, 0.2}) {
    IntentionEngine engine = make_intention_engine(engine_view(Json::object()), 1000);
    for (int i = 0; i < 4; ++i) {
      const Json kept = {{"id", "k" + std::to_string(i)}, {"ruleId", "k" + std::to_string(i)}, {"targetId", "t1"},
                         {"salience", 0.2 + i * 0.1}};
      defer_or_abandon_intention(engine, kept, "target_visible", nearby_ball);
    }
    const Json weakest = {{"id", "w"}, {"ruleId", "w"}, {"targetId", "t1"}, {"salience", salience}};
    defer_or_abandon_intention(engine, weakest, "target_visible", nearby_ball);
    EXPECT_EQ(event_names(engine),
              (std::vector<std::string>{"deferred", "deferred", "deferred", "deferred", "abandoned"}));
    ASSERT_EQ(engine.deferred.size(), 4u);
    EXPECT_EQ(engine.deferred[0]["id"], "k3");
    EXPECT_EQ(engine.deferred[3]["id"], "k0");

    const Json strong = {{"id", "s"}, {"ruleId", "s"}, {"targetId", "t1"}, {"salience", 0.35}};
    defer_or_abandon_intention(engine, strong, "target_visible", nearby_ball);
    EXPECT_EQ(engine.events.back().name, "deferred");
    EXPECT_EQ(engine.deferred[2]["id"], "s");
    EXPECT_EQ(engine.deferred[3]["id"], "k1");
  }
}

TEST(Intentions, ContinueTakesTheRankedScore) {
  // Continuing marks the intention executing, stamps updatedAt with now, and takes salience,
  // effectiveScore and the ranked desire from the new ranking. With no current intention, nothing
  // is created.
  IntentionEngine engine = make_intention_engine(
      Json::parse(R"({"current":{"id":"c","state":"committed","salience":0.1,"updatedAt":1.0}})"), 2000);
  const Json ranked = commit_intention(Json::parse(R"({"tier":"autonomous","salience":0.7})"), true);
  continue_intention(engine, ranked);
  EXPECT_EQ(engine.current.dump(),
            R"({"id":"c","state":"executing","salience":0.7,"updatedAt":2000.0,"effectiveScore":50.82,"desire":)" +
                ranked.dump() + "}");
  IntentionEngine empty = make_intention_engine(engine_view(Json::object()), 2000);
  continue_intention(empty, ranked);
  EXPECT_TRUE(empty.current.is_null());
}

}  // namespace
}  // namespace pimlet
