/*
 * Tests how the companion runtime takes in game events: when the world is ready, malformed input,
 * story facts, victories, blows, the player's death, pending observations and auto-fetch of thrown
 * items. Each case builds a fresh rig and gets a runtime from loaded, which turns on the real
 * event, fetch and death paths, holds schedules in schedules for inspection and feeds the world
 * made by load_world. Events then go through game_event with explicit millisecond times. Checks
 * read what the rig recorded as sent, through count_of and of_type, and the runtime's own fields;
 * rig.draw pins the random rolls for line choice and fetching.
 */
#include "game/host/companion_runtime.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
using Edit = std::function<void(OrderedJson&)>;

// The road with a ball and the knot lying about and the companion following; edit changes the message.
void load_world(CompanionRuntimeProbe& runtime, const Edit& edit = {}, std::int64_t seq = 1) {
  // The ids matter to later tests: item:ball and item:knot are throw targets, and plate1, tagged
  // plate and of kind object, is the non-item target and the plate the companion can be sent onto.
  WorldSnapshotBuilder world;
  world.actor_json({{"id", "item:ball"}, {"name", "Ball"}, {"kind", "item"}})
      .actor_json({{"id", "item:knot"}, {"name", "Knot"}, {"kind", "item"}})
      .actor_json({{"id", "plate1"}, {"name", "Plate"}, {"kind", "object"}, {"tags", {"plate"}}});
  OrderedJson message = world.message(seq);
  // Following is on by default because auto-fetch needs it; the "not following" case switches it
  // off through edit.
  message["companion"]["isFollowing"] = true;
  // The edit runs after the defaults, so it can override or erase them, such as setting player
  // health to 0.
  if (edit) edit(message);
  // ASSERT_TRUE inside a void helper records the failure but returns only from this helper, not
  // from the calling test.
  ASSERT_TRUE(runtime.world.update(std::move(message)));
}

// A web runtime with the app's voice, its world loaded, handling its own events.
std::unique_ptr<CompanionRuntimeProbe> loaded(CompanionRuntimeRig& rig, const Edit& edit = {},
                                              Json emotions = Json::object()) {
  GameRuntime::Options options = CompanionRuntimeRig::options();
  options.app_voice = true;
  // The given emotions seed the companion's mood; the death tests pick the line pool with trust,
  // affection and irritation.
  options.jar_emotions = std::move(emotions);
  auto runtime = rig.build(std::move(options));
  runtime->real_events = true;
  runtime->real_fetch_and_death = true;
  runtime->hold_schedules = true;
  load_world(*runtime, edit);
  return runtime;
}

// Extra keys overwrite the defaults through update, so an extra "text" replaces the stock one;
// event("action_failed") gives {"type":"action_failed","text":"Something happened:
// action_failed"}.
Json event(const std::string& type, Json extra = Json::object()) {
  Json made = {{"type", type}, {"text", "Something happened: " + type}};
  made.update(extra);
  return made;
}

// Counts every message of that type the rig recorded as sent, in any order.
int count_of(const CompanionRuntimeRig& rig, const std::string& type) {
  const Strings types = rig.types();
  return static_cast<int>(std::count(types.begin(), types.end(), type));
}

// --- intake ---

