/*
 * Tests the companion's unprompted speech: fixed story-moment texts, when a held reaction is
 * scheduled, what happens to it once due, owed lines, the social line for an ignored question,
 * hiding the game, the calm check, and praise or scolding appraisal. live() builds a runtime with
 * app audio on and the runtime's own reaction logic enabled, then loads a world. hold() puts a
 * candidate into reactions.held_candidate with a kind and a time, and each case varies the runtime
 * state before calling schedule_reaction, tick, run_due_reaction, social_moment, presence, is_calm
 * or appraise_utterance. Output is read back from the rig's sent messages and the runtime's
 * fields.
 */
#include "game/host/companion_runtime.h"

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "game/host/story_moments.h"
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
using test::of_type;
using OrderedJson = nlohmann::ordered_json;

// Every world-event prompt starts with this prefix, then the moment's line, then catalogue entry
// 17.
constexpr const char* kWorldEvent = "WORLD EVENT (not a human command): ";

// A loaded web game with the app's audio on, its own reactions and story moments, and this world.
std::unique_ptr<CompanionRuntimeProbe> live(CompanionRuntimeRig& rig, const WorldSnapshotBuilder& world = {}) {
  // app_audio is on because reactions are blocked without it, as the "no app audio" scheduling
  // case shows. real_reactions lets the runtime's own reaction logic run.
  auto runtime = rig.build(CompanionRuntimeRig::options());
  runtime->app_audio = true;
  runtime->real_reactions = true;
  EXPECT_TRUE(runtime->world.update(world.message(1)));
  return runtime;
}

void hold(CompanionRuntimeProbe& runtime, const std::string& kind, double at) {
  // The "at" time is what due checks measure a candidate's age from, so a case's age is written as
  // now minus at.
  runtime.reactions.held_candidate = OrderedJson{{"kind", kind}, {"at", at}};
}

CompanionRuntime::Active plain_reply(std::string id = "game:1") {
  CompanionRuntime::Active reply;
  reply.request_id = std::move(id);
  return reply;
}

// --- the fixed knowledge ---

TEST(StoryMoments, CatalogueEntriesInTheirRoles) {
  // There are seven moments with their catalogue entry and an area, or none. charms_restored is
  // checked apart because its line is not a catalogue entry.
  struct Row {
    const char* kind;
    const char* area;
    std::size_t entry;
  } rows[] = {
      {"jar_departure", nullptr, 10}, {"blood_trail", "crypt", 11}, {"player_struck_dog", nullptr, 12},
      {"wyrm_victory", nullptr, 13},  {"crypt_entry", "crypt", 14}, {"deep_entry", "deep", 15},
      {"wyrm_approach", "deep", 16},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    const StoryMoment* moment = find_story_moment(std::string(row.kind));
    ASSERT_NE(moment, nullptr);
    EXPECT_EQ(moment->line, catalog_text(row.entry));
    EXPECT_EQ(moment->area, row.area ? std::optional<std::string>(row.area) : std::nullopt);
  }
  const StoryMoment* charms = find_story_moment(std::string("charms_restored"));
  ASSERT_NE(charms, nullptr);
  EXPECT_EQ(charms->area, "overworld");
  EXPECT_TRUE(charms->line.starts_with("The human has restored all ten warding charms."));
  EXPECT_EQ(story_moments().size(), 8u);
  // Both a missing kind and an unknown kind find nothing.
  EXPECT_EQ(find_story_moment(std::nullopt), nullptr);
  EXPECT_EQ(find_story_moment(std::string("bell")), nullptr);

  CompanionRuntimeRig rig;
  auto runtime = rig.build(CompanionRuntimeRig::options());
  EXPECT_EQ(runtime->world_event_prompt("crypt_entry"),
            js_text::utf8_to_utf16(std::string(kWorldEvent) + catalog_text(14) + catalog_text(17)));
  // An unknown kind still gets the prefix and entry 17, just without a moment line.
  EXPECT_EQ(runtime->world_event_prompt("no_such_moment"),
            js_text::utf8_to_utf16(std::string(kWorldEvent) + catalog_text(17)));
}

