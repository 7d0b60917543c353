/*
 * Tests how the companion runtime reacts when the player strikes it. The first two blows get a
 * scripted cry and protest, and the third blow gets a gated brain event. Blows also change
 * emotions and memory, a fatal blow kills the companion, and repeated event ids are ignored. A
 * further test covers the lantern lesson, which is spoken only when nothing else is going on.
 * Runtimes come from loaded(), which turns on the app voice and real event, fetch and death
 * handling, so game_event runs the runtime's own paths. The tests then read the messages the rig
 * recorded, filtering them by type with of_type.
 */
#include "game/host/companion_runtime.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conversation/conversation.h"
#include "game/host/runtime_support.h"
#include "game/scenes/reactions/strike_reactions.h"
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
using Strings = std::vector<std::string>;

// A web runtime with the app's voice and its world loaded, handling its own events.
std::unique_ptr<CompanionRuntimeProbe> loaded(CompanionRuntimeRig& rig, Json emotions = Json::object()) {
  GameRuntime::Options options = CompanionRuntimeRig::options();
  options.app_voice = true;
  // Callers pass the starting emotion levels here; ABlowSaddensAndIsRemembered uses them to watch
  // levels move.
  options.jar_emotions = std::move(emotions);
  auto runtime = rig.build(std::move(options));
  // With these flags the probe handles events, fetch and death itself, so the messages seen are
  // the runtime's own.
  runtime->real_events = true;
  runtime->real_fetch_and_death = true;
  runtime->hold_schedules = true;
  EXPECT_TRUE(runtime->world.update(WorldSnapshotBuilder().message()));
  return runtime;
}

// Builds a companion_struck_by_player event. A null health leaves the health field out, and fatal
// is added only when it is true.
Json blow(const std::string& id, Json health, bool fatal = false) {
  Json made = {{"type", "companion_struck_by_player"}, {"text", "The player strikes Pimlet."}, {"sacrificial", true},
               {"id", id}};
  if (!health.is_null()) made["health"] = std::move(health);
  if (fatal) made["fatal"] = true;
  return made;
}

// True when the event's line is one of the pool's lines. get<std::string> throws if the line is
// not a string.
bool in(const Strings& pool, const Json& line) {
  return std::find(pool.begin(), pool.end(), line.get<std::string>()) != pool.end();
}

// Gives -1 when the named emotion is absent, so a missing level fails any EXPECT_GE against a real
// level.
double level(const CompanionRuntimeProbe& runtime, std::u16string_view name) {
  return find_named_value(runtime.emotions, name).value_or(-1);
}

// A linear scan for the memory stored under the betrayal key. Returns nullptr when none was
// written.
const MemoryRecord* betrayal_memory(CompanionRuntimeRig& rig) {
  for (const MemoryRecord& record : rig.conversation->memory_store().records) {
    if (record.key == u"world:game:betrayal") return &record;
  }
  return nullptr;
}

// Ends the line in progress, as the voice's report of its last chunk does.
void finish_line(CompanionRuntimeProbe& runtime, double now) {
  // Reports a failure for the active line's speech serial with empty text. The caller must have an
  // active reply, because active is dereferenced. The assertion confirms the report leaves no
  // active reply.
  runtime.reply_failed(runtime.active->speech_serial, 0, "", now);
  ASSERT_FALSE(runtime.active.has_value());
}

TEST(CompanionStrike, TheFirstTwoBlowsCryAndProtest) {
  CompanionRuntimeRig rig;
  auto runtime = loaded(rig);
  runtime->game_event(blow("s1", 0.8), 2000);
  ASSERT_TRUE(runtime->active.has_value());
  EXPECT_EQ(runtime->active->reason, "betrayal cry");
  EXPECT_TRUE(runtime->active->protect);
  EXPECT_EQ(runtime->active->voice, game::voice_from_json(game::first_strike_style()));
  EXPECT_TRUE(in(game::first_strike_lines(), of_type(rig, "assistant_done").back()["text"]));
  EXPECT_EQ(of_type(rig, "assistant_start").back()["reason"], "betrayal cry");
  EXPECT_TRUE(runtime->betrayed);
  // The hold ends 6000 ms after the blow at 2000.
  EXPECT_EQ(runtime->strike_hold_until, 8000);
  // The player's words do not cut the cry off.
  runtime->cancel_reply("barge-in", 2500);
  ASSERT_TRUE(runtime->active.has_value());

  runtime->game_event(blow("s2", 0.8), 3000);
  ASSERT_TRUE(runtime->active.has_value());
  EXPECT_EQ(runtime->active->reason, "betrayal protest");
  EXPECT_TRUE(runtime->active->protect);
  EXPECT_EQ(runtime->active->voice, game::voice_from_json(game::repeated_strike_style()));
  EXPECT_TRUE(in(game::repeated_strike_lines(), of_type(rig, "assistant_done").back()["text"]));
  EXPECT_EQ(runtime->strike_count, 2);
  EXPECT_EQ(runtime->betrayal_reply_at, 3000);

  // Other events wait out the hold after a blow.
  runtime->game_event({{"type", "action_failed"}, {"text", "x"}}, 8999);
  EXPECT_FALSE(runtime->observation.has_value());
  runtime->game_event({{"type", "player_read_lantern_note"}, {"text", "x"}}, 8999);
  EXPECT_EQ(runtime->active->reason, "betrayal protest");
}

