/*
 * Tests how the companion runtime takes in world snapshots and runs its ambient pass after each
 * one. Each case builds a fresh rig and probe, feeds numbered snapshots through world_state with a
 * timestamp in milliseconds, then reads the probe's fields and the messages the rig recorded in
 * sent. Snapshots must arrive with rising seq values, because a repeated or older seq is refused.
 * Most tests are tables of cases, and SCOPED_TRACE names the case that fails.
 */
#include "game/host/companion_runtime.h"

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "game/scenes/visits/game_visit.h"
#include "tests/support/companion_runtime_rig.h"
#include "tests/support/world_snapshot_builder.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

using test::CompanionRuntimeProbe;
using test::CompanionRuntimeRig;
using test::WorldSnapshotBuilder;
using Json = nlohmann::json;
using test::of_type;
using OrderedJson = nlohmann::ordered_json;

// Converting to Json drops the page's key order, because Json sorts its object keys; the key-order
// test passes its OrderedJson message directly for that reason.
Json plain(const OrderedJson& message) { return Json(message); }

// Every runtime in these tests gets app_audio and real_reactions set, and the ambient assertions
// below depend on both.
std::unique_ptr<CompanionRuntimeProbe> live(CompanionRuntimeRig& rig, GameRuntime::Options options =
                                                                          CompanionRuntimeRig::options()) {
  auto runtime = rig.build(std::move(options));
  runtime->app_audio = true;
  runtime->real_reactions = true;
  return runtime;
}

// --- intake ---

