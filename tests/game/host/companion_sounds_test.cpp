/*
 * Tests how the companion runtime turns scored sound events into spoken commands, and how it
 * records closed voice turns. Each case builds its own runtime through the rig and loads one world
 * snapshot first, because a runtime with no world hears nothing. The sound cases check three
 * things: the name sound_event returns, the single utterance it queues with source "sound", and
 * the per-sound time it stamps in sound_heard_at, which the cooldown then reads. The voice-turn
 * cases check the bounded map of closed turns and the list that keeps their order.
 */
#include "game/host/companion_runtime.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "game/host/heard_sounds.h"
#include "tests/support/companion_runtime_rig.h"
#include "tests/support/world_snapshot_builder.h"

namespace pimlet {
namespace {

using test::CompanionRuntimeProbe;
using test::CompanionRuntimeRig;
using test::WorldSnapshotBuilder;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Builds a runtime for the given game and feeds it one snapshot. The update must succeed, or every
// later check would be testing a runtime without a world. The caller owns the returned probe.
std::unique_ptr<CompanionRuntimeProbe> live(CompanionRuntimeRig& rig, std::string game_id = "pimlet_web") {
  auto runtime = rig.build(CompanionRuntimeRig::options(game_id));
  EXPECT_TRUE(runtime->world.update(WorldSnapshotBuilder().game(game_id).message()));
  return runtime;
}

// --- heard sounds ---

TEST(CompanionSounds, AClearEnoughSoundBecomesWords) {
  // Each case pairs a set of scores with the sound expected back, or nullopt when nothing is
  // heard. Read together, the cases show these rules. A whistle is heard at 0.55 but not at 0.549.
  // It beats music at 0.5 but not music at 0.7, unless the whistle itself reaches 0.9. Scores
  // given as text or booleans, or an event that is not an object, are not heard.
  struct Case {
    const char* what;
    Json scores;
    std::optional<std::string> heard;
  } cases[] = {
      {"whistle over music", {{"whistle", 0.6}, {"music", 0.7}}, std::nullopt},
      {"clear whistle over music", {{"whistle", 0.9}, {"music", 0.7}}, "whistle"},
      {"whistle at the threshold, music at 0.5", {{"whistle", 0.55}, {"music", 0.5}}, "whistle"},
      {"whistle just under", {{"whistle", 0.549}}, std::nullopt},
      {"snap", {{"snap", 0.5}}, "snap"},
      {"score as text", {{"whistle", "0.9"}, {"snap", true}}, std::nullopt},
      {"no object", Json::array({0.9}), std::nullopt},
      // The whistle comes first; the snap's cooldown is left alone.
      {"both", {{"whistle", 0.7}, {"snap", 0.9}}, "whistle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh rig for each case keeps one case's cooldown stamps out of the next.
    CompanionRuntimeRig rig;
    auto runtime = live(rig);
    EXPECT_EQ(runtime->sound_event(c.scores, 2000), c.heard);
    // A sound that is not heard must leave neither an utterance nor a cooldown stamp behind.
    if (!c.heard) {
      EXPECT_TRUE(runtime->utterances.empty());
      EXPECT_TRUE(runtime->sound_heard_at.empty());
      continue;
    }
    ASSERT_EQ(runtime->utterances.size(), 1u);
    // The words come from the table pinned in TheTableInItsOrder: whistle maps to "follow me" and
    // snap to "come here".
    EXPECT_EQ(runtime->utterances[0].text, *c.heard == "whistle" ? "follow me" : "come here");
    EXPECT_EQ(runtime->utterances[0].utterance.source, "sound");
    EXPECT_EQ(runtime->utterances[0].utterance.reason, c.heard);
    // Only the heard sound is stamped, at the event time 2000. In the "both" case the snap
    // therefore gets no stamp and its cooldown stays free.
    EXPECT_EQ(runtime->sound_heard_at, (std::map<std::string, double>{{*c.heard, 2000}}));
  }
}

TEST(CompanionSounds, EachSoundWaitsOutItsCooldown) {
  // The first sound is heard at 1000. The cases put the whistle's cooldown at 4000 ms (4999
  // refused, 5000 heard) and the snap's at 2500 ms (3499 refused, 3500 heard).
  struct Case {
    const char* sound;
    double second_at;  // the first at 1000
    bool heard_again;
  } cases[] = {
      {"whistle", 4000, false}, {"whistle", 4999, false}, {"whistle", 5000, true},
      {"snap", 3499, false},    {"snap", 3500, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sound) + " " + std::to_string(c.second_at));
    CompanionRuntimeRig rig;
    auto runtime = live(rig);
    // ASSERT, because the second result means nothing unless the first sound was heard and
    // stamped.
    ASSERT_EQ(runtime->sound_event({{c.sound, 0.95}}, 1000), c.sound);
    EXPECT_EQ(runtime->sound_event({{c.sound, 0.95}}, c.second_at).has_value(), c.heard_again);
    // A refused repeat queues no second utterance.
    EXPECT_EQ(runtime->utterances.size(), c.heard_again ? 2u : 1u);
  }
}

TEST(CompanionSounds, NothingIsHeardWhenTheCompanionCannotObey) {
  // Each case changes one thing that stops the companion obeying. Only the "office game" case
  // changes the game id, to "tallyhall". The others flip one probe field on a pimlet_web runtime
  // whose world is loaded.
  struct Case {
    const char* what;
    std::string game_id;
    void (*change)(CompanionRuntimeProbe&);
  } cases[] = {
      {"office game", "tallyhall", [](CompanionRuntimeProbe&) {}},
      {"betrayed", "pimlet_web", [](CompanionRuntimeProbe& r) { r.betrayed = true; }},
      {"quiet", "pimlet_web", [](CompanionRuntimeProbe& r) { r.set_carried_flag(true); }},
      {"the human speaks", "pimlet_web",
       [](CompanionRuntimeProbe& r) { r.turn = std::make_shared<GameRuntime::Turn>(); }},
      {"not ready", "pimlet_web", [](CompanionRuntimeProbe& r) { r.player_dead = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionRuntimeRig rig;
    auto runtime = live(rig, c.game_id);
    c.change(*runtime);
    EXPECT_FALSE(runtime->sound_event({{"whistle", 0.95}}, 2000));
    EXPECT_TRUE(runtime->utterances.empty());
  }
  CompanionRuntimeRig rig;
  // Built without live(), so no snapshot is ever loaded.
  auto runtime = rig.build(CompanionRuntimeRig::options());
  EXPECT_FALSE(runtime->sound_event({{"whistle", 0.95}}, 2000)) << "no world yet";
}

TEST(CompanionSounds, TheTableInItsOrder) {
  // The order matters, because an earlier entry wins when several sounds clear the bar, as the
  // "both" case above shows.
  ASSERT_EQ(game::heard_sounds.size(), 2u);
  EXPECT_EQ(game::heard_sounds[0].name, "whistle");
  EXPECT_EQ(game::heard_sounds[0].words, "follow me");
  EXPECT_EQ(game::heard_sounds[1].name, "snap");
  EXPECT_EQ(game::heard_sounds[1].words, "come here");
}

// --- closed voice turns ---

TEST(CompanionVoiceTurns, TheNewest64ClosedTurnsAreKept) {
  CompanionRuntimeRig rig;
  auto runtime = live(rig);
  // Fills the record with 64 turns, T0 to T63, closed at 1000 to 1063.
  for (int i = 0; i < 64; ++i) runtime->voice_turn({{"turnId", "T" + std::to_string(i)}}, 1000 + i);
  // A repeated id takes the new time and keeps its place.
  runtime->voice_turn({{"turnId", "T0"}}, 2000);
  EXPECT_EQ(runtime->turn_closed_at.at("T0"), 2000);
  EXPECT_EQ(runtime->turn_close_order.front(), "T0");
  EXPECT_EQ(runtime->turn_close_order.size(), 64u);

  // A 65th id evicts T0 even though T0 was refreshed most recently, at 2000. Eviction follows the
  // order of first closing, not the stored times.
  runtime->voice_turn({{"turnId", "T64"}}, 3000);
  EXPECT_EQ(runtime->turn_closed_at.size(), 64u);
  EXPECT_FALSE(runtime->turn_closed_at.contains("T0"));
  EXPECT_EQ(runtime->turn_close_order.front(), "T1");
  EXPECT_EQ(runtime->turn_closed_at.at("T64"), 3000);

  // An event without turnId is recorded under the empty id.
  runtime->voice_turn(Json::object(), 3100);
  EXPECT_EQ(runtime->turn_closed_at.at(""), 3100);
}

TEST(CompanionVoiceTurns, MalformedEventsAreTypeErrors) {
  CompanionRuntimeRig rig;
  auto runtime = live(rig);
  // A non-object event and a numeric turnId both raise json type_error. The final check shows
  // neither left a record.
  EXPECT_THROW(runtime->voice_turn(Json::array(), 1000), nlohmann::json::type_error);
  EXPECT_THROW(runtime->voice_turn({{"turnId", 7}}, 1000), nlohmann::json::type_error);
  EXPECT_TRUE(runtime->turn_closed_at.empty());
}

}  // namespace
}  // namespace pimlet
