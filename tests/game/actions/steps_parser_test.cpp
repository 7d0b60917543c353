/*
 * Checks that parse_utterance_steps turns spoken English into the steps the binder will receive,
 * or returns nothing when any part is refused. Every case parses against the room() snapshot of
 * eleven entries, and parsed() flattens the result to one "name target args;" string per step, so
 * a whole step list compares as one string. Look targets, thrown-object facts and an optional last
 * fetch record feed phrases such as "over there", "it" and "again". The step limit holds across
 * chained clauses and across sentences, and make_step fills a missing target and non-object
 * arguments with fixed defaults.
 */
#include "game/actions/steps_parser.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text/js_string.h"

namespace pimlet::game {
namespace {

using Json = nlohmann::ordered_json;

// o0 ball, o1 chest, o2 stick, o3 troll corpse, o4 moon plate, o5 wolf plate, o6 flame plate, o7 lever,
// o8 tree, o9 gate (exit), o10 bandit (actor)
Snapshot room() {
  // Keys follow vector order as o0 to o10, and the cases below name entities by those keys.
  const std::vector<Json> entities = {
      {{"id", "ball"}, {"name", "Ball"}, {"kind", "item"}},
      {{"id", "chest"}, {"name", "Chest"}, {"kind", "container"}},
      {{"id", "stick"}, {"name", "Stick"}, {"kind", "item"}},
      {{"id", "troll"}, {"name", "Troll"}, {"kind", "actor"}, {"tags", {"corpse"}}},
      {{"id", "moon"}, {"name", "Moon Plate"}, {"tags", {"plate"}}},
      {{"id", "wolfplate"}, {"name", "Wolf Plate"}, {"tags", {"plate"}}},
      {{"id", "flame"}, {"name", "Flame Plate"}, {"tags", {"plate"}}},
      {{"id", "lever"}, {"name", "Lever"}, {"kind", "object"}, {"tags", {"usable"}}},
      {{"id", "tree"}, {"name", "Tree"}, {"kind", "object"}},
      {{"id", "gate"}, {"name", "Gate"}, {"tags", {"exit"}}},
      {{"id", "bandit"}, {"name", "Bandit"}, {"kind", "actor"}},
  };
  Snapshot snapshot;
  // The web game id, whose rules also hold for the plates.
  snapshot.world = std::make_shared<const Json>(Json{{"gameId", "pimlet_web"}});
  snapshot.area = u"crypt";
  // Snapshot time used to age the thrown facts in the look-target test.
  snapshot.thrown_read_at = 100000;
  for (std::size_t i = 0; i < entities.size(); ++i) snapshot.entries.push_back({"o" + std::to_string(i), entities[i]});
  return snapshot;
}

// "name target args;" per step, or "nothing".
std::string parsed(std::u16string_view text, const Snapshot& snapshot, const nlohmann::json* last = nullptr) {
  const std::optional<std::vector<Step>> steps = cinderlane::parse_utterance_steps(text, snapshot, last);
  // A refused utterance is distinguished from an empty step list by the optional, and is shown as
  // "nothing".
  if (!steps) return "nothing";
  std::string out;
  for (const Step& step : *steps) {
    // Targets appear as stored, "-" meaning no target, and args are dumped as JSON.
    out += js_text::to_utf8(step.name) + " " + js_text::to_utf8(step.target) + " " + step.args.dump() + ";";
  }
  return out;
}

TEST(StepsParser, Commands) {
  const Snapshot snapshot = room();
  struct Case {
    std::u16string_view text;
    const char* steps;
  } cases[] = {
      {u"Pimlet, fetch the ball please.", "fetch o0 {};"},
      {u"don't fetch the ball", "nothing"},
      {u"sniff the chest, then fetch the ball", "sniff o1 {};fetch o0 {};"},
      {u"bring me the gold from the chest",
       R"(loot o1 {"lootMode":"types","lootTypes":"gold","lootDisposition":"carry"};give - {"itemTypes":"gold","allMatches":true};)"},
      {u"give me everything from the troll",
       R"(loot o3 {"lootMode":"all","lootDisposition":"carry"};give - {"allItems":true};)"},
      {u"bring me the apples from the chest", "nothing"},
      {u"give me everything from the wolf", "nothing"},
      {u"step on the moon plate, step on the wolf plate and then the flame plate",
       R"(go o4 {"run":false};go o5 {"run":false};go o6 {"run":false};)"},
      {u"step on the moon plate then on the wolf plate", R"(go o4 {"run":false};go o5 {"run":false};)"},
      {u"run to the moon plate", R"(go o4 {"run":true};)"},
      {u"Step on the moon plate. Go to the tree.", "nothing"},
      {u"Step on the moon plate. Then the wolf one.", R"(go o4 {"run":false};go o5 {"run":false};)"},
      {u"Step on the moon plate. Stay here.", R"(go o4 {"run":false};stay - {};)"},
      {u"Fetch the ball. No, wait.", "nothing"},
      {u"press the moon plate", "go o4 {};"},
      {u"press the lever", "use o7 {};"},
      {u"pull the lever", "use o7 {};"},
      {u"lead us out of here", "lead o9 {};"},
      {u"pick the stick up", "pick_up o2 {};"},
      {u"pick up the chest", "nothing"},
      {u"inspect the chest and tell me what is inside", "sniff o1 {};"},
      {u"attack the bandit", "attack o10 {};"},
      {u"give me everything from the bandit", "nothing"},
      {u"sniff the dragon", "nothing"},
      {u"lie down", R"(emote - {"emote":"lie"};)"},
      {u"wag", R"(emote - {"emote":"wag"};)"},
      {u"Let\u2019s play!", R"(animation - {"animationEvent":"playbow","durationMs":2000};)"},
      {u"sit, then follow me", "sit - {};follow - {};"},
      {u"fetch the unicorn", "fetch - {};"},  // the binder refuses it, not the parser
      {u"go there", "nothing"},
      {u"dance", "nothing"},
      {u"", "nothing"},
      {u"Fetch it. The stick.", "fetch o2 {};"},
      {u"Fetch it. The chest.", "nothing"},
  };
  // Cases show that one refused part refuses the whole utterance, as in the moon plate followed by
  // "Go to the tree", while "Then the wolf one" continues the previous sentence.
  for (const Case& c : cases) EXPECT_EQ(parsed(c.text, snapshot), c.steps) << js_text::to_utf8(c.text);
}

TEST(StepsParser, StepCounts) {
  const Snapshot snapshot = room();
  std::u16string eight = u"sit";
  // Builds "sit" plus seven "then sit" clauses, exactly eight steps, the most that parse.
  for (int i = 1; i < 8; ++i) eight += u" then sit";
  std::string eight_sits;
  for (int i = 0; i < 8; ++i) eight_sits += "sit - {};";
  EXPECT_EQ(parsed(eight, snapshot), eight_sits);
  // A ninth clause makes the whole utterance fail rather than drop the extra step.
  EXPECT_EQ(parsed(eight + u" then sit", snapshot), "nothing");
  // Sentences add up too: nine understood steps are refused.
  std::u16string sentences;
  for (int i = 0; i < 9; ++i) sentences += u"Sit. ";
  EXPECT_EQ(parsed(sentences, snapshot), "nothing");
  // A 20000-character sentence refuses the utterance even though the final sentence alone would
  // parse.
  EXPECT_EQ(parsed(std::u16string(20000, u'x') + u". sit", snapshot), "nothing");
}

TEST(StepsParser, LookTargetsThrowsAndTheLastFetch) {
  Snapshot snapshot = room();
  // With no look target, "there" has nothing to point at.
  EXPECT_EQ(parsed(u"go there", snapshot), "nothing");
  snapshot.look_target = "o8";
  // The look target supplies the place, and "run" sets run true.
  EXPECT_EQ(parsed(u"run over there", snapshot), R"(go o8 {"run":true};)");
  snapshot.look_target = "o5";
  EXPECT_EQ(parsed(u"step on it", snapshot), R"(go o5 {"run":false};)");

  const nlohmann::json last =
      nlohmann::json::parse(R"({"succeeded":true,"name":"dog_fetch","scene":"crypt","at":90000,"targetId":"stick"})");
  // "again" repeats the last fetch record, resolving its stick id back to key o2.
  EXPECT_EQ(parsed(u"do it again", snapshot, &last), "fetch o2 {};");
  // With no last record, "again" has nothing to repeat.
  EXPECT_EQ(parsed(u"again", snapshot), "nothing");
  snapshot.facts = Json{{"thrown", {{"id", "ball"}, {"at", 95000}}}};
  EXPECT_EQ(parsed(u"Go fetch it! I just threw it.", snapshot), "fetch o0 {};");
  EXPECT_EQ(parsed(u"fetch the thing I just threw", snapshot), "fetch o0 {};");

  Snapshot two_exits = room();
  two_exits.entries.push_back({"o11", Json{{"id", "door"}, {"tags", {"exit"}}}});
  // A second exit makes "out of here" ambiguous, so nothing is produced.
  EXPECT_EQ(parsed(u"lead us out of here", two_exits), "nothing");
}

TEST(StepsParser, MakeStep) {
  // A present target is stored as its key and object arguments are kept.
  const Step with = make_step(u"go", "o3", {{"run", true}});
  EXPECT_EQ(with.target, u"o3");
  EXPECT_EQ(with.args, Json({{"run", true}}));
  // A missing target becomes "-", and arguments that are not an object become an empty object.
  const Step without = make_step(u"sit", std::nullopt, Json::array());
  EXPECT_EQ(without.target, u"-");
  EXPECT_EQ(without.args, Json::object());
}

}  // namespace
}  // namespace pimlet::game
