/*
 * Tests the farmhouse, item, plate and gap rules on their own, outside the planner. plates and
 * scene build a Snapshot of entries "o0", "o1" and so on, with an optional look target and no
 * world JSON. outcome lowercases the utterance as the command and reduces the answer to one of
 * three forms. Those are "pass" for no answer so later rules run, "no plan" for an answer without
 * a plan, or the plan's JSON text. reply and go spell out the expected JSON in the member order
 * that plan_to_json writes.
 */
#include "game/scenes/cinderlane/farmhouse_items_plates_gaps_rules.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "game/actions/cinderlane_plan.h"
#include "text/js_string.h"

namespace pimlet::game::cinderlane {
namespace {

using Json = nlohmann::ordered_json;

Snapshot plates(const std::vector<const char*>& entities) {
  Snapshot snapshot;
  for (std::size_t i = 0; i < entities.size(); ++i) {
    snapshot.entries.push_back({"o" + std::to_string(i), Json::parse(entities[i])});
  }
  return snapshot;
}

// A full "The X Plate" name shortens to "the X", keeping the case of X, while other names stay
// whole. Up to four names are listed, with "or" before the last. None, or five and more, gives the
// generic question.
TEST(WhichPlateQuestion, ListsThePlatesOfTheScene) {
  const char* const moon = R"({"name":"The Moon Plate","tags":["plate"]})";
  const char* const flame = R"({"name":"The Flame Plate","tags":["plate"]})";
  const char* const wolf = R"({"name":"the wolf plate","tags":["plate"]})";
  const char* const counterweight = R"({"name":"Counterweight","tags":["plate"]})";
  struct Case {
    std::vector<const char*> entities;
    std::u16string question;
  } cases[] = {
      {{moon}, u"Which plate, the Moon?"},
      {{moon, flame}, u"Which plate, the Moon or the Flame?"},
      {{moon, flame, wolf}, u"Which plate, the Moon, the Flame, or the wolf?"},
      {{moon, flame, wolf, counterweight}, u"Which plate, the Moon, the Flame, the wolf, or Counterweight?"},
      // Repeated names count once; nameless, mistyped and untagged entities are skipped.
      {{moon, moon, R"({"name":"","tags":["plate"]})", R"({"name":5,"tags":["plate"]})",
        R"({"name":"Old Plate"})", flame},
       u"Which plate, the Moon or the Flame?"},
      // A name the plate pattern does not take whole stays as it is.
      {{R"({"name":"The Big Moon Plate","tags":["plate"]})"}, u"Which plate, The Big Moon Plate?"},
      {{}, u"Which plate do you mean?"},
      {{moon, flame, wolf, counterweight, R"({"name":"A","tags":["plate"]})"}, u"Which plate do you mean?"},
      {{moon, flame, wolf, counterweight, R"({"name":"A","tags":["plate"]})", R"({"name":"B","tags":["plate"]})"},
       u"Which plate do you mean?"},
  };
  for (const Case& c : cases) EXPECT_EQ(which_plate_question(plates(c.entities)), c.question);
}

// The plan's JSON text, "no plan" for an answer without one, "pass" when the rules let it go on to the
// main road. The command text is the lower-case utterance, as these utterances need no stripping.
std::string outcome(std::u16string_view utterance, const Snapshot& snapshot) {
  // Only lowercasing is applied, so the command the rules see is the utterance in lower case.
  const std::u16string command = js_text::lower(utterance);
  const std::optional<SceneAnswer> answer = try_farmhouse_items_plates_gaps_rules(utterance, command, snapshot, nullptr);
  if (!answer) return "pass";
  if (!answer->plan) return "no plan";
  return plan_to_json(*answer->plan).dump();
}

// A clarification has one "none" step with target "-" and no intent member.
std::string reply(const std::string& text, const std::string& reason) {
  return R"({"steps":[{"name":"none","target":"-","args":{}}],"reply":")" + text + R"(","reason":")" + reason + R"("})";
}

// Go plans always carry a run flag in args and the go_to intent.
std::string go(const std::string& id, bool run, const std::string& reason) {
  return R"({"steps":[{"name":"go","target":")" + id + R"(","args":{"run":)" + (run ? "true" : "false") +
         R"(}}],"reply":"","reason":")" + reason + R"(","intent":"go_to"})";
}

Snapshot scene(const std::vector<const char*>& entities, std::optional<std::string> look = std::nullopt) {
  Snapshot snapshot = plates(entities);
  snapshot.look_target = std::move(look);
  return snapshot;
}

// The farmhouse gap is far at 20, so only a farmhouse phrase should choose it over the fence gap
// at 5.
const char* const farmhouse = R"({"id":"obj:farmhouse_gap","kind":"object","name":"Farmhouse Gap","tags":["passage"],"distance":20})";
const char* const fence = R"({"id":"obj:fence_gap","kind":"object","name":"Fence Gap","tags":["passage"],"distance":5})";
// The fence and wall gaps tie at 5, so "the gap" alone has no unique nearest.
const char* const wall = R"({"id":"obj:wall_gap","kind":"object","name":"Wall Gap","tags":["passage"],"distance":5})";
// This entry reuses the wall gap's id but is tagged as already crossed.
const char* const crossed = R"({"id":"obj:wall_gap","kind":"object","name":"Wall Gap","tags":["passage","companion_across"],"distance":2})";
const char* const crossed_farmhouse = R"({"id":"obj:farmhouse_gap","kind":"object","name":"Farmhouse Gap","tags":["passage","companion_across"],"distance":1})";
const char* const charm = R"({"id":"item:charm","kind":"item","name":"Charm","tags":["charm"],"distance":3})";

// "gap", "crawl space" and "squeeze through" all take the nearest-gap rule. A look target breaks a
// tie, but the word "nearest" ignores it and asks again. A non-numeric distance counts as no gap.
// A pointing preamble with a looked-at item turns the gap command into a fetch of that item.
TEST(FarmhouseAndGapRules, GoPlansAndClarifications) {
  const std::string which_gap = reply("Which gap? Point to it or tell me its name.", "no unique nearest gap");
  struct Case {
    std::u16string_view utterance;
    std::vector<const char*> entities;
    std::optional<std::string> look;
    std::string expected;
  } cases[] = {
      {u"go into the farmhouse and get the charm", {fence, farmhouse}, std::nullopt, go("o1", false, "explicit farmhouse retrieval")},
      {u"run into the farmhouse", {farmhouse}, std::nullopt, go("o0", true, "explicit farmhouse retrieval")},
      {u"i want you to run into the farmhouse", {farmhouse}, std::nullopt, go("o0", true, "explicit farmhouse retrieval")},
      {u"get the charm from inside the farmhouse", {farmhouse}, std::nullopt, go("o0", false, "explicit farmhouse retrieval")},
      {u"go into the farmhouse and get the charm", {fence}, std::nullopt,
       reply("I can't see the farmhouse opening from here.", "farmhouse passage not present")},
      // An entity with the opening's id but no passage tag is not the opening.
      {u"go into the farmhouse", {R"({"id":"obj:farmhouse_gap","name":"Farmhouse Gap"})"}, std::nullopt,
       reply("I can't see the farmhouse opening from here.", "farmhouse passage not present")},
      {u"go through the gap", {farmhouse, fence}, std::nullopt, go("o1", false, "gap nearest the player")},
      {u"run through the gap", {farmhouse, fence}, std::nullopt, go("o1", true, "gap nearest the player")},
      {u"go through the crawl space", {farmhouse, fence}, std::nullopt, go("o1", false, "gap nearest the player")},
      {u"oh, there's a new gap here, can you slip through it?", {fence}, std::nullopt, go("o0", false, "gap nearest the player")},
      {u"Dude, squeeze through", {fence}, std::nullopt, go("o0", false, "gap nearest the player")},
      {u"go through the gap", {fence, wall}, std::nullopt, which_gap},
      {u"go through the gap", {fence, wall}, "o1", go("o1", false, "gap nearest the player")},
      {u"go through the nearest gap", {fence, wall}, "o1", which_gap},
      {u"go through the gap", {}, std::nullopt, which_gap},
      {u"go through the gap", {R"({"name":"Fence Gap","tags":["passage"],"distance":"5"})"}, std::nullopt, which_gap},
      {u"go through the gap", {fence, crossed}, std::nullopt,
       reply("I'm already through. Call me when you want me back on your side.", "already through the gap")},
      {u"go through the gap in the farmhouse", {fence, crossed_farmhouse}, std::nullopt, go("o1", false, "gap nearest the player")},
      {u"go through the gap in the farmhouse", {fence}, std::nullopt, which_gap},
      {u"the thing i'm pointing at, go through the gap", {fence, charm}, "o1",
       R"({"steps":[{"name":"fetch","target":"o1","args":{}}],"reply":"","reason":"pointed item through passage"})"},
      {u"go through the gap", {fence, charm}, "o1", go("o0", false, "gap nearest the player")},
      {u"sit down", {fence}, std::nullopt, "pass"},
      {u"", {fence}, std::nullopt, "pass"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.utterance, scene(c.entities, c.look)), c.expected)
        << js_text::to_utf8(c.utterance);
  }
  // A long run of gap words is rewritten and refused without a step.
  std::u16string long_text = u"go through the ";
  // About 25,000 UTF-16 units of gap words are expected to give a pass, not a clarification.
  for (int i = 0; i < 5000; ++i) long_text += u"hole ";
  EXPECT_EQ(outcome(long_text, scene({fence})), "pass");
}

// A named item missing from the scene makes "fetch" and "pick up" ask. "bring me" and "get" end
// with no plan, and so does a pickup placed in a container. An actor name such as "wolf" passes to
// later rules.
TEST(ItemAndPlateRules, ParsedStepsOrClarifications) {
  const char* const moon = R"({"id":"obj:moon_plate","kind":"object","name":"The Moon Plate","tags":["plate"],"distance":4})";
  const char* const flame = R"({"id":"obj:flame_plate","kind":"object","name":"The Flame Plate","tags":["plate"],"distance":4})";
  const char* const wolf_plate = R"({"id":"obj:wolf_plate","kind":"object","name":"Wolf Plate","tags":["plate","wolf"],"distance":4})";
  const char* const wolf = R"({"id":"npc:wolf","kind":"actor","name":"Wolf","tags":["wolf","hostile"],"distance":8})";
  const std::string which_item = "Which item? Point to it or tell me its name.";
  struct Case {
    std::u16string_view utterance;
    std::vector<const char*> entities;
    std::string expected;
  } cases[] = {
      {u"fetch the ball", {charm}, reply(which_item, "ambiguous fetch command")},
      {u"bring me the ball", {charm}, "no plan"},
      {u"get the stick", {charm}, "no plan"},
      {u"pick up the apple in the chest", {charm}, "no plan"},
      {u"pick up the apple", {charm}, reply(which_item, "ambiguous pickup")},
      {u"get the wolf", {wolf, fence}, "pass"},
      {u"can you stand on the plate", {moon, flame}, reply("Which plate, the Moon or the Flame?", "ambiguous plate movement")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.utterance, scene(c.entities)), c.expected) << js_text::to_utf8(c.utterance);
  }
  // Parsed commands carry the parser's steps.
  const Snapshot plates_scene = scene({moon, wolf_plate});
  // The wolf plate is o1, so the pressed plan must target it, just like the plain step-on
  // phrasing.
  const std::string pressed = outcome(u"the one i'm pointing at, press the wolf plate", plates_scene);
  EXPECT_EQ(pressed, outcome(u"step on the wolf plate", plates_scene));
  EXPECT_NE(pressed.find(R"("reason":"explicit plate movement")"), std::string::npos) << pressed;
  EXPECT_NE(pressed.find(R"("target":"o1")"), std::string::npos) << pressed;
  // The charm is o1 behind the fence gap, so the fetch targets the item rather than the passage.
  const std::string fetched = outcome(u"fetch the charm", scene({fence, charm}));
  EXPECT_NE(fetched.find(R"({"name":"fetch","target":"o1")"), std::string::npos) << fetched;
  EXPECT_NE(fetched.find(R"("reason":"explicit fetch command")"), std::string::npos) << fetched;
}

}  // namespace
}  // namespace pimlet::game::cinderlane