TEST(CompanionGameEvent, NothingCountsBeforeTheWorldHasLoaded) {
  CompanionRuntimeRig rig;
  GameRuntime::Options options = CompanionRuntimeRig::options();
  // Unlike loaded, this runtime keeps the world lifecycle, so it is not ready until an explicit
  // world_loaded event arrives after a world update.
  options.world_lifecycle = true;
  options.app_voice = true;
  auto runtime = rig.build(std::move(options));
  runtime->real_events = true;
  runtime->real_fetch_and_death = true;
  runtime->hold_schedules = true;
  // Loaded without a world: still not ready.
  runtime->game_event({{"type", "world_loaded"}}, 1000);
  EXPECT_FALSE(runtime->world_loaded);
  // A dead player in the world means the death below would be handled if the runtime were ready.
  load_world(*runtime, [](OrderedJson& world) { world["player"]["health"] = 0; });
  runtime->game_event(event("player_died", {{"id", "d1"}}), 1100);
  runtime->game_event(event("action_failed"), 1100);
  runtime->game_event(event("player_threw_item", {{"targetId", "item:ball"}}), 1100);
  // None of the three events before readiness left any trace: nothing sent, no death, no
  // observation, no story event and no thrown fact.
  EXPECT_TRUE(rig.sent.empty());
  EXPECT_FALSE(runtime->player_dead);
  EXPECT_FALSE(runtime->observation.has_value());
  EXPECT_TRUE(runtime->world.events().empty());
  EXPECT_FALSE(runtime->world.facts().contains("thrown"));

  // Now that a world has been loaded, the same event makes the runtime ready.
  runtime->game_event({{"type", "world_loaded"}}, 1200);
  EXPECT_TRUE(runtime->world_loaded);
  EXPECT_TRUE(runtime->ready());
  // A second one changes nothing, and the same death now counts.
  runtime->game_event({{"type", "world_loaded"}, {"text", "again"}}, 1300);
  EXPECT_TRUE(rig.sent.empty());
  EXPECT_TRUE(runtime->world.events().empty());
  // The id d1 was not remembered when it was dropped before readiness, so it is handled now.
  runtime->game_event(event("player_died", {{"id", "d1"}}), 1400);
  EXPECT_TRUE(runtime->player_dead);
  EXPECT_EQ(count_of(rig, "pipeline_reset"), 1);
}

TEST(CompanionGameEvent, MalformedEventsAreIgnored) {
  // Non-objects, a bare string, null, an array, a missing text and a text that is a number or null
  // are all rejected before any handling.
  const Json cases[] = {
      1, "action_failed", nullptr, Json::array({event("action_failed")}), {{"type", "action_failed"}},
      {{"type", "action_failed"}, {"text", 5}}, {{"type", "player_died"}, {"text", nullptr}},
  };
  for (const Json& c : cases) {
    SCOPED_TRACE(c.dump());
    CompanionRuntimeRig rig;
    // The player is dead here so that an accepted player_died case would show up as player_dead.
    auto runtime = loaded(rig, [](OrderedJson& world) { world["player"]["health"] = 0; });
    runtime->game_event(c, 2000);
    EXPECT_TRUE(rig.sent.empty());
    EXPECT_FALSE(runtime->player_dead);
    EXPECT_FALSE(runtime->observation.has_value());
    EXPECT_TRUE(runtime->world.events().empty());
    EXPECT_TRUE(runtime->schedules.empty());
  }
  // A stopped runtime takes nothing either.
  CompanionRuntimeRig rig;
  auto runtime = loaded(rig);
  // After stop, even a well-formed event leaves no observation and no story event.
  runtime->stop(2000);
  runtime->game_event(event("action_failed"), 2100);
  EXPECT_FALSE(runtime->observation.has_value());
  EXPECT_TRUE(runtime->world.events().empty());
}

TEST(CompanionGameEvent, StoryEventsAndFacts) {
  CompanionRuntimeRig rig;
  auto runtime = loaded(rig);
  runtime->game_event(event("place_visited"), 2000);
  // place_visited is not kept as a story event.
  EXPECT_TRUE(runtime->world.events().empty());

  // Every second reading of the plate owes the hint; a betrayed companion owes none.
  struct Read {
    Json count;
    bool owed;
  } reads[] = {{1, false}, {2, true}, {0, false}, {-2, false}, {"2", false}, {4.0, true}, {2.5, false}};
  // Only 2 and 4.0 owe the hint: 1, 0 and -2 do not, the string "2" is not a number and 2.5 is not
  // whole, so 4.0 counts because its value is a whole even number.
  for (const Read& read : reads) {
    SCOPED_TRACE(read.count.dump());
    // The flag is cleared before each read so every case is judged on its own.
    runtime->sacrifice_hint_owed = false;
    runtime->game_event(event("sacrifice_plate_read", {{"readCount", read.count}}), 2100);
    EXPECT_EQ(runtime->sacrifice_hint_owed, read.owed);
  }
  // The two owed reads left two scheduled items behind.
  EXPECT_EQ(runtime->schedules.size(), 2u);
  // Opening the gate clears the owed hint and is kept as a story event with its text.
  runtime->game_event(event("charms_gate_opened"), 2200);
  EXPECT_FALSE(runtime->sacrifice_hint_owed);
  EXPECT_EQ(runtime->world.events().back(), u"Something happened: charms_gate_opened");

  // targetId wins over item.id, item.id is used when no targetId is given, and an item given as a
  // bare string records nothing.
  struct Thrown {
    const char* type;
    Json extra;
    const char* key;
    Json id;
  } thrown[] = {
      {"player_threw_item", {{"targetId", "item:ball"}}, "thrown", "item:ball"},
      {"player_threw_item", {{"item", {{"id", "item:bone"}}}}, "thrown", "item:bone"},
      {"player_dropped_item", {{"targetId", "item:rope"}, {"item", {{"id", "item:bone"}}}}, "dropped", "item:rope"},
      {"player_dropped_item", {{"item", "item:bone"}}, "dropped", nullptr},
  };
  for (const Thrown& t : thrown) {
    SCOPED_TRACE(t.type);
    // A fresh rig and runtime per case keeps facts from one throw out of the next.
    CompanionRuntimeRig fresh;
    auto other = loaded(fresh);
    other->game_event(event(t.type, t.extra), 2000);
    if (t.id.is_null()) {
      EXPECT_FALSE(other->world.facts().contains(t.key));
    } else {
      EXPECT_EQ(other->world.facts()[t.key]["id"], t.id);
    }
  }
}

