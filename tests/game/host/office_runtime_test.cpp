/*
 * Covers OfficeRuntime's call lifecycle and its command handling, as seen through the messages the
 * test rig records in rig.sent. The phone must be answered during a live phase before ready()
 * holds. Each end, whether the phase leaving live, a hang-up or office_ended, is terminal and
 * sends one pipeline reset and one playback stop. Human utterances add claims to the danger belief
 * and may send office awareness. Commands go through the fast stop path, the planner hook and
 * bind_steps, which checks office steps, fills in robot ids for waits and binds against a copy of
 * the snapshot when a decoy needs usable props. Streamed speech comes in through the mailbox on
 * tick, and make_runtime picks a runtime by its exact game id.
 */
#include "game/host/office_runtime.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "game/host/office_reply.h"
#include "game/scenes/office/floor_map.h"
#include "tests/support/office_runtime_rig.h"
#include "text/text_catalog.h"

namespace pimlet {
namespace {

using test::CompanionRuntimeRig;
using test::key_of;
using test::office_turn;
using test::OfficeRuntimeProbe;
using Json = nlohmann::json;
using test::of_type;
using test::office_state;
using OrderedJson = nlohmann::ordered_json;
using Strings = std::vector<std::string>;

// The smallest live office: the phase and a starting cell.
Json live_office() { return {{"phase", "live"}, {"cell", "1A"}}; }

// The phone answered in a live office; the answer's own line is left behind.
std::unique_ptr<OfficeRuntimeProbe> on_call(CompanionRuntimeRig& rig, std::int32_t generation = 1) {
  // The generation passed here is what the first test below reads back as belief.attempt.
  auto runtime = test::build_office(rig, generation);
  EXPECT_TRUE(runtime->world_state(office_state(1, live_office()), 1000));
  runtime->game_event({{"type", "office_phone_answered"}}, 1000);
  // Clearing the active line, the playback flag and the sent log lets each test see only the
  // messages its own steps cause.
  runtime->active.reset();
  runtime->playing = false;
  rig.sent.clear();
  return runtime;
}

// Builds an utterance from a source ("voice", "text" or "event" in these tests), its turn id, and
// in closed the id of the turn it continues.
GameRuntime::Utterance from(std::string source, std::optional<std::string> turn_id = std::nullopt,
                            std::optional<std::string> closed = std::nullopt) {
  GameRuntime::Utterance utterance;
  utterance.source = std::move(source);
  utterance.turn_id = std::move(turn_id);
  utterance.closed_turn_id = std::move(closed);
  return utterance;
}

TEST(OfficeRuntime, StartsWithTheHeldSpeechSwitchAndTheBeliefOfItsAttempt) {
  CompanionRuntimeRig rig;
  auto runtime = test::build_office(rig, 3);
  EXPECT_TRUE(runtime->office_mode);
  // Office mode and the planner are on, and a fresh belief has a skeptical tone.
  EXPECT_TRUE(runtime->planner_enabled);
  EXPECT_EQ(runtime->belief.attempt, 3);
  EXPECT_EQ(runtime->belief.tone(), "skeptical");
  EXPECT_NE(dynamic_cast<game::OfficeReply*>(runtime->make_reply().get()), nullptr);
  // parse_steps gives no steps for plain words, which leaves them to the planner.
  EXPECT_EQ(runtime->parse_steps(u"go to 2b", office_turn(live_office())), std::nullopt);
}

TEST(OfficeRuntime, ReadyOnlyWhileTheCallIsOnAndThePhaseLive) {
  CompanionRuntimeRig rig;
  auto runtime = test::build_office(rig);
  ASSERT_TRUE(runtime->world_state(office_state(1, live_office()), 1000));
  // A live phase is not enough: until the phone is answered the runtime is neither ready nor calm.
  EXPECT_FALSE(runtime->ready());
  EXPECT_FALSE(runtime->is_calm());

  // An answer outside a live phase changes nothing.
  ASSERT_TRUE(runtime->world_state(office_state(2, {{"phase", "briefing"}}), 1010));
  // During the briefing phase the answer is ignored and no reset goes out.
  runtime->game_event({{"type", "office_phone_answered"}}, 1020);
  EXPECT_FALSE(runtime->phone_answered);
  EXPECT_TRUE(of_type(rig, "pipeline_reset").empty());

  ASSERT_TRUE(runtime->world_state(office_state(3, live_office()), 1030));
  runtime->game_event({{"type", "office_phone_answered"}}, 1040);
  EXPECT_TRUE(runtime->phone_answered);
  EXPECT_TRUE(runtime->ready());
  EXPECT_EQ(of_type(rig, "pipeline_reset"),
            std::vector<Json>{Json({{"type", "pipeline_reset"}, {"reason", "phone answered"}})});

  // The phase leaving "live" ends readiness at once; the page's mistyped phase reads as empty.
  runtime->active.reset();
  rig.sent.clear();
  // A phase of 7 is no string, so it reads as empty, which is not live. The call ends with a reset
  // and a playback stop, both with the same reason.
  ASSERT_TRUE(runtime->world_state(office_state(4, {{"phase", 7}}), 1050));
  EXPECT_FALSE(runtime->ready());
  EXPECT_EQ(of_type(rig, "pipeline_reset"),
            std::vector<Json>{Json({{"type", "pipeline_reset"}, {"reason", "telephone disconnected"}})});
  EXPECT_EQ(of_type(rig, "playback_stop"),
            std::vector<Json>{Json({{"type", "playback_stop"}, {"reason", "telephone disconnected"}})});

  // Later ends, and a later answer, change nothing: the end is terminal.
  rig.sent.clear();
  // Even with the phase live again, the end stays terminal: later events send nothing and
  // readiness does not return.
  ASSERT_TRUE(runtime->world_state(office_state(5, live_office()), 1060));
  runtime->game_event({{"type", "office_phone_hung_up"}}, 1070);
  runtime->game_event({{"type", "office_ended"}}, 1080);
  runtime->game_event({{"type", "office_phone_answered"}}, 1090);
  EXPECT_TRUE(rig.sent.empty());
  EXPECT_FALSE(runtime->ready());
}

TEST(OfficeRuntime, EndsTheCallOnceByEitherEvent) {
  // The first end event sets the reason, and the second event, even a repeat of the same one, adds
  // no message.
  const struct {
    std::vector<std::string> events;
    std::string reason;
  } cases[] = {
      {{"office_phone_hung_up", "office_ended"}, "receiver replaced"},
      {{"office_ended", "office_phone_hung_up"}, "mission ended"},
      {{"office_ended", "office_ended"}, "mission ended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    CompanionRuntimeRig rig;
    auto runtime = on_call(rig);
    for (const std::string& type : c.events) runtime->game_event({{"type", type}}, 2000);
    EXPECT_EQ(of_type(rig, "pipeline_reset"),
              std::vector<Json>{Json({{"type", "pipeline_reset"}, {"reason", c.reason}})});
    // Only one playback stop goes out, however many end events follow.
    EXPECT_EQ(of_type(rig, "playback_stop").size(), 1U);
    EXPECT_TRUE(runtime->call_ended);
  }
  // Hung up without an answered call: dropped.
  CompanionRuntimeRig rig;
  auto runtime = test::build_office(rig);
  ASSERT_TRUE(runtime->world_state(office_state(1, live_office()), 1000));
  // A hang-up before any answer is not an end, so call_ended stays false and nothing is sent.
  runtime->game_event({{"type", "office_phone_hung_up"}}, 1010);
  EXPECT_FALSE(runtime->call_ended);
  EXPECT_TRUE(rig.sent.empty());
}

TEST(OfficeRuntime, OfficeViewShowsTheTurnsWorldAndTheOfficeNow) {
  CompanionRuntimeRig rig;
  auto runtime = test::build_office(rig);
  const auto turn = office_turn({{"cell", "1A"}});
  // The view has two keys: the turn's own office state, and its entities keyed by position,
  // starting with o0.
  const OrderedJson before = runtime->office_view(*turn);
  EXPECT_EQ(before.size(), 2U);
  EXPECT_EQ(before["state"], (OrderedJson{{"office", {{"cell", "1A"}}}}));
  EXPECT_EQ(before["entities"]["o0"], turn->snapshot->entries[0].entity);

  ASSERT_TRUE(runtime->world_state(office_state(1, {{"phase", "live"}, {"cell", "3C"}}), 1000));
  // A newer world state leaves the turn's own office at 1A and adds sensorOffice with the latest
  // cell, 3C.
  const OrderedJson after = runtime->office_view(*turn);
  EXPECT_EQ(after["state"]["office"]["cell"], "1A");
  EXPECT_EQ(after["sensorOffice"]["cell"], "3C");

  // A world whose "office" is no object has none.
  ASSERT_TRUE(runtime->world_state(office_state(2, "live"), 1010));
  EXPECT_FALSE(runtime->office_view(*turn).contains("sensorOffice"));
}

TEST(OfficeRuntime, EmergencyStopWithoutThePlanner) {
  // The fast stop plan: one stop step aimed at "-" with empty args.
  const Json stop = {{"steps", {{{"name", "stop"}, {"target", "-"}, {"args", Json::object()}}}},
                     {"reason", "emergency stop"}};
  const struct {
    std::u16string words;
    Json plan;
  } cases[] = {
      {u"stop right there!", stop}, {u"dude, freeze", stop},    {u"  Halt.", stop}, {u"stop", stop},
      {u"stop the robot", nullptr}, {u"freeze, dude", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(js_text::to_utf8(c.words));
    CompanionRuntimeRig rig;
    auto runtime = test::build_office(rig);
    runtime->belief.pending_order = "go to 2B";
    EXPECT_EQ(runtime->fast_command_steps(c.words, nullptr), c.plan);
    // A fast stop clears the held order, and a miss leaves it in place.
    EXPECT_EQ(runtime->belief.pending_order.has_value(), c.plan.is_null());
  }
}

TEST(OfficeRuntime, PlanRecordsOfTheOfficePlanner) {
  game::OfficePlan plan;
  // Each step gives name, target, an optional run flag and a robot name. A present run flag goes
  // into args as "run", a non-empty robot as "robot", and the rest are left out.
  plan.steps = {
      {"wait_clear", "o5", std::nullopt, "patrol"}, {"go", "o5", false, ""}, {"sneak", "-", std::nullopt, ""}};
  plan.reply = "On my way.";
  const struct {
    game::OfficePlan::Clarification kind;
    std::optional<Json> clarification;
  } cases[] = {
      {game::OfficePlan::Clarification::not_asked, std::nullopt},
      {game::OfficePlan::Clarification::asked, Json(nullptr)},
      {game::OfficePlan::Clarification::asked_with_tail, Json({{"tail", "go to 3C"}})},
  };
  for (const auto& c : cases) {
    // not_asked leaves the clarification key out, asked gives null, and asked_with_tail gives the
    // tail object. The tail is set every time but shows only in the last case.
    plan.clarification = c.kind;
    plan.tail = "go to 3C";
    Json expected = {{"steps",
                      {{{"name", "wait_clear"}, {"target", "o5"}, {"args", {{"robot", "patrol"}}}},
                       {{"name", "go"}, {"target", "o5"}, {"args", {{"run", false}}}},
                       {{"name", "sneak"}, {"target", "-"}, {"args", Json::object()}}}},
                     {"reply", "On my way."}};
    if (c.clarification) expected["clarification"] = *c.clarification;
    EXPECT_EQ(office_plan_json(plan), expected);
  }
  // With no plan the record is JSON null.
  EXPECT_EQ(office_plan_json(std::nullopt), Json(nullptr));

  // The planner hook asks the robot wait step, which rewrites a bare robot answer into the held order.
  CompanionRuntimeRig rig;
  auto runtime = test::build_office(rig);
  runtime->belief.pending_order = "go to 2b";
  const Json office = {{"cell", "1A"},
                       {"officers", {{{"id", "robot-patrol-0"}, {"role", "paired patrol"}, {"distance", 4}}}}};
  // The words "the patrol" answer the held "go to 2b". The plan starts with a wait on that robot
  // and ends with a go to the 2B cell's key, and the held order is used up.
  const Json planned = runtime->plan_utterance(u"the patrol", office_turn(OrderedJson(office)));
  ASSERT_TRUE(planned.is_object());
  EXPECT_EQ(planned["steps"][0]["name"], "wait_clear");
  EXPECT_EQ(planned["steps"].back()["name"], "go");
  EXPECT_EQ(planned["steps"].back()["target"], key_of("cell-2B"));
  EXPECT_FALSE(runtime->belief.pending_order.has_value());
}

TEST(OfficeRuntime, DangerClaimsCountOncePerTurnAndMovementAfterOneWarningConvinces) {
  CompanionRuntimeRig rig;
  auto runtime = on_call(rig);
  // One voiced warning under turn A adds claim "A" and makes the tone dismissive, but sends no
  // awareness yet.
  runtime->human_utterance("Animal control is coming for you!", from("voice", "A"), 1100);
  EXPECT_EQ(runtime->belief.claims, Strings{"A"});
  EXPECT_EQ(runtime->belief.tone(), "dismissive");
  EXPECT_TRUE(of_type(rig, "office_awareness").empty());

  // The same order in A's continuation counts under A: nothing is added.
  runtime->turn = office_turn(live_office(), {}, "A2");
  // Turn A2 continues A, so its movement order counts under A and adds no claim.
  runtime->human_utterance("go to cubicle 2B", from("voice", "A2", "A"), 1200);
  EXPECT_EQ(runtime->belief.claims, Strings{"A"});
  EXPECT_TRUE(of_type(rig, "office_awareness").empty());

  runtime->turn = office_turn(live_office(), {}, "B");
  // A movement order in a new turn, after one warning, adds claim "B". The tone becomes convinced,
  // and a single convinced awareness goes out.
  runtime->human_utterance("go to cubicle 2B", from("voice", "B"), 1300);
  EXPECT_EQ(runtime->belief.claims, (Strings{"A", "B"}));
  EXPECT_EQ(runtime->belief.tone(), "convinced");
  EXPECT_EQ(of_type(rig, "office_awareness"),
            std::vector<Json>{Json({{"type", "office_awareness"}, {"convinced", true}})});
}

TEST(OfficeRuntime, TypedWarningsAndEventsAndClosedCalls) {
  CompanionRuntimeRig rig;
  auto runtime = on_call(rig);
  // Typed words have no turn id, so each warning is named from typed_warning_count, as
  // typed-warning-1 and then typed-warning-2. The second one sends awareness once.
  runtime->human_utterance("Animal control is coming!", from("text"), 1100);
  runtime->human_utterance("They're coming for you, I'm serious!", from("text"), 1200);
  EXPECT_EQ(runtime->belief.claims, (Strings{"typed-warning-1", "typed-warning-2"}));
  EXPECT_EQ(of_type(rig, "office_awareness").size(), 1U);

  // An event's words add no claim, but the awareness goes out again; so does it for empty words.
  runtime->belief.claims = {"typed-warning-1"};
  // Event words add no claim and do not move the typed counter.
  runtime->human_utterance("Animal control is coming for you!", from("event"), 1300);
  EXPECT_EQ(runtime->belief.claims, Strings{"typed-warning-1"});
  EXPECT_EQ(runtime->typed_warning_count, 2);
  runtime->belief.grave = true;
  rig.sent.clear();
  // With a grave belief, both the event and the blank typed words send awareness, which makes two.
  // Blank text does not raise the counter.
  runtime->human_utterance("The lift chimed.", from("event"), 1400);
  runtime->human_utterance("   ", from("text"), 1500);
  EXPECT_EQ(of_type(rig, "office_awareness").size(), 2U);
  EXPECT_EQ(runtime->typed_warning_count, 2);

  // Once the call is over the words are dropped whole.
  runtime->game_event({{"type", "office_ended"}}, 1600);
  rig.sent.clear();
  runtime->belief = game::DangerBelief{};
  runtime->human_utterance("Animal control is coming!", from("text"), 1700);
  EXPECT_TRUE(runtime->belief.claims.empty());
  EXPECT_TRUE(rig.sent.empty());
}

TEST(OfficeRuntime, DecoysBindAgainstACopyWithUsableProps) {
  CompanionRuntimeRig rig;
  auto runtime = test::build_office(rig);
  std::vector<game::Snapshot> seen;
  // A stub binder that keeps a copy of each snapshot it is given and binds each step to "dog_"
  // plus its name, with the step's target.
  runtime->actions.bind = [&](const std::vector<game::Step>& steps, const game::Snapshot& snapshot, game::GameWorld&,
                              std::u16string_view) {
    seen.push_back(snapshot);
    std::vector<Json> bound;
    for (const game::Step& step : steps) {
      bound.push_back({{"id", "dog_" + js_text::to_utf8(step.name)}, {"targetId", js_text::to_utf8(step.target)}});
    }
    return bound;
  };
  // The three entities land at snapshot entries 16 to 18, as the checks below index them. Their
  // tags are an array, a plain string and an array.
  const auto turn = office_turn({{"cell", "2B"}}, {{{"id", "printer"}, {"label", "2B"}, {"tags", {"prop"}}},
                                                   {{"id", "cell-2B"}, {"label", "2B"}, {"tags", "odd"}},
                                                   {{"id", "plant"}, {"label", "2B"}, {"tags", {"prop"}}}});
  // The use step aims at o16, the printer. The snapshot seen by the binder is a copy in which
  // entries 16 and 17 carry "usable": entry 17's string tags are replaced by ["usable"], and entry
  // 18 is left alone. The turn's own snapshot is unchanged.
  const Json bound = runtime->bind_steps({{u"use", u"o16", OrderedJson::object()}}, turn, u"use the printer");
  EXPECT_EQ(bound, Json::array({{{"id", "dog_use"}, {"targetId", "o16"}}}));
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].entries[16].entity["tags"], OrderedJson({"prop", "usable"}));
  EXPECT_EQ(seen[0].entries[17].entity["tags"], OrderedJson({"usable"}));
  EXPECT_EQ(seen[0].entries[18].entity["tags"], OrderedJson({"prop"}));
  EXPECT_EQ(turn->snapshot->entries[16].entity["tags"], OrderedJson({"prop"}));
  EXPECT_EQ(turn->snapshot->entries[17].entity["tags"], "odd");

  // Without a decoy the turn's own snapshot is bound.
  runtime->bind_steps({{u"go", js_text::utf8_to_utf16(key_of("cell-2B")), OrderedJson::object()}}, turn, u"go to 2b");
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[1].entries[16].entity["tags"], OrderedJson({"prop"}));
}

TEST(OfficeRuntime, WaitsAskWhichRobotAndRefusalsLeaveBinding) {
  // Two robots, a paired patrol at distance 4 and a desk inspector at distance 12, so a wait can
  // name either one.
  const OrderedJson office = {{"cell", "1A"},
                              {"officers",
                               {{{"id", "robot-patrol-0"}, {"role", "paired patrol"}, {"distance", 4}},
                                {{"id", "robot-desk-0"}, {"role", "desk inspector"}, {"distance", 12}}}}};
  const std::u16string go = js_text::utf8_to_utf16(key_of("cell-2B"));
  const std::vector<game::Step> wait_then_go = {{u"wait_clear", go, OrderedJson::object()},
                                                {u"go", go, OrderedJson::object()}};
  // The cases show that a missing arguments object or a missing robot gives the patrol's id.
  // "inspector" picks the desk robot, and extra keys are dropped. An unknown name brings a
  // question, and a non-string robot or non-object arguments throw a JSON type error. A step
  // outside the office set is refused.
  const struct {
    const char* name;
    Json arguments;  // of the bound wait; absent when null
    std::vector<game::Step> steps;
    std::optional<Json> robot_ids;
    std::string error;
  } cases[] = {
      {"no arguments", nullptr, wait_then_go, Json({{"robotIds", "robot-patrol-0"}}), ""},
      {"no robot", Json::object(), wait_then_go, Json({{"robotIds", "robot-patrol-0"}}), ""},
      {"inspector", {{"robot", "inspector"}, {"extra", 1}}, wait_then_go, Json({{"robotIds", "robot-desk-0"}}), ""},
      {"unknown robot",
       {{"robot", "robot 7"}},
       wait_then_go,
       std::nullopt,
       "Which robot\u2014the pair or the desk inspector?"},
      {"robot not text", {{"robot", 3}}, wait_then_go, std::nullopt, "type"},
      {"arguments not object", Json::array(), wait_then_go, std::nullopt, "type"},
      {"not an office step",
       nullptr,
       {{u"attack", go, OrderedJson::object()}},
       std::nullopt,
       "Only movement, hiding, waiting and noise decoys are available in the office."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompanionRuntimeRig rig;
    auto runtime = test::build_office(rig);
    runtime->actions.bind = [&](const std::vector<game::Step>& steps, const game::Snapshot&, game::GameWorld&,
                                std::u16string_view) {
      std::vector<Json> bound;
      for (const game::Step& step : steps) {
        // Every step other than wait_clear is bound as dog_go_to. Only the wait gets the case's
        // arguments.
        Json action = {{"id", step.name == u"wait_clear" ? "dog_wait_for_clear" : "dog_go_to"}, {"targetId", "x"}};
        if (step.name == u"wait_clear" && !c.arguments.is_null()) action["arguments"] = c.arguments;
        bound.push_back(std::move(action));
      }
      return bound;
    };
    const auto turn = office_turn(office);
    if (c.robot_ids) {
      const Json bound = runtime->bind_steps(c.steps, turn, u"wait until they pass, then go to 2b");
      ASSERT_EQ(bound.size(), 2U);
      // The wait's arguments are replaced by robotIds alone, and the go step gets no arguments.
      EXPECT_EQ(bound[0]["arguments"], *c.robot_ids);
      EXPECT_FALSE(bound[1].contains("arguments"));
    } else if (c.error == "type") {
      // Type errors come out as nlohmann JSON exceptions, not as runtime_error.
      EXPECT_THROW(runtime->bind_steps(c.steps, turn, u"wait until they pass, then go to 2b"),
                   nlohmann::json::exception);
    } else {
      try {
        runtime->bind_steps(c.steps, turn, u"wait until they pass, then go to 2b");
        ADD_FAILURE() << "bound";
      } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), c.error);
      }
    }
  }
  // A game with no binder refuses after validation.
  CompanionRuntimeRig rig;
  auto runtime = test::build_office(rig);
  // With no binder the steps still pass validation first, and then the call is refused with a
  // runtime_error.
  runtime->actions.bind = nullptr;
  try {
    runtime->bind_steps(wait_then_go, office_turn(office), u"wait until they pass, then go to 2b");
    ADD_FAILURE() << "bound";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "No action layer for this game.");
  }
}