TEST(CompanionStrike, AThirdBlowAnswersOnlyWhenItMay) {
  // Reading the cases together: at health 0.8 the third blow reacts only when the protest has
  // finished and 5000 ms have passed since it. A protected line still speaking blocks the
  // reaction, even at 6000 ms. Health 0.5 reacts at once, aborting the protest.
  struct Case {
    const char* what;
    double after;       // ms after the protest
    bool line_ended;    // the protest has finished speaking
    double health;
    bool reacts;
  } cases[] = {
      {"soon, hurt a little, protected line speaking", 1000, false, 0.8, false},
      {"late, but the protected line still speaks", 6000, false, 0.8, false},
      {"soon, but the line has ended", 1000, true, 0.8, false},
      {"late and the line has ended", 5000, true, 0.8, true},
      {"badly hurt", 1000, false, 0.5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionRuntimeRig rig;
    auto runtime = loaded(rig);
    runtime->game_event(blow("s1", 0.9), 2000);
    runtime->game_event(blow("s2", 0.9), 3000);
    const double now = 3000 + c.after;
    // Ending the line at 3500 stands for the voice reporting its last chunk before the third blow.
    if (c.line_ended) finish_line(*runtime, 3500);
    // This is empty when the line was ended; the non-reacting branch only compares it when the
    // line is still speaking.
    const std::string protest = runtime->active ? runtime->active->request_id : std::string();
    // A pending batch shows that every third blow cancels queued actions, whether or not it is
    // answered.
    CompanionRuntime::ActionBatch batch;
    batch.steps = {{{"id", "dog_sit"}}};
    batch.action_turn_id = "v1";
    runtime->action_batch = batch;
    const double sadness = level(*runtime, u"sadness");
    // Cleared so the checks count only what the third blow sends.
    rig.sent.clear();

    runtime->game_event(blow("s3", c.health), now);
    EXPECT_EQ(runtime->strike_count, 3);
    EXPECT_FALSE(runtime->action_batch.has_value());
    EXPECT_EQ(of_type(rig, "companion_actions_cancel")[0]["reason"], "hurt by the human");
    EXPECT_EQ(of_type(rig, "game_emotions").size(), 1u);
    EXPECT_GE(level(*runtime, u"sadness"), sadness);
    if (!c.reacts) {
      // -1 means no strike event is scheduled.
      EXPECT_EQ(runtime->strike_event_due_at, -1);
      if (!c.line_ended) {
        EXPECT_EQ(runtime->active->request_id, protest);
      }
      EXPECT_TRUE(of_type(rig, "assistant_abort").empty());
      runtime->tick(now + 100);
      EXPECT_TRUE(runtime->utterances.empty());
      continue;
    }
    if (!c.line_ended) {
      EXPECT_EQ(of_type(rig, "assistant_abort")[0]["reason"], "player attacked Pimlet");
    }
    EXPECT_FALSE(runtime->active.has_value());
    EXPECT_EQ(runtime->betrayal_reply_at, now);
    // The brain event comes 100 ms after the blow: nothing at now + 99, and one protected event
    // utterance at now + 100.
    runtime->tick(now + 99);
    EXPECT_TRUE(runtime->utterances.empty());
    runtime->tick(now + 100);
    ASSERT_EQ(runtime->utterances.size(), 1u);
    EXPECT_EQ(runtime->utterances[0].text, "WORLD EVENT (not a human command). Blow 3 of 4. " +
                                               std::string(catalog_text(43)) + " " + catalog_text(44) +
                                               catalog_text(37));
    EXPECT_TRUE(runtime->utterances[0].utterance.protect);
    EXPECT_EQ(runtime->utterances[0].utterance.source, "event");
  }
}

TEST(CompanionStrike, ABlowSaddensAndIsRemembered) {
  struct Case {
    // Health 0.5 counts as badly hurt and sets pleading, while 0.6 does not. A missing health and
    // a health given as text end like 0.6.
    const char* what;
    Json health;
    double sadness_at_least;
    bool pleading;
  } cases[] = {
      {"badly hurt", 0.5, 0.95, true},
      {"hurt", 0.6, 0.75, false},
      {"health unknown", nullptr, 0.75, false},
      {"health as text", "0.1", 0.75, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionRuntimeRig rig;
    // High starting irritation and playfulness let the test show a blow bringing irritation to
    // 0.35 or less and playfulness to 0.
    auto runtime = loaded(rig, {{"irritation", 0.9}, {"playfulness", 0.8}, {"sadness", 0}});
    runtime->game_event(blow("s1", c.health), 2000);
    EXPECT_GE(level(*runtime, u"sadness"), c.sadness_at_least);
    EXPECT_LE(level(*runtime, u"irritation"), 0.35);
    EXPECT_EQ(level(*runtime, u"playfulness"), 0);
    EXPECT_EQ(runtime->pleading, c.pleading);
    const std::vector<Json> emotions = of_type(rig, "game_emotions");
    ASSERT_EQ(emotions.size(), 1u);
    // The single game_emotions message carries the same levels the runtime now holds.
    EXPECT_EQ(emotions[0]["emotions"], runtime->emotions_json());
    ASSERT_NE(betrayal_memory(rig), nullptr);
    EXPECT_EQ(betrayal_memory(rig)->text, catalog_wtext(36));
    const auto& notes = runtime->world.events();
    // The blow's text is also added to the world's event notes.
    EXPECT_NE(std::find(notes.begin(), notes.end(), u"The player strikes Pimlet."), notes.end());
  }
}

TEST(CompanionStrike, AFatalBlowDiesThenSpeaksItsLastWords) {
  // Runs once with a reply already open and once with none. The only difference in the messages is
  // the extra assistant_abort.
  for (const bool speaking : {false, true}) {
    SCOPED_TRACE(speaking ? "a line was speaking" : "all quiet");
    CompanionRuntimeRig rig;
    auto runtime = loaded(rig);
    if (speaking) {
      CompanionRuntime::Active reply;
      reply.request_id = "game:9";
      runtime->begin_reply(std::move(reply), {{"type", "assistant_start"}}, 1500);
    }
    // An observation pending before the blow must be dropped when the companion dies.
    runtime->observation = CompanionRuntime::Observation{u"x", true, 1900, 0, u""};
    rig.sent.clear();
    runtime->game_event(blow("s1", 0, true), 2000);
    EXPECT_TRUE(runtime->companion_dead);
    EXPECT_FALSE(runtime->observation.has_value());
    EXPECT_EQ(betrayal_memory(rig)->text, catalog_wtext(35));
    // The order is checked as a whole. Emotions go first, then speech and the pipeline are
    // stopped, and only after that come the dying words as a complete start/done pair.
    const Strings expected =
        speaking ? Strings{"game_emotions", "assistant_speaking", "assistant_abort", "playback_stop", "pipeline_reset",
                           "assistant_start", "assistant_done"}
                 : Strings{"game_emotions", "assistant_speaking", "playback_stop", "pipeline_reset", "assistant_start",
                           "assistant_done"};
    EXPECT_EQ(rig.types(), expected);
    EXPECT_EQ(of_type(rig, "playback_stop")[0]["reason"], "companion died");
    EXPECT_EQ(of_type(rig, "assistant_start")[0]["reason"], "dying words");
    const Json done = of_type(rig, "assistant_done")[0];
    // The dying words take the fast route and report zero wall time.
    EXPECT_EQ(done["metrics"], (Json{{"route", "fast"}, {"reason", "dying words"}, {"wallMs", 0}}));
    EXPECT_TRUE(in(game::betrayal_lines(), done["text"]));
    const std::u16string line = js_text::to_utf16(done["text"].get<std::string>());
    // The spoken line is added to the world notes with a "Pimlet, dying: " prefix.
    EXPECT_EQ(runtime->world.events().back(), u"Pimlet, dying: " + line);
    // Then the audio, in the quiet voice.
    const auto& fed = rig.conversation_rig.speech->fed;
    ASSERT_FALSE(fed.empty());
    EXPECT_EQ(fed.back().text, line);
    // Audio is fed after the text, in the quiet style.
    EXPECT_EQ(rig.conversation_rig.speech->styles.back(), "quiet");
    ASSERT_TRUE(runtime->active.has_value());
    EXPECT_TRUE(runtime->active->dying_words);
    // The active reply is kept, marked finished, with the spoken text as final_text.
    EXPECT_TRUE(runtime->active->finished);
    EXPECT_EQ(runtime->active->final_text, done["text"]);

    // Dead, it takes only another fatal blow.
    rig.sent.clear();
    // After death a non-fatal blow sends nothing and is not counted. A second fatal blow is
    // counted and sends emotions and a new start/done pair, but no second stop or reset.
    runtime->game_event(blow("s2", 0.5), 3000);
    EXPECT_TRUE(rig.sent.empty());
    EXPECT_EQ(runtime->strike_count, 1);
    runtime->game_event(blow("s3", 0, true), 3100);
    EXPECT_EQ(runtime->strike_count, 2);
    EXPECT_EQ(rig.types(), (Strings{"game_emotions", "assistant_start", "assistant_done"}));
  }
}

TEST(CompanionStrike, ARepeatedBlowChangesNothing) {
  CompanionRuntimeRig rig;
  auto runtime = loaded(rig);
  runtime->game_event(blow("s1", 0.8), 2000);
  const Json emotions = runtime->emotions_json();
  const std::size_t sent = rig.sent.size();
  // The same id s1 at a lower health is ignored entirely. No pleading follows, though 0.2 would
  // count as badly hurt, and neither emotions nor messages change.
  runtime->game_event(blow("s1", 0.2), 2100);
  EXPECT_EQ(runtime->strike_count, 1);
  EXPECT_FALSE(runtime->pleading);
  EXPECT_EQ(runtime->emotions_json(), emotions);
  EXPECT_EQ(rig.sent.size(), sent);
  // Blows without an id are all counted.
  runtime->game_event(blow("", 0.8), 2200);
  runtime->game_event(blow("", 0.8), 2300);
  EXPECT_EQ(runtime->strike_count, 3);
}

TEST(CompanionStrike, TheCompanionDiesOnce) {
  CompanionRuntimeRig rig;
  auto runtime = loaded(rig);
  runtime->game_event({{"type", "companion_died"}, {"text", "Pimlet falls."}}, 2000);
  EXPECT_TRUE(runtime->companion_dead);
  EXPECT_FALSE(runtime->ready());
  // A plain companion_died event stops speech and resets the pipeline, but says no dying words.
  EXPECT_EQ(rig.types(), (Strings{"assistant_speaking", "playback_stop", "pipeline_reset"}));
  rig.sent.clear();
  // A second death and later events send nothing, and the failed action opens no observation.
  runtime->game_event({{"type", "companion_died"}, {"text", "Pimlet falls."}}, 2100);
  runtime->game_event({{"type", "action_failed"}, {"text", "x"}}, 2200);
  EXPECT_TRUE(rig.sent.empty());
  EXPECT_FALSE(runtime->observation.has_value());
}

// --- the lantern lesson ---

TEST(CompanionLantern, SpokenOnlyWhenNothingElseIs) {
  struct Case {
    // Each case makes the runtime busy in one way. Only "free" may speak.
    const char* what;
    std::function<void(CompanionRuntimeProbe&)> busy;
  } cases[] = {
      {"free", {}},
      {"a reply in progress",
       [](CompanionRuntimeProbe& r) {
         CompanionRuntime::Active reply;
         reply.request_id = "game:9";
         r.begin_reply(std::move(reply), {{"type", "assistant_start"}}, 1500);
       }},
      {"speech playing", [](CompanionRuntimeProbe& r) { r.playing = true; }},
      {"actions pending",
       [](CompanionRuntimeProbe& r) {
         r.action_batch.emplace();
         r.action_batch->steps = {{{"id", "dog_sit"}}};
       }},
      {"the player speaking", [](CompanionRuntimeProbe& r) { r.turn = r.turn_context("v1", u"", 1500); }},
      {"betrayed", [](CompanionRuntimeProbe& r) { r.betrayed = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionRuntimeRig rig;
    auto runtime = loaded(rig);
    // The "free" case has an empty function, which is also how the checks below tell it apart.
    if (c.busy) c.busy(*runtime);
    rig.sent.clear();
    runtime->game_event({{"type", "player_read_lantern_note"}, {"text", "A note about lanterns."}}, 2000);
    const std::vector<Json> done = of_type(rig, "assistant_done");
    if (c.busy) {
      EXPECT_TRUE(done.empty());
      // Not owed for later either.
      runtime->playing = false;
      runtime->tick(30000);
      EXPECT_TRUE(of_type(rig, "assistant_done").empty());
      continue;
    }
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["text"], "Oh, so you can equip your lantern to help us see in this darkness.");
    EXPECT_EQ(of_type(rig, "assistant_start")[0]["reason"], "lantern lesson");
    // The lesson is spoken in the quiet voice and is not protected.
    EXPECT_EQ(runtime->active->voice, game::quiet_voice());
    EXPECT_FALSE(runtime->active->protect);
    // The note's own text is not left as the last world event.
    EXPECT_TRUE(runtime->world.events().empty() ||
                runtime->world.events().back() != u"A note about lanterns.");
  }
}

}  // namespace
}  // namespace pimlet