// Only the victory over enemy:ashwyrm counts as the boss; it marks the boss defeated, owes a
// victory line, drops the held reaction candidate and schedules one delayed item.
TEST(CompanionGameEvent, TheBossVictoryIsOwedOnce) {
  CompanionRuntimeRig rig;
  auto runtime = loaded(rig);
  runtime->reactions.held_candidate = {{"kind", "enemy_near"}, {"at", 1000}};
  runtime->game_event(event("combat_victory", {{"boss", {{"id", "enemy:ashwyrm"}}}}), 2000);
  EXPECT_TRUE(runtime->boss_defeated);
  EXPECT_TRUE(runtime->victory_owed);
  EXPECT_TRUE(runtime->reactions.held_candidate.is_null());
  ASSERT_EQ(runtime->schedules.size(), 1u);
  EXPECT_FALSE(runtime->schedules[0].immediate);
  // With the flag cleared by hand, a second boss victory owes nothing again and schedules nothing
  // more, so the victory is owed only once.
  runtime->victory_owed = false;
  runtime->game_event(event("combat_victory", {{"boss", {{"id", "enemy:ashwyrm"}}}}), 2100);
  EXPECT_FALSE(runtime->victory_owed);
  EXPECT_EQ(runtime->schedules.size(), 1u);
  EXPECT_FALSE(runtime->observation.has_value());

  // Any other victory goes the way of an enemy defeated: the reaction engine claims both.
  for (const Json& other : {event("combat_victory", {{"boss", {{"id", "enemy:rat"}}}}), event("combat_victory"),
                            event("enemy_defeated")}) {
    SCOPED_TRACE(other.dump());
    CompanionRuntimeRig fresh;
    auto plain = loaded(fresh);
    // Each plain victory leaves one schedule and one story event and never touches the boss flags.
    plain->game_event(other, 2000);
    EXPECT_FALSE(plain->boss_defeated);
    EXPECT_FALSE(plain->victory_owed);
    EXPECT_EQ(plain->schedules.size(), 1u);
    EXPECT_EQ(plain->world.events().size(), 1u);
  }
}

TEST(CompanionGameEvent, APlainBlowCountsOnceAsScolding) {
  CompanionRuntimeRig rig;
  auto runtime = loaded(rig);
  // With the counter at 40, the blow without an id takes 41 for its turn id, while the one with id
  // h1 uses that id instead.
  runtime->serial_counter = 40;
  runtime->game_event(event("companion_struck_by_player", {{"id", "h1"}}), 2000);
  runtime->game_event(event("companion_struck_by_player"), 2100);
  ASSERT_EQ(runtime->appraisals.size(), 2u);
  EXPECT_EQ(runtime->appraisals[0].text, u"bad dog");
  EXPECT_EQ(runtime->appraisals[0].turn_id, "physical-hit:h1");
  EXPECT_EQ(runtime->appraisals[1].turn_id, "physical-hit:41");
  // Both blows are appraised as scolding, and the companion is not betrayed by them.
  EXPECT_FALSE(runtime->betrayed);
}

// --- the player's death ---

const Strings kBonded = {"No! Don't leave me now!", "Stay with me. Please. Stay.", "No, no. Get up. I still need you.",
                         "You can't leave me here. Not you."};
