/*
 * Tests interpret_instruction on single clauses, together with the entity lookup helpers it relies
 * on. A clause becomes a movement, hide, observe or use plan resolved to entity keys in the world;
 * a status or sense answer with a none step; a danger-warning reply that depends on the
 * DangerBelief; or nullopt when it is negated, conditional or unknown. Cubicle names come from the
 * floor map, and "left", "right", "next" and "on" resolve through the relative cubicles of the
 * current place. The lookup tests cover how entity ids map to keys, JSON equality and landmark
 * synonyms.
 */
#include "game/scenes/office/instruction_interpreter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "game/scenes/office/danger_belief.h"
#include "tests/game/scenes/office/office_fixture.h"
#include "text/js_string.h"

namespace pimlet::game::office {
namespace {

using testing::Json;
using testing::K;
using testing::office_world;

// Builds a go step toward an entity key with the run flag set explicitly.
OfficeStep go(const std::string& key, bool run) {
  OfficeStep step = make_step("go", key);
  step.run = run;
  return step;
}

struct Expected {
  std::vector<OfficeStep> steps;
  std::optional<std::string> reply;
  std::optional<std::string> reason;
};

// Every case in this file also expects no clarification and an empty tail, so those fields are
// checked here instead of in Expected.
void expect_plan(const std::optional<OfficePlan>& plan, const std::optional<Expected>& expected,
                 const std::string& name) {
  ASSERT_EQ(plan.has_value(), expected.has_value()) << name;
  if (!plan) return;
  EXPECT_EQ(plan->steps, expected->steps) << name;
  EXPECT_EQ(plan->reply, expected->reply) << name;
  EXPECT_EQ(plan->reason, expected->reason) << name;
  EXPECT_EQ(plan->clarification, OfficePlan::Clarification::not_asked) << name;
  EXPECT_EQ(plan->tail, "") << name;
}

TEST(OfficeInterpreter, CommandsAndPlaces) {
  const Json desk = office_world({{"cell", "1A"}});
  const Json at_printer = office_world({{"cell", "2D"}});
  const Json at_4a = office_world({{"cell", "4A"}});
  const Json nowhere = office_world(Json::object());
  const std::vector<OfficeStep> stay = {make_step("stay", "-")};
  // A direction with no cubicle holds in place with this reply and no reason.
  const Expected no_way{stay, "There is no reachable cubicle that way. Holding here.", std::nullopt};
  const struct {
    std::u16string clause;
    const Json& world;
    std::optional<Expected> plan;
  } cases[] = {
      {u"go to the red balloon", desk, Expected{{go(K("balloon"), false)}}},
      {u"run to 2b and hide", desk, Expected{{go(K("cell-2B"), true), make_step("sneak", "-")}}},
      {u"go to 2b and wait", desk, Expected{{go(K("cell-2B"), false), make_step("stay", "-")}}},
      {u"go and hide in 3c", desk, Expected{{go(K("cell-3C"), false), make_step("sneak", "-")}}},
      {u"go to row two bee", desk, Expected{{go(K("cell-2B"), false)}}},
      {u"go to b2", desk, Expected{{go(K("cell-2B"), false)}}},
      {u"go to desk 2b", desk, Expected{{go(K("cell-2B"), false)}}},
      {u"go to 4d", desk, Expected{{go(K("lift"), false)}}},
      {u"go to the elevator now", desk, Expected{{go(K("lift"), true)}}},
      {u"go to 5a", desk, std::nullopt},
      {u"go to the moon", desk, std::nullopt},
      {u"left", desk, no_way},
      {u"go right", desk, Expected{{go(K("cell-1B"), false)}}},
      {u"go left", nowhere, no_way},
      {u"go now", desk, Expected{{go(K("cell-1B"), true)}}},
      {u"go on", at_4a, Expected{{go(K("cell-4B"), false)}}},
      {u"go to the next one", desk, Expected{{go(K("cell-1B"), false)}}},
      {u"stop", desk, Expected{stay}},
      {u"freeze", desk, Expected{{make_step("stop", "-")}}},
      {u"stop right there", desk, Expected{{make_step("stop", "-")}}},
      {u"come out", desk, Expected{{make_step("unsneak", "-")}}},
      {u"peek", desk, Expected{{make_step("observe", "-")}}},
      {u"get under the desk", desk, Expected{{make_step("sneak", "-")}}},
      {u"don't go to 2b", desk, std::nullopt},
      {u"go to 2b instead", desk, std::nullopt},
      {u"go to 2b unless they come", desk, std::nullopt},
      {u"jam the printer", at_printer, Expected{{make_step("use", K("printer"))}}},
      {u"jam the printer", desk, Expected{{make_step("go", K("printer")), make_step("use", K("printer"))}}},
      {u"drop the mug to make some noise", desk,
       Expected{{make_step("go", K("cell-2B")), make_step("use", K("cell-2B"))}}},
      {u"jam the printer", Json{{"state", {{"office", {{"cell", "1A"}}}}}}, std::nullopt},
      {u"go to 2b", Json::object(), std::nullopt},
  };
  const DangerBelief belief;
  for (const auto& c : cases) {
    expect_plan(interpret_instruction(c.clause, c.world, belief), c.plan, js_text::to_utf8(c.clause));
  }
}

TEST(OfficeInterpreter, AnswersFromTheOfficeState) {
  const Json senses = {{"heard", {{"metres", 2}, {"direction", "left"}, {"sound", "servos"}}},
                       {"seen", {{"who", "inspector"}, {"direction", "ahead"}, {"metres", 3}}}};
  Json with_sensor = office_world({{"cell", "2B"}});
  // The senses and last peek are read from sensorOffice next to the office state.
  with_sensor["sensorOffice"] = {{"senses", senses}, {"lastPeek", {{"text", "two robots by the lift"}}}};
  // A numeric liftOpen of 1 counts as open here.
  const Json hidden = office_world({{"cell", "2B"}, {"hidden", true}, {"liftOpen", 1}, {"officers", {{{"id", "r"}}}}});
  const Json moving = office_world({{"cell", "2B"}, {"moving", "3C"}, {"liftOpen", "true"}});
  const Json empty = office_world(Json::object());
  const struct {
    std::u16string clause;
    const Json& world;
    const char* reply;
    const char* reason;
  } cases[] = {
      {u"What do you hear?", with_sensor, "Servos, left, about 2 metres from me.", "office hearing"},
      {u"what did you see", with_sensor, "On my last peek: two robots by the lift", "office sight"},
      {u"what do you see", with_sensor, "inspector, ahead, about 3 metres.", "office sight"},
      {u"can you see them", with_sensor, "inspector, ahead, about 3 metres.", "office sight"},
      {u"hear anything", empty, "Cannot make it out yet.", "office hearing"},
      {u"is the lift open yet", hidden, "Yes. Get me to the elevator.", "office status"},
      {u"is the elevator open", empty, "No. The final shutter is still locked.", "office status"},
      {u"where are you", hidden, "Under the desk at 2B.", "office status"},
      {u"where are you now", moving, "Heading to 3C.", "office status"},
      {u"are you hiding", empty, "At . Still exposed.", "office status"},
      {u"are they here", hidden, "Yes. Animal Control is here. Get me out.", "office status"},
      {u"are the robots here", empty, "Not yet. Keep watching the cameras.", "office status"},
  };
  const DangerBelief belief;
  for (const auto& c : cases) {
    expect_plan(interpret_instruction(c.clause, c.world, belief), Expected{{make_step("none", "-")}, c.reply, c.reason},
                js_text::to_utf8(c.clause));
  }
  // A grave belief answers yes even when no officers are listed.
  DangerBelief grave;
  grave.grave = true;
  EXPECT_EQ(interpret_instruction(u"are they here", empty, grave)->reply, "Yes. Animal Control is here. Get me out.");
}

TEST(OfficeInterpreter, DangerWarnings) {
  const Json world = office_world({{"cell", "1A"}});
  DangerBelief first;
  // On the first attempt the warning gets a dismissive reply with reason "office warning".
  first.attempt = 1;
  expect_plan(
      interpret_instruction(u"animal control is coming", world, first),
      Expected{{make_step("none", "-")}, "Danger? I\u2019m only afraid of the cat lady in HR.", "office warning"},
      "first attempt");
  DangerBelief retry;
  retry.attempt = 2;
  // On a later attempt the same warning gives nullopt, leaving it to other handling.
  EXPECT_FALSE(interpret_instruction(u"animal control is coming", world, retry));
  // "trust me" warns only after a claim; otherwise it falls through and is no order.
  EXPECT_FALSE(interpret_instruction(u"trust me", world, first));
  // With claims stored, "Trust me!" gets the reply accepting the warning.
  first.claims = {"they are coming", "believe me"};
  EXPECT_EQ(interpret_instruction(u"Trust me!", world, first)->reply, "Okay. I believe you. Tell me where to go.");
}

TEST(OfficeInterpreter, LookupsAndLandmarks) {
  const Json world = office_world(Json::object());
  // The key comes from the landmark position in the floor table; the lift is entry 12.
  EXPECT_EQ(entity_key_for_id(world, "lift"), "o12");
  EXPECT_EQ(entity_key_for_id(world, "nobody"), std::nullopt);
  // Matching compares ids as JSON, so the numeric 5 does not match "5", and the non-object entry
  // is skipped.
  EXPECT_EQ(entity_key_for_id(Json{{"entities", {{"a", {{"id", 5}}}, {"b", "x"}}}}, "5"), std::nullopt);
  ASSERT_NE(entity_by_key(world, "o3"), nullptr);
  // Only o0 through o15 exist, one key for each table entry.
  EXPECT_EQ(entity_by_key(world, "o16"), nullptr);
  const Json one = 1;
  const Json one_float = 1.0;
  const Json text = "1";
  // Two null pointers count as equal and one null does not. Numbers compare by value, so 1 equals
  // 1.0, and a number never equals a string.
  EXPECT_TRUE(json_equal(nullptr, nullptr));
  EXPECT_FALSE(json_equal(&one, nullptr));
  EXPECT_TRUE(json_equal(&one, &one_float));
  EXPECT_FALSE(json_equal(&one, &text));
  // Each synonym maps to a landmark id.
  for (const char16_t* name : {u"copy room", u"plant", u"archives", u"elevator", u"red cubicle", u"yellow desk"}) {
    EXPECT_NE(landmark_id(name), nullptr) << js_text::to_utf8(name);
  }
  // "Lift" resolves to nothing, so matching does not accept this spelling.
  EXPECT_EQ(landmark_id(u"Lift"), nullptr);
}

}  // namespace
}  // namespace pimlet::game::office
