/*
 * Tests the companion runtime's action dispatch, playback reports, periodic tick and visit
 * summary. Most cases build a runtime and load an overworld snapshot with a fixed cast through
 * load_world and actors(). They install an action batch with batch_of, then drive the runtime with
 * explicit times and read what the rig recorded as sent. The dispatch tests check that each target
 * is checked again against the current world before a step goes out. They also check that reply
 * request ids and dispatch ids draw on one serial counter. The tick tests set timers and pending
 * state directly on the probe, then check that each fires once, waits or expires.
 */
#include "game/host/companion_runtime.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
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

using test::CompanionRuntimeProbe;
using test::CompanionRuntimeRig;
using test::WorldSnapshotBuilder;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using Strings = std::vector<std::string>;

// The world as the page reports it: the road in the overworld, with these actors near.
void load_world(CompanionRuntimeProbe& runtime, WorldSnapshotBuilder world, std::int64_t seq = 1) {
  // The update must succeed. A later load passes a higher sequence, as the area-change test does
  // with 2.
  ASSERT_TRUE(runtime.world.update(world.message(seq)));
}

WorldSnapshotBuilder actors() {
  WorldSnapshotBuilder world;
  // wolf is alive, ghost is marked not alive, rat has health 0, bat has null health and wisp has
  // text health. stone is an item rather than a hostile.
  world.hostile("wolf", "Wolf", 5)
      .hostile("ghost", "Ghost", 6)
      .with("isAlive", false)
      .hostile("rat", "Rat", 7, 0)
      .hostile("bat", "Bat", 8, nullptr)
      .hostile("wisp", "Wisp", 9, "NaN")
      .actor_json({{"id", "stone"}, {"name", "Stone"}, {"kind", "item"}});
  return world;
}

// A batch of these steps, bound against a turn in the world's current area.
void batch_of(CompanionRuntimeProbe& runtime, std::vector<Json> steps, std::string turn_id = "v1") {
  CompanionRuntime::ActionBatch batch;
  batch.steps = std::move(steps);
  batch.action_turn_id = std::move(turn_id);
  // The revision generation 2 is echoed in the dispatched companion_actions message.
  batch.revision_generation = 2;
  batch.turn = std::make_shared<GameRuntime::Turn>();
  batch.turn->snapshot = std::make_shared<game::Snapshot>();
  batch.turn->snapshot->area = runtime.world.area();
  runtime.action_batch = std::move(batch);
}

Json step(const std::string& id, std::optional<std::string> target = std::nullopt) {
  // Every step carries speed "fast", which the dispatched action echoes unchanged.
  Json made = {{"id", id}, {"arguments", {{"speed", "fast"}}}};
  if (target) made["targetId"] = *target;
  return made;
}

// --- dispatch ---

TEST(CompanionDispatch, TargetsMustStillBeThere) {
  // Attack and chase need a living target. Null or non-numeric health counts as alive, while a
  // dead flag, zero health, an item or an absent id does not. Fetch needs the target present, so
  // an absent id fails with "left the current world". go_to accepts the player and surface ids.
  struct Case {
    const char* action;
    const char* target;
    bool dispatched;
    const char16_t* failure;
  } cases[] = {
      {"dog_attack", "wolf", true, nullptr},
      {"dog_attack", "ghost", false, u"Action failed: the combat target is no longer alive."},
      {"dog_attack", "rat", false, u"Action failed: the combat target is no longer alive."},
      {"dog_attack", "bat", true, nullptr},   // no health: alive
      {"dog_attack", "wisp", true, nullptr},  // health not a number: alive
      {"dog_attack", "stone", false, u"Action failed: the combat target is no longer alive."},
      {"dog_chase", "fox", false, u"Action failed: the combat target is no longer alive."},
      {"dog_warn_enemy", "wolf", true, nullptr},
      {"dog_fetch", "stone", true, nullptr},
      {"dog_fetch", "fox", false, u"Action failed: target left the current world."},
      {"dog_go_to", "player", true, nullptr},
      {"dog_go_to", "surface:floor", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.target);
    CompanionRuntimeRig rig;
    auto runtime = rig.build(CompanionRuntimeRig::options());
    load_world(*runtime, actors());
    batch_of(*runtime, {step(c.action, c.target)});
    runtime->dispatch_actions(5000);
    // A passing step sends the batch and then its dispatch report. The batch is kept while it
    // waits for a receipt.
    if (c.dispatched) {
      EXPECT_EQ(rig.types(), (Strings{"companion_actions", "action_dispatch"}));
      EXPECT_TRUE(runtime->action_batch.has_value());
    } else {
      // A failing target cancels the whole batch with reason "target gone" and writes the failure
      // to the world events.
      EXPECT_EQ(rig.types(), (Strings{"companion_actions_cancel"}));
      EXPECT_EQ(rig.sent[0]["reason"], "target gone");
      EXPECT_FALSE(runtime->action_batch.has_value());
      ASSERT_FALSE(runtime->world.events().empty());
      EXPECT_EQ(runtime->world.events().back(), c.failure);
    }
  }
}

