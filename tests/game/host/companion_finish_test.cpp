/*
 * Tests how a finished companion reply is closed, checked and dispatched, and the planning helpers
 * it relies on. streamed builds a reply fed with the brain's raw text, finish_now starts it at
 * 2000 and finishes it at a given time, and checks read the messages the rig recorded and the
 * reply's own flags. The binder from bind_by_name reports kGone for targets it cannot bind, which
 * drives the rejection and repair paths. The planning tests call plan_utterance, steps_from_plan,
 * same_action, action_continuity, follow_status_reply and bind_steps directly on small worlds
 * wrapped by turn_of.
 */
#include "game/host/companion_runtime.h"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/companion_runtime_rig.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

using test::CompanionRuntimeProbe;
using test::CompanionRuntimeRig;
using Json = nlohmann::json;
using test::of_type;
using OrderedJson = nlohmann::ordered_json;

// The bind error the binder reports; tests expect it in rejection messages, story events and the
// correction event.
constexpr const char* kGone = "Target is no longer present.";

// Wraps a world and an area in a fresh snapshot on a fresh turn, so each reply has its own world.
std::shared_ptr<GameRuntime::Turn> turn_of(OrderedJson world, std::u16string area = u"") {
  auto turn = std::make_shared<GameRuntime::Turn>();
  turn->snapshot = std::make_shared<game::Snapshot>();
  turn->snapshot->world = std::make_shared<const OrderedJson>(std::move(world));
  turn->snapshot->area = std::move(area);
  return turn;
}

// A whole reply as the brain streamed it, to the player's words or to a game event.
CompanionRuntime::Active streamed(CompanionRuntimeProbe& runtime, std::u16string text, std::string source = "voice",
                                  std::u16string words = u"follow me") {
  CompanionRuntime::Active reply;
  reply.request_id = "game:1";
  reply.utterance = std::move(words);
  reply.turn = turn_of(OrderedJson{{"gameId", "pimlet_web"}});
  reply.turn_id = "T1";
  reply.source = source;
  reply.started_at = 2000;
  // Only replies to the player's words stream a plan; replies to game events do not.
  reply.plan_streaming = source != "event";
  reply.parser = runtime.make_reply();
  // The whole text is fed at once, so finish works on everything the brain said.
  reply.parser->feed(text, false);
  return reply;
}

void bind_by_name(CompanionRuntimeProbe& runtime) { test::bind_by_name(runtime, kGone); }

// The reply starts at 2000 and, by default, finishes at 2500, which is the 500 ms wallMs checked
// below.
void finish_now(CompanionRuntimeProbe& runtime, CompanionRuntime::Active reply, double now = 2500) {
  runtime.begin_reply(std::move(reply), {{"type", "assistant_start"}}, 2000);
  runtime.finish(*runtime.active, now);
}

// --- closing, checking and dispatching a finished reply ---

