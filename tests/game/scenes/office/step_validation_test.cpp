/*
 * Tests validate_steps, which checks and completes the action steps a model chose for an office
 * utterance. It also tests which_robot and robot_wait_step, which settle which robot a wait means
 * and resume a held order. validate_steps throws std::runtime_error with a player-facing message
 * when it refuses. refusal() catches that so rows compare messages, with "accepted" for no throw.
 * Accepted plans may grow: a go is added before a use when away, and a sneak after a move for some
 * hide requests.
 */
#include "game/scenes/office/step_validation.h"

#include <gtest/gtest.h>

#include <stdexcept>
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
using Steps = std::vector<OfficeStep>;

// "-" is the target for steps that name none.
OfficeStep step(const char* name, std::string target = "-") { return make_step(name, std::move(target)); }

// Returns the refusal message, or "accepted" when validate_steps returns normally.
std::string refusal(const Steps& steps, const Json& world, std::u16string_view utterance) {
  try {
    validate_steps(steps, world, utterance);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "accepted";
}

// Distances of 4, 9 and 12 metres, so only robot-patrol-0 is close enough to be the nearby robot.
Json officers_on_floor() {
  return Json::array({{{"id", "robot-patrol-0"}, {"role", "paired patrol"}, {"distance", 4}},
                      {{"id", "robot-patrol-1"}, {"role", "paired patrol"}, {"distance", 9}},
                      {{"id", "robot-desk-0"}, {"role", "desk inspector"}, {"distance", 12}}});
}

// Use is refused for the fern, for an unknown key and for the printer once its id is removed. That
// check runs before the unknown "dance" is seen. A named cubicle, including the spoken "two bee",
// must match the go target unless the utterance negates it or offers alternatives. wait_clear must
// come first and its destination must match the next go.
TEST(OfficeStepValidation, Refusals) {
  const Json world = office_world({{"cell", "1A"}});
  Json no_id = world;
  // o4 is the printer's key here; removing its id makes the printer step fail the decoy check.
  no_id["entities"]["o4"].erase("id");
  const struct {
    Steps steps;
    const Json& world;
    std::u16string utterance;
    std::string message;
  } cases[] = {
      {{step("go", K("cell-2B")), step("use", K("fern"))},
       world,
       u"make noise",
       "Only the printer and cup are noise decoys."},
      {{step("use", "o99")}, world, u"", "Only the printer and cup are noise decoys."},
      {{step("use", K("printer")), step("dance")}, no_id, u"", "Only the printer and cup are noise decoys."},
      {{step("go", K("cell-2C"))},
       world,
       u"go to two bee",
       "The instruction named 2B; the model selected a different cubicle. Please repeat the destination."},
      {{step("go", "o99")},
       world,
       u"go to 2b",
       "The instruction named 2B; the model selected a different cubicle. Please repeat the destination."},
      {{step("dance")}, world, u"", "Only movement, hiding, waiting and noise decoys are available in the office."},
      {{step("go", K("cell-2B")), step("wait_clear", K("cell-2B"))},
       world,
       u"",
       "Wait for clear must be the first action."},
      {{step("wait_clear", K("cell-2B")), step("go", K("cell-3C"))},
       world,
       u"",
       "The wait destination must match the next move."},
      {{step("go", K("cell-2C"))}, world, u"go to 2b, not 2c", "accepted"},
      {{step("go", K("cell-2C"))}, world, u"go to 2b instead of 3c", "accepted"},
      {{step("go", K("cell-2C"))}, world, u"go to 2b or 3c", "accepted"},
      {{step("wait_clear", K("cell-2B"))}, world, u"", "accepted"},
      {{step("sit")}, world, u"", "accepted"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(c.steps, c.world, c.utterance), c.message) << js_text::to_utf8(c.utterance);
  }
}

// Using the printer from 1A gets a go inserted first, but standing in 2D needs none. A use after a
// go to the same place is kept, and after a go elsewhere a go is inserted. A hide request adds
// sneak after the move and before stay. No sneak is added for "don't hide" or for a hide tied to a
// later, unplanned destination. has_use follows whether a use step exists.
TEST(OfficeStepValidation, CompletedPlans) {
  const Json away = office_world({{"cell", "1A"}});
  const Json at_printer = office_world({{"cell", "2D"}});
  const struct {
    Steps steps;
    const Json& world;
    std::u16string utterance;
    Steps completed;
    bool has_use;
  } cases[] = {
      {{step("use", K("printer"))}, away, u"", {step("go", K("printer")), step("use", K("printer"))}, true},
      {{step("use", K("printer"))}, at_printer, u"", {step("use", K("printer"))}, true},
      {{step("go", K("cell-2B")), step("use", K("cell-2B"))},
       away,
       u"",
       {step("go", K("cell-2B")), step("use", K("cell-2B"))},
       true},
      {{step("go", K("fern")), step("use", K("cell-2B"))},
       away,
       u"",
       {step("go", K("fern")), step("go", K("cell-2B")), step("use", K("cell-2B"))},
       true},
      {{step("go", K("printer"))},
       away,
       u"Go to the printer and hide, please.",
       {step("go", K("printer")), step("sneak")},
       false},
      {{step("go", K("printer")), step("stay")},
       away,
       u"get down",
       {step("go", K("printer")), step("sneak"), step("stay")},
       false},
      {{step("go", K("printer"))}, away, u"go to the printer", {step("go", K("printer"))}, false},
      {{step("go", K("cell-2B"))}, away, u"go to 2b, don't hide", {step("go", K("cell-2B"))}, false},
      {{step("go", K("fern"))},
       away,
       u"walk to the fern then run to the lift and hide",
       {step("go", K("fern"))},
       false},
      {{step("wait_clear", K("cell-2B")), step("go", K("cell-2B"))},
       away,
       u"wait until the pair passes, then go to 2b and hide",
       {step("wait_clear", K("cell-2B")), step("go", K("cell-2B")), step("sneak")},
       false},
  };
  for (const auto& c : cases) {
    const ValidatedOfficeSteps result = validate_steps(c.steps, c.world, c.utterance);
    EXPECT_EQ(result.steps, c.completed) << js_text::to_utf8(c.utterance);
    EXPECT_EQ(result.has_use, c.has_use) << js_text::to_utf8(c.utterance);
  }
}

// A role word joins the matching ids with commas, and an empty word picks the one nearby officer.
// With no nearby officer the result is empty text. With no officers list it throws the
// clarification question.
TEST(OfficeStepValidation, WhichRobot) {
  const Json on_floor = {{"officers", officers_on_floor()}};
  const Json far = {{"officers", {{{"id", "r"}, {"distance", 20}}}}};
  EXPECT_EQ(which_robot("patrol", on_floor), "robot-patrol-0,robot-patrol-1");
  EXPECT_EQ(which_robot("", on_floor), "robot-patrol-0");
  EXPECT_EQ(which_robot("", far), "");
  // The inner catch checks the message and rethrows, so EXPECT_THROW still sees the exception.
  EXPECT_THROW(
      {
        try {
          which_robot("", Json::object());
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(), "Which robot\u2014the pair or the desk inspector?");
          throw;
        }
      },
      std::runtime_error);
}