TEST(CompanionDispatch, EveryTargetFailsOnceTheAreaChanged) {
  for (const char* target : {"player", "surface:floor", "wolf"}) {
    CompanionRuntimeRig rig;
    auto runtime = rig.build(CompanionRuntimeRig::options());
    load_world(*runtime, actors());
    batch_of(*runtime, {step("dog_go_to", target)});
    // Moving to the cave after binding makes even the player and a surface fail.
    load_world(*runtime, actors().scene("cave", "the cave"), 2);
    runtime->dispatch_actions(5000);
    EXPECT_EQ(rig.types(), (Strings{"companion_actions_cancel"})) << target;
    EXPECT_EQ(runtime->world.events().back(), u"Action failed: target left the current world.");
  }
}

TEST(CompanionDispatch, MessagesAndSharedSerials) {
  CompanionRuntimeRig rig;
  GameRuntime::Options options = CompanionRuntimeRig::options();
  // With the serial starting at 40, the first dispatch takes 41.
  options.serial = 40;
  auto runtime = rig.build(std::move(options));
  load_world(*runtime, actors());
  batch_of(*runtime, {step("dog_sit"), step("dog_go_to", "player")});
  runtime->dispatch_actions(5000);
  ASSERT_EQ(rig.sent.size(), 2u);
  // Only the step at next_index 0 goes out, although the batch holds two. It carries its own
  // fields plus the dispatch id, the turn id as intentionId, and attempt 1.
  EXPECT_EQ(rig.sent[0], (Json{{"type", "companion_actions"},
                               {"actionTurnId", "v1"},
                               {"revisionGeneration", 2},
                               {"actions",
                                {{{"id", "dog_sit"},
                                  {"arguments", {{"speed", "fast"}}},
                                  {"dispatchId", "game-action:41"},
                                  {"intentionId", "v1"},
                                  {"attempt", 1}}}}}));
  // Without a reply in progress nothing is timed from a request.
  EXPECT_EQ(rig.sent[1], (Json{{"type", "action_dispatch"},
                               {"requestId", nullptr},
                               {"dispatchId", "game-action:41"},
                               {"actionId", "dog_sit"},
                               {"targetId", ""},
                               {"requestToDispatchMs", nullptr}}));
  // last_action records the step as not yet terminal and not succeeded, in the world's current
  // scene.
  EXPECT_EQ(*runtime->last_action, (Json{{"name", "dog_sit"},
                                         {"targetId", ""},
                                         {"scene", "overworld"},
                                         {"at", 5000},
                                         {"dispatchId", "game-action:41"},
                                         {"arguments", {{"speed", "fast"}}},
                                         {"terminal", false},
                                         {"succeeded", false}}));
  EXPECT_EQ(runtime->action_batch->dispatch_id, "game-action:41");

  // A reply takes the next serial; the next dispatch the one after it.
  CompanionRuntime::Active reply;
  // The reply takes serial 42, so the next dispatch takes 43.
  reply.request_id = "game:" + std::to_string(runtime->next_serial());
  reply.started_at = 5200;
  runtime->active = std::move(reply);
  // Moves to the second step by hand.
  runtime->action_batch->next_index = 1;
  rig.sent.clear();
  runtime->dispatch_actions(5500);
  ASSERT_EQ(rig.sent.size(), 2u);
  EXPECT_EQ(rig.sent[1]["requestId"], "game:42");
  EXPECT_EQ(rig.sent[1]["dispatchId"], "game-action:43");
  EXPECT_EQ(rig.sent[1]["targetId"], "player");
  // 300 ms is the gap from the reply's start at 5200 to this dispatch at 5500.
  EXPECT_EQ(rig.sent[1]["requestToDispatchMs"], 300);

  // Past the last step the batch goes quietly.
  runtime->action_batch->next_index = 2;
  rig.sent.clear();
  runtime->dispatch_actions(5600);
  EXPECT_FALSE(runtime->action_batch.has_value());
  EXPECT_TRUE(rig.sent.empty());
}