TEST(CompanionFinish, SpeechOnlyRepliesAreClosedUnlessTheyTriedAPlan) {
  struct Case {
    const char* what;
    std::u16string text;
    bool closed;
  } cases[] = {
      {"plain speech", u"SAY: Look at that shiny thing over there!", true},
      // Left open, the plan fails its check and the reply waits for its repair.
      {"a letter and a colon", u"SAY: Look at that! G: over there", false},
      {"a letter and an equals sign", u"SAY: Look at that! T=now", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionRuntimeRig rig;
    auto runtime = rig.build(CompanionRuntimeRig::options());
    bind_by_name(*runtime);
    const std::u16string raw = c.text;
    finish_now(*runtime, streamed(*runtime, c.text, "event"));
    EXPECT_EQ(runtime->active->format_fixed, c.closed);
    EXPECT_EQ(runtime->active->parser->text(), c.closed ? raw + u"\nACT:N:-" : raw);
    EXPECT_TRUE(of_type(rig, "companion_actions").empty());
    EXPECT_TRUE(runtime->binds.empty());
    const std::vector<Json> done = of_type(rig, "assistant_done");
    EXPECT_EQ(runtime->active->plan_rejected, !c.closed);
    if (!c.closed) {
      EXPECT_TRUE(done.empty());
      continue;
    }
    ASSERT_EQ(done.size(), 1u);
    // Closing the format is reported as formatRecovered in the done metrics.
    EXPECT_EQ(done[0]["metrics"]["formatRecovered"], true);
    // No piece came through the mailbox.
    EXPECT_FALSE(done[0]["metrics"].contains("firstTokenMs"));
    // 2500 - 2000 gives the 500 ms wall time.
    EXPECT_EQ(done[0]["metrics"]["wallMs"], 500);
  }
}

TEST(CompanionFinish, APlanWhoseTailDoesNotBindIsHeldForRepair) {
  CompanionRuntimeRig rig;
  auto runtime = rig.build(CompanionRuntimeRig::options());
  bind_by_name(*runtime);
  // ACT:G:o9 names a target the binder cannot find, so the plan is rejected and the reply stays
  // unfinished.
  finish_now(*runtime, streamed(*runtime, u"ACT:F:player\nACT:G:o9"));
  EXPECT_TRUE(runtime->active->plan_rejected);
  EXPECT_FALSE(runtime->active->finished);
  // Only the start of the reply was sent; nothing was dispatched or reported.
  EXPECT_EQ(rig.types(), std::vector<std::string>{"assistant_start"});
  // Held back, it stays held: a second call neither dispatches nor reports.
  runtime->finish(*runtime->active, 2600);
  EXPECT_EQ(rig.types(), std::vector<std::string>{"assistant_start"});
}

TEST(CompanionFinish, RejectedPlansAreReportedAndCorrected) {
  // A rejected plan is always reported and kept once as a story event; a running batch is
  // cancelled unless the planner had already dispatched; only a reply to the player's words
  // outside the office game gets a correction event.
  struct Case {
    const char* what;
    std::string source;
    bool office;
    bool planner_dispatched;
    int corrections;
  } cases[] = {
      {"reply to the player's words", "voice", false, false, 1},
      {"reply to a game event", "event", false, true, 0},
      {"the office game", "voice", true, true, 0},
  };
  // The correction asks the brain to take back its agreement, with the bind error in the text.
  const std::string correction = std::string("The requested action was not carried out: ") + kGone +
                                 ". Briefly correct your earlier agreement; do not claim success.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionRuntimeRig rig;
    auto runtime = rig.build(CompanionRuntimeRig::options());
    bind_by_name(*runtime);
    runtime->office_mode = c.office;
    CompanionRuntime::Active reply = streamed(*runtime, u"ACT:G:o9\nSAY: Sure, on it right now.", c.source);
    if (c.planner_dispatched) {
      // Early dispatch already sent the batch; the late plan binds again and is refused.
      reply.planner_dispatched = true;
      reply.dispatched_plan = CompanionRuntime::ActionBatch{};
    }
    // A running batch is in place so that its cancellation can be seen.
    runtime->action_batch = CompanionRuntime::ActionBatch{};
    runtime->action_batch->action_turn_id = "T0";
    rig.sent.clear();
    finish_now(*runtime, std::move(reply));
    const std::vector<Json> rejected = of_type(rig, "game_action_rejected");
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0]["message"], kGone);
    EXPECT_EQ(rejected[0]["requestId"], "game:1");
    EXPECT_EQ(std::count(runtime->world.events().begin(), runtime->world.events().end(),
                         u"Action rejected: " + js_text::utf8_to_utf16(kGone)),
              1);
    // When the planner already dispatched, the running batch is left alone; otherwise it is
    // cancelled.
    EXPECT_EQ(of_type(rig, "companion_actions_cancel").size(), c.planner_dispatched ? 0u : 1u);
    ASSERT_EQ(runtime->events.size(), static_cast<std::size_t>(c.corrections));
    if (c.corrections == 1) {
      EXPECT_EQ(runtime->events[0], (Json{{"type", "action_failed"}, {"text", correction}}));
    }
    EXPECT_TRUE(runtime->active->finished);
    // After the rejection the reply is finished with no speech left pending and one done message.
    EXPECT_TRUE(runtime->active->speech_pending.empty());
    EXPECT_EQ(of_type(rig, "assistant_done").size(), 1u);
  }
}