TEST(StoryMoments, PlayerDiedPoolsByRelation) {
  EXPECT_EQ(player_died_lines("hostile").front(), u"So. Consequences found you at last.");
  EXPECT_EQ(player_died_lines("hostile").size(), 3u);
  EXPECT_EQ(player_died_lines("bonded").front(), u"No! Don't leave me now!");
  EXPECT_EQ(player_died_lines("guarded").front(), u"No. Get up. We are not finished.");
  // Equal addresses mean friendly and empty relations return the very same pool object as guarded.
  EXPECT_EQ(&player_died_lines("friendly"), &player_died_lines("guarded"));
  EXPECT_EQ(&player_died_lines(""), &player_died_lines("guarded"));
}

// --- scheduling ---

TEST(CompanionReactions, ScheduleDelaysAndBlocks) {
  constexpr double now = 10000;
  struct Case {
    const char* what;
    const char* held;  // empty: nothing held
    bool immediate;
    std::function<void(CompanionRuntimeProbe&)> setup;
    double due;
  } cases[] = {
      {"danger", "enemy_near", false, {}, now + 40},
      {"bell", "bell", false, {}, now + 750},
      {"arrival", "arrival", false, {}, now + 150},
      {"danger, immediate", "enemy_near", true, {}, now + 150},
      {"bell, immediate", "bell", true, {}, now + 150},
      {"owed victory, nothing held", "", false, [](auto& r) { r.victory_owed = true; }, now + 150},
      {"owed hint, nothing held", "", false, [](auto& r) { r.sacrifice_hint_owed = true; }, now + 150},
      {"already set", "enemy_near", false, [](auto& r) { r.reaction_due_at = 12345; }, 12345},
      {"player died 4999 ms ago", "enemy_near", false, [](auto& r) { r.player_died_at = now - 4999; }, -1},
      {"player died 5000 ms ago", "enemy_near", false, [](auto& r) { r.player_died_at = now - 5000; }, now + 40},
      {"strike hold", "enemy_near", false, [](auto& r) { r.strike_hold_until = now + 1; }, -1},
      {"hidden", "enemy_near", false, [](auto& r) { r.visible = false; }, -1},
      {"no app audio", "enemy_near", false, [](auto& r) { r.app_audio = false; }, -1},
      {"not ready", "enemy_near", false, [](auto& r) { r.player_dead = true; }, -1},
      {"nothing to say", "", false, {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionRuntimeRig rig;
    auto runtime = live(rig);
    // An empty held string means nothing is held.
    if (*c.held != '\0') hold(*runtime, c.held, now);
    if (c.setup) c.setup(*runtime);
    runtime->schedule_reaction(now, c.immediate);
    EXPECT_EQ(runtime->reaction_due_at, c.due);
    // reaction_immediate is checked only when something was scheduled.
    if (c.due == now + 150 || c.due == now + 40 || c.due == now + 750) {
      EXPECT_EQ(runtime->reaction_immediate, c.immediate);
    }
  }
}

TEST(CompanionReactions, SpokenReactionsTakeConsecutiveSerials) {
  CompanionRuntimeRig rig;
  auto runtime = live(rig);
  // Serials start after the counter, so the two reactions become game:8 and game:9.
  runtime->serial_counter = 7;
  runtime->speak_reaction(OrderedJson{{"kind", "bell"}, {"text", "Bong. Lovely."}, {"style", "happy"}}, 2000);
  runtime->speak_reaction(OrderedJson{{"kind", "enemy_near"}}, 2100);
  const std::vector<Json> starts = of_type(rig, "assistant_start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0]["requestId"], "game:8");
  EXPECT_EQ(starts[1]["requestId"], "game:9");
  EXPECT_EQ(starts[0]["source"], "reaction");
  EXPECT_EQ(starts[0]["reason"], "bell");
  EXPECT_EQ(starts[1]["reason"], "enemy_near");
  const std::vector<Json> done = of_type(rig, "assistant_done");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0]["text"], "Bong. Lovely.");
  EXPECT_EQ(done[1]["text"], "");  // a reaction without text says nothing
  EXPECT_EQ(runtime->last_reaction_at, 2100);
  // A reaction with nothing to say is over at once.
  EXPECT_FALSE(runtime->active);
  ASSERT_TRUE(runtime->speaking);
  EXPECT_EQ(runtime->speaking->reason, "enemy_near");
}

// --- due reactions ---

TEST(CompanionDue, HeldReactionsWaitOrAreDropped) {
  constexpr double now = 100000;
  struct Case {
    const char* what;
    const char* kind;
    double age;
    std::function<void(CompanionRuntimeProbe&)> setup;
    bool kept;
    double due;
  } cases[] = {
      {"long hold while speaking", "blood_trail", 44000, [](auto& r) { r.playing = true; }, true, now + 150},
      {"long hold past its time", "blood_trail", 45001, [](auto& r) { r.playing = true; }, false, -1},
      {"rummage while speaking", "rummage", 0, [](auto& r) { r.playing = true; }, false, -1},
      {"pickup while the human speaks", "pickup_item", 0, [](auto& r) { r.turn = std::make_shared<GameRuntime::Turn>(); },
       false, -1},
      {"area entry while the human speaks", "crypt_entry", 0,
       [](auto& r) { r.turn = std::make_shared<GameRuntime::Turn>(); }, true, now + 150},
      {"short story moment while speaking", "jar_departure", 0, [](auto& r) { r.playing = true; }, false, -1},
      {"danger just after the human spoke", "enemy_near", 0, [](auto& r) { r.last_human_speech_at = now - 1000; },
       true, now + 40},
      {"danger while a turn is open", "enemy_near", 0, [](auto& r) { r.turn = std::make_shared<GameRuntime::Turn>(); },
       true, now + 40},
      {"danger past its time", "enemy_near", 4001, {}, false, -1},
      {"too soon after the player's death", "enemy_near", 0, [](auto& r) { r.player_died_at = now - 4000; }, true,
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionRuntimeRig rig;
    auto runtime = live(rig);
    hold(*runtime, c.kind, now - c.age);
    if (c.setup) c.setup(*runtime);
    // Setting the due time to now makes this tick run the due reaction exactly once, which
    // due_reactions counts.
    runtime->reaction_due_at = now;
    runtime->tick(now);
    EXPECT_EQ(runtime->due_reactions, 1);
    EXPECT_EQ(!runtime->reactions.held_candidate.is_null(), c.kept);
    EXPECT_EQ(runtime->reaction_due_at, c.due);
    // No case speaks or hands anything to the brain.
    EXPECT_TRUE(of_type(rig, "assistant_start").empty());
    EXPECT_TRUE(runtime->utterances.empty());
  }
}

TEST(CompanionDue, AHeldDangerIsSpokenOnceTheHumanIsQuiet) {
  CompanionRuntimeRig rig;
  WorldSnapshotBuilder world;
  world.hostile("wolf", "Wolf", 5);
  auto runtime = live(rig, world);
  // Observing the world with the wolf lets the reaction resolve its targetId.
  runtime->reactions.observe(world.share());
  runtime->reactions.held_candidate = OrderedJson{{"kind", "enemy_near"}, {"at", 5000}, {"targetId", "wolf"}};
  // Human speech 1200 ms earlier is past the 1000 ms window that deferred danger above, so the
  // line is spoken.
  runtime->last_human_speech_at = 5000 - 1200;
  runtime->run_due_reaction(5000);
  const std::vector<Json> starts = of_type(rig, "assistant_start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["reason"], "enemy_near");
  EXPECT_EQ(starts[0]["source"], "reaction");
  ASSERT_EQ(of_type(rig, "assistant_done").size(), 1u);
  EXPECT_NE(of_type(rig, "assistant_done")[0]["text"], "");
  EXPECT_TRUE(runtime->reactions.held_candidate.is_null());
}

TEST(CompanionDue, OwedLines) {
  constexpr double now = 50000;
  struct Case {
    const char* what;
    std::function<void(CompanionRuntimeProbe&)> setup;
    std::string said;       // the world event handed to the brain
    std::string start;      // or the reason of the reply spoken at once
    bool victory_owed;
    bool hint_owed;
    double due;
  } cases[] = {
      {"victory when idle", [](auto& r) { r.victory_owed = true; },
       std::string(kWorldEvent) + catalog_text(13) + catalog_text(19), "", false, false, -1},
      {"victory while speaking", [](auto& r) {
         r.victory_owed = true;
         r.playing = true;
       }, "", "", true, false, now + 150},
      {"victory when the companion is dead", [](auto& r) {
         r.victory_owed = true;
         // The companion is first given 0.5 health in snapshot 2. Snapshot 3 then marks it dead,
         // so the victory is dropped silently.
         r.world.update(WorldSnapshotBuilder().companion_health(0.5).message(2));
         OrderedJson s = WorldSnapshotBuilder().message(3);
         s["companion"]["isAlive"] = false;
         r.world.update(s);
       }, "", "", false, false, -1},
      {"hint when idle", [](auto& r) { r.sacrifice_hint_owed = true; }, "", "sacrifice_hint", false, false, -1},
      {"hint after a betrayal", [](auto& r) {
         r.sacrifice_hint_owed = true;
         r.betrayed = true;
       }, "", "", false, false, -1},
      {"hint while the human speaks", [](auto& r) {
         r.sacrifice_hint_owed = true;
         r.last_human_speech_at = now - 100;
       }, "", "", false, true, now + 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionRuntimeRig rig;
    auto runtime = live(rig);
    c.setup(*runtime);
    runtime->run_due_reaction(now);
    if (c.said.empty()) {
      EXPECT_TRUE(runtime->utterances.empty());
    } else {
      ASSERT_EQ(runtime->utterances.size(), 1u);
      EXPECT_EQ(runtime->utterances[0].text, c.said);
      EXPECT_EQ(runtime->utterances[0].utterance.source, "event");
      EXPECT_EQ(runtime->utterances[0].utterance.reason, "wyrm_victory");
      // A victory world event is sent with temperature 0.9.
      EXPECT_EQ(runtime->utterances[0].utterance.temperature, 0.9);
    }
    const std::vector<Json> starts = of_type(rig, "assistant_start");
    if (c.start.empty()) {
      EXPECT_TRUE(starts.empty());
    } else {
      ASSERT_EQ(starts.size(), 1u);
      EXPECT_EQ(starts[0]["reason"], c.start);
      EXPECT_EQ(of_type(rig, "assistant_done")[0]["text"], "Hmmm, maybe it requires a sacrifice of some sort?");
    }
    EXPECT_EQ(runtime->victory_owed, c.victory_owed);
    EXPECT_EQ(runtime->sacrifice_hint_owed, c.hint_owed);
    EXPECT_EQ(runtime->reaction_due_at, c.due);
  }
}

// --- social lines ---

TEST(CompanionSocial, TheIgnoredQuestion) {
  constexpr double asked = 10000;
  // The question is asked at 10000 and the human moved at 15000. The line is due at 30000 and not
  // at 29999.
  constexpr double now = asked + 20000;
  const auto lines = [](int count, bool danger) {
    return [count, danger](CompanionRuntimeProbe& r) {
      // Entries are dated from now - 50000 on, so they fall inside the last minute, with a danger
      // flag each.
      for (int i = 0; i < count; ++i) r.reactions.speech_log.push_back({now - 50000 + i, danger});
    };
  };
  struct Case {
    const char* what;
    std::function<void(CompanionRuntimeProbe&)> setup;
    double at;
    bool spoken;
  } cases[] = {
      {"asked, moved past it, waited", {}, now, true},
      {"not waited long enough", {}, now - 1, false},
      {"moved before the question", [](auto& r) { r.human_active_at = asked - 1; }, now, false},
      {"five lines in the last minute", lines(5, true), now, true},
      {"six lines in the last minute", lines(6, true), now, false},
      {"four calm lines", lines(4, false), now, false},
      {"a reply pending", [](auto& r) { r.active = plain_reply(); }, now, false},
      {"a batch pending", [](auto& r) { r.action_batch.emplace(); }, now, false},
      {"an observation pending", [](auto& r) { r.observation.emplace(); }, now, false},
      {"a turn open", [](auto& r) { r.turn = std::make_shared<GameRuntime::Turn>(); }, now, false},
      {"the player fighting", [](auto& r) { r.world.update(WorldSnapshotBuilder().player_fighting().message(2)); }, now,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionRuntimeRig rig;
    auto runtime = live(rig);
    game::SocialMoment opening;
    opening.kind = "social_opening";
    opening.id = "road_rest";
    opening.text = u"Where would you take us for a proper rest?";
    runtime->social->mark_social_opening(opening, asked);
    runtime->human_active_at = asked + 5000;
    if (c.setup) c.setup(*runtime);
    runtime->social_moment(c.at);
    const std::vector<Json> starts = of_type(rig, "assistant_start");
    if (!c.spoken) {
      EXPECT_TRUE(starts.empty());
      continue;
    }
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["reason"], "ignored_question");
    EXPECT_EQ(starts[0]["source"], "reaction");
    const std::vector<Json> done = of_type(rig, "assistant_done");
    ASSERT_EQ(done.size(), 1u);
    const std::vector<std::u16string>& pool = game::ignored_question_lines();
    EXPECT_NE(std::find(pool.begin(), pool.end(), js_text::utf8_to_utf16(done[0]["text"].get<std::string>())),
              pool.end());
    ASSERT_TRUE(runtime->active && runtime->active->social_moment);
    EXPECT_EQ(runtime->active->social_moment->mode, "quiet");
    // Speaking the line stamps both the social and the reaction clocks and logs it as a non-danger
    // line.
    EXPECT_EQ(runtime->reactions.last_line_at, c.at);
    EXPECT_EQ(runtime->last_reaction_at, c.at);
    EXPECT_FALSE(runtime->reactions.speech_log.back().danger);
  }
}

// --- presence and calm ---

TEST(CompanionPresence, HidingCutsOnlyWhatMustBeHeardLive) {
  struct Case {
    const char* what;
    std::function<void(CompanionRuntimeProbe&)> setup;
    bool cancelled;
  } cases[] = {
      {"a story-moment reply", [](auto& r) {
         auto reply = plain_reply();
         reply.reply_kind = "crypt_entry";
         r.begin_reply(std::move(reply), {{"type", "assistant_start"}}, 1000);
       }, true},
      {"a social line", [](auto& r) {
         auto reply = plain_reply();
         reply.social_moment.emplace();
         r.begin_reply(std::move(reply), {{"type", "assistant_start"}}, 1000);
       }, true},
      {"a story moment still speaking", [](auto& r) {
         r.speaking.emplace();
         r.speaking->reason = "blood_trail";
         r.playing = true;
       }, true},
      {"an ordinary reply", [](auto& r) {
         auto reply = plain_reply();
         reply.reply_kind = "bell";
         r.begin_reply(std::move(reply), {{"type", "assistant_start"}}, 1000);
       }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionRuntimeRig rig;
    auto runtime = live(rig);
    c.setup(*runtime);
    hold(*runtime, "enemy_near", 1000);
    runtime->reaction_due_at = 1040;
    game::SocialMoment opening;
    opening.kind = "social_opening";
    runtime->social->mark_social_opening(opening, 900);
    rig.sent.clear();
    runtime->presence(false, 1010);
    EXPECT_FALSE(runtime->visible);
    // Hiding also clears the due time, the held reaction and the open question in every case.
    EXPECT_EQ(runtime->reaction_due_at, -1);
    EXPECT_TRUE(runtime->reactions.held_candidate.is_null());
    EXPECT_FALSE(runtime->social->asked_question());
    const std::vector<Json> aborts = of_type(rig, "assistant_abort");
    if (c.cancelled) {
      ASSERT_EQ(aborts.size(), 1u);
      EXPECT_EQ(aborts[0]["reason"], "game hidden");
    } else {
      EXPECT_TRUE(aborts.empty());
      EXPECT_TRUE(runtime->active);
    }
  }

  CompanionRuntimeRig rig;
  auto runtime = live(rig);
  hold(*runtime, "enemy_near", 1000);
  // Showing the game keeps a held reaction.
  runtime->presence(true, 1010);
  EXPECT_TRUE(runtime->visible);
  EXPECT_FALSE(runtime->reactions.held_candidate.is_null());
}

TEST(CompanionPresence, Calm) {
  struct Case {
    const char* what;
    std::function<void(CompanionRuntimeProbe&)> setup;
    bool calm;
  } cases[] = {
      {"nothing going on", {}, true},
      {"a batch pending", [](auto& r) { r.action_batch.emplace(); }, false},
      {"playing", [](auto& r) { r.playing = true; }, false},
      {"a held reaction", [](auto& r) { hold(r, "bell", 0); }, false},
      {"victory owed", [](auto& r) { r.victory_owed = true; }, false},
      {"hidden", [](auto& r) { r.visible = false; }, false},
      {"companion fighting", [](auto& r) { r.world.update(WorldSnapshotBuilder().companion_fighting().message(2)); },
       false},
      {"danger 0.5",
       [](auto& r) {
         // Scene danger of 0.5 or more is not calm and 0.49 is. A snapshot without a scene counts
         // as calm.
         OrderedJson s = WorldSnapshotBuilder().message(2);
         s["scene"]["danger"] = 0.5;
         r.world.update(s);
       },
       false},
      {"danger 0.49",
       [](auto& r) {
         OrderedJson s = WorldSnapshotBuilder().message(2);
         s["scene"]["danger"] = 0.49;
         r.world.update(s);
       },
       true},
      {"no scene",
       [](auto& r) {
         OrderedJson s = WorldSnapshotBuilder().message(2);
         s.erase("scene");
         r.world.update(s);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionRuntimeRig rig;
    auto runtime = live(rig);
    // real_calm lets the runtime's own calm check run instead of a set answer.
    runtime->real_calm = true;
    if (c.setup) c.setup(*runtime);
    EXPECT_EQ(runtime->is_calm(), c.calm);
  }
  CompanionRuntimeRig rig;
  auto runtime = rig.build(CompanionRuntimeRig::options());
  runtime->app_audio = true;
  runtime->real_calm = true;
  // Even with audio on, a runtime that has loaded no world is not calm.
  EXPECT_FALSE(runtime->is_calm());  // no world yet
}

// --- praise and scolding ---

TEST(CompanionAppraisal, ATurnCountsOnceHoweverOftenItIsRevised) {
  CompanionRuntimeRig rig;
  auto runtime = live(rig);
  runtime->real_appraisal = true;
  const NamedLevels start = runtime->emotions;
  const auto level = [&](const NamedLevels& levels, std::u16string_view name) {
    return find_named_value(levels, name).value_or(NAN);
  };

  // Praise returns true, raises affection and sends the new levels once as game_emotions.
  ASSERT_TRUE(runtime->appraise_utterance(u"Good boy!", "v1"));
  const NamedLevels praised = runtime->emotions;
  EXPECT_GT(level(praised, u"affection"), level(start, u"affection"));
  ASSERT_EQ(of_type(rig, "game_emotions").size(), 1u);
  EXPECT_EQ(of_type(rig, "game_emotions")[0]["emotions"], runtime->emotions_json());

  // The same words in the revision change nothing and say nothing.
  ASSERT_TRUE(runtime->appraise_utterance(u"Good boy!", "v1"));
  EXPECT_EQ(of_type(rig, "game_emotions").size(), 1u);
  EXPECT_EQ(level(runtime->emotions, u"affection"), level(praised, u"affection"));

  // A revision without the praise takes it back.
  EXPECT_FALSE(runtime->appraise_utterance(u"Sit down over there", "v1"));
  EXPECT_EQ(of_type(rig, "game_emotions").size(), 2u);
  for (const NamedLevel& entry : start) EXPECT_NEAR(level(runtime->emotions, entry.name), entry.level, 1e-12);

  // Words without a cue on a new turn change nothing.
  EXPECT_FALSE(runtime->appraise_utterance(u"Sit down over there", "v2"));
  EXPECT_EQ(of_type(rig, "game_emotions").size(), 2u);
  EXPECT_FALSE(runtime->turn_appraisals.contains("v2"));
}

TEST(CompanionAppraisal, AtMostTheLatest128TurnsAreRemembered) {
  CompanionRuntimeRig rig;
  auto runtime = live(rig);
  runtime->real_appraisal = true;
  ASSERT_TRUE(runtime->appraise_utterance(u"Good boy!", "a"));
  // "a" and 127 more turns fill the 128 places.
  for (int i = 0; i < 127; ++i) runtime->appraise_utterance(u"Good boy!", "t" + std::to_string(i));
  EXPECT_EQ(runtime->turn_appraisals.size(), 128u);

  // Revising the oldest turn keeps its record, so a later revision without a cue still takes the
  // scolding back; it is not evicted by its own earlier place.
  runtime->appraise_utterance(u"Bad dog!", "a");
  ASSERT_TRUE(runtime->turn_appraisals.contains("a"));
  const NamedLevels before = runtime->emotions;
  // Taking back the scolding must change the levels, which shows the record for "a" survived the
  // revision.
  runtime->appraise_utterance(u"Sit down over there", "a");
  EXPECT_NE(runtime->emotions_json(), named_values_to_json(before));

  // t127 pushes out "a". Because "a" is the one evicted, revising it did not move it to the newest
  // place.
  runtime->appraise_utterance(u"Good boy!", "t127");
  EXPECT_EQ(runtime->turn_appraisals.size(), 128u);
  EXPECT_EQ(runtime->turn_appraisal_order.size(), 128u);
  EXPECT_FALSE(runtime->turn_appraisals.contains("a"));
}

}  // namespace
}  // namespace pimlet