TEST(OfficeRuntime, StreamedSpeechWaitsForTheSayLine) {
  CompanionRuntimeRig rig;
  auto runtime = on_call(rig);
  runtime->human_utterance("How is your day going?", from("voice", "v1"), 1100);
  ASSERT_EQ(runtime->chats.size(), 1U);
  // The voiced question on an answered call starts one chat, and its mailbox receives streamed
  // pieces under its lock.
  ASSERT_TRUE(runtime->mailbox != nullptr);
  rig.sent.clear();
  const auto post = [&](const char* piece) {
    std::lock_guard lock(runtime->mailbox->lock);
    runtime->mailbox->pieces.emplace_back(piece);
  };
  post("ACT:N:-");
  // tick takes the posted pieces. The ACT line and a partial "SA" send no assistant_delta.
  runtime->tick(1200);
  post("\nSA");
  runtime->tick(1300);
  EXPECT_TRUE(of_type(rig, "assistant_delta").empty());
  // Only when "Y:" and words complete the SAY line does speech go out as a delta.
  post("Y:Busy hiding, thanks.");
  runtime->tick(1400);
  EXPECT_FALSE(of_type(rig, "assistant_delta").empty());
}

TEST(OfficeRuntime, FactoryMapsExactGameIds) {
  const struct {
    std::string id;
    int kind;  // 0 none, 1 web game, 2 office
  } cases[] = {{"tallyhall", 2}, {"pimlet_web", 1}, {"Tallyhall", 0}, {"tallyhall ", 0}, {"", 0}, {"pimlet_web\n", 0}};
  CompanionRuntimeRig rig;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    GameRuntime::Deps deps;
    // Only the conversation is set in deps, taken from the rig, which is enough to build either
    // runtime.
    deps.conversation = rig.conversation.get();
    std::unique_ptr<GameRuntime> runtime = make_runtime(std::move(deps), CompanionRuntimeRig::options(c.id), 1000);
    EXPECT_EQ(runtime != nullptr, c.kind != 0);
    EXPECT_EQ(dynamic_cast<OfficeRuntime*>(runtime.get()) != nullptr, c.kind == 2);
    EXPECT_EQ(dynamic_cast<CompanionRuntime*>(runtime.get()) != nullptr, c.kind != 0);
  }
}

}  // namespace
}  // namespace pimlet
