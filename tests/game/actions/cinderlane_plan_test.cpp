/*
 * Tests plan building for the cinderlane companion: the JSON form of plans, recognising status
 * questions, and turning a reply that promises a fetch into a real step. A plan holds steps, each
 * a name, target and args, plus reply and reason text. The promise check reads the current steps,
 * the reply, the player's request and a snapshot whose entries map short refs such as "o0" to
 * entities.
 */
#include "game/actions/cinderlane_plan.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text/js_string.h"

namespace pimlet::game::cinderlane {
namespace {

using Json = nlohmann::ordered_json;

TEST(CinderlanePlan, JsonForm) {
  // A reply-only plan holds a single none step with target "-" and empty args. Json here is
  // ordered_json, so the dumped key order is fixed and checked.
  EXPECT_EQ(plan_to_json(reply_plan(u"Nothing moves here.", u"no threat")).dump(),
            R"({"steps":[{"name":"none","target":"-","args":{}}],"reply":"Nothing moves here.","reason":"no threat"})");
  // The intent key appears only once it is set, and it comes last in the object.
  CinderlanePlan plan = steps_plan({{u"go", u"o4", {{"run", false}}}, {u"sit", u"-", Json::object()}}, u"farmhouse");
  plan.intent = "go_to";
  EXPECT_EQ(plan_to_json(plan).dump(),
            R"({"steps":[{"name":"go","target":"o4","args":{"run":false}},{"name":"sit","target":"-","args":{}}],)"
            R"("reply":"","reason":"farmhouse","intent":"go_to"})");
  const Step none = make_none_step();
  EXPECT_EQ(none.name, u"none");
  EXPECT_EQ(none.target, u"-");
  EXPECT_EQ(none.args, Json::object());
}

// Case and surrounding spaces are ignored, and a leading "pimlet," address is accepted. A "can
// you" question or one about following a named target is not a status question.
TEST(CinderlanePlan, StatusQuestions) {
  struct Case {
    std::u16string_view text;
    bool status;
  } cases[] = {
      {u"Are you still following me now?", true},
      {u"pimlet, you coming along?", true},
      {u"  ARE YOU SITTING DOWN  ", true},
      {u"are you standing on the wolf plate", true},
      {u"are you standing on the table", false},
      {u"can you sit?", false},
      {u"are you following the wolf?", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_status_question(c.text), c.status) << js_text::to_utf8(c.text);
}

// o0 is a Charm of the given kind, next to a Gap object and a Bandit actor; the game id lets a row
// switch to another game.
Snapshot charm_scene(const std::string& game = "pimlet_web", const std::string& charm_kind = "item") {
  Snapshot snapshot;
  snapshot.world = std::make_shared<const Json>(Json{{"gameId", game}});
  snapshot.entries = {{"o0", Json{{"id", "charm"}, {"name", "Charm"}, {"kind", charm_kind}}},
                      {"o1", Json{{"id", "gap"}, {"name", "Gap"}, {"kind", "object"}}},
                      {"o2", Json{{"id", "bandit"}, {"name", "Bandit"}, {"kind", "actor"}}}};
  return snapshot;
}

// Flattens the resulting steps to "name target;" text so a row can compare them as one string.
std::string promised(const std::vector<Step>& steps, std::u16string_view reply, std::u16string_view utterance,
                     const Snapshot& snapshot) {
  std::string out;
  for (const Step& step : steps_from_reply_promise(steps, reply, utterance, snapshot)) {
    out += js_text::to_utf8(step.name) + " " + js_text::to_utf8(step.target) + ";";
  }
  return out;
}

// In these rows, only a lone none step is replaced. The reply must promise the act now, neither
// negated nor deferred, and the request must not be negated. The request must also name an item
// entity in the pimlet_web game. "pick up" wording gives pick_up, and fetch or get wording gives
// fetch. Any other case returns the steps unchanged.
TEST(CinderlanePlan, ReplyPromises) {
  const std::vector<Step> none{make_none_step()};
  const std::vector<Step> sit{{u"sit", u"-", Json::object()}};
  const std::vector<Step> two_nones{make_none_step(), make_none_step()};
  const Snapshot web = charm_scene();
  const Snapshot office = charm_scene("tallyhall");
  const Snapshot no_world;
  const Snapshot actor_charm = charm_scene("pimlet_web", "actor");
  struct Case {
    const char* name;
    const std::vector<Step>* steps;
    std::u16string_view reply;
    std::u16string_view utterance;
    const Snapshot* snapshot;
    const char* result;
  } cases[] = {
      {"curly apostrophe", &none, u"I\u2019ll fetch it.", u"fetch the charm for me", &web, "fetch o0;"},
      {"going to, from the gap", &none, u"Okay, I'm going to go and get it", u"get the charm from the gap", &web,
       "fetch o0;"},
      {"pick up", &none, u"I will pick up the charm", u"pick up the charm", &web, "pick_up o0;"},
      {"negated", &none, u"I won't get it", u"fetch the charm", &web, "none -;"},
      {"deferred", &none, u"I'll get it later", u"fetch the charm", &web, "none -;"},
      {"no promise", &none, u"What a nice charm.", u"fetch the charm", &web, "none -;"},
      {"negated command", &none, u"I'll fetch it", u"don't fetch the charm", &web, "none -;"},
      {"reply acted", &sit, u"I'll fetch it", u"fetch the charm", &web, "sit -;"},
      {"two steps", &two_nones, u"I'll fetch it", u"fetch the charm", &web, "none -;none -;"},
      {"office game", &none, u"I'll fetch it", u"fetch the charm", &office, "none -;"},
      {"no world", &none, u"I'll fetch it", u"fetch the charm", &no_world, "none -;"},
      {"an actor", &none, u"I'll fetch it", u"fetch the bandit", &web, "none -;"},
      {"not an item", &none, u"I'll fetch it", u"fetch the charm", &actor_charm, "none -;"},
      {"nothing parsed", &none, u"I'll fetch it", u"sing a song", &web, "none -;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(promised(*c.steps, c.reply, c.utterance, *c.snapshot), c.result);
  }
}

}  // namespace
}  // namespace pimlet::game::cinderlane
