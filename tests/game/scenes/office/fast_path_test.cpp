/*
 * Tests fast_reply, which turns a whole utterance into an OfficePlan or returns nullopt when the
 * fast path cannot answer it. The utterance is split into clauses at punctuation, and each clause
 * must parse, or the whole reply is refused. Repeated neighbouring steps collapse into one, and at
 * most eight clauses are accepted. Questions add a reply to the steps. "wait until …, then …"
 * becomes a wait_clear step or a clarification plan that holds in place. A separate test checks
 * that very large inputs are refused or answered without unbounded work.
 */
#include "game/scenes/office/fast_path.h"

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
using Clarification = OfficePlan::Clarification;

// Builds a step through make_step, then sets the optional run flag and the robot name that
// wait_clear steps carry.
OfficeStep step(const char* name, std::string target = "-", std::optional<bool> run = std::nullopt,
                std::string robot = "") {
  OfficeStep s = make_step(name, std::move(target));
  s.run = run;
  s.robot = std::move(robot);
  return s;
}

// Expected plan fields. When a case does not set them, clarification is not_asked and tail is
// empty.
struct Expected {
  std::vector<OfficeStep> steps;
  std::optional<std::string> reply;
  std::optional<std::string> reason;
  Clarification clarification = Clarification::not_asked;
  std::string tail;
};

// Two paired-patrol robots and one desk inspector, at 4, 9 and 12 metres, so "robot 2" resolves to
// the second entry.
Json officers_on_floor() {
  return Json::array({{{"id", "robot-patrol-0"}, {"role", "paired patrol"}, {"distance", 4}},
                      {{"id", "robot-patrol-1"}, {"role", "paired patrol"}, {"distance", 9}},
                      {{"id", "robot-desk-0"}, {"role", "desk inspector"}, {"distance", 12}}});
}

TEST(OfficeFastPath, UtterancesToPlans) {
  // Escape needs liftOpen as boolean true. The text "true", or a missing flag, gives the locked
  // reply with a none step.
  const Json open = office_world({{"cell", "1A"}, {"liftOpen", true}});
  const Json shut = office_world({{"cell", "1A"}, {"liftOpen", false}});
  const Json text_open = office_world({{"cell", "1A"}, {"liftOpen", "true"}});
  // The heard sense lets a hearing question be answered alongside an order.
  const Json heard = office_world({{"cell", "1A"}, {"senses", {{"heard", {{"metres", 3}, {"direction", "left"}}}}}});
  const Json patrol = office_world({{"cell", "1A"}, {"officers", officers_on_floor()}});
  const Json no_officers = office_world({{"cell", "1A"}, {"officers", Json::array()}});
  const Expected locked{{step("none")}, "The elevator is still locked.", "office status"};
  const std::string where = "Where should I go once they are clear?";
  const struct {
    std::u16string utterance;
    const Json& world;
    std::optional<Expected> plan;
  } cases[] = {
      {u"Escape!", open, Expected{{step("go", K("lift"), true)}}},
      {u"  elevator now!", open, Expected{{step("go", K("lift"), true)}}},
      {u"go escape, escape now", open, Expected{{step("go", K("lift"), true)}}},
      {u"Escape!", shut, locked},
      {u"Escape!", text_open, locked},
      {u"Escape!", office_world(Json::object()), locked},
      {u"escape to 2b", open, std::nullopt},
      {u"go to 2b. hide", open, Expected{{step("go", K("cell-2B"), false), step("sneak")}}},
      {u"What do you hear? Go to 2b.", heard,
       Expected{{step("go", K("cell-2B"), false)}, "Metal footsteps, left, about 3 metres from me.", "office hearing"}},
      {u"hide. hide.", open, Expected{{step("sneak")}}},
      {u"go to 2b; go to two bee", open, Expected{{step("go", K("cell-2B"), false)}}},
      {u"go to 2b. go to 3c.", open, std::nullopt},
      {u"Don't panic. Hide.", open, std::nullopt},
      {u"hide", open, Expected{{step("sneak")}}},
      {u"hide. stop. hide. stop. hide. stop. hide. stop.", open,
       Expected{{step("sneak"), step("stay"), step("sneak"), step("stay"), step("sneak"), step("stay"), step("sneak"),
                 step("stay")}}},
      {u"hide. stop. hide. stop. hide. stop. hide. stop. hide.", open, std::nullopt},
      {u"What do you hear? Are you hiding?", heard,
       Expected{{step("none")}, "Metal footsteps, left, about 3 metres from me.", "office hearing"}},
      {u"...", open, std::nullopt},
      {u"", open, std::nullopt},
      {u"go to 2b. dance", open, std::nullopt},
      {u"wait until the patrol passes, then go to 2b", patrol,
       Expected{{step("wait_clear", K("cell-2B"), std::nullopt, "patrol"), step("go", K("cell-2B"), false)},
                "Holding. I\u2019ll move when they\u2019re clear.",
                "conditional guidance"}},
      {u"when robot 2 leaves", patrol,
       Expected{{step("wait_clear", "-", std::nullopt, "robot-patrol-1")},
                "Holding until they\u2019re clear.",
                "conditional guidance"}},
      {u"wait until they pass, then hide", patrol,
       Expected{{step("stay")}, where, "conditional clarification", Clarification::asked}},
      {u"wait until they pass, then wait until the pair passes, then go to 2b", patrol,
       Expected{{step("stay")}, where, "conditional clarification", Clarification::asked}},
      {u"wait until the officers leave, then run to the lift", no_officers,
       Expected{{step("stay")},
                "Which robot\u2014the pair or the desk inspector? Holding here.",
                "conditional clarification",
                Clarification::asked_with_tail,
                "run to the lift"}},
      {u"when the inspector leaves", no_officers,
       Expected{{step("stay")},
                "Which robot\u2014the pair or the desk inspector? Holding here.",
                "conditional clarification",
                Clarification::asked_with_tail,
                ""}},
      {u"wait until the janitor passes", patrol, std::nullopt},
  };
  // A default belief holds no claims, so no utterance here is treated as a danger claim.
  const DangerBelief belief;
  for (const auto& c : cases) {
    const std::string name = js_text::to_utf8(c.utterance);
    const std::optional<OfficePlan> plan = fast_reply(c.utterance, c.world, belief);
    ASSERT_EQ(plan.has_value(), c.plan.has_value()) << name;
    if (!plan) continue;
    EXPECT_EQ(plan->steps, c.plan->steps) << name;
    EXPECT_EQ(plan->reply, c.plan->reply) << name;
    EXPECT_EQ(plan->reason, c.plan->reason) << name;
    EXPECT_EQ(plan->clarification, c.plan->clarification) << name;
    EXPECT_EQ(plan->tail, c.plan->tail) << name;
  }
}

