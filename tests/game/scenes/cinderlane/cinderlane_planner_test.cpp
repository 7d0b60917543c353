/*
 * Runs the whole Cinderlane planner end to end on small made-up scenes. snapshot_of turns a Scene
 * of entity JSON texts into a world JSON, with actors and objects under "nearby", and a frozen
 * entry list keyed "o0", "o1" and so on. outcome flattens what plan returns into one comparable
 * line. The tests check which rule answers an utterance: inspection, recall, rabbit, farmhouse,
 * item, plate, gap, attack or protect. They also exercise declared_step_args, and
 * note_recent_facts on a WorldView built from the same snapshot. Keys follow the listing order of
 * actors and then objects, so each expected target such as "o1" depends on that order.
 */
#include "game/scenes/cinderlane/cinderlane_planner.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "game/world/world_view.h"
#include "text/js_json.h"
#include "text/js_string.h"

namespace pimlet::game::cinderlane {
namespace {

using Json = nlohmann::ordered_json;

// Entities of the fixtures, page ids as the game page writes them.
constexpr const char* rabbit = R"({"id":"rabbit1","name":"Rabbit","kind":"actor","tags":["rabbit"],"distance":5})";
// rabbit_far and rabbit_same differ from rabbit only in distance. rabbit_same ties rabbit at 5 to
// force the which-rabbit question.
constexpr const char* rabbit_far = R"({"id":"rabbit2","name":"Rabbit","kind":"actor","tags":["rabbit"],"distance":9})";
constexpr const char* rabbit_same = R"({"id":"rabbit3","name":"Rabbit","kind":"actor","tags":["rabbit"],"distance":5})";
// "isAlive" false makes this rabbit no chase candidate, even though it is the nearest.
constexpr const char* dead_rabbit =
    R"({"id":"rabbit4","name":"Rabbit","kind":"actor","tags":["rabbit"],"isAlive":false,"distance":3})";
constexpr const char* wolf =
    R"({"id":"wolf1","name":"Wolf","kind":"actor","tags":["enemy"],"isHostile":true,"isAlive":true,"distance":8})";
constexpr const char* bear =
    R"({"id":"bear1","name":"Bear","kind":"actor","tags":["enemy"],"isHostile":true,"isAlive":true,"distance":12})";
constexpr const char* letter = R"({"id":"letter1","name":"Old Paper","kind":"item","tags":["note"],"distance":2})";
constexpr const char* gap = R"({"id":"gap1","name":"Fence gap","kind":"object","tags":["passage"],"distance":4})";
// gap_same ties gap at distance 4, so neither is a unique nearest gap.
constexpr const char* gap_same = R"({"id":"gap2","name":"Wall gap","kind":"object","tags":["passage"],"distance":4})";
// The companion_across tag marks a passage the companion has already gone through.
constexpr const char* gap_crossed =
    R"({"id":"gap3","name":"Hedge gap","kind":"object","tags":["passage","companion_across"],"distance":3})";
// The farmhouse rules go by this id together with the passage tag.
constexpr const char* farmhouse_gap =
    R"({"id":"obj:farmhouse_gap","name":"Farmhouse gap","kind":"object","tags":["passage","companion_across"],"distance":10})";
constexpr const char* moon_plate = R"({"id":"plate_moon","name":"The Moon Plate","kind":"object","tags":["plate"],"distance":6})";
constexpr const char* flame_plate = R"({"id":"plate_flame","name":"The Flame Plate","kind":"object","tags":["plate"],"distance":7})";
constexpr const char* wolf_plate = R"({"id":"plate_wolf","name":"The Wolf Plate","kind":"object","tags":["plate"],"distance":8})";

// Actors are listed before objects. The default game id takes the Cinderlane scene rules, while
// "tallyhall" does not.
struct Scene {
  std::vector<const char*> actors;
  std::vector<const char*> objects;
  const char* look = nullptr;  // page id of the looked-at entity
  const char* game = "pimlet_web";
  // These entities stay in the world JSON but get no entry, which models a world entity outside
  // the frozen snapshot.
  std::vector<std::string> left_out = {};  // page ids the snapshot does not list
};

// The snapshot the game world would freeze: actors then objects as entries "o0", "o1", ...
Snapshot snapshot_of(const Scene& scene) {
  Json world = {{"gameId", scene.game},
                {"companion", {{"id", "pimlet"}}},
                {"player", {{"id", "player"}}},
                {"actors", {{"nearby", Json::array()}}},
                {"objects", {{"nearby", Json::array()}}}};
  if (scene.look != nullptr) world["focus"] = {{"lookTarget", {{"id", scene.look}}}};
  Snapshot snapshot;
  // RecentFacts measures fact times against this value. A fact at 80000 (20000 earlier) is
  // ignored, while one at 90000 (10000 earlier) is kept.
  snapshot.at = 100000;
  // Each entity goes into the world list, even a left-out one. The key comes from the current
  // entry count, so a skipped entity takes no key and every later key moves down by one.
  auto add = [&](const char* text, Json& list) {
    Json entity = Json::parse(text);
    list.push_back(entity);
    const std::string id = entity["id"];
    if (std::find(scene.left_out.begin(), scene.left_out.end(), id) != scene.left_out.end()) return;
    const std::string key = "o" + std::to_string(snapshot.entries.size());
    // look_target holds the entry key, not the page id. A left-out look target therefore leaves it
    // unset.
    if (scene.look != nullptr && id == scene.look) snapshot.look_target = key;
    snapshot.entries.push_back({key, std::move(entity)});
  };
  for (const char* actor : scene.actors) add(actor, world["actors"]["nearby"]);
  for (const char* object : scene.objects) add(object, world["objects"]["nearby"]);
  // The world is shared and const. EntryDeclines resets this pointer to test a snapshot with no
  // world.
  snapshot.world = std::make_shared<const Json>(std::move(world));
  return snapshot;
}

// "name:target{args},... | reply | reason | intent", or "null" for no plan.
std::string outcome(std::u16string_view utterance, const Snapshot& snapshot) {
  // A missing plan prints as "null". Otherwise steps are joined by commas, their args are printed
  // only when non-empty, and the intent is added only when present. That is why an empty reply
  // shows as " |  | ".
  const std::optional<CinderlanePlan> planned = plan(utterance, snapshot, nullptr);
  if (!planned) return "null";
  std::string text;
  for (const Step& step : planned->steps) {
    if (!text.empty()) text += ",";
    text += js_text::to_utf8(step.name) + ":" + js_text::to_utf8(step.target);
    if (!step.args.empty()) text += step.args.dump();
  }
  text += " | " + js_text::to_utf8(planned->reply) + " | " + js_text::to_utf8(planned->reason);
  if (planned->intent) text += " | " + *planned->intent;
  return text;
}

struct Case {
  const char* utterance;
  Scene scene;
  std::string expected;
};

void expect_outcomes(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // The utterance is converted to UTF-16 for the planner and printed as given when a case fails.
    EXPECT_EQ(outcome(js_text::to_utf16(c.utterance), snapshot_of(c.scene)), c.expected) << c.utterance;
  }
}

// With no world, even plain attack and run commands get no plan, and questions and praise get none
// in either game.
TEST(CinderlanePlanner, EntryDeclines) {
  Snapshot blind = snapshot_of({{wolf}, {}});
  blind.world.reset();
  EXPECT_EQ(outcome(u"attack", blind), "null");
  EXPECT_EQ(outcome(u"run", blind), "null");
  expect_outcomes({
      {"are you still following me?", {{wolf}, {}}, "null"},
      {"are you still following me?", {{wolf}, {}, nullptr, "tallyhall"}, "null"},
      {"good dog", {{wolf}, {}}, "null"},
  });
  // Another game skips the scene rules: 'run' is no follow there, 'sniff this' no pointed inspection.
  EXPECT_EQ(outcome(u"run", snapshot_of({{}, {letter}, "letter1", "tallyhall"})).find("explicit run"), std::string::npos);
  EXPECT_EQ(outcome(u"sniff this", snapshot_of({{}, {letter}, "letter1", "tallyhall"})).find("point-grounded"),
            std::string::npos);
}

// The tie at distance 5 asks which rabbit. Looking at rabbit3 (key o1) settles it. "nearest"
// outranks the look at rabbit2 (o0) and picks o1. A dead rabbit alone yields no plan at all.
// "bring it back" adds a give step.
TEST(CinderlanePlanner, InspectionRecallAndRabbitRules) {
  const std::string point = " | Point at the thing you want me to inspect. | unresolved pointed inspection";
  const std::string which_rabbit = "none:- | Which rabbit? Point to it. | ambiguous rabbit chase";
  expect_outcomes({
      {"sniff this", {{}, {letter}, "letter1"}, "sniff:o0 |  | point-grounded inspection"},
      {"Pimlet, investigate that", {{}, {letter}, "letter1"}, "investigate:o0 |  | point-grounded inspection"},
      {"sniff this letter", {{}, {letter}, "letter1"}, "sniff:o0 |  | point-grounded inspection"},
      {"sniff this chest", {{}, {letter}, "letter1"}, "none:-" + point},
      {"sniff this", {{}, {letter}}, "none:-" + point},
      {"run", {{}, {}}, "follow:- |  | explicit run means follow"},
      {"get out of the gap", {{}, {gap_crossed}}, "come:- |  | explicit passage recall"},
      {"chase the rabbit", {{rabbit, rabbit_same}, {}}, which_rabbit},
      {"chase the rabbit", {{rabbit, rabbit_same}, {}, "rabbit3"}, "chase:o1 |  | player-grounded rabbit chase"},
      {"chase the nearest rabbit", {{rabbit_far, rabbit}, {}, "rabbit2"}, "chase:o1 |  | player-grounded rabbit chase"},
      {"get the rabbit", {{dead_rabbit}, {}}, "null"},
      {"hunt the bunny and bring it back", {{rabbit}, {}}, "chase:o0,give:- |  | player-grounded rabbit chase"},
  });
}

TEST(CinderlanePlanner, FarmhouseItemPlateAndGapRules) {
  const std::string which_gap = "none:- | Which gap? Point to it or tell me its name. | no unique nearest gap";
  // Six tagged plates with no ids or distances are too many to list, so the plate question turns
  // generic.
  const char* plates[] = {
      R"({"id":"p1","name":"The Moon Plate","tags":["plate"]})",  R"({"id":"p2","name":"The Flame Plate","tags":["plate"]})",
      R"({"id":"p3","name":"The Wolf Plate","tags":["plate"]})",  R"({"id":"p4","name":"Counterweight","tags":["plate"]})",
      R"({"id":"p5","name":"Sun","tags":["plate"]})",             R"({"id":"p6","name":"Star","tags":["plate"]})"};
  expect_outcomes({
      {"go into the farmhouse and get the charm", {{}, {farmhouse_gap}},
       R"(go:o0{"run":false} |  | explicit farmhouse retrieval | go_to)"},
      {"go into the farmhouse and get the charm", {{}, {gap}},
       "none:- | I can't see the farmhouse opening from here. | farmhouse passage not present"},
      {"fetch the ball", {{}, {letter}},
       "none:- | Which item? Point to it or tell me its name. | ambiguous fetch command"},
      {"bring me the ball", {{}, {letter}}, "null"},
      {"pick up the apple in the chest", {{}, {letter}}, "null"},
      {"can you stand on the plate", {{}, {moon_plate, flame_plate}},
       "none:- | Which plate, the Moon or the Flame? | ambiguous plate movement"},
      {"can you stand on the plate", {{}, {plates[0], plates[1], plates[2], plates[3], plates[4], plates[5]}},
       "none:- | Which plate do you mean? | ambiguous plate movement"},
      {"oh, there's a new gap here, can you slip through it?", {{}, {gap}},
       R"(go:o0{"run":false} |  | gap nearest the player | go_to)"},
      {"go through the gap", {{}, {gap, gap_same}}, which_gap},
      {"go through the gap", {{}, {gap, gap_same}, "gap2"}, R"(go:o1{"run":false} |  | gap nearest the player | go_to)"},
      {"go through the gap", {{}, {gap_crossed, gap}},
       "none:- | I'm already through. Call me when you want me back on your side. | already through the gap"},
      {"go through the gap in the farmhouse", {{}, {gap, farmhouse_gap}},
       R"(go:o1{"run":false} |  | gap nearest the player | go_to)"},
      {"run through the gap", {{}, {gap}}, R"(go:o0{"run":true} |  | gap nearest the player | go_to)"},
  });

  // 'get the wolf' names an actor: the fetch rule lets it go to the main road.
  const std::string wolf_outcome = outcome(u"get the wolf", snapshot_of({{wolf}, {}}));
  // Only the absence of the item question is checked, so any later rule may answer.
  EXPECT_EQ(wolf_outcome.find("Which item?"), std::string::npos) << wolf_outcome;

  // The pointing preamble goes and 'press' reads as 'step on': the same plan as saying it plainly.
  const Snapshot plated = snapshot_of({{}, {moon_plate, wolf_plate}});
  const std::string pressed = outcome(u"the one i'm pointing at, press the wolf plate", plated);
  EXPECT_EQ(pressed, outcome(u"step on the wolf plate", plated));
  EXPECT_NE(pressed.find(":o1"), std::string::npos) << pressed;
}

TEST(CinderlanePlanner, MainRoadBareAttack) {
  const std::string which = "none:- | Which one? Point to it or tell me its name. | no unambiguous live hostile | attack";
  const std::string two_hostiles = outcome(u"attack", snapshot_of({{wolf, bear}, {}}));
  // Two live hostiles and no look target bring the question without an intent suffix.
  EXPECT_EQ(two_hostiles, "none:- | Which one? Point to it or tell me its name. | no unambiguous live hostile");

  const std::string one = outcome(u"attack", snapshot_of({{wolf}, {}}));
  // The text up to the first space is the first step alone, so the reply and reason are left
  // unchecked.
  EXPECT_EQ(one.substr(0, one.find(' ')), "attack:o0") << one;
  // Looking at the bear (o1) picks it among two hostiles.
  const std::string looked = outcome(u"Pimlet, attack!", snapshot_of({{wolf, bear}, {}, "bear1"}));
  EXPECT_EQ(looked.substr(0, looked.find(' ')), "attack:o1") << looked;
  // A dead or friendly actor is no hostile; the companion is never one.
  const std::string alone =
      outcome(u"attack", snapshot_of({{wolf, R"({"id":"bear1","name":"Bear","kind":"actor","isHostile":true,"health":0})",
                                        R"({"id":"pimlet","name":"Pimlet","kind":"actor","isHostile":true})"},
                                       {}}));
  EXPECT_EQ(alone.substr(0, alone.find(' ')), "attack:o0") << alone;

  // At a looked-at live rabbit the attack is a chase.
  const std::string hunted = outcome(u"attack", snapshot_of({{wolf, rabbit}, {}, "rabbit1"}));
  EXPECT_EQ(hunted.substr(0, hunted.find(' ')), "chase:o1") << hunted;
}

TEST(CinderlanePlanner, MainRoadTargetsAndReplies) {
  // In the other game, a named actor missing from the scene gives this reason, while the word
  // "enemy" is not read as a name.
  const std::string named = outcome(u"attack the wolf", snapshot_of({{bear}, {}, nullptr, "tallyhall"}));
  EXPECT_EQ(named, "none:- | Which one? Point to it or tell me its name. | named actor is not present");
  const std::string enemy = outcome(u"attack the enemy", snapshot_of({{bear}, {}, nullptr, "tallyhall"}));
  EXPECT_EQ(enemy.find("named actor is not present"), std::string::npos) << enemy;

  // The wolf is in the world but not in the entries, so attacking it is refused as outside the
  // snapshot.
  const std::string outside = outcome(u"attack", snapshot_of({{wolf}, {}, nullptr, "pimlet_web", {"wolf1"}}));
  EXPECT_EQ(outside, "none:- | I can't find that target here. | target outside frozen snapshot");

  // A plea with no threat around: the shipped catalogue's cover entry still wants a target and asks; a
  // catalogue without a protect entry leaves the decision empty and the companion reassures.
  const Snapshot calm = snapshot_of({{}, {letter}});
  EXPECT_EQ(outcome(u"help me", calm),
            "none:- | Which one? Point to it or tell me its name. | target required but unresolved | protect");
  const Json no_protect = Json::parse(R"({"actions":[{"id":"dog_attack","semantic":"attack"}]})");
  // The fourth argument replaces the action catalogue. This one has no protect entry.
  const std::optional<CinderlanePlan> reassured = plan(u"help me", calm, nullptr, no_protect);
  ASSERT_TRUE(reassured.has_value());
  EXPECT_EQ(plan_to_json(*reassured),
            Json::parse(R"({"steps":[{"name":"none","target":"-","args":{}}],)"
                        R"("reply":"I'm here. I don't see a live threat right now.",)"
                        R"("reason":"no live threat in sight; reassure the player","intent":"protect"})"));
  // A refused decision speaks the refusal's fixed line, for an attack as for protection.
  const char* pet = R"({"id":"cat1","name":"Cat","kind":"actor","tags":["pet"],"isHostile":true,"distance":6})";
  for (const char16_t* said : {u"attack", u"help me"}) {
    const std::string refused = outcome(said, snapshot_of({{pet}, {}}));
    // The text is cut before the second " | ", so the steps and reply are compared while the
    // reason and intent are not.
    EXPECT_EQ(refused.substr(0, refused.find(" | ", refused.find(" | ") + 3)),
              "none:- | I can't do that with the target I can see.")
        << refused;
  }
}

// Only arguments named in the entry's parameters are copied. Undeclared "extra" is dropped, and so
// is "targetId" even though it is declared.
TEST(CinderlanePlanner, DeclaredStepArgs) {
  const Json catalog = Json::parse(
      R"({"actions":[{"id":"dog_go_to","parameters":[{"name":"run"},{"name":"targetId"}]},{"id":"dog_sit"}]})");
  const Json arguments = Json::parse(R"({"targetId":"x","run":true,"extra":1})");
  EXPECT_EQ(declared_step_args(catalog, "dog_go_to", &arguments), Json::parse(R"({"run":true})"));
  // No entry, no parameters or no arguments object: nothing is carried over.
  EXPECT_EQ(declared_step_args(catalog, "dog_sit", &arguments), Json::object());
  EXPECT_EQ(declared_step_args(catalog, "dog_fly", &arguments), Json::object());
  const Json not_object = Json::array({1});
  EXPECT_EQ(declared_step_args(catalog, "dog_go_to", &not_object), Json::object());
  EXPECT_EQ(declared_step_args(catalog, "dog_go_to", nullptr), Json::object());
}

// Each case freezes a fresh snapshot, attaches its facts, builds the view from the world and the
// snapshot time, then reads three slots. A thrown fact at 80000 is too old, one at 90000 or with
// no time counts, a dropped item fills both the recent and the acted slot, and a discussed actor
// fills only the recent one.
TEST(CinderlanePlanner, RecentFacts) {
  const Scene scene{{wolf}, {letter, R"({"id":"ball1","name":"Ball","kind":"item","distance":3})"}};
  struct FactCase {
    const char* facts;
    const char* thrown;        // id of the thrown-item slot, "" for empty
    const char* recent;        // id of the recent entity
    const char* acted;         // id of the recently acted-upon slot
  } cases[] = {
      {R"({"thrown":{"id":"ball1","at":80000}})", "", "", ""},
      {R"({"thrown":{"id":"ball1","at":90000}})", "ball1", "", ""},
      {R"({"thrown":{"id":"ball1"}})", "ball1", "", ""},
      {R"({"dropped":{"id":"letter1","at":99000}})", "", "letter1", "letter1"},
      {R"({"discussed":{"id":"wolf1","at":99000}})", "", "wolf1", ""},
      // Mistyped facts and members read as absent.
      {R"({"discussed":{"id":"nobody","at":99000},"dropped":7,"thrown":{"id":{"name":"ball1"}}})", "", "", ""},
      {R"([{"id":"ball1"}])", "", "", ""},
  };
  for (const FactCase& c : cases) {
    Snapshot snapshot = snapshot_of(scene);
    snapshot.facts = Json::parse(c.facts);
    WorldView view = build_world_view(*snapshot.world, snapshot.at);
    note_recent_facts(view, snapshot);
    // An empty slot maps to "", which matches the empty expectations.
    auto id_of = [](const Json* entity) { return entity == nullptr ? std::string() : js_text::to_utf8(js_text::string_or(js_text::member(entity, "id"), u"")); };
    EXPECT_EQ(id_of(view.thrown_item()), c.thrown) << c.facts;
    EXPECT_EQ(id_of(view.recent_entity().first), c.recent) << c.facts;
    EXPECT_EQ(id_of(view.recent_acted_referent()), c.acted) << c.facts;
  }
}

}  // namespace
}  // namespace pimlet::game::cinderlane