TEST(CompanionFinish, ALatePlanMayOnlyAddActions) {
  // The action already dispatched by the planner: follow the player.
  const Json follow = {{"id", "dog_follow"}, {"targetId", "player"}, {"arguments", {{"target", "player"}}}};
  struct Case {
    const char* what;
    std::u16string text;
    bool batch_running;
    std::size_t steps_after;  // of the running batch; 0 for none
    bool rejected;
  } cases[] = {
      {"extends the running batch", u"ACT:F:player\nACT:R:player\nSAY: Coming.", true, 2, false},
      {"starts the rest once the first is done", u"ACT:F:player\nACT:R:player\nSAY: Coming.", false, 2, false},
      {"changes the first", u"ACT:R:player\nACT:F:player\nSAY: Coming.", true, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionRuntimeRig rig;
    auto runtime = rig.build(CompanionRuntimeRig::options());
    bind_by_name(*runtime);
    CompanionRuntime::ActionBatch sent;
    sent.steps = {follow};
    sent.action_turn_id = "T1";
    // next_index 0 leaves the follow step still running; 1 means it has already been carried out.
    sent.next_index = c.batch_running ? 0 : 1;
    CompanionRuntime::Active reply = streamed(*runtime, c.text);
    // The dispatched batch shares the reply's turn, so both plans are judged on the same snapshot.
    sent.turn = reply.turn;
    reply.planner_dispatched = true;
    reply.dispatched_plan = sent;
    if (c.batch_running) runtime->action_batch = sent;
    rig.sent.clear();
    finish_now(*runtime, std::move(reply));
    const std::vector<Json> rejected = of_type(rig, "game_action_rejected");
    ASSERT_EQ(rejected.size(), c.rejected ? 1u : 0u);
    if (c.rejected) EXPECT_EQ(rejected[0]["message"], "The late plan changed an already dispatched action.");
    ASSERT_TRUE(runtime->action_batch);
    EXPECT_EQ(runtime->action_batch->steps.size(), c.steps_after);
    const std::vector<Json> actions = of_type(rig, "companion_actions");
    // With no batch running, only the added step is sent, and it reaches the game as dog_come.
    if (!c.batch_running) {
      ASSERT_EQ(actions.size(), 1u);
      EXPECT_EQ(actions[0]["actions"][0]["id"], "dog_come");
    } else {
      EXPECT_TRUE(actions.empty());
    }
  }
}

TEST(CompanionFinish, APromiseInWordsBecomesTheStep) {
  struct Case {
    const char* what;
    std::u16string text;
    std::string dispatched;
  } cases[] = {
      {"a promise with no action", u"ACT:N:-\nSAY: I\u2019ll fetch it.", "dog_fetch o0"},
      {"a reply that acted", u"ACT:T:-\nSAY: I\u2019ll fetch it.", "dog_sit -"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionRuntimeRig rig;
    auto runtime = rig.build(CompanionRuntimeRig::options());
    bind_by_name(*runtime);
    CompanionRuntime::Active reply = streamed(*runtime, c.text, "voice", u"fetch the charm for me");
    // The snapshot is copied before adding an o0 entry, so the turn gets a new snapshot with the
    // charm in it.
    auto snapshot = std::make_shared<game::Snapshot>(*reply.turn->snapshot);
    snapshot->entries = {{"o0", game::Json{{"id", "charm"}, {"name", "Charm"}, {"kind", "item"}}}};
    reply.turn->snapshot = snapshot;
    finish_now(*runtime, std::move(reply));
    ASSERT_EQ(runtime->binds.size(), 1u);
    const std::vector<Json> actions = of_type(rig, "companion_actions");
    ASSERT_EQ(actions.size(), 1u);
    ASSERT_EQ(actions[0]["actions"].size(), 1u);
    const Json& action = actions[0]["actions"][0];
    // The step and its target argument are checked together as "name target".
    EXPECT_EQ(action["id"].get<std::string>() + " " + action["arguments"]["target"].get<std::string>(), c.dispatched);
  }
}

TEST(CompanionFinish, AStatusQuestionWithoutSpeechSaysTheStatusLine) {
  CompanionRuntimeRig rig;
  auto runtime = rig.build(CompanionRuntimeRig::options());
  CompanionRuntime::Active reply = streamed(*runtime, u"ACT:N:-\nSAY:", "voice", u"are you following me?");
  // A status question answered with empty speech gets the follow status line for the turn's world,
  // where the companion is following.
  reply.status_question = true;
  reply.turn = turn_of(OrderedJson{{"companion", {{"isFollowing", true}}}});
  finish_now(*runtime, std::move(reply));
  const std::vector<Json> done = of_type(rig, "assistant_done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["text"], "Yes, you lead and I'll keep up.");
  // The status line is said without binding any step.
  EXPECT_TRUE(runtime->binds.empty());
}

// --- the planning seam ---

TEST(CompanionPlanning, PlayDeadDependsOnMoodAndCombat) {
  struct Case {
    // Trust 0.6 when calm gives one emote step lying down; in a fight or with trust 0.2 the step
    // is "none" with a spoken refusal; fear and irritation are fixed at 0.35.
    const char* what;
    double trust;
    bool combat;
    std::string step;
    std::string reply;
  } cases[] = {
      {"trusting and calm", 0.6, false, "emote", ""},
      {"in a fight", 0.6, true, "none", "Not while we're fighting."},
      {"not trusting", 0.2, false, "none", "Not in the mood."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionRuntimeRig rig;
    auto runtime = rig.build(CompanionRuntimeRig::options());
    runtime->emotions = {{u"trust", c.trust}, {u"fear", 0.35}, {u"irritation", 0.35}};
    const Json plan = runtime->plan_utterance(
        u"play dead", turn_of(OrderedJson{{"player", {{"isInCombat", c.combat}}}, {"companion", OrderedJson::object()}}));
    ASSERT_TRUE(plan.is_object());
    EXPECT_EQ(plan["steps"].size(), 1u);
    EXPECT_EQ(plan["steps"][0]["name"], c.step);
    EXPECT_EQ(plan["steps"][0]["target"], "-");
    EXPECT_EQ(plan["steps"][0].contains("args"), c.step == "emote");
    if (c.step == "emote") EXPECT_EQ(plan["steps"][0]["args"], (Json{{"emote", "lie"}}));
    EXPECT_EQ(plan["reply"], c.reply);
    // Every case shares the same plan reason.
    EXPECT_EQ(plan["reason"], "play dead mood check");
  }
}

TEST(CompanionPlanning, StepsFromPlan) {
  // Non-object entries such as 3 and "x" are skipped; a missing target becomes "-" and args that
  // are not an object become an empty object.
  const std::vector<game::Step> steps = steps_from_plan(
      Json::parse(R"({"steps": [3, {"name": "fetch", "args": "odd"}, "x", {"name": "sit", "target": "player",
                     "args": {"k": 1}}]})"));
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].name, u"fetch");
  EXPECT_EQ(steps[0].target, u"-");
  EXPECT_TRUE(steps[0].args.is_object() && steps[0].args.empty());
  EXPECT_EQ(steps[1].target, u"player");
  EXPECT_EQ(steps[1].args["k"], 1);
  // Null, a bare array, steps that are not an array or a plan with no steps all give no steps.
  for (const char* plan : {"null", "[]", R"({"steps": {}})", R"({"reply": "hi"})"}) {
    EXPECT_TRUE(steps_from_plan(Json::parse(plan)).empty()) << plan;
  }
  const std::vector<game::Step> one = steps_from_plan(Json::parse(R"({"steps": [7, {"name": "sit"}]})"));
  EXPECT_EQ(one.size(), 1u);
}