TEST(CompanionDispatch, NothingGoesOutWhileNotReady) {
  CompanionRuntimeRig rig;
  auto runtime = rig.build(CompanionRuntimeRig::options());
  load_world(*runtime, actors());
  batch_of(*runtime, {step("dog_sit")});
  // A dead player makes the runtime not ready. The batch is kept, and not even a serial is taken.
  runtime->player_dead = true;
  runtime->dispatch_actions(5000);
  EXPECT_TRUE(rig.sent.empty());
  EXPECT_TRUE(runtime->action_batch.has_value());
  EXPECT_EQ(runtime->serial(), 0u);
}

TEST(CompanionDispatch, AStepTimesOutWithoutAReceipt) {
  struct Case {
    const char* action;
    double quiet_until;  // still pending at this time after the dispatch
    double timeout;
  } cases[] = {{"dog_sit", 59999, 60000}, {"dog_wait_for_clear", 209999, 210000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    CompanionRuntimeRig rig;
    auto runtime = rig.build(CompanionRuntimeRig::options());
    load_world(*runtime, actors());
    batch_of(*runtime, {step(c.action)});
    runtime->dispatch_actions(1000);
    // Every action is ticked just under 60000 ms, so the longer one shows it outlives the common
    // limit.
    runtime->tick(1000 + 60000 - 1);
    runtime->tick(1000 + c.quiet_until);
    EXPECT_TRUE(runtime->action_batch.has_value());
    rig.sent.clear();
    // On timeout the batch is cancelled with reason "action timeout", and a world note names the
    // action.
    runtime->tick(1000 + c.timeout);
    EXPECT_FALSE(runtime->action_batch.has_value());
    EXPECT_EQ(rig.types(), (Strings{"companion_actions_cancel"}));
    EXPECT_EQ(rig.sent[0]["reason"], "action timeout");
    EXPECT_EQ(runtime->world.events().back(),
              js_text::utf8_to_utf16(std::string(c.action)) + u" failed: no completion receipt");
  }
}

// --- playback reports ---

TEST(CompanionPlayback, OnlyProtectedSpeechPlaysWhileNotReady) {
  // playback_state returns readiness alone. A start report sets playing when the runtime is ready,
  // or when it is not ready but the reported id matches a fall reaction or dying words. That line
  // may be the active reply or a completed one still playing. Dying words under another id do not
  // play.
  struct Case {
    const char* what;
    bool ready;
    bool fall_reaction;
    bool dying_words;
    bool speaking_record;  // the protected reply has completed and is still playing
    const char* reported_id;
    bool playing;
  } cases[] = {
      {"ready", true, false, false, false, "game:1", true},
      {"not ready", false, false, false, false, "game:1", false},
      {"fall reaction", false, true, false, false, "game:1", true},
      {"dying words", false, false, true, false, "game:1", true},
      {"dying words, another id", false, false, true, false, "game:2", false},
      {"completed fall reaction", false, true, false, true, "game:1", true},
      {"completed dying words", false, false, true, true, "game:1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionRuntimeRig rig;
    auto runtime = rig.build(CompanionRuntimeRig::options());
    runtime->player_dead = !c.ready;
    if (c.speaking_record) {
      CompanionRuntime::SpeakingReply done;
      done.request_id = "game:1";
      done.fall_reaction = c.fall_reaction;
      // A completed record marks dying words by its reason string; an active reply marks them with
      // a flag.
      if (c.dying_words) done.reason = "dying words";
      runtime->speaking = done;
    } else {
      runtime->active.emplace();
      runtime->active->request_id = "game:1";
      runtime->active->fall_reaction = c.fall_reaction;
      runtime->active->dying_words = c.dying_words;
    }
    EXPECT_EQ(runtime->playback_state(true, c.reported_id, 4000), c.ready);
    EXPECT_EQ(runtime->playing, c.playing);
    EXPECT_EQ(runtime->clock, 4000);
    // A stop report clears playing in every case.
    runtime->playback_state(false, c.reported_id, 4100);
    EXPECT_FALSE(runtime->playing);
  }
}

TEST(CompanionPlayback, FinishedLinesGoToTheVisitAndTheWorld) {
  CompanionRuntimeRig rig;
  GameRuntime::Options options = CompanionRuntimeRig::options();
  // The visit shares the conversation's memory store.
  auto visit = std::make_shared<game::GameVisit>(rig.conversation->memory_store(), game::VisitHooks{});
  options.visit = visit;
  auto runtime = rig.build(std::move(options));

  CompanionRuntime::SpeakingReply departure;
  departure.request_id = "game:3";
  departure.reason = "jar_departure";
  departure.text = u"Off we go!";
  departure.visit_line = true;
  runtime->speaking = departure;
  // Another reply's report changes nothing.
  runtime->playback_finished("game:2", 5000);
  EXPECT_TRUE(runtime->speaking.has_value());
  EXPECT_EQ(runtime->clock, 5000);

  // A visit line with the matching id is stored as the departure line and marked heard. It is also
  // appended to the shared conversation as the dog's line.
  runtime->playback_finished("game:3", 5100);
  EXPECT_FALSE(runtime->speaking.has_value());
  EXPECT_EQ(visit->departure_line, "Off we go!");
  EXPECT_TRUE(visit->departure_heard);
  ASSERT_FALSE(visit->shared_conversation.empty());
  EXPECT_EQ(visit->shared_conversation.back().value("role", ""), "dog");
  EXPECT_EQ(visit->shared_conversation.back().value("text", ""), "Off we go!");

  // A line said as the player fell goes to the world only.
  CompanionRuntime::SpeakingReply fell;
  fell.request_id = "game:4";
  fell.text = u"Hold on!";
  fell.fall_reaction = true;
  runtime->speaking = fell;
  const std::size_t lines = visit->shared_conversation.size();
  runtime->playback_finished("game:4", 5200);
  EXPECT_EQ(runtime->world.events().back(), u"Pimlet, as you fell: Hold on!");
  EXPECT_EQ(visit->shared_conversation.size(), lines);
}

TEST(CompanionPlayback, AnIgnoredQuestionLineSaddensTheCompanion) {
  CompanionRuntimeRig rig;
  GameRuntime::Options options = CompanionRuntimeRig::options();
  // Sadness starts at 0.98, so the rise checked below has to be capped at 1.0.
  options.jar_emotions = {{"irritation", 0.1}, {"sadness", 0.98}};
  auto runtime = rig.build(std::move(options));
  std::vector<Json> applied;
  runtime->social->clear_started();
  CompanionRuntime::SpeakingReply said;
  said.request_id = "game:5";
  said.text = u"Fine, don't answer.";
  said.social_moment = game::SocialMoment{"ignored_question", "q1", u"Fine, don't answer."};
  runtime->speaking = said;
  rig.sent.clear();
  runtime->playback_finished("game:5", 6000);
  EXPECT_EQ(runtime->world.events().back(), u"Pimlet: Fine, don't answer.");
  const Json emotions = runtime->emotions_json();
  // Irritation goes from 0.1 to 0.16.
  EXPECT_NEAR(emotions["irritation"].get<double>(), 0.16, 1e-9);
  EXPECT_EQ(emotions["sadness"], 1.0);  // bounded
  // The only message sent is the new emotions.
  EXPECT_EQ(rig.sent, (std::vector<Json>{{{"type", "game_emotions"}, {"emotions", emotions}}}));
}

// --- the tick ---

TEST(CompanionTick, TimersFireOncePerArming) {
  CompanionRuntimeRig rig;
  auto runtime = rig.build(CompanionRuntimeRig::options());
  runtime->reaction_due_at = 3000;
  // due_reactions counts firings. The timer fires at 3000, not at 2999, and not again at 3100.
  runtime->tick(2999);
  EXPECT_EQ(runtime->due_reactions, 0);
  runtime->tick(3000);
  runtime->tick(3100);
  EXPECT_EQ(runtime->due_reactions, 1);

  // The idle prefill goes out only while the prepared context still holds.
  runtime->context_until = 4000;
  runtime->context_stale = true;
  // The prepared context equals the context built now, so it still holds.
  runtime->prepared_context = runtime->turn_context(std::nullopt, u"", 3900)->context;
  runtime->is_calm_answer = true;
  // At context_until the idle prefill goes out with no heard words, and the stale flag clears. The
  // deadline resets to -1, so the tick at 4100 adds none.
  runtime->tick(4000);
  runtime->tick(4100);
  ASSERT_EQ(runtime->prefills.size(), 1u);
  EXPECT_TRUE(runtime->prefills[0].idle);
  EXPECT_EQ(runtime->prefills[0].heard, u"");
  EXPECT_FALSE(runtime->context_stale);
  EXPECT_EQ(runtime->context_until, -1);

  runtime->context_until = 5000;
  runtime->context_stale = true;
  // A prepared context that no longer matches gets no prefill and stays stale, but its deadline is
  // still cleared.
  runtime->prepared_context = u"an older context";
  runtime->tick(5000);
  EXPECT_EQ(runtime->prefills.size(), 1u);
  EXPECT_TRUE(runtime->context_stale);
  EXPECT_EQ(runtime->context_until, -1);
}

TEST(CompanionTick, TheArrivalIsAnnouncedOnce) {
  struct Case {
    const char* what;
    bool ready;
    bool failed;
    bool world_loaded;
    bool announced;
  } cases[] = {
      {"speech ready", true, false, false, true},
      {"speech failed", false, true, false, true},
      {"still rendering", false, false, false, false},
      {"world already loaded", true, false, true, false},
  };
  // The arrival is announced when speech is ready or has failed, unless the world was already
  // loaded. Two ticks show only one message is sent.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionRuntimeRig rig;
    auto runtime = rig.build(CompanionRuntimeRig::options());
    runtime->arrival.emplace();
    runtime->world_loaded = c.world_loaded;
    runtime->speech_ready = c.ready;
    runtime->speech_failed = c.failed;
    runtime->tick(2000);
    runtime->tick(2100);
    if (c.announced) {
      EXPECT_EQ(rig.sent, (std::vector<Json>{{{"type", "arrival_ready"}, {"ready", c.ready}, {"failed", c.failed}}}));
      EXPECT_TRUE(runtime->arrival->ready);
    } else {
      EXPECT_TRUE(rig.sent.empty());
    }
  }
}

TEST(CompanionTick, ObservationsWaitForQuietAndExpire) {
  CompanionRuntimeRig rig;
  auto runtime = rig.build(CompanionRuntimeRig::options());
  runtime->observation = CompanionRuntime::Observation{u"A door creaked.", false, 10000, 0, u""};
  runtime->observation_due_at = 10000;
  // Playing speech delays the observation by 500 ms instead of dropping it.
  runtime->playing = true;
  runtime->tick(10000);
  EXPECT_TRUE(runtime->observation.has_value());
  EXPECT_EQ(runtime->observation_due_at, 10500);
  runtime->playing = false;
  runtime->tick(10500);
  EXPECT_FALSE(runtime->observation.has_value());
  ASSERT_EQ(runtime->utterances.size(), 1u);
  // Released at 10500 as an event utterance, prefixed with catalog text; the release also sets
  // last_reaction_at.
  EXPECT_EQ(runtime->utterances[0].text, std::string(catalog_text(34)) + "A door creaked.");
  EXPECT_EQ(runtime->utterances[0].utterance.source, "event");
  EXPECT_EQ(runtime->last_reaction_at, 10500);

  // Too soon after that line, a plain observation is dropped unanswered; one too old as well.
  runtime->observation = CompanionRuntime::Observation{u"A bird sang.", false, 11000, 0, u""};
  runtime->observation_due_at = 11000;
  // At 11000, 500 ms after the last reaction, the unflagged bird line is dropped.
  runtime->tick(11000);
  // Thunder has its flag set, but it was noted at 11000 and only comes due at 31001, 20001 ms
  // later, and is dropped unspoken.
  runtime->observation = CompanionRuntime::Observation{u"Thunder.", true, 11000, 0, u""};
  runtime->observation_due_at = 31001;
  runtime->tick(31001);
  EXPECT_EQ(runtime->utterances.size(), 1u);
  EXPECT_FALSE(runtime->observation.has_value());
}

TEST(CompanionTick, ASpokenObservationNeedsNoBrain) {
  CompanionRuntimeRig rig;
  auto runtime = rig.build(CompanionRuntimeRig::options());
  runtime->app_audio = true;
  // With app audio and a ready line in the last field, the observation is spoken directly on the
  // fast route as reply game:1. It sends no utterance to the brain and writes no world note.
  runtime->observation = CompanionRuntime::Observation{u"rain", true, 8000, 0, u"Smells like rain."};
  runtime->observation_due_at = 8000;
  runtime->tick(8000);
  EXPECT_TRUE(runtime->utterances.empty());
  ASSERT_TRUE(runtime->active.has_value());
  EXPECT_EQ(runtime->active->reason, "sniff_report");
  EXPECT_TRUE(runtime->active->fast_route);
  ASSERT_GE(rig.sent.size(), 2u);
  EXPECT_EQ(rig.sent[0]["type"], "assistant_start");
  EXPECT_EQ(rig.sent[0]["requestId"], "game:1");
  EXPECT_EQ(rig.sent[0]["reason"], "sniff_report");
  EXPECT_EQ(rig.sent[1]["type"], "assistant_done");
  EXPECT_TRUE(runtime->world.events().empty());
}

TEST(CompanionTick, NoReplyIsOpenedForALineThatCannotBeSaid) {
  CompanionRuntimeRig rig;
  auto runtime = rig.build(CompanionRuntimeRig::options());
  runtime->app_audio = true;
  runtime->player_dead = true;
  // The same observation with the player dead is dropped without opening a reply or sending
  // anything.
  runtime->observation = CompanionRuntime::Observation{u"rain", true, 8000, 0, u"Smells like rain."};
  runtime->observation_due_at = 8000;
  runtime->tick(8000);
  EXPECT_FALSE(runtime->active.has_value());
  EXPECT_FALSE(runtime->observation.has_value());
  EXPECT_TRUE(rig.sent.empty());
}

TEST(CompanionTick, TheStrikeEventAsksTheBrainProtected) {
  CompanionRuntimeRig rig;
  auto runtime = rig.build(CompanionRuntimeRig::options());
  runtime->app_audio = true;
  runtime->strike_count = 3;
  runtime->strike_event_due_at = 7000;
  // The strike event due at 7000 fires once across two ticks, as a protected event utterance.
  runtime->tick(7000);
  runtime->tick(7100);
  ASSERT_EQ(runtime->utterances.size(), 1u);
  EXPECT_EQ(runtime->utterances[0].text, "WORLD EVENT (not a human command). Blow 3 of 4. " +
                                             std::string(catalog_text(43)) + " " + catalog_text(44) + catalog_text(37));
  EXPECT_TRUE(runtime->utterances[0].utterance.protect);
  EXPECT_EQ(runtime->utterances[0].utterance.source, "event");
}

TEST(CompanionTick, ARefusedPrefillIsRetriedAndGivenUp) {
  CompanionRuntimeRig rig;
  rig.conversation_rig.brain_script.refuse_typings = 100;
  // The conversation is rebuilt after setting the script, which refuses the first 100 typings.
  rig.conversation = rig.conversation_rig.build();
  auto runtime = rig.build(CompanionRuntimeRig::options());
  auto turn = runtime->turn_context("v1", u"", 1000);
  turn->prefilling = true;
  runtime->turn = turn;
  CompanionRuntime::Prefill prefill;
  prefill.context = u"CONTEXT\n";
  prefill.heard = u"go";
  prefill.turn = turn;
  prefill.retry_at = 1000;
  // Starting at 38 attempts puts the limit within reach: the 39th and 40th are retried 100 ms
  // apart, and the next due tick gives up.
  prefill.attempts = 38;
  runtime->prefill = prefill;
  turn->heard = u"go left";
  runtime->tick(1000);
  ASSERT_EQ(rig.conversation_rig.brain->typings.size(), 1u);
  // The typing joins the context, a HUMAN line and the turn's latest heard words, which replace
  // the prefill's older "go".
  EXPECT_EQ(rig.conversation_rig.brain->typings[0].text, "CONTEXT\nHUMAN\ngo left");
  EXPECT_FALSE(rig.conversation_rig.brain->typings[0].soft);
  EXPECT_EQ(runtime->prefill->attempts, 39);
  EXPECT_EQ(runtime->prefill->retry_at, 1100);
  EXPECT_EQ(runtime->prefill->heard, u"go left");
  runtime->tick(1099);
  EXPECT_EQ(runtime->prefill->attempts, 39);
  runtime->tick(1100);
  EXPECT_EQ(runtime->prefill->attempts, 40);
  runtime->tick(1200);
  // Giving up drops the prefill and clears the turn's prefilling flag.
  EXPECT_FALSE(runtime->prefill.has_value());
  EXPECT_FALSE(turn->prefilling);
}

TEST(CompanionTick, AStoppedRuntimeIsInert) {
  CompanionRuntimeRig rig;
  auto runtime = rig.build(CompanionRuntimeRig::options());
  load_world(*runtime, actors());
  batch_of(*runtime, {step("dog_sit")});
  runtime->reaction_due_at = 2500;
  runtime->observation = CompanionRuntime::Observation{u"x", true, 2000, 0, u""};
  runtime->observation_due_at = 2500;
  runtime->context_until = 2500;
  runtime->turn = runtime->turn_context("v1", u"", 2000);
  runtime->active.emplace();
  runtime->active->request_id = "game:9";
  // stop cancels the batch first and aborts the open reply. It resets every timer to -1 and drops
  // the observation, the turn and the prepared turns.
  runtime->stop(2000);
  EXPECT_TRUE(runtime->stopped);
  EXPECT_EQ(runtime->reaction_due_at, -1);
  EXPECT_EQ(runtime->observation_due_at, -1);
  EXPECT_EQ(runtime->context_until, -1);
  EXPECT_FALSE(runtime->observation.has_value());
  EXPECT_FALSE(runtime->action_batch.has_value());
  EXPECT_FALSE(runtime->active.has_value());
  EXPECT_EQ(runtime->turn, nullptr);
  EXPECT_TRUE(runtime->prepared_turns.empty());
  const Strings types = rig.types();
  EXPECT_EQ(types.front(), "companion_actions_cancel");
  EXPECT_NE(std::find(types.begin(), types.end(), "assistant_abort"), types.end());

  rig.sent.clear();
  runtime->reaction_due_at = 2500;
  // After stop a tick still moves the clock, but fires nothing and sends nothing.
  runtime->tick(3000);
  EXPECT_EQ(runtime->due_reactions, 0);
  EXPECT_EQ(runtime->clock, 3000);
  EXPECT_TRUE(rig.sent.empty());
}

// --- the visit handed back ---

TEST(CompanionVisitSummary, SavesOnlyWithAVisit) {
  for (const bool with_visit : {false, true}) {
    SCOPED_TRACE(with_visit);
    test::ConversationTempDir folder;
    CompanionRuntimeRig rig;
    rig.conversation_rig.config.data_dir = folder.path().string();
    rig.conversation = rig.conversation_rig.build();
    GameRuntime::Options options = CompanionRuntimeRig::options();
    if (with_visit) {
      auto visit = std::make_shared<game::GameVisit>(rig.conversation->memory_store(), game::VisitHooks{});
      visit->started = true;
      visit->start(WorldSnapshotBuilder().json());
      options.visit = visit;
    }
    auto runtime = rig.build(std::move(options));
    // A memory learnt after the conversation's own first save shows whether the store was saved again.
    MemoryRecord marker;
    marker.id = u"marker";
    marker.key = u"world:marker";
    marker.text = u"a marker memory";
    // The marker is pushed straight into the conversation's memories, after its own first save.
    test::ConversationTestAccess::memories(*rig.conversation).push_back(marker);
    const Json summary = runtime->visit_summary(false, 9000);
    EXPECT_EQ(runtime->clock, 9000);
    // Without a visit the summary is null.
    EXPECT_EQ(summary.is_null(), !with_visit);
    runtime.reset();
    rig.conversation.reset();  // the file writer finishes its queue
    rig.conversation_rig.brain = nullptr;
    std::ifstream file(folder.path() / "memories.json");
    const std::string saved((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The marker reaches the file only when the summary saved the store, which happens only with a
    // visit.
    EXPECT_EQ(saved.find("a marker memory") != std::string::npos, with_visit);
  }
}

}  // namespace
}  // namespace pimlet