TEST(CompanionWorld, MovementMarksTheHumanActive) {
  // The movement threshold is inclusive at 7. (2,3,6) is sqrt(4+9+36)=7 from the origin and
  // counts, while 6.99 does not. A missing or text y reads as 0, so going from y=7 to no usable y
  // is also 7. A first snapshot has no earlier position, so it never counts as movement.
  struct Case {
    const char* what;
    std::optional<OrderedJson> before;  // none: the first snapshot
    OrderedJson after;
    bool active;
  } cases[] = {
      {"exactly 7 apart", OrderedJson{{"x", 0}, {"y", 0}, {"z", 0}}, OrderedJson{{"x", 2}, {"y", 3}, {"z", 6}}, true},
      {"6.99 apart", OrderedJson{{"x", 0}, {"y", 0}, {"z", 0}}, OrderedJson{{"x", 6.99}, {"y", 0}, {"z", 0}}, false},
      {"a missing coordinate counts as 0", OrderedJson{{"x", 1}, {"y", 7}, {"z", 0}},
       OrderedJson{{"x", 1}, {"z", 0}}, true},
      {"a text coordinate counts as 0", OrderedJson{{"x", 1}, {"y", 7}, {"z", 0}},
       OrderedJson{{"x", 1}, {"y", "7"}, {"z", 0}}, true},
      {"the first snapshot", std::nullopt, OrderedJson{{"x", 100}, {"y", 0}, {"z", 0}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new rig for each case keeps one case's state out of the next.
    CompanionRuntimeRig rig;
    auto runtime = live(rig);
    // The second snapshot takes the next seq after the first; reusing a seq would get the snapshot
    // refused, as the rejection test shows.
    std::int64_t seq = 1;
    if (c.before) {
      OrderedJson first = WorldSnapshotBuilder().message(seq++);
      first["player"]["position"] = *c.before;
      ASSERT_TRUE(runtime->world_state(plain(first), 2000));
    }
    OrderedJson second = WorldSnapshotBuilder().message(seq);
    second["player"]["position"] = c.after;
    ASSERT_TRUE(runtime->world_state(plain(second), 3000));
    // human_active_at equals 3000 only when this second snapshot counted as movement.
    EXPECT_EQ(runtime->human_active_at == 3000, c.active);
  }
}

// Checks that the focus object keeps the page's key order, z before a, and that the reactions
// digest shares the world's stored snapshot.
TEST(CompanionWorld, TheSnapshotKeepsThePagesOrderAndIsKeptOnce) {
  CompanionRuntimeRig rig;
  auto runtime = live(rig);
  runtime->world_loaded = true;
  OrderedJson message = WorldSnapshotBuilder().message(1);
  message["focus"] = OrderedJson::parse(R"({"z":1,"a":2})");
  ASSERT_TRUE(runtime->world_state(message, 2000));
  EXPECT_EQ(runtime->world.snapshot()->at("focus").dump(), R"({"z":1,"a":2})");
  // The reactions read the world's own snapshot, not a copy of it.
  ASSERT_NE(runtime->reactions.digest, nullptr);
  // Comparing the raw pointers proves the digest and the world hold one shared object.
  EXPECT_EQ(runtime->reactions.digest->snapshot.get(), runtime->world.snapshot().get());
}

// A first snapshot is accepted at 2000, and then a second one, spoiled in one way per case, must
// be refused. A refusal must leave the last seq, activity time, deferred event, fetches and
// ambient pass untouched. A seq of 1 repeats the last one, and a seq given as the text "9" is
// refused even though it would be higher.
TEST(CompanionWorld, RejectedSnapshotsChangeNothing) {
  struct Case {
    const char* what;
    std::function<void(OrderedJson&)> spoil;
    bool stop;
  } cases[] = {
      {"another game", [](OrderedJson& s) { s["gameId"] = "cubicle_escape"; }, false},
      {"not full", [](OrderedJson& s) { s["full"] = false; }, false},
      {"an old sequence", [](OrderedJson& s) { s["seq"] = 1; }, false},
      {"a text sequence", [](OrderedJson& s) { s["seq"] = "9"; }, false},
      {"not an object", [](OrderedJson& s) { s = OrderedJson::array(); }, false},
      {"after the stop", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionRuntimeRig rig;
    auto runtime = live(rig);
    ASSERT_TRUE(runtime->world_state(plain(WorldSnapshotBuilder().message(1)), 2000));
    // This event stays valid until 9000, so an accepted snapshot at 3000 could replay it. Finding
    // it still held shows the refusal happens first.
    runtime->deferred_event = CompanionRuntime::DeferredEvent{Json{{"type", "player_threw_item"}}, u"overworld", 9000};
    if (c.stop) runtime->stop(2500);
    const int prepared = runtime->contexts_prepared;
    // The player is moved to x=50 so that an accepted snapshot would show up in human_active_at.
    OrderedJson next = WorldSnapshotBuilder().player_at(50, 0, 0).message(2);
    if (c.spoil) c.spoil(next);
    EXPECT_FALSE(runtime->world_state(plain(next), 3000));
    EXPECT_EQ(runtime->world.last_seq(), 1);
    EXPECT_NE(runtime->human_active_at, 3000);
    EXPECT_TRUE(runtime->deferred_event);
    EXPECT_TRUE(runtime->fetches.empty());
    EXPECT_EQ(runtime->contexts_prepared, prepared);  // no ambient pass
  }
}

// A deferred event is replayed as a fetch marked already_seen, but only when the snapshot's area
// matches and its deadline has not passed. An active reply or a human turn holds the event back
// while it is still in time. Once it has expired, it is dropped whether or not anything is
// blocking it.
TEST(CompanionWorld, ADeferredFetchIsReplayedOnlyInItsAreaAndInTime) {
  // An until of now - 1, which is 4999, counts as expired. The same-area case shows the builder's
  // default scene is overworld.
  constexpr double now = 5000;
  struct Case {
    const char* what;
    std::u16string area;
    double until;
    std::function<void(CompanionRuntimeProbe&)> setup;
    bool waits;
    bool replayed;
  } cases[] = {
      {"same area, in time", u"overworld", now + 1000, {}, false, true},
      {"another area", u"crypt", now + 1000, {}, false, false},
      {"expired", u"overworld", now - 1, {}, false, false},
      {"behind a reply", u"overworld", now + 1000,
       [](auto& r) { r.active.emplace(); }, true, false},
      {"behind a reply, expired", u"overworld", now - 1, [](auto& r) { r.active.emplace(); }, false, false},
      {"during the human's turn", u"overworld", now + 1000,
       [](auto& r) { r.turn = std::make_shared<GameRuntime::Turn>(); }, true, false},
      {"during the human's turn, expired", u"overworld", now - 1,
       [](auto& r) { r.turn = std::make_shared<GameRuntime::Turn>(); }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionRuntimeRig rig;
    auto runtime = live(rig);
    runtime->world_loaded = false;
    const Json event = {{"type", "player_threw_item"}, {"id", "e1"}};
    runtime->deferred_event = CompanionRuntime::DeferredEvent{event, c.area, c.until};
    if (c.setup) c.setup(*runtime);
    ASSERT_TRUE(runtime->world_state(plain(WorldSnapshotBuilder().message(1)), now));
    EXPECT_EQ(runtime->deferred_event.has_value(), c.waits);
    ASSERT_EQ(runtime->fetches.size(), c.replayed ? 1u : 0u);
    if (c.replayed) {
      EXPECT_EQ(runtime->fetches[0].event, event);
      EXPECT_TRUE(runtime->fetches[0].already_seen);
    }
  }
}

// --- the ambient pass ---

TEST(CompanionAmbient, QuietCompanyEndsWhenTheMomentTurnsTense) {
  // Builds a wolf actor at full health with one member overridden, so each case changes a single
  // field.
  const auto hostile = [](Json member, Json value) {
    OrderedJson actor = {{"id", "wolf"}, {"kind", "actor"}, {"health", 1.0}};
    actor[member.get<std::string>()] = std::move(value);
    return WorldSnapshotBuilder().actor_json(std::move(actor));
  };
  // The thresholds are inclusive: danger 0.5 and player health 0.3 both cut the line. isAlive
  // given as the text "false" does not make a hostile dead. A dog_fetch action cuts, and
  // dog_follow does not.
  struct Case {
    const char* what;
    WorldSnapshotBuilder world;
    std::function<void(OrderedJson&)> edit;
    bool cut;
  } cases[] = {
      {"calm", WorldSnapshotBuilder(), {}, false},
      {"the player fights", WorldSnapshotBuilder().player_fighting(), {}, true},
      {"a hostile near", hostile("isHostile", true), {}, true},
      {"hostile by relation", hostile("relation", "hostile"), {}, true},
      {"a friend near", hostile("relation", "friendly"), {}, false},
      {"a dead hostile", hostile("isHostile", true).with("isAlive", false), {}, false},
      {"\"false\" as text is no death", hostile("isHostile", true).with("isAlive", "false"), {}, true},
      {"a hostile at no health", hostile("isHostile", true).with("health", 0), {}, false},
      {"danger 0.5", WorldSnapshotBuilder(), [](OrderedJson& s) { s["scene"]["danger"] = 0.5; }, true},
      {"danger 0.49", WorldSnapshotBuilder(), [](OrderedJson& s) { s["scene"]["danger"] = 0.49; }, false},
      {"the player at 0.3", WorldSnapshotBuilder().player_health(0.3), {}, true},
      {"the player at 0.31", WorldSnapshotBuilder().player_health(0.31), {}, false},
      {"the companion downed", WorldSnapshotBuilder(), [](OrderedJson& s) { s["companion"]["isDowned"] = true; },
       true},
      {"the companion fetching", WorldSnapshotBuilder(),
       [](OrderedJson& s) { s["companion"]["currentAction"] = "dog_fetch"; }, true},
      {"the companion following", WorldSnapshotBuilder(),
       [](OrderedJson& s) { s["companion"]["currentAction"] = "dog_follow"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionRuntimeRig rig;
    auto runtime = live(rig);
    ASSERT_TRUE(runtime->world_state(plain(WorldSnapshotBuilder().message(1)), 2000));
    // Starts a reply that carries a social-opening question and marks the question as asked.
    // Clearing sent afterwards means only the messages from the next pass are counted.
    CompanionRuntime::Active line;
    line.request_id = "game:5";
    line.social_moment = game::SocialMoment{"social_opening", "road_rest", u"Where would you rest?"};
    runtime->begin_reply(std::move(line), {{"type", "assistant_start"}}, 2000);
    runtime->social->mark_social_opening(*runtime->active->social_moment, 2000);
    rig.sent.clear();

    OrderedJson next = c.world.message(2);
    if (c.edit) c.edit(next);
    ASSERT_TRUE(runtime->world_state(plain(next), 2500));
    const std::vector<Json> aborts = of_type(rig, "assistant_abort");
    // A cut sends one abort, resets last_line_at to minus infinity and forgets the question.
    // Without a cut, the reply and the question both remain.
    if (c.cut) {
      ASSERT_EQ(aborts.size(), 1u);
      EXPECT_EQ(aborts[0]["reason"], "quiet company interrupted");
      EXPECT_EQ(runtime->reactions.last_line_at, -std::numeric_limits<double>::infinity());
      EXPECT_FALSE(runtime->social->asked_question());
    } else {
      EXPECT_TRUE(aborts.empty());
      EXPECT_TRUE(runtime->active);
      EXPECT_TRUE(runtime->social->asked_question());
    }
  }
}

// A crypt_entry line is aborted when the crypt scene ends, a fight starts or quiet mode is on. A
// jar_departure line has no area, so leaving the cell does not cut it. A bell line has no moment
// to end at all.
TEST(CompanionAmbient, AnAtmosphereLineEndsWithItsMoment) {
  struct Case {
    const char* what;
    const char* kind;
    std::function<void(OrderedJson&)> edit;
    bool quiet_mode;
    bool cut;
  } cases[] = {
      {"still in the crypt", "crypt_entry", {}, false, false},
      {"out of the crypt", "crypt_entry", [](OrderedJson& s) { s["scene"]["cellId"] = "overworld"; }, false, true},
      {"no scene", "crypt_entry", [](OrderedJson& s) { s.erase("scene"); }, false, true},
      {"a fight in the crypt", "crypt_entry", [](OrderedJson& s) { s["player"]["isInCombat"] = true; }, false, true},
      {"the companion fights", "crypt_entry", [](OrderedJson& s) { s["companion"]["isInCombat"] = true; }, false,
       true},
      {"asked to keep quiet", "crypt_entry", {}, true, true},
      {"a moment of no area", "jar_departure", [](OrderedJson& s) { s["scene"]["cellId"] = "deep"; }, false, false},
      {"no moment", "bell", [](OrderedJson& s) { s["scene"]["cellId"] = "deep"; }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionRuntimeRig rig;
    auto runtime = live(rig);
    runtime->world_loaded = false;
    ASSERT_TRUE(runtime->world_state(plain(WorldSnapshotBuilder().scene("crypt", "the crypt").message(1)), 2000));
    runtime->world_loaded = true;
    CompanionRuntime::Active line;
    line.request_id = "game:5";
    line.reply_kind = c.kind;
    runtime->begin_reply(std::move(line), {{"type", "assistant_start"}}, 2000);
    runtime->reactions.quiet = c.quiet_mode;
    rig.sent.clear();
    OrderedJson next = WorldSnapshotBuilder().scene("crypt", "the crypt").message(2);
    if (c.edit) c.edit(next);
    ASSERT_TRUE(runtime->world_state(plain(next), 2500));
    const std::vector<Json> aborts = of_type(rig, "assistant_abort");
    if (c.cut) {
      ASSERT_EQ(aborts.size(), 1u);
      EXPECT_EQ(aborts[0]["reason"], "atmosphere moment passed");
    } else {
      EXPECT_TRUE(aborts.empty());
    }
  }

  // The line still being heard after its reply completed counts the same.
  CompanionRuntimeRig rig;
  auto runtime = live(rig);
  ASSERT_TRUE(runtime->world_state(plain(WorldSnapshotBuilder().scene("crypt", "the crypt").message(1)), 2000));
  // Here no reply is active, only the speaking line with reason blood_trail still playing. A
  // default-scene snapshot leaves the crypt, so the pass sends playback_stop and clears speaking.
  runtime->speaking.emplace();
  runtime->speaking->reason = "blood_trail";
  runtime->playing = true;
  rig.sent.clear();
  ASSERT_TRUE(runtime->world_state(plain(WorldSnapshotBuilder().message(2)), 2500));
  ASSERT_EQ(of_type(rig, "playback_stop").size(), 1u);
  EXPECT_EQ(of_type(rig, "playback_stop")[0]["reason"], "atmosphere moment passed");
  EXPECT_FALSE(runtime->speaking);
}

// Only the boolean isAlive false or the boolean isSacrificed true count as a death. The same
// values given as text do not.
TEST(CompanionAmbient, DeathsAndTheStrikeHold) {
  struct Case {
    const char* what;
    std::function<void(OrderedJson&)> edit;
    int deaths;
  } cases[] = {
      {"alive", {}, 0},
      {"\"false\" as text", [](OrderedJson& s) { s["companion"]["isAlive"] = "false"; }, 0},
      {"isAlive false", [](OrderedJson& s) { s["companion"]["isAlive"] = false; }, 1},
      {"sacrificed", [](OrderedJson& s) { s["companion"]["isSacrificed"] = true; }, 1},
      {"sacrificed as text", [](OrderedJson& s) { s["companion"]["isSacrificed"] = "true"; }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionRuntimeRig rig;
    auto runtime = live(rig);
    OrderedJson s = WorldSnapshotBuilder().message(1);
    if (c.edit) c.edit(s);
    ASSERT_TRUE(runtime->world_state(plain(s), 2000));
    EXPECT_EQ(runtime->deaths, c.deaths);
  }

  // During a strike hold every pass empties the held reaction and schedules nothing.
  CompanionRuntimeRig rig;
  auto runtime = live(rig);
  // The snapshots at times 2001 to 2003 all fall inside a hold that lasts until 10000.
  runtime->strike_hold_until = 10000;
  runtime->player_dead = true;
  for (std::int64_t seq = 1; seq <= 3; ++seq) {
    SCOPED_TRACE(seq);
    // The candidate is refilled before each pass so that every pass shows it being emptied. A
    // reaction_due_at of -1 means nothing is scheduled.
    runtime->reactions.held_candidate = OrderedJson{{"kind", "enemy_near"}, {"at", 2000}};
    ASSERT_TRUE(runtime->world_state(plain(WorldSnapshotBuilder().hostile("wolf", "Wolf", 5).message(seq)),
                                     2000 + static_cast<double>(seq)));
    EXPECT_FALSE(runtime->player_dead);  // the player is up again
    EXPECT_TRUE(runtime->reactions.held_candidate.is_null());
    EXPECT_EQ(runtime->reaction_due_at, -1);
    EXPECT_EQ(runtime->contexts_prepared, 0);
  }
  EXPECT_TRUE(rig.sent.empty());
}

// The first snapshot starts the visit and holds its departure line as a happy, observed
// jar_departure candidate. It is due at 2150, which is 150 after the snapshot's 2000, and one
// context is prepared for it.
TEST(CompanionAmbient, TheDepartureIsOfferedOnceAndScheduled) {
  CompanionRuntimeRig rig;
  GameRuntime::Options options = CompanionRuntimeRig::options();
  // The visit uses the rig conversation's memory store and empty hooks.
  auto visit = std::make_shared<game::GameVisit>(rig.conversation->memory_store(), game::VisitHooks{});
  options.visit = visit;
  auto runtime = live(rig, std::move(options));
  ASSERT_TRUE(runtime->world_state(plain(WorldSnapshotBuilder().message(1)), 2000));
  EXPECT_TRUE(visit->started);
  const OrderedJson& held = runtime->reactions.held_candidate;
  ASSERT_FALSE(held.is_null());
  EXPECT_EQ(held.at("kind"), "jar_departure");
  ASSERT_TRUE(visit->departure_line);
  EXPECT_EQ(held.at("text"), *visit->departure_line);
  EXPECT_EQ(held.at("style"), "happy");
  EXPECT_EQ(held.at("observedEvent"), true);
  EXPECT_EQ(runtime->reaction_due_at, 2150);
  EXPECT_EQ(runtime->contexts_prepared, 1);
}

}  // namespace
}  // namespace pimlet
