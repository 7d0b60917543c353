/*
 * Tests the companion runtime's own state and the text blocks it adds to a turn's context. The
 * state covered is readiness, the small accessors, brain busyness, emotions from the jar, visit
 * handoff, and the action layers chosen by game id. The blocks covered are the open question,
 * betrayal, handoff, dispatched command, heard sound and referent. Most tests build fresh runtimes
 * from one rig, and the probe exposes internal fields such as the turn store and `active`. Turns
 * are frozen with `turn_context`, which keeps at most eight under their ids in order of freezing.
 */
#include "game/host/companion_runtime.h"

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "game/scenes/visits/game_visit.h"
#include "tests/support/companion_runtime_rig.h"
#include "tests/support/world_snapshot_builder.h"
#include "text/js_string.h"
#include "text/text_catalog.h"

namespace pimlet {
namespace {

using test::CompanionRuntimeRig;
using Json = nlohmann::json;

// Ready by default. With `world_lifecycle` set it waits until `world_loaded`, and any one of the
// end flags makes it not ready again.
TEST(CompanionRuntime, ReadyFollowsTheWorldAndTheEndFlags) {
  CompanionRuntimeRig rig;
  auto runtime = rig.build(CompanionRuntimeRig::options());
  EXPECT_TRUE(runtime->ready());

  GameRuntime::Options lifecycle = CompanionRuntimeRig::options();
  lifecycle.world_lifecycle = true;
  auto waiting = rig.build(std::move(lifecycle));
  EXPECT_FALSE(waiting->ready());
  waiting->world_loaded = true;
  EXPECT_TRUE(waiting->ready());

  struct Case {
    const char* what;
    // A pointer to member lets one loop set each end flag on its own fresh runtime.
    bool test::CompanionRuntimeProbe::*flag;
  };
  for (const Case& c : {Case{"stopped", &test::CompanionRuntimeProbe::stopped},
                        Case{"companion dead", &test::CompanionRuntimeProbe::companion_dead},
                        Case{"player dead", &test::CompanionRuntimeProbe::player_dead}}) {
    auto ended = rig.build(CompanionRuntimeRig::options());
    (*ended).*c.flag = true;
    EXPECT_FALSE(ended->ready()) << c.what;
  }
}

TEST(CompanionRuntime, SmallOperations) {
  CompanionRuntimeRig rig;
  GameRuntime::Options options = CompanionRuntimeRig::options();
  options.serial = 41;
  options.carried = true;
  auto runtime = rig.build(std::move(options), 500);
  EXPECT_EQ(runtime->clock, 500);
  // With `serial` 41, `next_serial` returns 42 and `serial()` then also reports 42, so the counter
  // steps before returning.
  EXPECT_EQ(runtime->next_serial(), 42u);
  EXPECT_EQ(runtime->serial(), 42u);
  EXPECT_EQ(runtime->turn_id(), "");
  EXPECT_TRUE(runtime->carried_flag());
  runtime->set_carried_flag(false);
  // Clearing the carried flag leaves `reactions.quiet` false.
  EXPECT_FALSE(runtime->reactions.quiet);
  runtime->reactions.held_candidate = {{"kind", "enemy_spotted"}, {"at", 1}};
  // The held reaction candidate is reset to null.
  runtime->clear_reaction_json();
  EXPECT_TRUE(runtime->reactions.held_candidate.is_null());
  EXPECT_TRUE(runtime->enabled());
  EXPECT_TRUE(runtime->fast_command_steps(u"sit", nullptr).is_null());
  EXPECT_EQ(runtime->world_update_text(nullptr), u"");
  EXPECT_NE(runtime->make_reply(), nullptr);
  EXPECT_FALSE(runtime->emotions_changed());
  runtime->betrayed = true;
  // `emotions_changed` is false on a fresh runtime and turns true once `betrayed` is set.
  EXPECT_TRUE(runtime->emotions_changed());
  // None of them moves the clock.
  EXPECT_EQ(runtime->clock, 500);
  EXPECT_FALSE(runtime->brain_busy());
}

TEST(CompanionRuntime, BrainBusyWhileTheJarReplyRuns) {
  CompanionRuntimeRig rig;
  rig.conversation_rig.brain_script.running = true;
  // The conversation is rebuilt after the brain script is changed, since the script is read when
  // the conversation is built.
  rig.conversation = rig.conversation_rig.build();
  auto runtime = rig.build(CompanionRuntimeRig::options());
  EXPECT_TRUE(runtime->brain_busy());
  rig.conversation_rig.brain->stop_running();
  EXPECT_FALSE(runtime->brain_busy());
}

TEST(CompanionRuntime, EmotionsFromTheJar) {
  // The emotions a runtime reports when the jar supplies none; each case lists only the members
  // that differ from these.
  const Json defaults = {{"affection", 0.04}, {"awe", 0.12},        {"curiosity", 0.72},
                         {"fear", 0.28},      {"irritation", 0.34}, {"playfulness", 0.12},
                         {"pride", 0.75},     {"sadness", 0.0},     {"trust", 0.08}};
  struct Case {
    const char* what;
    Json jar;
    Json changes;  // members that differ from the defaults
  };
  const std::vector<Case> cases = {
      {"empty", Json::object(), Json::object()},
      {"above one", {{"fear", 2}}, {{"fear", 1.0}}},
      {"below zero, unsigned and float", {{"trust", -3}, {"awe", 1u}, {"pride", 0.5}},
       {{"trust", 0.0}, {"awe", 1.0}, {"pride", 0.5}}},
      {"no number and unknown names", {{"fear", "x"}, {"joy", 0.9}, {"sadness", nullptr}}, Json::object()},
      {"null", nullptr, Json::object()},
  };
  CompanionRuntimeRig rig;
  for (const Case& c : cases) {
    GameRuntime::Options options = CompanionRuntimeRig::options();
    options.jar_emotions = c.jar;
    auto runtime = rig.build(std::move(options));
    Json expected = defaults;
    // `update` overlays a case's changes on the defaults to form the expected object.
    expected.update(c.changes);
    EXPECT_EQ(runtime->emotions_json(), expected) << c.what;
  }
}

TEST(CompanionRuntime, TakeVisitOnlyWhileUnderWay) {
  CompanionRuntimeRig rig;
  GameRuntime::Options options = CompanionRuntimeRig::options();
  auto visit = std::make_shared<game::GameVisit>(rig.conversation->memory_store(), game::VisitHooks{});
  options.visit = visit;
  auto runtime = rig.build(std::move(options));
  // Before the visit starts, `take_visit` returns null and leaves the runtime holding it.
  EXPECT_EQ(runtime->take_visit(), nullptr);
  EXPECT_EQ(runtime->visit, visit);

  visit->start(test::WorldSnapshotBuilder().json());
  // Once started, the first take hands the visit over and clears the runtime's pointer, so a
  // second take returns null.
  EXPECT_EQ(runtime->take_visit(), visit);
  EXPECT_EQ(runtime->visit, nullptr);
  EXPECT_EQ(runtime->take_visit(), nullptr);

  // A finished visit is not under way any more.
  GameRuntime::Options again = CompanionRuntimeRig::options();
  again.visit = visit;
  auto next = rig.build(std::move(again));
  // Finishing the visit makes it not under way, so it is neither handed over nor cleared.
  visit->finish(false);
  EXPECT_EQ(next->take_visit(), nullptr);
  EXPECT_EQ(next->visit, visit);
}

TEST(CompanionRuntime, GameIdChoosesActionsAndSocialMoments) {
  struct Case {
    const char* game_id;
    bool bind;
    bool others;
  };
  CompanionRuntimeRig rig;
  // "pimlet_web" gets every action hook and social moments, "tallyhall" only binding, and any
  // other id none of them.
  for (const Case& c : std::vector<Case>{{"pimlet_web", true, true}, {"tallyhall", true, false}, {"other", false, false}}) {
    auto runtime = rig.build(CompanionRuntimeRig::options(c.game_id));
    const ActionLayer& layer = runtime->actions;
    EXPECT_EQ(static_cast<bool>(layer.bind), c.bind) << c.game_id;
    EXPECT_EQ(static_cast<bool>(layer.parse_steps), c.others) << c.game_id;
    EXPECT_EQ(static_cast<bool>(layer.plan), c.others) << c.game_id;
    EXPECT_EQ(static_cast<bool>(layer.is_status_question), c.others) << c.game_id;
    EXPECT_EQ(static_cast<bool>(layer.single_referent), c.others) << c.game_id;
    EXPECT_EQ(runtime->social.has_value(), c.others) << c.game_id;
  }
}

TEST(CompanionRuntime, SendWithoutASendFunctionDropsTheMessage) {
  CompanionRuntimeRig rig;
  // The third argument builds the runtime without a send function. Sending and cancelling then
  // drop their messages without throwing, while the rig's random source still draws 0.25.
  auto runtime = rig.build(CompanionRuntimeRig::options(), 1000, false);
  EXPECT_NO_THROW(runtime->send({{"type", "hello"}}));
  EXPECT_NO_THROW(runtime->cancel_reply("superseded", 2000));
  EXPECT_TRUE(rig.sent.empty());
  EXPECT_EQ(runtime->random(), 0.25);
}

// --- turns ---

TEST(CompanionTurns, StoreKeepsTheLastEightTurns) {
  CompanionRuntimeRig rig;
  auto runtime = rig.build(CompanionRuntimeRig::options());
  // Nine ids frozen in order; the oldest, "t1", is evicted once the ninth is added.
  for (int i = 1; i <= 9; ++i) runtime->turn_context("t" + std::to_string(i), u"", 1000 + i);
  EXPECT_FALSE(runtime->prepared_turns.contains("t1"));
  EXPECT_TRUE(runtime->prepared_turns.contains("t2"));
  EXPECT_TRUE(runtime->prepared_turns.contains("t9"));
  EXPECT_EQ(runtime->prepared_turn_order.size(), 8u);
  EXPECT_EQ(runtime->prepared_turns.size(), 8u);

  // A context-only turn is never stored.
  const auto context = runtime->turn_context(std::nullopt, u"", 2000);
  EXPECT_EQ(context->turn_id, "");
  EXPECT_EQ(runtime->prepared_turns.size(), 8u);

  // Forgetting a turn removes it from both the map and the order list.
  runtime->forget_turn("t5");
  EXPECT_FALSE(runtime->prepared_turns.contains("t5"));
  EXPECT_EQ(runtime->prepared_turn_order.size(), 7u);
}

TEST(CompanionTurns, AFreshlyFrozenTurnIsNotEvictedByItsOlderPlace) {
  CompanionRuntimeRig rig;
  auto runtime = rig.build(CompanionRuntimeRig::options());
  runtime->turn_context("a", u"", 1000);
  for (const char* id : {"b", "c", "d", "e", "f", "g", "h"}) runtime->turn_context(std::string(id), u"", 1000);
  // Freezing "a" again moves it to the newest place, so adding "i" evicts "b" instead. The map
  // then holds the newer turn object.
  const auto again = runtime->turn_context("a", u"", 1100);
  runtime->turn_context("i", u"", 1200);
  ASSERT_TRUE(runtime->prepared_turns.contains("a"));
  EXPECT_EQ(runtime->prepared_turns.at("a"), again);
  EXPECT_FALSE(runtime->prepared_turns.contains("b"));
  EXPECT_EQ(runtime->prepared_turn_order.size(), 8u);
}

TEST(CompanionTurns, TheTurnFreezesTheWorldAndTheLastAction) {
  CompanionRuntimeRig rig;
  auto runtime = rig.build(CompanionRuntimeRig::options(), 1000);
  runtime->last_action = Json{{"name", "sit"}};
  // Freezing a turn moves the clock to its time. With no extra blocks, the context is exactly the
  // snapshot's scene text.
  const auto made = runtime->turn_context("v1", u"look", 3000);
  EXPECT_EQ(runtime->clock, 3000);
  EXPECT_EQ(made->created_at, 3000);
  ASSERT_NE(made->snapshot, nullptr);
  EXPECT_EQ(made->context, made->snapshot->scene_text);
  EXPECT_EQ(made->last_action, runtime->last_action);
  // The turn keeps its own copy of the last action, so clearing the runtime's leaves the turn's
  // "sit" in place.
  runtime->last_action->clear();
  EXPECT_EQ((*made->last_action)["name"], "sit");
  EXPECT_FALSE(made->question.has_value());
}

TEST(CompanionTurns, OpenQuestionIsCarriedForFiveMinutes) {
  CompanionRuntimeRig rig;
  auto runtime = rig.build(CompanionRuntimeRig::options(), 1000);
  game::SocialMoment question;
  question.kind = "social_opening";
  question.id = "cheese";
  question.text = u"Do you like \"aged\" cheese?";
  // The opening question is marked at 10000.
  runtime->social->mark_social_opening(question, 10000);

  // The question's text is quoted with its inner quotes escaped, under a header and followed by a
  // catalog text.
  const std::u16string block = std::u16string(u"\nPIMLET ASKED THE HUMAN\n") +
                               u"\"Do you like \\\"aged\\\" cheese?\"" + catalog_wtext(20);
  // At 299999 after marking, the question is still carried; at 300000 it is dropped, so the window
  // is strict.
  const auto carried = runtime->turn_context("v1", u"yes", 10000 + 299999);
  ASSERT_TRUE(carried->question.has_value());
  EXPECT_EQ(carried->question->id, "cheese");
  EXPECT_NE(carried->context.find(block), std::u16string::npos) << js_text::utf16_to_utf8(carried->context);

  const auto late = runtime->turn_context("v2", u"yes", 10000 + 300000);
  EXPECT_FALSE(late->question.has_value());
  EXPECT_EQ(late->context.find(u"PIMLET ASKED THE HUMAN"), std::u16string::npos);
}

TEST(CompanionTurns, BetrayalAndVisitBlocks) {
  struct Case {
    const char* what;
    bool betrayed;
    bool pleading;
    std::u16string expected;
  };
  const std::u16string e43 = catalog_wtext(43);
  const std::u16string e44 = catalog_wtext(44);
  const std::vector<Case> cases = {
      {"betrayed and pleading", true, true,
       u"\nPLAYER BETRAYAL\n" + e43 + u"\n" + e44 + u"\nTrust in the human has fallen.\n"},
      {"betrayed only", true, false, u"\nPLAYER BETRAYAL\n" + e43 + u"\nTrust in the human has fallen.\n"},
      {"neither", false, true, u""},
  };
  CompanionRuntimeRig rig;
  for (const Case& c : cases) {
    auto runtime = rig.build(CompanionRuntimeRig::options());
    runtime->betrayed = c.betrayed;
    runtime->pleading = c.pleading;
    const auto made = runtime->turn_context("v", u"", 2000);
    // Only what follows the scene text is compared. The pleading line needs the betrayal, so
    // "neither" with pleading set adds nothing.
    EXPECT_EQ(made->context.substr(made->snapshot->scene_text.size()), c.expected) << c.what;
  }

  // The handoff stays in each turn until the lease takes it over and clears the visit's copy.
  GameRuntime::Options options = CompanionRuntimeRig::options();
  options.visit = std::make_shared<game::GameVisit>(rig.conversation->memory_store(), game::VisitHooks{});
  options.visit->handoff_block = "\nJAR HANDOFF\nThey were talking about cheese.\n";
  auto runtime = rig.build(std::move(options));
  runtime->betrayed = true;
  const auto before = runtime->turn_context("v1", u"", 2000);
  // The visit's handoff block comes before the betrayal block.
  EXPECT_EQ(before->context.substr(before->snapshot->scene_text.size()),
            u"\nJAR HANDOFF\nThey were talking about cheese.\n\nPLAYER BETRAYAL\n" + e43 +
                u"\nTrust in the human has fallen.\n");
  runtime->visit->handoff_block.clear();
  const auto after = runtime->turn_context("v2", u"", 2000);
  EXPECT_EQ(after->context.find(u"JAR HANDOFF"), std::u16string::npos);
}

// Entries are keyed "o0", "o1", … by position; each entity's own `id` is separate from its key.
std::shared_ptr<GameRuntime::Turn> turn_with(std::vector<game::Json> entities) {
  auto turn = std::make_shared<GameRuntime::Turn>();
  turn->snapshot = std::make_shared<game::Snapshot>();
  for (std::size_t i = 0; i < entities.size(); ++i) {
    turn->snapshot->entries.push_back({"o" + std::to_string(i), std::move(entities[i])});
  }
  return turn;
}

// Targets are shown by entity name when the name is a string. A non-string name gives "", and an
// id matching no entity stays raw, even though "o7b" starts with it. An empty target gives null,
// and a missing action gives "".
TEST(CompanionTurns, CommandBlockNamesTheDispatchedActions) {
  CompanionRuntimeRig rig;
  auto runtime = rig.build(CompanionRuntimeRig::options());
  const auto turn = turn_with({{{"id", "lever-1"}, {"name", "Rusty Lever"}},
                               {{"id", "stone"}, {"name", 4}},
                               {{"id", "o7b"}, {"name", "Other"}}});
  const Json bound = Json::array({{{"id", "pull"}, {"targetId", "lever-1"}, {"arguments", Json::object()}},
                                  {{"id", "sniff"}, {"targetId", "stone"}},
                                  {{"id", "fetch"}, {"targetId", "o7"}},
                                  {{"id", "sit"}, {"targetId", ""}},
                                  {{"targetId", nullptr}}});
  const std::string tail = catalog_text(21) + runtime->emotions_text() + ".\n";
  const std::string listed = R"([{"action":"pull","target":"Rusty Lever"},{"action":"sniff","target":""},)"
                             R"({"action":"fetch","target":"o7"},{"action":"sit","target":null},)"
                             R"({"action":"","target":null}])";
  const std::string block = "\nCURRENT COMMAND ALREADY DISPATCHED: " + listed;

  struct Case {
    const char* what;
    Json plan;
    bool quiet;
    std::string dispatch_mode;  // of a reply in progress, when not empty
    std::string expected;
  };
  // The block appears when the plan has no string reply of its own or that reply is empty. A reply
  // in progress adds its dispatch mode as a repeat line when the plan's reply is not a string, and
  // quiet mode drops the block.
  const std::vector<Case> cases = {
      {"no plan", nullptr, false, "", block + tail},
      {"plan with an empty reply", {{"reply", ""}}, false, "", block + tail},
      {"repeat of a reply in progress", {{"reply", 3}}, false, "continuing", block + "\nCOMMAND REPEAT: continuing" + tail},
      {"plan speaks its own reply", {{"reply", "On it."}}, false, "", ""},
      {"quiet mode", nullptr, true, "", ""},
  };
  for (const Case& c : cases) {
    // One runtime serves every case, so the carried flag and `active` are reset before each.
    runtime->set_carried_flag(c.quiet);
    runtime->active.reset();
    if (!c.dispatch_mode.empty()) {
      runtime->active.emplace();
      runtime->active->dispatch_mode = c.dispatch_mode;
    }
    EXPECT_EQ(js_text::utf16_to_utf8(runtime->command_context(bound, turn, c.plan)), c.expected) << c.what;
  }
  runtime->set_carried_flag(false);
  runtime->active.reset();
  // An empty array, or a non-array, of bound actions yields no block.
  EXPECT_EQ(runtime->command_context(Json::array(), turn, nullptr), u"");
  EXPECT_EQ(runtime->command_context(Json::object(), turn, nullptr), u"");
  // Without a frozen world the targets are the raw ids.
  EXPECT_NE(js_text::utf16_to_utf8(runtime->command_context(bound, nullptr, nullptr)).find(R"("target":"lever-1")"),
            std::string::npos);

  auto office = rig.build(CompanionRuntimeRig::options("tallyhall"));
  // "tallyhall" builds no command block at all.
  EXPECT_EQ(office->command_context(bound, turn, nullptr), u"");
}

TEST(CompanionTurns, HeardSoundBlock) {
  CompanionRuntimeRig rig;
  auto runtime = rig.build(CompanionRuntimeRig::options());
  const std::string tail = catalog_text(23) + runtime->emotions_text() + ".\n";
  struct Case {
    const char* kind;
    bool dispatched;
    std::string expected;
  };
  // A snap asks to come and a whistle to follow; a clap is told as a whistle. When nothing was
  // dispatched, the block is empty.
  const std::vector<Case> cases = {
      {"snap", true, "\nHEARD, NOT SAID: the human just snapped their fingers" + std::string(catalog_text(22)) +
                         "come to them" + tail},
      {"whistle", true,
       "\nHEARD, NOT SAID: the human just whistled" + std::string(catalog_text(22)) + "follow them" + tail},
      {"clap", true, "\nHEARD, NOT SAID: the human just whistled" + std::string(catalog_text(22)) + "follow them" + tail},
      {"snap", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(js_text::utf16_to_utf8(runtime->heard_sound_context(c.kind, c.dispatched)), c.expected) << c.kind;
  }
}

TEST(CompanionTurns, ReferentBlockReadsTheFrozenWorld) {
  CompanionRuntimeRig rig;
  auto runtime = rig.build(CompanionRuntimeRig::options());
  // Without a frozen turn there is nothing to point at, so the block is empty.
  EXPECT_EQ(runtime->referent_context(nullptr, u"what is that", false), u"");
  const auto turn = turn_with({});
  // With a turn, the block is exactly what the world's pointing prompt builds from that snapshot,
  // the words and the flag.
  EXPECT_EQ(runtime->referent_context(turn, u"what is that", true),
            game::GameWorld::pointing_prompt(*turn->snapshot, u"what is that", true));
}

}  // namespace
}  // namespace pimlet
