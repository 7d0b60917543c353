/*
 * Tests LifeState's wants: turning reply wants into wants, ignoring invalid or duplicate ones,
 * expiry, pruning caps, evidence, cancellation and deferral. It also covers adopting a plan into a
 * dispatched engine intention, settling running wants after a restart, and the full path through
 * an action result, a JSON save and reload, and lived context. LifeRig supplies the state and a
 * clock set through rig.time, which the tests show at 1000 before they move it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "life/life_state.h"
#include "tests/support/life_rig.h"

namespace pimlet {
namespace {

using Json = nlohmann::ordered_json;
using test::jar_block;
using test::LifeRig;

// The trigger defaults to "quiet", one the state accepts.
ReplyWant want_of(const char16_t* code, const char16_t* target, const char16_t* trigger = u"quiet") {
  return {code, target, trigger};
}

// Flattens wants into "id:status" strings so whole lists compare in one expectation.
std::vector<std::string> statuses(const LifeState& state) {
  std::vector<std::string> list;
  for (const Want& want : state.wants) list.push_back(want.id + ":" + want.status);
  return list;
}

using Texts = std::vector<std::string>;

TEST(Wants, ReplyWantBecomesAWant) {
  LifeRig rig;
  // Only the first of the two reply wants is taken. The new want gets seq 1, the id "w" plus that
  // number, the turn as source, and an expiry one day (86,400,000 ms) after the rig time of 1000.
  rig.state.apply_reply_action({want_of(u"F", u"t1"), want_of(u"P", u"t0")}, "turn-1", jar_block);
  ASSERT_EQ(rig.state.wants.size(), 1u);
  const Want& want = rig.state.wants[0];
  EXPECT_EQ(want.id, "w1");
  EXPECT_EQ(want.code + want.target + want.trigger + want.status + want.source, "Ft1quietpendingturn-1");
  EXPECT_EQ(want.created, 1000);
  EXPECT_EQ(want.expires, 1000 + 86'400'000);
  EXPECT_EQ(want.ready, 1);
  EXPECT_EQ(want.seq, 1u);
  EXPECT_FALSE(want.request);
  EXPECT_EQ(want.engine, Json::object());

  // A LifeState built from {} uses the bare sequence number as id, sets ready to 0 and creates at
  // time 0, so the expiry is exactly 86,400,000.
  LifeState no_hooks({});
  no_hooks.next_seq = 7;
  no_hooks.apply_reply_action({want_of(u"S", u"-", u"meal")}, "turn-2", u"");
  ASSERT_EQ(no_hooks.wants.size(), 1u);
  EXPECT_EQ(no_hooks.wants[0].id, "7");
  EXPECT_EQ(no_hooks.wants[0].ready, 0);
  EXPECT_EQ(no_hooks.wants[0].expires, 86'400'000);
}

TEST(Wants, ReplyWantsThatAreIgnored) {
  struct Case {
    const char* name;
    ReplyWant want;
    const char16_t* block;
  };
  // A target counts only at the start of a line that follows a line feed; the first line and a
  // line after a bare carriage return do not count. A second open want with the same code and
  // target is dropped whatever its trigger, and at most four wants can be open.
  const Case cases[] = {
      {"invalid code", want_of(u"E", u"t1"), jar_block},
      {"invalid trigger", want_of(u"F", u"t1", u"soon"), jar_block},
      {"target only on the first line", want_of(u"F", u"t0"), u"t0=bone"},
      {"target not in the block", want_of(u"F", u"t0"), u"x\nt1=ball"},
      {"target after a carriage return only", want_of(u"F", u"t0"), u"x\rt0=bone"},
      {"same code and target as an open want", want_of(u"L", u"t2", u"meal"), jar_block},
      {"a fifth open want", want_of(u"B", u"-"), jar_block},
  };
  for (const auto& c : cases) {
    LifeRig rig;
    rig.state.apply_reply_action({want_of(u"L", u"t2")}, "t", jar_block);
    // The setup's L:t2 and these three fill the four open slots.
    if (std::string(c.name) == "a fifth open want") {
      for (const char16_t* code : {u"S", u"W", u"G"}) rig.state.apply_reply_action({want_of(code, u"-")}, "t", u"");
      ASSERT_EQ(rig.state.wants.size(), 4u);
    }
    const std::size_t before = rig.state.wants.size();
    rig.state.apply_reply_action({c.want}, "t", c.block);
    EXPECT_EQ(rig.state.wants.size(), before) << c.name;
  }

  // A want that is no longer open does not block a new one.
  LifeRig rig;
  // A cancelled want is not open, so the same code and target is accepted again with the next id,
  // w2.
  rig.state.apply_reply_action({want_of(u"L", u"t2")}, "t", jar_block);
  rig.state.cancel_open_wants();
  rig.state.apply_reply_action({want_of(u"L", u"t2")}, "t", jar_block);
  EXPECT_EQ(statuses(rig.state), (Texts{"w1:cancelled", "w2:pending"}));
}

TEST(Wants, ExpiryAndPruning) {
  LifeRig rig;
  rig.state.apply_reply_action({want_of(u"S", u"-")}, "t", u"");
  // The want expires at 1000 + 86,400,000. It is still open one ms before that, and open_wants
  // drops it at that moment even before prune.
  rig.time = 1000 + 86'400'000 - 1;
  rig.state.prune();
  EXPECT_EQ(rig.state.open_wants().size(), 1u);
  rig.time += 1;
  EXPECT_TRUE(rig.state.open_wants().empty());
  rig.state.wants[0].request = "r";
  rig.state.wants[0].reason = "kept";
  // prune marks the want expired and clears its request, but keeps its reason.
  rig.state.prune();
  EXPECT_EQ(rig.state.wants[0].status, "expired");
  EXPECT_FALSE(rig.state.wants[0].request);
  EXPECT_EQ(rig.state.wants[0].reason, "kept");

  // 33 closed and 2 open: only the oldest closed one goes, the rest keep their order.
  LifeState state({});
  // 33 completed wants against a cap of 32 closed ones: the lowest by created then seq goes, which
  // is want 1 (created 5, lower seq than want 2).
  for (int i = 0; i < 35; ++i) {
    Want want;
    want.id = std::to_string(i);
    want.status = i == 3 || i == 20 ? "pending" : "completed";
    want.expires = 1e12;
    // Equal times are ordered by creation; want 1 was made before want 2 at the same time.
    want.created = i == 1 ? 5 : i == 2 ? 5 : 100 + i;
    want.seq = state.take_seq();
    state.wants.push_back(want);
  }
  state.prune();
  ASSERT_EQ(state.wants.size(), 32u + 2u);
  EXPECT_EQ(state.wants[0].id, "0");
  EXPECT_EQ(state.wants[1].id, "2");
  EXPECT_EQ(state.wants[2].id, "3");

  // Evidence is capped at 256, oldest by at first. e0 and e1 are newest at 9e9, so e2 (20) and e3
  // (30) go, and e4 moves to index 2.
  for (int i = 0; i < 258; ++i) {
    state.evidence.push_back({"e" + std::to_string(i), i < 2 ? 9e9 : 10.0 * i, state.take_seq()});
  }
  state.prune();
  ASSERT_EQ(state.evidence.size(), 256u);
  EXPECT_EQ(state.evidence[0].id, "e0");
  EXPECT_EQ(state.evidence[2].id, "e4");
}

TEST(Wants, Evidence) {
  LifeRig rig;
  // A repeated id is refused even later and keeps its first time of 1000. Each accepted entry
  // takes the next seq.
  EXPECT_TRUE(rig.state.add_evidence("result:a"));
  rig.time = 5000;
  EXPECT_FALSE(rig.state.add_evidence("result:a"));
  EXPECT_TRUE(rig.state.add_evidence("result:b"));
  ASSERT_EQ(rig.state.evidence.size(), 2u);
  EXPECT_EQ(rig.state.evidence[0].at, 1000);
  EXPECT_EQ(rig.state.evidence[1].seq, 2u);
}

TEST(Wants, CancelAndDefer) {
  LifeRig rig;
  rig.state.apply_reply_action({want_of(u"S", u"-")}, "turn-1", u"");
  rig.state.apply_reply_action({want_of(u"W", u"-")}, "turn-2", u"");
  rig.state.apply_reply_action({want_of(u"B", u"-")}, "turn-1", u"");
  rig.state.wants[2].status = "running";
  rig.state.wants[2].request = "r";
  // Cancelling a turn's wants covers running ones too, clearing their request and recording the
  // reason.
  rig.state.cancel_wants_of_turn("turn-1");
  EXPECT_EQ(statuses(rig.state), (Texts{"w1:cancelled", "w2:pending", "w3:cancelled"}));
  EXPECT_EQ(rig.state.wants[2].reason, "transcript revised");
  EXPECT_FALSE(rig.state.wants[2].request);

  rig.state.apply_reply_action({want_of(u"G", u"-")}, "turn-3", u"");
  rig.state.wants[3].status = "running";
  // Pending wants get retry_at = now + 45,000 (1000 + 45,000 = 46,000) and running ones are
  // skipped. A later retry_at is never moved earlier, so 90,000 survives at time 2000.
  rig.state.defer_pending_wants();
  EXPECT_EQ(rig.state.wants[1].retry_at, 46'000);
  EXPECT_EQ(rig.state.wants[3].retry_at, 0);
  rig.time = 2000;
  rig.state.defer_pending_wants();
  EXPECT_EQ(rig.state.wants[1].retry_at, 47'000);
  rig.state.wants[1].retry_at = 90'000;
  rig.state.defer_pending_wants();
  EXPECT_EQ(rig.state.wants[1].retry_at, 90'000);

  // cancel_open_wants cancels pending and running wants alike, with its own reason.
  rig.state.cancel_open_wants();
  EXPECT_EQ(statuses(rig.state), (Texts{"w1:cancelled", "w2:cancelled", "w3:cancelled", "w4:cancelled"}));
  EXPECT_EQ(rig.state.wants[3].reason, "asked to stop");
}

// The jar block serves as both the world objects and the reply block, so the single F:t1 want is
// ready and its target is nearby.
class AdoptPlan : public testing::Test {
 protected:
  void SetUp() override {
    rig.state.set_world_objects(jar_block);
    rig.state.apply_reply_action({want_of(u"F", u"t1")}, "turn-1", jar_block);
  }
  Want& want() { return rig.state.wants[0]; }

  // A plan for the want's own code and target, with one step.
  const Json fetch_ball = Json::parse(R"({"code":"F","target":"t1","steps":[{"code":"F","target":"t1"}]})");
  LifeRig rig;
};

TEST_F(AdoptPlan, DispatchesTheReadyWant) {
  // Adoption marks the want running, stores the request id and counts the attempt. Engine numbers
  // are stored as doubles, so counts dump as "1.0".
  EXPECT_TRUE(rig.state.adopt_plan("req-1", fetch_ball, false));
  EXPECT_EQ(want().status, "running");
  EXPECT_EQ(want().request, "req-1");
  EXPECT_EQ(want().attempts, 1);
  EXPECT_EQ(want().engine["dispatchSeq"].dump(), "1.0");
  EXPECT_EQ(want().engine["current"]["desire"].dump(),
            R"({"id":"w1","ruleId":"w1","action":"F","targetId":"t1","salience":0.7,"tier":"autonomous",)"
            R"("allowAutonomousAction":true,"validation":{"ok":true,"arguments":{"targetId":"t1"}},"committed":false,)"
            R"("commitmentBonus":0.0,"effectiveScore":50.7})");
  EXPECT_EQ(want().engine["current"]["lastDispatch"]["attempt"].dump(), "1.0");
}

TEST_F(AdoptPlan, PlansThatAreNotAdopted) {
  struct Case {
    const char* name;
    const char* plan;
  };
  // A plan is adopted only when it is an object whose code matches the want, whose target is a
  // string naming a nearby object, and that has at most one step.
  const Case cases[] = {
      {"no plan", "null"},
      {"two steps", R"({"code":"F","target":"t1","steps":[{"code":"F"},{"code":"D"}]})"},
      {"target not nearby", R"({"code":"F","target":"t5"})"},
      {"target nearby only as another type", R"({"code":"F","target":["t1"]})"},
      {"other code", R"({"code":"P","target":"t1"})"},
      {"no target", R"({"code":"F","target":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(rig.state.adopt_plan("req", Json::parse(c.plan), false)) << c.name;
    EXPECT_EQ(want().status, "pending") << c.name;
  }
  // A want that is not ready is refused even with force.
  rig.state.wants[0].ready = 0;
  EXPECT_FALSE(rig.state.adopt_plan("req", fetch_ball, true));
}

TEST_F(AdoptPlan, RetryTimeNeedsForce) {
  // retry_at is one ms past the rig time of 1000, so only force adopts the want, and the refusal
  // adds no attempt.
  want().retry_at = 1001;
  EXPECT_FALSE(rig.state.adopt_plan("req-1", fetch_ball, false));
  EXPECT_EQ(want().attempts, 0);
  EXPECT_TRUE(rig.state.adopt_plan("req-1", fetch_ball, true));
  EXPECT_EQ(want().status, "running");
}

TEST_F(AdoptPlan, NoDispatchLeavesTheWantUntouched) {
  // A deferred intention of the want's own key: its desire waits for that entry to become due.
  want().engine = Json::parse(
      R"({"current":null,"deferred":[{"id":"i1","ruleId":"w1","action":"F","targetId":"t1","state":"deferred",)"
      R"("expiresAt":9e9,"reactivateAfterAt":5000,"reactivation":{"kind":"target_visible"},)"
      R"("desire":{"id":"w1","ruleId":"w1","action":"F","targetId":"t1","salience":0.7,"tier":"autonomous",)"
      R"("allowAutonomousAction":true,"validation":{"ok":true}}}],"dispatchSeq":4})");
  // The copy shows that a refused adoption changes nothing in the want.
  const Want before = want();
  EXPECT_FALSE(rig.state.adopt_plan("req-1", fetch_ball, false));
  EXPECT_EQ(want().engine, before.engine);
  EXPECT_EQ(want().status, "pending");
  EXPECT_EQ(want().attempts, 0);
  EXPECT_FALSE(want().request);

  // Force makes every deferred entry due at once, so it returns and is sent.
  EXPECT_TRUE(rig.state.adopt_plan("req-1", fetch_ball, true));
  EXPECT_EQ(want().engine["current"]["reactivationCount"].dump(), "1.0");
  EXPECT_EQ(want().engine["dispatchSeq"].dump(), "5.0");
  EXPECT_EQ(want().engine["deferred"], Json::array());
}

TEST_F(AdoptPlan, AttemptsStopAtTheLargest32BitCount) {
  // The attempt count saturates at INT32_MAX instead of overflowing.
  want().attempts = INT32_MAX;
  EXPECT_TRUE(rig.state.adopt_plan("req-1", fetch_ball, false));
  EXPECT_EQ(want().attempts, INT32_MAX);
}

TEST_F(AdoptPlan, MisshapenEngineAndDeferredEntries) {
  // A non-object current and the non-object deferred entries are dropped, and the forced adoption
  // still dispatches.
  want().engine = Json::parse(R"({"current":"x","deferred":[7,"y",null]})");
  EXPECT_TRUE(rig.state.adopt_plan("req-1", fetch_ball, true));
  EXPECT_EQ(want().engine["deferred"], Json::array());
}

TEST(Wants, RunningWantsAreSettledAfterARestart) {
  LifeRig rig;
  rig.time = 10'000;
  // At time 10,000, a and c are running and unexpired, b expired at 5000, and d is pending with an
  // early retry_at.
  rig.load(R"({"wants":[)"
           R"({"id":"a","status":"running","code":"F","target":"t1","created":1,"expires":90000,"request":"r1",)"
           R"("engine":{"current":{"id":"i","ruleId":"a","targetId":"t1","state":"executing"},)"
           R"("deferred":[{"id":"old"}],"dispatchSeq":2}},)"
           R"({"id":"b","status":"running","created":2,"expires":5000,"request":"r2"},)"
           R"({"id":"c","status":"running","created":3,"expires":90000,"request":"r3","engine":{"dispatchSeq":1}},)"
           R"({"id":"d","status":"pending","created":4,"expires":90000,"retry_at":3}]})");
  rig.state.last_event = LastEvent{"human.returned", "e", 1};
  // Settling also clears last_event.
  rig.state.settle_interrupted_wants();
  EXPECT_FALSE(rig.state.last_event);

  const Want& a = rig.state.wants[0];
  EXPECT_EQ(a.status, "pending");
  EXPECT_FALSE(a.request);
  // retry_at is 10,000 + 45,000 = 55,000. The executing intention becomes the only deferred entry,
  // replacing the old list; it expires with the want and reactivates at retry_at once its target
  // is visible.
  EXPECT_EQ(a.retry_at, 55'000);
  EXPECT_EQ(a.reason, "session interrupted");
  EXPECT_EQ(a.engine.dump(),
            R"({"current":null,"deferred":[{"id":"i","ruleId":"a","targetId":"t1","state":"deferred",)"
            R"("expiresAt":90000.0,"reactivateAfterAt":55000.0,"reactivation":{"kind":"target_visible"}}],)"
            R"("dispatchSeq":2.0})");
  // Already expired: left for the next prune.
  EXPECT_EQ(rig.state.wants[1].status, "running");
  // Want c had no current intention, so its engine only gains a null current and an empty deferred
  // list.
  EXPECT_EQ(rig.state.wants[2].engine.dump(), R"({"current":null,"deferred":[],"dispatchSeq":1.0})");
  EXPECT_EQ(rig.state.wants[2].status, "pending");
  // Pending wants keep their retry_at and reason.
  EXPECT_EQ(rig.state.wants[3].retry_at, 3);
  EXPECT_EQ(rig.state.wants[3].reason, "");
}

TEST(Wants, FromReplyToResultAndBack) {
  LifeRig rig;
  rig.state.set_world_objects(jar_block);
  rig.state.apply_reply_action({want_of(u"F", u"t1")}, "turn-1", jar_block);
  rig.state.apply_reply_action({want_of(u"L", u"t0", u"return")}, "turn-1", jar_block);
  rig.time = 1500;
  // At time 1500 the F:t1 want is adopted, not the L:t0 want waiting on "return". The dispatch id
  // joins want id, time, attempt and dispatch sequence.
  ASSERT_TRUE(rig.state.adopt_plan("req-1", Json::parse(R"({"code":"F","target":"t1","steps":[{"code":"F"}]})"), false));
  const Want& fetch = rig.state.wants[0];
  EXPECT_EQ(fetch.status, "running");
  EXPECT_EQ(fetch.engine["dispatchSeq"].dump(), "1.0");
  EXPECT_EQ(fetch.engine["current"]["lastDispatch"]["attempt"].dump(), "1.0");
  EXPECT_EQ(fetch.engine["current"]["lastDispatch"]["dispatchId"], "intention:w1:1500:attempt:1:seq:1");

  rig.time = 2000;
  // A completed result for req-1 closes w1 with its reason and records a touch encounter with t1
  // and one knowledge entry; w2 stays pending.
  rig.state.apply_action_result(
      Json::parse(R"({"requestId":"req-1","status":"completed","code":"F","target":"t1","reason":"caught it"})"),
      std::nullopt);
  EXPECT_EQ(statuses(rig.state), (Texts{"w1:completed", "w2:pending"}));
  EXPECT_EQ(fetch.reason, "caught it");
  ASSERT_EQ(rig.state.encounters.size(), 1u);
  EXPECT_EQ(rig.state.encounters[0].target + ":" + rig.state.encounters[0].sense, "t1:touch");
  EXPECT_EQ(rig.state.knowledge.size(), 1u);

  // Saving and reloading must reproduce the same JSON and the same knowledge.
  const std::string saved = rig.state.to_json();
  LifeRig reloaded;
  reloaded.time = 2000;
  reloaded.load(saved);
  EXPECT_EQ(reloaded.state.to_json(), saved);
  EXPECT_EQ(reloaded.state.knowledge, rig.state.knowledge);

  // Lived context lists the remaining open want and the encounter, and the original and reloaded
  // states must produce identical text.
  const std::u16string expected =
      u"LIVED CONTEXT\n"
      u"Want: look t0; waiting for return (L:t0).\n"
      u"Encountered t1 (play object / ball; touch): The ball fits between your jaws and can be carried or dropped.\n";
  EXPECT_EQ(reloaded.state.lived_context(jar_block, u""), expected);
  EXPECT_EQ(rig.state.lived_context(jar_block, u""), expected);
}

}  // namespace
}  // namespace pimlet