// The pool for a companion with no strong bond in either direction.
const Strings kGuarded = {"No. Get up. We are not finished.", "Don't you dare leave me with this mess.",
                          "Up, you fool. This is no place to die.", "No. Not now. Not like this."};
// The pool for a hostile companion.
const Strings kHostile = {"So. Consequences found you at last.", "I warned you. You chose this.",
                          "Do not look to me for mourning."};

TEST(CompanionPlayerDeath, OnlyADeadPlayerCounts) {
  // Only a health of the number 0 counts as dead; 1, the string "0" and a missing health all leave
  // the event unhandled.
  struct Case {
    const char* what;
    Edit world;
    bool handled;
  } cases[] = {
      {"health 1", [](OrderedJson& w) { w["player"]["health"] = 1; }, false},
      {"health as text", [](OrderedJson& w) { w["player"]["health"] = "0"; }, false},
      {"no health", [](OrderedJson& w) { w["player"].erase("health"); }, false},
      {"health 0", [](OrderedJson& w) { w["player"]["health"] = 0; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionRuntimeRig rig;
    auto runtime = loaded(rig, c.world);
    // A pending observation, its due time and a reaction due time are set up so the death can be
    // seen clearing them.
    runtime->observation = CompanionRuntime::Observation{u"x", true, 1900, 0, u""};
    runtime->observation_due_at = 2000;
    runtime->reaction_due_at = 2500;
    CompanionRuntime::Active reply;
    reply.request_id = "game:9";
    // A reply is started so the death has something to abort.
    runtime->begin_reply(std::move(reply), {{"type", "assistant_start"}}, 1900);
    // Sent messages are cleared so only what the death sends is checked.
    rig.sent.clear();
    runtime->game_event(event("player_died"), 2000);
    EXPECT_EQ(runtime->player_dead, c.handled);
    EXPECT_EQ(count_of(rig, "pipeline_reset"), c.handled ? 1 : 0);
    EXPECT_EQ(runtime->observation.has_value(), !c.handled);
    // A handled death sets reaction_due_at to -1; an unhandled one leaves 2500 in place.
    EXPECT_EQ(runtime->reaction_due_at, c.handled ? -1 : 2500);
    if (c.handled) {
      EXPECT_EQ(runtime->player_died_at, 2000);
      // The running reply is aborted and the pipeline reset, both with the reason "player died".
      EXPECT_EQ(of_type(rig, "assistant_abort")[0]["reason"], "player died");
      EXPECT_EQ(of_type(rig, "pipeline_reset")[0], (Json{{"type", "pipeline_reset"}, {"reason", "player died"}}));
    } else {
      EXPECT_TRUE(rig.sent.empty());
    }
  }
}

TEST(CompanionPlayerDeath, TheLineFitsTheBond) {
  // Trust 0.6 or affection 0.55 gives the bonded pool with a quiet fearful voice; no emotions give
  // the guarded pool with a sad voice; low trust and affection with high irritation give the
  // hostile pool, no voice and a neutral mood; a downed companion or one asked to be quiet says
  // nothing.
  struct Case {
    const char* what;
    Json emotions;
    Edit world;
    bool carried;
    const Strings* pool;  // null: nothing said
    std::optional<game::ReplyVoice> voice;
    const char* mood;
  } cases[] = {
      {"trusted", {{"trust", 0.6}}, {}, false, &kBonded, game::ReplyVoice{u"quiet", u"fear", 0.65}, "quiet"},
      {"loved", {{"affection", 0.55}}, {}, false, &kBonded, game::ReplyVoice{u"quiet", u"fear", 0.65}, "quiet"},
      {"wary", Json::object(), {}, false, &kGuarded, game::ReplyVoice{u"quiet", u"sad", 0.65}, "quiet"},
      {"hostile", {{"trust", 0.1}, {"irritation", 0.7}, {"affection", 0.1}}, {}, false, &kHostile, std::nullopt,
       "neutral"},
      {"downed", {{"trust", 0.6}}, [](OrderedJson& w) { w["companion"]["isDowned"] = true; }, false, nullptr,
       std::nullopt, ""},
      {"asked to be quiet", {{"trust", 0.6}}, {}, true, nullptr, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionRuntimeRig rig;
    auto runtime = loaded(
        rig,
        [&](OrderedJson& w) {
          w["player"]["health"] = 0;
          if (c.world) c.world(w);
        },
        c.emotions);
    // A carried flag of true is the "asked to be quiet" case.
    runtime->set_carried_flag(c.carried);
    runtime->game_event(event("player_died"), 2000);
    // The pipeline is reset in every case, even when nothing is said.
    EXPECT_EQ(count_of(rig, "pipeline_reset"), 1);
    const std::vector<Json> done = of_type(rig, "assistant_done");
    if (c.pool == nullptr) {
      EXPECT_TRUE(done.empty());
      EXPECT_FALSE(runtime->active.has_value());
      continue;
    }
    ASSERT_EQ(done.size(), 1u);
    // The text is only checked to be one of the pool's lines; which one depends on rig.draw.
    EXPECT_NE(std::find(c.pool->begin(), c.pool->end(), done[0]["text"].get<std::string>()), c.pool->end());
    EXPECT_EQ(of_type(rig, "assistant_start")[0]["reason"], "player_death");
    ASSERT_TRUE(runtime->active.has_value());
    EXPECT_TRUE(runtime->active->fall_reaction);
    EXPECT_EQ(runtime->active->voice, c.voice);
    EXPECT_EQ(runtime->last_reaction_at, 2000);
    // The mood reaches the speech layer as the last style used.
    EXPECT_EQ(rig.conversation_rig.speech->styles.back(), c.mood);
  }
}

TEST(CompanionPlayerDeath, EachDeathOnceAndTheLinesInTurn) {
  CompanionRuntimeRig rig;
  // A draw of 0.5 over four lines picks index 2 for the first line.
  rig.draw = 0.5;
  auto runtime = loaded(rig, [](OrderedJson& w) { w["player"]["health"] = 0; }, {{"trust", 0.6}});
  double now = 2000;
  const auto die = [&](const std::string& id) {
    // player_dead is cleared before each call so every death can be handled again; only the id
    // decides whether it is a repeat.
    runtime->player_dead = false;
    runtime->game_event(event("player_died", {{"id", id}}), now += 100);
  };
  die("d0");
  die("d0");
  // The second d0 is a repeat and sends no reset.
  EXPECT_EQ(count_of(rig, "pipeline_reset"), 1);
  die("d1");
  die("d2");
  std::vector<std::string> lines;
  for (const Json& done : of_type(rig, "assistant_done")) lines.push_back(done["text"]);
  // The first is drawn (0.5 of four lines), the next follow the pool round.
  EXPECT_EQ(lines, (Strings{kBonded[2], kBonded[3], kBonded[0]}));
  // d3 to d32 are thirty new ids, so with d0, d1 and d2 there are 33 resets in all.
  for (int i = 3; i <= 32; ++i) die("d" + std::to_string(i));
  EXPECT_EQ(count_of(rig, "pipeline_reset"), 33);
  // d5 is still remembered, so it is dropped as a repeat.
  die("d5");
  EXPECT_EQ(count_of(rig, "pipeline_reset"), 33);
  // Thirty-two later ids pushed the first one out.
  die("d0");
  EXPECT_EQ(count_of(rig, "pipeline_reset"), 34);
}

// --- pending observations ---

TEST(CompanionObservation, UrgentOnesAreNotReplacedByPlainOnes) {
  CompanionRuntimeRig rig;
  // Each step queues the next name, A to D, and checks which text is held and when it is due.
  auto runtime = loaded(rig);
  struct Step {
    const char* type;
    double at;
    const char16_t* held;
    double due;
  } steps[] = {
      {"player_hit", 1000, u"A", 3000},
      {"action_failed", 1200, u"B", 3000},     // urgent replaces plain; the burst keeps its time
      {"enemy_defeated", 1300, u"B", 3000},    // plain never replaces urgent
      {"action_observation", 1400, u"D", 3000},  // urgent replaces urgent
  };
  const char16_t* names[] = {u"A", u"B", u"C", u"D"};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    // Every queued observation carries speech "said"; the held one keeps the speech of whichever
    // text it holds.
    runtime->queue_observation({{"text", js_text::to_utf8(names[i])}, {"speech", "said"}}, steps[i].type, steps[i].at);
    ASSERT_TRUE(runtime->observation.has_value());
    EXPECT_EQ(runtime->observation->text, steps[i].held) << i;
    EXPECT_EQ(runtime->observation_due_at, steps[i].due) << i;
  }
  // The held observation ends as D, urgent, with the time of the last event, 1400, while its due
  // time stays 3000 from the first event at 1000.
  EXPECT_TRUE(runtime->observation->urgent);
  EXPECT_EQ(runtime->observation->speech, u"said");
  EXPECT_EQ(runtime->observation->at, 1400);

  // An urgent first event is answered soon; its text keeps whole characters.
  runtime->observation.reset();
  runtime->observation_due_at = -1;
  // The generation at queue time is stored on the observation.
  runtime->generation = 3;
  // 699 x's, then a four-byte character that takes two UTF-16 units, then a tail; the held text is
  // only the 699 x's, so the character is dropped whole rather than split and nothing after it is
  // kept.
  const std::string text = std::string(699, 'x') + "\xF0\x9F\x90\xBE" + "tail";
  runtime->game_event({{"type", "action_failed"}, {"text", text}}, 5000);
  ASSERT_TRUE(runtime->observation.has_value());
  EXPECT_EQ(runtime->observation->text, std::u16string(699, u'x'));
  EXPECT_EQ(runtime->observation->generation, 3u);
  // The event has no speech key, so the held speech is empty.
  EXPECT_TRUE(runtime->observation->speech.empty());
  // An urgent first event is due 100 ms later, 5000 + 100; the plain first event above was due
  // 2000 ms later.
  EXPECT_EQ(runtime->observation_due_at, 5100);
}

TEST(CompanionObservation, OnlyWhenTheCompanionMaySpeak) {
  struct Case {
    // A carried flag, a hidden page or an event type with no observation kind each stop the
    // observation from being queued.
    const char* what;
    bool carried;
    bool visible;
    const char* type;
    bool queued;
  } cases[] = {
      {"free", false, true, "action_failed", true},
      {"asked to be quiet", true, true, "action_failed", false},
      {"page hidden", false, false, "action_failed", false},
      {"no observation kind", false, true, "door_creaked", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionRuntimeRig rig;
    auto runtime = loaded(rig);
    runtime->set_carried_flag(c.carried);
    runtime->visible = c.visible;
    runtime->game_event(event(c.type), 2000);
    EXPECT_EQ(runtime->observation.has_value(), c.queued);
    // The event is kept as a story event in every case, whether or not it is observed.
    EXPECT_EQ(runtime->world.events().size(), 1u);
  }
}

TEST(CompanionObservation, TheTickAnswersOnceTheCompanionIsFree) {
  CompanionRuntimeRig rig;
  auto runtime = loaded(rig);
  // While the companion speaks, the observation waits in steps of 500 ms, for at most 20000 ms.
  runtime->game_event(event("action_failed", {{"text", "The chest is locked."}}), 10000);
  // playing stands for the companion already speaking, which pushes the answer back.
  runtime->playing = true;
  double now = 10100;
  runtime->tick(now);
  // The first deferral moves the due time from 10100 to 10600.
  EXPECT_EQ(runtime->observation_due_at, 10600);
  while (runtime->observation && now < 40000) runtime->tick(now += 500);
  // Ticking in 500 ms steps from 10100, the observation is finally dropped at 30100, and no
  // utterance was made while the companion spoke.
  EXPECT_EQ(now, 30100);
  EXPECT_TRUE(runtime->utterances.empty());
  runtime->playing = false;

  // An answer to an action is given however recent the last reaction line.
  runtime->last_reaction_at = 39000;
  runtime->game_event(event("action_failed", {{"text", "The chest is locked."}}), 40000);
  // The event at 40000 is due at 40100, so a tick at 40099 is too early.
  runtime->tick(40099);
  EXPECT_TRUE(runtime->utterances.empty());
  runtime->tick(40100);
  ASSERT_EQ(runtime->utterances.size(), 1u);
  // The utterance is catalog text 34 followed by the event text, comes from the "event" source and
  // resets last_reaction_at to the time it was said.
  EXPECT_EQ(runtime->utterances[0].text, std::string(catalog_text(34)) + "The chest is locked.");
  EXPECT_EQ(runtime->utterances[0].utterance.source, "event");
  EXPECT_EQ(runtime->last_reaction_at, 40100);

  // A plain remark within 20000 ms of the last line is dropped; later it is made.
  runtime->queue_observation(event("player_hit"), "player_hit", 50000);
  // 52000 is within 20000 ms of the line at 40100, so the plain remark is dropped.
  runtime->tick(52000);
  EXPECT_FALSE(runtime->observation.has_value());
  EXPECT_EQ(runtime->utterances.size(), 1u);
  runtime->queue_observation(event("player_hit"), "player_hit", 60000);
  // 62000 is 21900 ms after 40100, so this time the remark is made.
  runtime->tick(62000);
  EXPECT_EQ(runtime->utterances.size(), 2u);

  // A finding with words of its own is said without the brain.
  runtime->game_event(event("action_observation", {{"speech", "All right. Dust."}}), 70000);
  runtime->tick(70100);
  // No new brain utterance is added; the words start a reply with reason sniff_report and are sent
  // as its finished text.
  EXPECT_EQ(runtime->utterances.size(), 2u);
  ASSERT_TRUE(runtime->active.has_value());
  EXPECT_EQ(runtime->active->reason, "sniff_report");
  EXPECT_EQ(of_type(rig, "assistant_done").back()["text"], "All right. Dust.");
}

// --- fetching a thrown item ---

Json throw_of(const std::string& id, const std::string& target = "item:ball") {
  return event("player_threw_item", {{"id", id}, {"targetId", target}, {"autoFetchEligible", true}});
}

void bind_fetch(CompanionRuntimeProbe& runtime) {
  // The binder turns each step into an action named dog_ plus the step name with the step's
  // target, so a fetch step of the ball becomes dog_fetch on item:ball.
  runtime.binder = [](const std::vector<game::Step>& steps) {
    Json bound = Json::array();
    for (const game::Step& step : steps) {
      bound.push_back({{"id", "dog_" + js_text::to_utf8(step.name)}, {"targetId", js_text::to_utf8(step.target)}});
    }
    return bound;
  };
}

TEST(CompanionAutoFetch, OnlyWhenTheCompanionIsFreeToGo) {
  // A draw of 0.5 fetches the ball and 0.6 does not, while 0.7 still fetches the knot; "yes" as
  // the alive flag does not stop a fetch; being sent to the player does not block it, but being
  // sent onto the plate does.
  struct Case {
    const char* what;
    Json event;
    double draw;
    Edit world;
    std::function<void(CompanionRuntimeProbe&)> before;
    bool fetched;
  } cases[] = {
      {"a plain throw", throw_of("t1"), 0.5, {}, {}, true},
      {"not eligible", event("player_threw_item", {{"id", "t1"}, {"targetId", "item:ball"}}), 0, {}, {}, false},
      {"no id", event("player_threw_item", {{"targetId", "item:ball"}, {"autoFetchEligible", true}}), 0, {}, {}, false},
      {"not in the mood", throw_of("t1"), 0.6, {}, {}, false},
      {"the knot is fetched more often", throw_of("t1", "item:knot"), 0.7, {}, {}, true},
      {"not an item", throw_of("t1", "plate1"), 0, {}, {}, false},
      {"not following", throw_of("t1"), 0, [](OrderedJson& w) { w["companion"]["isFollowing"] = false; }, {}, false},
      {"dead", throw_of("t1"), 0, [](OrderedJson& w) { w["companion"]["isAlive"] = false; }, {}, false},
      {"odd alive flag", throw_of("t1"), 0, [](OrderedJson& w) { w["companion"]["isAlive"] = "yes"; }, {}, true},
      {"fighting", throw_of("t1"), 0, [](OrderedJson& w) { w["player"]["isInCombat"] = true; }, {}, false},
      {"player down", throw_of("t1"), 0, [](OrderedJson& w) { w["player"]["health"] = 0; }, {}, false},
      {"on the plate", throw_of("t1"), 0,
       [](OrderedJson& w) { w["puzzles"] = {{"counterweight", {{"companionOnPlate", true}}}}; }, {}, false},
      {"sent onto a plate", throw_of("t1"), 0, {},
       [](CompanionRuntimeProbe& r) { r.last_action = Json{{"name", "dog_go_to"}, {"targetId", "plate1"}}; }, false},
      {"sent to the player", throw_of("t1"), 0, {},
       [](CompanionRuntimeProbe& r) { r.last_action = Json{{"name", "dog_go_to"}, {"targetId", "player"}}; }, true},
      {"betrayed", throw_of("t1"), 0, {}, [](CompanionRuntimeProbe& r) { r.betrayed = true; }, false},
      {"binding fails", throw_of("t1"), 0, {}, [](CompanionRuntimeProbe& r) {
         // Without a binder the bind fails with this message, and nothing is dispatched.
         r.binder = nullptr;
         r.bind_error = "Target is no longer present.";
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionRuntimeRig rig;
    // The draw is the mood roll that decides whether the companion fetches at all.
    rig.draw = c.draw;
    auto runtime = loaded(rig, c.world);
    bind_fetch(*runtime);
    if (c.before) c.before(*runtime);
    runtime->game_event(c.event, 2000);
    const std::vector<Json> sent = of_type(rig, "companion_actions");
    EXPECT_EQ(sent.size(), c.fetched ? 1u : 0u);
    EXPECT_EQ(runtime->action_batch.has_value(), c.fetched);
    if (c.fetched) {
      // The first auto-fetch takes turn id auto-fetch:1 at revision generation 0 and sends one
      // dog_fetch on the thrown target.
      EXPECT_EQ(sent[0]["actionTurnId"], "auto-fetch:1");
      EXPECT_EQ(sent[0]["revisionGeneration"], 0);
      EXPECT_EQ(sent[0]["actions"][0]["id"], "dog_fetch");
      EXPECT_EQ(sent[0]["actions"][0]["targetId"], c.event["targetId"]);
      ASSERT_EQ(runtime->binds.size(), 1u);
      // Exactly one fetch step on the thrown item was bound.
      EXPECT_EQ(runtime->binds[0], (std::vector<game::Step>{{u"fetch", js_text::to_utf16(c.event["targetId"].get<std::string>())}}));
    }
  }
}

TEST(CompanionAutoFetch, OncePerThrowAndWaitingForTheReply) {
  CompanionRuntimeRig rig;
  auto runtime = loaded(rig);
  bind_fetch(*runtime);
  runtime->game_event(throw_of("t1"), 2000);
  // The batch is cancelled so that a running batch cannot be what stops the second fetch of t1.
  runtime->cancel_action_batch("done");
  runtime->game_event(throw_of("t1"), 2100);
  EXPECT_EQ(runtime->binds.size(), 1u);
  // Throw t1 is fetched only once: the repeat binds nothing and starts no batch.
  EXPECT_FALSE(runtime->action_batch.has_value());

  // With a reply in progress the throw is held for the next world update, with its area and deadline.
  CompanionRuntime::Active reply;
  reply.request_id = "game:5";
  // With a reply in progress, a throw is not fetched right away.
  runtime->begin_reply(std::move(reply), {{"type", "assistant_start"}}, 3000);
  runtime->game_event(throw_of("t2"), 3000);
  EXPECT_EQ(runtime->binds.size(), 1u);
  ASSERT_TRUE(runtime->deferred_event.has_value());
  EXPECT_EQ(runtime->deferred_event->event["id"], "t2");
  EXPECT_EQ(runtime->deferred_event->area, runtime->world.area());
  // The held throw keeps the current area and expires at 15000, 12000 ms after the throw at 3000.
  EXPECT_EQ(runtime->deferred_event->until, 15000);
  // The same throw again neither fetches nor drops what is held; a new one drops it.
  runtime->game_event(throw_of("t2"), 3100);
  EXPECT_TRUE(runtime->deferred_event.has_value());
  // With the reply cleared, the held event is fetched by calling auto_fetch directly with the
  // deferred flag set.
  runtime->active.reset();
  runtime->auto_fetch(runtime->deferred_event->event, 4000, true);
  EXPECT_EQ(runtime->binds.size(), 2u);
  EXPECT_TRUE(runtime->action_batch.has_value());
  runtime->cancel_action_batch("done");
  // A held throw with a different id is set up by hand; the new throw t3, even of an item that is
  // not there, drops it.
  runtime->deferred_event = CompanionRuntime::DeferredEvent{throw_of("t2"), u"", 9000};
  runtime->game_event(throw_of("t3", "item:missing"), 5000);
  EXPECT_FALSE(runtime->deferred_event.has_value());
}

}  // namespace
}  // namespace pimlet