TEST(OfficeStepValidation, RobotWaitStepResumesThePendingOrder) {
  const Json world = office_world({{"cell", "1A"}, {"officers", officers_on_floor()}});
  DangerBelief belief;
  belief.pending_order = "go to 2b";
  // belief is changed in place: a plan built from the pending order clears it.
  std::optional<OfficePlan> plan = robot_wait_step(u"The pair.", world, belief);
  ASSERT_TRUE(plan);
  OfficeStep wait = step("wait_clear", K("cell-2B"));
  wait.robot = "patrol";
  OfficeStep go = step("go", K("cell-2B"));
  go.run = false;
  // The answer "The pair." becomes a wait for the patrol into 2B followed by a walking go to 2B.
  EXPECT_EQ(plan->steps, (Steps{wait, go}));
  EXPECT_FALSE(belief.pending_order);

  belief.pending_order = "go to 2b";
  // An unmatched robot name gives no plan and keeps the order.
  EXPECT_FALSE(robot_wait_step(u"robot 4", world, belief));
  EXPECT_EQ(belief.pending_order, "go to 2b");
  // A spoken answer keeps the order; the question about which robot replaces it.
  EXPECT_TRUE(robot_wait_step(u"are they here", world, belief));
  EXPECT_EQ(belief.pending_order, "go to 2b");
  const Json empty_floor = office_world({{"cell", "1A"}});
  // With nobody on the floor, a wait with a tail is asked about, and the tail after "then" becomes
  // the new pending order.
  plan = robot_wait_step(u"wait until they leave, then run to the lift", empty_floor, belief);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->clarification, OfficePlan::Clarification::asked_with_tail);
  EXPECT_EQ(belief.pending_order, "run to the lift");

  DangerBelief none;
  plan = robot_wait_step(u"the pair", world, none);
  EXPECT_FALSE(plan);  // without a pending order it is planned as said
}

}  // namespace
}  // namespace pimlet::game::office
