/*
 * Runs arbitrate_intentions and apply_action_status through whole lifetimes of an intention. A
 * desire above the commit floor is committed and, when validated for autonomous action, dispatched
 * with a sequence number, deadline and dispatch id. Later passes continue, retry, time out, defer,
 * preempt or abandon it, and deferred entries return when due. Each test moves engine.now forward
 * by hand and clears engine.events between passes, so only one pass's event names are compared.
 * Arbitration returns true only for passes that dispatched an action.
 */
#include "life/intention_arbitration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pimlet {
namespace {

using Json = nlohmann::ordered_json;

// Target t1, which every desire below names, is nearby in this world; deferred entries whose
// target is not nearby are dropped.
const Json nearby_ball = Json::parse(R"({"objects":{"nearby":[{"id":"t1","name":"ball"}]}})");

// The desire passes validation and its ruleId equals its id, so its intention key is id:F:t1. The
// autonomous tier puts the score base at 50, so salience 0.7 ranks at 50.7.
Json desire(const std::string& id, double salience, const std::string& tier = "autonomous") {
  return {{"id", id},
          {"ruleId", id},
          {"action", "F"},
          {"targetId", "t1"},
          {"salience", salience},
          {"tier", tier},
          {"allowAutonomousAction", true},
          {"validation", {{"ok", true}, {"arguments", {{"targetId", "t1"}}}}}};
}

std::vector<std::string> event_names(const IntentionEngine& engine) {
  std::vector<std::string> names;
  for (const auto& event : engine.events) names.push_back(event.name);
  return names;
}

using Names = std::vector<std::string>;

// An engine whose want "w1" (salience 0.7) was committed and dispatched at 1000, moved on to now.
IntentionEngine dispatched_at_1000(double now) {
  // One pass commits and dispatches the desire. Clearing events keeps that pass out of later
  // comparisons, while dispatch_seq stays at 1.
  IntentionEngine engine = make_intention_engine(engine_view(Json::object()), 1000);
  EXPECT_TRUE(arbitrate_intentions(engine, nearby_ball, desire("w1", 0.7)));
  engine.now = now;
  engine.events.clear();
  return engine;
}

TEST(IntentionArbitration, CommitsAndDispatches) {
  IntentionEngine engine = dispatched_at_1000(1000);
  EXPECT_EQ(engine.dispatch_seq, 1);
  EXPECT_EQ(engine.current["state"], "executing");
  // The score is the autonomous base 50 plus salience 0.7. The 0.12 commitment bonus only shows on
  // later passes, as the 50.82 further down does.
  EXPECT_EQ(engine.current["effectiveScore"].dump(), "50.7");
  EXPECT_EQ(engine.current["actionAttempts"].dump(), "1.0");
  // The deadline is dispatch time plus the 120000 ms timeout: 1000 + 120000 = 121000. The dispatch
  // id joins the intention id, the attempt and the sequence.
  EXPECT_EQ(engine.current["lastDispatch"].dump(),
            R"({"seq":1.0,"intentionId":"intention:w1:1000","desireId":"w1","attempt":1.0,"actionId":"F",)"
            R"("dispatchId":"intention:w1:1000:attempt:1:seq:1","timeoutMs":120000.0,"deadlineAt":121000.0})");
  EXPECT_EQ(intention_engine_to_json(engine)["dispatchSeq"].dump(), "1.0");

  IntentionEngine fresh = make_intention_engine(engine_view(Json::object()), 1000);
  EXPECT_TRUE(arbitrate_intentions(fresh, nearby_ball, desire("w1", 0.7)));
  EXPECT_EQ(event_names(fresh), (Names{"committed", "action_dispatched"}));
}

TEST(IntentionArbitration, DesiresThatDoNotDispatch) {
  struct Case {
    const char* name;
    Json desire;
    bool committed;
  };
  // Validation must be present with ok exactly true, so the string "true" is refused. A desire
  // with allowAutonomousAction false still commits but is not dispatched, and 0.44 sits below the
  // commit floor.
  Json unvalidated = desire("w1", 0.7);
  unvalidated.erase("validation");
  Json refused = desire("w1", 0.7);
  refused["validation"]["ok"] = "true";
  Json manual = desire("w1", 0.7);
  manual["allowAutonomousAction"] = false;
  const Case cases[] = {
      {"below the commit floor", desire("w1", 0.44), false},
      {"no validation", unvalidated, false},
      {"validation not exactly true", refused, false},
      {"not autonomous", manual, true},
      {"not an object", Json::array({1}), false},
  };
  for (const auto& c : cases) {
    IntentionEngine engine = make_intention_engine(engine_view(Json::object()), 1000);
    EXPECT_FALSE(arbitrate_intentions(engine, nearby_ball, c.desire)) << c.name;
    EXPECT_EQ(engine.current.is_object(), c.committed) << c.name;
    EXPECT_EQ(engine.dispatch_seq, 0) << c.name;
    if (c.committed) {
      EXPECT_EQ(engine.current["state"], "committed") << c.name;
    }
  }
}

TEST(IntentionArbitration, TimedOutActionIsSentAgainThenDeferred) {
  // At 120999 the 121000 deadline has not passed, so the pass only continues. At exactly 121000
  // the action is sent again as attempt 2 with sequence 2 and a new deadline of 121000 + 120000 =
  // 241000.
  IntentionEngine engine = dispatched_at_1000(120'999);
  EXPECT_FALSE(arbitrate_intentions(engine, nearby_ball, desire("w1", 0.7)));
  EXPECT_EQ(event_names(engine), (Names{"continued"}));

  engine.now = 121'000;
  engine.events.clear();
  EXPECT_TRUE(arbitrate_intentions(engine, nearby_ball, desire("w1", 0.7)));
  EXPECT_EQ(event_names(engine), (Names{"action_retry", "continued", "action_dispatched"}));
  EXPECT_EQ(engine.current["lastDispatch"]["attempt"].dump(), "2.0");
  EXPECT_EQ(engine.current["lastDispatch"]["dispatchId"], "intention:w1:1000:attempt:2:seq:2");
  EXPECT_EQ(engine.current["actionDispatchDeadlineAt"].dump(), "241000.0");

  // A second missed deadline ends the intention. It is timed out and deferred with
  // reactivateAfterAt 241000 + 60000 = 301000, leaving no current intention.
  engine.now = 241'000;
  engine.events.clear();
  EXPECT_FALSE(arbitrate_intentions(engine, nearby_ball, desire("w1", 0.7)));
  EXPECT_EQ(event_names(engine), (Names{"timed_out", "deferred"}));
  EXPECT_TRUE(engine.current.is_null());
  ASSERT_EQ(engine.deferred.size(), 1u);
  EXPECT_EQ(engine.deferred[0]["state"], "deferred");
  EXPECT_EQ(engine.deferred[0]["timeoutReason"], "action_result_timeout");
  EXPECT_EQ(engine.deferred[0]["deferReason"], "action_result_timeout");
  EXPECT_EQ(engine.deferred[0]["reactivateAfterAt"].dump(), "301000.0");

  // The want's own desire returns only through its deferred entry, once that is due.
  engine.now = 300'999;
  engine.events.clear();
  // Offering the same desire before 301000 does not recommit it. At 301000 the deferred entry is
  // taken back, counted as a reactivation, marked reactivated and dispatched as sequence 3.
  EXPECT_FALSE(arbitrate_intentions(engine, nearby_ball, desire("w1", 0.7)));
  EXPECT_TRUE(engine.current.is_null());
  engine.now = 301'000;
  EXPECT_TRUE(arbitrate_intentions(engine, nearby_ball, desire("w1", 0.7)));
  EXPECT_EQ(engine.current["reactivationCount"].dump(), "1.0");
  EXPECT_EQ(engine.current["desire"]["reactivated"], true);
  EXPECT_TRUE(engine.deferred.empty());
  EXPECT_EQ(engine.current["lastDispatch"]["seq"].dump(), "3.0");
}

TEST(IntentionArbitration, CurrentIntentionAgainstChallengers) {
  struct Case {
    const char* name;
    Json challenger;
    bool preempted;
  };
  // The current w1 scores 50.82 with its commitment bonus. w2 at 0.85 scores 50.85, too little
  // above that, while 0.95 scores 50.95 and wins. A command scores 80.45 at salience 0.45, but at
  // 0.44 it is under the commit floor despite its tier.
  const Case cases[] = {
      {"weaker", desire("w2", 0.5), false},
      {"within the margin", desire("w2", 0.85), false},
      {"stronger", desire("w2", 0.95), true},
      {"a command", desire("w2", 0.45, "command"), true},
      {"a command below the floor", desire("w2", 0.44, "command"), false},
  };
  for (const auto& c : cases) {
    IntentionEngine engine = dispatched_at_1000(2000);
    const bool dispatched = arbitrate_intentions(engine, nearby_ball, c.challenger);
    EXPECT_EQ(dispatched, c.preempted) << c.name;
    if (c.preempted) {
      // Preemption defers the old intention first, with reason preempted_by_stronger_desire, then
      // commits and dispatches the challenger as sequence 2.
      EXPECT_EQ(event_names(engine), (Names{"deferred", "committed", "action_dispatched"})) << c.name;
      EXPECT_EQ(engine.current["desireId"], "w2") << c.name;
      EXPECT_EQ(engine.current["lastDispatch"]["seq"].dump(), "2.0") << c.name;
      ASSERT_EQ(engine.deferred.size(), 1u) << c.name;
      EXPECT_EQ(engine.deferred[0]["desireId"], "w1") << c.name;
      EXPECT_EQ(engine.deferred[0]["deferReason"], "preempted_by_stronger_desire") << c.name;
    } else {
      // It goes on, but a continued intention is not sent again.
      EXPECT_EQ(event_names(engine), (Names{"continued"})) << c.name;
      EXPECT_EQ(engine.current["desireId"], "w1") << c.name;
      EXPECT_EQ(engine.current["effectiveScore"].dump(), "50.82") << c.name;
      EXPECT_TRUE(engine.deferred.empty()) << c.name;
    }
  }
}

TEST(IntentionArbitration, StaleCommitmentIsAbandoned) {
  // An intention committed at 1000 but never dispatched only continues at 5999. It is abandoned at
  // 6000, 5000 ms after the commit, even though the desire offered then allows autonomous action.
  Json manual = desire("w1", 0.7);
  manual["allowAutonomousAction"] = false;
  for (const double later : {5999.0, 6000.0}) {
    IntentionEngine engine = make_intention_engine(engine_view(Json::object()), 1000);
    EXPECT_FALSE(arbitrate_intentions(engine, nearby_ball, manual));
    engine.now = later;
    engine.events.clear();
    EXPECT_FALSE(arbitrate_intentions(engine, nearby_ball, desire("w1", 0.7)));
    if (later < 6000) {
      EXPECT_EQ(event_names(engine), (Names{"continued"}));
      EXPECT_EQ(engine.current["state"], "executing");
    } else {
      EXPECT_EQ(event_names(engine), (Names{"abandoned"}));
      EXPECT_TRUE(engine.current.is_null());
    }
  }
}

TEST(IntentionArbitration, DeferredEntriesReturnOneAtATime) {
  // Each entry is due from 500 and expires far ahead, and each carries its own desire at salience
  // 0.6. Its reactivation kind decides the conditions under which it may return.
  auto entry = [](const std::string& id, const Json& reactivation) {
    Json intention = {{"id", "intention:" + id}, {"ruleId", id},          {"action", "F"},
                      {"targetId", "t1"},         {"state", "deferred"},  {"expiresAt", 9e9},
                      {"reactivateAfterAt", 500}, {"reactivation", reactivation}};
    intention["desire"] = desire(id, 0.6);
    return intention;
  };
  const Json no_risk = {{"kind", "no_detection_risk"}};
  const Json visible = {{"kind", "target_visible"}};
  Json view = engine_view(Json::object());
  // With no desire offered, only the first due entry in list order returns; the rest stay deferred
  // for later passes.
  view["deferred"] = Json::array({entry("a", no_risk), entry("b", visible)});
  IntentionEngine engine = make_intention_engine(view, 1000);
  EXPECT_TRUE(arbitrate_intentions(engine, nearby_ball, Json::object()));
  EXPECT_EQ(engine.current["desireId"], "a");
  EXPECT_EQ(engine.current["desire"]["reactivated"], true);
  ASSERT_EQ(engine.deferred.size(), 1u);
  EXPECT_EQ(engine.deferred[0]["ruleId"], "b");

  // Detection risk holds the first back; expired entries and those whose target left are dropped.
  Json risky = Json::parse(R"({"objects":{"nearby":[{"id":"t1"}]},"crime":{"detectionRisk":0.2}})");
  Json expired = entry("c", visible);
  // An expiresAt equal to now already counts as expired.
  expired["expiresAt"] = 1000;
  Json gone = entry("d", visible);
  gone["targetId"] = "t5";
  view["deferred"] = Json::array({expired, gone, entry("a", no_risk), entry("b", visible)});
  IntentionEngine held = make_intention_engine(view, 1000);
  // Detection risk 0.2 holds back a, whose kind is no_detection_risk, so b is reactivated and a
  // stays deferred. The expired c and the targetless d leave the list.
  EXPECT_TRUE(arbitrate_intentions(held, risky, Json::object()));
  EXPECT_EQ(held.current["desireId"], "b");
  ASSERT_EQ(held.deferred.size(), 1u);
  EXPECT_EQ(held.deferred[0]["ruleId"], "a");
}

TEST(IntentionArbitration, MisshapenStoredEngine) {
  // Written by hand or cut short: the pass must not throw setting members on a number or appending to
  // a string.
  for (const char* stored : {R"({"current":5,"deferred":"x"})", R"({"current":[1],"deferred":{"a":1}})",
                             R"({"current":"c","deferred":[7,null,"x"]})"}) {
    // A current that is not an object and a deferred that is not an array are read as none. So w1
    // commits, deferred becomes an empty array, and a later observed failure defers without
    // throwing.
    IntentionEngine engine = make_intention_engine(engine_view(Json::parse(stored)), 1000);
    EXPECT_TRUE(arbitrate_intentions(engine, nearby_ball, desire("w1", 0.7))) << stored;
    EXPECT_EQ(engine.current["desireId"], "w1") << stored;
    EXPECT_EQ(engine.deferred, Json::array()) << stored;
    EXPECT_EQ(apply_action_status(engine, nearby_ball, Json{{"status", "failed"}, {"reason", "observed"}, {"seq", 1}}),
              "deferred")
        << stored;
  }
}

TEST(IntentionArbitration, DispatchNeedsThisPassesCommitment) {
  // With the events cleared, dispatch is refused. It is also refused for a null candidate and
  // after a commit under another key, w2:F:t1 rather than w1:F:t1. It goes ahead once an
  // action_retry is recorded, raising dispatch_seq to 2.
  IntentionEngine engine = dispatched_at_1000(2000);
  const Json candidate = desire("w1", 0.7);
  EXPECT_FALSE(dispatch_intention_action(engine, &candidate));
  EXPECT_FALSE(dispatch_intention_action(engine, nullptr));
  record_intention_event(engine, "committed", "w2:F:t1");
  EXPECT_FALSE(dispatch_intention_action(engine, &candidate));
  record_intention_event(engine, "action_retry", "");
  EXPECT_TRUE(dispatch_intention_action(engine, &candidate));
  EXPECT_EQ(engine.dispatch_seq, 2);
}

TEST(IntentionArbitration, ActionStatusOutcomes) {
  const std::string dispatch_id = "intention:w1:1000:attempt:1:seq:1";
  struct Case {
    const char* name;
    Json result;
    const char* outcome;
    bool current_kept;
    const char* tier = "autonomous";
    double reactivations = 0;
  };
  // A result counts only when tied to the current dispatch. Valid ties are a dispatchId at top
  // level or under runtime (not under arguments' _runtime), or seq even as text. A dispatch id of
  // another form counts only when actionId is F, and an id plus a target naming t1 counts in any
  // case. An unmatched result leaves current exactly as it was.
  const Case cases[] = {
      {"completed", {{"status", "completed"}, {"dispatchId", dispatch_id}}, "satisfied", false},
      {"another dispatch", {{"status", "completed"}, {"dispatchId", "intention:w1:1000:attempt:1:seq:2"}},
       "unmatched", true},
      {"another intention", {{"status", "completed"}, {"intentionId", "intention:w9:1"}}, "unmatched", true},
      {"runtime record", {{"status", "completed"}, {"runtime", {{"dispatchId", dispatch_id}}}}, "satisfied", false},
      {"arguments' runtime",
       {{"status", "completed"}, {"arguments", {{"_runtime", {{"dispatchId", "x"}}}}}},
       "unmatched",
       true},
      {"page's own id, same action", {{"status", "completed"}, {"dispatchId", "jar-native-3"}, {"actionId", "F"}},
       "satisfied", false},
      {"page's own id, other action", {{"status", "completed"}, {"dispatchId", "JAR-3-4"}, {"actionId", "P"}},
       "unmatched", true},
      {"same seq", {{"status", "completed"}, {"seq", "1"}}, "satisfied", false},
      {"other seq", {{"status", "completed"}, {"seq", 2}}, "unmatched", true},
      {"same target in another form", {{"status", "done"}, {"id", "F"}, {"targetId", "T1"}}, "satisfied", false},
      {"other target", {{"status", "done"}, {"id", "F"}, {"targetId", "t2"}}, "unmatched", true},
      {"no action", {{"status", "done"}}, "unmatched", true},
      {"blocked path", {{"status", "failed"}, {"reason", "path_blocked"}, {"seq", 1}}, "deferred", false},
      {"blocked path, back once already",
       {{"status", "failed"}, {"reason", "path_blocked"}, {"seq", 1}},
       "failed",
       false,
       "autonomous",
       1},
      {"native time-out", {{"status", "failed"}, {"reason", "path_blocked"}, {"seq", 1},
                           {"message", "Native Action TIMED OUT before completion"}},
       "failed", false},
      {"no class", {{"status", "failed"}, {"seq", 1}}, "failed", false},
      {"overridden", {{"status", "cancelled"}, {"resumeWhenAvailable", true}, {"seq", 1}}, "deferred", false},
      {"overridden command",
       {{"status", "cancelled"}, {"resumeWhenAvailable", true}, {"seq", 1}},
       "failed",
       false,
       "command"},
      {"accepted", {{"status", "accepted"}, {"leaseMs", 0}, {"timeoutMs", 30000}, {"seq", 1}}, "in_progress", true},
  };
  for (const auto& c : cases) {
    IntentionEngine engine = dispatched_at_1000(5000);
    // Tier and reactivation count are set on the dispatched intention because they decide between
    // deferring and failing. A blocked path fails once the intention has come back before, or when
    // the message reports a native time-out. Overridden commands fail too.
    engine.current["tier"] = c.tier;
    engine.current["reactivationCount"] = c.reactivations;
    const Json before = engine.current;
    EXPECT_EQ(apply_action_status(engine, nearby_ball, c.result), c.outcome) << c.name;
    EXPECT_EQ(engine.current.is_object(), c.current_kept) << c.name;
    if (std::string(c.outcome) == "unmatched") {
      EXPECT_EQ(engine.current, before) << c.name;
    }
    // Deferred entries record the failure time, the raw result and the failure reason.
    // path_blocked reactivates at 5000 + 60000 = 65000, and a resumable cancellation, as
    // action_cancelled, at 5000 + 5000 = 10000.
    if (std::string(c.outcome) == "deferred") {
      ASSERT_EQ(engine.deferred.size(), 1u) << c.name;
      const Json& entry = engine.deferred[0];
      EXPECT_EQ(entry["failedAt"].dump(), "5000.0") << c.name;
      EXPECT_EQ(entry["result"], c.result) << c.name;
      const bool overridden = c.result["status"] == "cancelled";
      EXPECT_EQ(entry["state"], "deferred") << c.name;
      EXPECT_EQ(entry["failureReason"], overridden ? "action_cancelled" : "path_blocked") << c.name;
      EXPECT_EQ(entry["reactivateAfterAt"].get<double>(), overridden ? 10'000 : 65'000) << c.name;
    }
    if (std::string(c.outcome) == "failed") {
      EXPECT_TRUE(engine.deferred.empty()) << c.name;
    }
  }

  IntentionEngine engine = dispatched_at_1000(5000);
  // Acceptance moves the deadline to now plus timeoutMs, 5000 + 30000 = 35000, and records
  // progress. A running report with a negative progress timeout falls back to 120000, giving
  // 125000.
  EXPECT_EQ(apply_action_status(engine, nearby_ball, Json{{"status", "accepted"}, {"leaseMs", 0}, {"timeoutMs", 30000}, {"seq", 1}}),
            "in_progress");
  EXPECT_EQ(engine.current["actionDispatchDeadlineAt"].dump(), "35000.0");
  EXPECT_EQ(engine.current["actionLastProgressAt"].dump(), "5000.0");
  EXPECT_EQ(engine.current["lastActionStatus"], "started");
  EXPECT_EQ(apply_action_status(engine, nearby_ball, Json{{"status", "running"}, {"progressTimeoutMs", -1}, {"seq", 1}}),
            "in_progress");
  EXPECT_EQ(engine.current["actionDispatchDeadlineAt"].dump(), "125000.0");

  // With no current intention, every result is unmatched.
  IntentionEngine idle = make_intention_engine(engine_view(Json::object()), 5000);
  EXPECT_EQ(apply_action_status(idle, nearby_ball, Json{{"status", "completed"}}), "unmatched");
}

}  // namespace
}  // namespace pimlet