TEST(OfficeFastPath, HostileUtterancesStayBounded) {
  const Json world = office_world({{"cell", "1A"}, {"officers", officers_on_floor()}});
  const DangerBelief belief;
  // A typed chain of thousands of waits is answered without unfolding every one of them.
  std::u16string chain;
  // The chain is about 540,000 units long, and it still gets the clarification reply.
  for (int i = 0; i < 20000; ++i) chain += u"wait until they pass, then ";
  chain += u"go to 2b";
  const std::optional<OfficePlan> plan = fast_reply(chain, world, belief);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->reply, "Where should I go once they are clear?");
  // Endless clauses stop at the ninth; a huge single clause is no order.
  std::u16string clauses;
  for (int i = 0; i < 100000; ++i) clauses += u"hide. ";
  EXPECT_FALSE(fast_reply(clauses, world, belief));
  // A single 200,000-unit clause is refused, as is text holding lone surrogates.
  EXPECT_FALSE(fast_reply(std::u16string(200000, u'a'), world, belief));
  EXPECT_FALSE(fast_reply(u"go to \xD800\xD800 2b", world, belief));
}

// clarification_plan always holds with a single stay step. A present tail, even an empty one,
// selects asked_with_tail, and nullopt selects asked.
TEST(OfficeFastPath, ClarificationPlans) {
  const OfficePlan asked = clarification_plan("Where?", std::nullopt);
  EXPECT_EQ(asked.steps, std::vector<OfficeStep>{make_step("stay", "-")});
  EXPECT_EQ(asked.clarification, Clarification::asked);
  EXPECT_EQ(asked.reason, "conditional clarification");
  const OfficePlan with_tail = clarification_plan("Which?", std::string());
  EXPECT_EQ(with_tail.clarification, Clarification::asked_with_tail);
  // names_any is true when any step's name is in the list, so "stay" alone is enough and "go"
  // alone is not.
  EXPECT_TRUE(names_any(with_tail, {"go", "stay"}));
  EXPECT_FALSE(names_any(with_tail, {"go"}));
}

}  // namespace
}  // namespace pimlet::game::office