TEST(CompanionPlanning, SameActionAndContinuity) {
  const Json fetch = {{"id", "dog_fetch"}, {"targetId", "charm"}};
  // An empty arguments object counts the same as no arguments; other arguments or another target
  // make a different action.
  EXPECT_TRUE(same_action(fetch, {{"id", "dog_fetch"}, {"targetId", "charm"}, {"arguments", Json::object()}}));
  EXPECT_FALSE(same_action(fetch, {{"id", "dog_fetch"}, {"targetId", "charm"}, {"arguments", {{"a", 1}}}}));
  EXPECT_FALSE(same_action(fetch, {{"id", "dog_fetch"}, {"targetId", "gap"}}));

  struct Case {
    // A matching batch still running gives "continuing", or "restarting" when the words say
    // "again"; a fetch that ended 20000 ms ago gives "previously_succeeded" or
    // "retry_after_failure"; 31000 ms ago or no fetch at all gives "".
    const char* what;
    bool running;
    double ended_ago;  // ms before now that the last fetch ended; < 0 for none
    bool succeeded;
    std::u16string words;
    std::string mode;
  } cases[] = {
      {"still fetching", true, -1, false, u"fetch the charm", "continuing"},
      {"again", true, -1, false, u"fetch the charm again", "restarting"},
      {"after success", false, 20000, true, u"fetch the charm", "previously_succeeded"},
      {"after failure", false, 20000, false, u"fetch the charm", "retry_after_failure"},
      {"too long ago", false, 31000, true, u"fetch the charm", ""},
      {"nothing before", false, -1, false, u"fetch the charm", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionRuntimeRig rig;
    // The runtime is built at time 100000, so the last action ended at 100000 minus ended_ago.
    auto runtime = rig.build(CompanionRuntimeRig::options(), 100000);
    const auto turn = turn_of(OrderedJson::object(), u"Hall");
    if (c.running) {
      runtime->action_batch = CompanionRuntime::ActionBatch{};
      runtime->action_batch->steps = {fetch};
      runtime->action_batch->turn = turn_of(OrderedJson::object(), u"Hall");
    }
    if (c.ended_ago >= 0) {
      runtime->last_action = Json{{"name", "dog_fetch"}, {"targetId", "charm"},        {"scene", "Hall"},
                                  {"terminal", true},    {"succeeded", c.succeeded}, {"at", 100000 - c.ended_ago}};
    }
    EXPECT_EQ(runtime->action_continuity(Json::array({fetch}), turn, c.words), c.mode);
  }
  CompanionRuntimeRig rig;
  auto office = rig.build(CompanionRuntimeRig::options("tallyhall"));
  // For this game, built with its own options, continuity always comes back empty here.
  EXPECT_EQ(office->action_continuity(Json::array({fetch}), turn_of(OrderedJson::object()), u"fetch"), "");
}

TEST(CompanionPlanning, FollowStatusLines) {
  // The checks go in order: not on its feet, then in combat, then busy with another order, then
  // following, then holding its place; a health given as the string "0", a null companion or a
  // null world all give the unsure line.
  struct Case {
    const char* companion;
    std::u16string line;
  } cases[] = {
      {R"({"health": 0})", u"I can't follow on my feet right now."},
      {R"({"isAlive": false})", u"I can't follow on my feet right now."},
      {R"({"isDowned": true, "isFollowing": true})", u"I can't follow on my feet right now."},
      {R"({"isInCombat": true})", u"I'm dealing with this fight first."},
      {R"({"currentAction": "dog_fetch", "isFollowing": true})", u"I'm still carrying out your last order."},
      {R"({"currentAction": "dog_follow", "isFollowing": true})", u"Yes, you lead and I'll keep up."},
      {R"({"isFollowing": false})", u"I'm holding my place at the moment."},
      {R"({"bodyMode": "Sitting where told"})", u"I'm holding my place at the moment."},
      {R"({"health": "0"})", u"I'm not sure I'm keeping up. Where do you need me?"},
      {"null", u"I'm not sure I'm keeping up. Where do you need me?"},
  };
  for (const Case& c : cases) {
    const OrderedJson world = {{"companion", OrderedJson::parse(c.companion)}};
    EXPECT_EQ(CompanionRuntime::follow_status_reply(&world), c.line) << c.companion;
  }
  EXPECT_EQ(CompanionRuntime::follow_status_reply(nullptr), u"I'm not sure I'm keeping up. Where do you need me?");
}

TEST(CompanionPlanning, BindingNeedsAnActionLayer) {
  CompanionRuntimeRig rig;
  auto runtime = rig.build(CompanionRuntimeRig::options("no_such_game"));
  // real_bind sends binding through the real action layer, which this game does not have.
  runtime->real_bind = true;
  const auto turn = turn_of(OrderedJson::object());
  try {
    runtime->bind_steps({game::Step{u"sit", u"-"}}, turn, u"sit");
    ADD_FAILURE() << "bound without a layer";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "No action layer for this game.");
  }
  // Without a layer, planning returns null and parsing steps reports failure instead of throwing.
  EXPECT_TRUE(runtime->plan_utterance(u"sit", turn).is_null());
  EXPECT_FALSE(runtime->parse_steps(u"sit", turn));
}

}  // namespace
}  // namespace pimlet
