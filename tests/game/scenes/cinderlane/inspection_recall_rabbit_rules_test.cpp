/*
 * Tests the inspection, recall and rabbit rules directly, with the command already in lower case.
 * scene builds entries "o0", "o1" and so on with an optional look target, and outcome maps the
 * answer to "pass", "no plan" or the plan's JSON. The tests cover pointed inspection, run and
 * passage recall, the rabbit chase, the order of these rules, and how they handle upper-case, very
 * long, NUL-containing and empty text.
 */
#include "game/scenes/cinderlane/inspection_recall_rabbit_rules.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pimlet::game::cinderlane {
namespace {

using Json = nlohmann::ordered_json;

Snapshot scene(const std::vector<const char*>& entities, std::optional<std::string> look_target = std::nullopt) {
  Snapshot snapshot;
  for (std::size_t i = 0; i < entities.size(); ++i) {
    snapshot.entries.push_back({"o" + std::to_string(i), Json::parse(entities[i])});
  }
  snapshot.look_target = std::move(look_target);
  return snapshot;
}

// The plan's JSON text, "no plan" for an answer without one, "pass" when the rules let it go on.
std::string outcome(std::u16string_view command, const Snapshot& snapshot) {
  const std::optional<SceneAnswer> answer = try_inspection_recall_rabbit_rules(command, snapshot);
  if (!answer) return "pass";
  if (!answer->plan) return "no plan";
  return plan_to_json(*answer->plan).dump();
}

std::string steps(const std::string& steps_json, const std::string& reason) {
  return R"({"steps":)" + steps_json + R"(,"reply":"","reason":")" + reason + R"("})";
}

std::string reply(const std::string& text, const std::string& reason) {
  return R"({"steps":[{"name":"none","target":"-","args":{}}],"reply":")" + text + R"(","reason":")" + reason + R"("})";
}

// These fixtures have no ids or distances. The rules go by kind, name and tags, and by distance
// only for rabbits.
const char* const chest = R"({"kind":"container","name":"Old Chest","tags":["chest"]})";
const char* const letter = R"({"kind":"item","name":"Folded Paper","tags":["note"]})";
const char* const barrel = R"({"kind":"object","name":"Barrel","tags":["barrel"]})";

// "sniff" and "inspect" make a sniff step, "investigate" keeps its own name, and "this" and "that"
// both point. A noun after it must fit the looked-at entity by tag or kind, while "thing" fits
// anything. A mismatch asks for pointing, and a noun outside the rule passes.
TEST(InspectionRecallRabbitRules, PointedInspection) {
  const std::string point = reply("Point at the thing you want me to inspect.", "unresolved pointed inspection");
  struct Case {
    std::u16string_view command;
    const char* looked;  // null: no look target
    std::string expected;
  } cases[] = {
      {u"sniff this", chest, steps(R"([{"name":"sniff","target":"o0","args":{}}])", "point-grounded inspection")},
      {u"inspect this", chest, steps(R"([{"name":"sniff","target":"o0","args":{}}])", "point-grounded inspection")},
      {u"investigate that", chest, steps(R"([{"name":"investigate","target":"o0","args":{}}])", "point-grounded inspection")},
      {u"sniff this chest", chest, steps(R"([{"name":"sniff","target":"o0","args":{}}])", "point-grounded inspection")},
      {u"sniff this container", chest, steps(R"([{"name":"sniff","target":"o0","args":{}}])", "point-grounded inspection")},
      {u"sniff this thing", barrel, steps(R"([{"name":"sniff","target":"o0","args":{}}])", "point-grounded inspection")},
      {u"sniff this letter", letter, steps(R"([{"name":"sniff","target":"o0","args":{}}])", "point-grounded inspection")},
      {u"sniff this chest", barrel, point},
      {u"sniff this container", barrel, point},
      {u"sniff this book", letter, point},
      {u"sniff this", nullptr, point},
      {u"sniff this barrel", barrel, "pass"},  // not a noun of the rule
  };
  for (const Case& c : cases) {
    // A looked-at entity is always entry o0 with look target "o0". Without one, a chest is present
    // but not looked at.
    const Snapshot snapshot = c.looked ? scene({c.looked}, "o0") : scene({chest});
    EXPECT_EQ(outcome(c.command, snapshot), c.expected);
  }
  // A look target id that names no entry is no looked-at entity.
  EXPECT_EQ(outcome(u"sniff this", scene({chest}, "o7")), point);
}

// Recall answers only when a passage is tagged companion_across. "follow me" then follows and the
// other exact phrases make the companion come. "run" alone means follow, while any extra word, as
// in "run there" or a trailing "now", passes.
TEST(InspectionRecallRabbitRules, RunAndPassageRecall) {
  const char* const crossed = R"({"kind":"object","name":"Gap","tags":["passage","companion_across"]})";
  const char* const passage = R"({"kind":"object","name":"Gap","tags":["passage"]})";
  const std::string follow = steps(R"([{"name":"follow","target":"-","args":{}}])", "explicit passage recall");
  const std::string come = steps(R"([{"name":"come","target":"-","args":{}}])", "explicit passage recall");
  struct Case {
    std::u16string_view command;
    const char* entity;
    std::string expected;
  } cases[] = {
      {u"run", barrel, steps(R"([{"name":"follow","target":"-","args":{}}])", "explicit run means follow")},
      {u"run there", barrel, "pass"},
      {u"follow me", crossed, follow},
      {u"get out of the gap", crossed, come},
      {u"come back to me", crossed, come},
      {u"leave this pocket", crossed, come},
      {u"follow me", passage, "pass"},
      {u"get out of the gap", passage, "pass"},
      {u"get out of the gap now", crossed, "pass"},
  };
  // The barrel is o0, so each passage entity under test is o1.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.command, scene({barrel, c.entity})), c.expected) << c.entity;
}

TEST(InspectionRecallRabbitRules, Rabbit) {
  // near and also_near tie at 3, and only far carries the "white" tag.
  const char* const near = R"({"kind":"actor","name":"Rabbit","tags":["rabbit"],"distance":3})";
  const char* const far = R"({"kind":"actor","name":"Rabbit","tags":["rabbit","white"],"distance":9})";
  const char* const also_near = R"({"kind":"actor","name":"Rabbit","tags":["rabbit"],"distance":3})";
  // A text distance counts as unplaced, and a rabbit with isAlive false or health 0 is no
  // candidate.
  const char* const unplaced = R"({"kind":"actor","name":"Rabbit","tags":["rabbit"],"distance":"3"})";
  const char* const dead = R"({"kind":"actor","name":"Rabbit","tags":["rabbit"],"isAlive":false,"distance":1})";
  const char* const spent = R"({"kind":"actor","name":"Rabbit","tags":["rabbit"],"health":0,"distance":1})";
  const std::string which = reply("Which rabbit? Point to it.", "ambiguous rabbit chase");
  const auto chase = [](const std::string& id, bool give = false) {
    return steps(R"([{"name":"chase","target":")" + id + R"(","args":{}})" +
                     (give ? R"(,{"name":"give","target":"-","args":{}})" : "") + "]",
                 "player-grounded rabbit chase");
  };
  struct Case {
    std::u16string_view command;
    std::vector<const char*> entities;
    std::optional<std::string> look;
    std::string expected;
  } cases[] = {
      {u"chase the rabbit", {barrel, near, also_near}, std::nullopt, which},
      {u"chase the rabbit", {barrel, near, also_near}, "o2", chase("o2")},
      {u"chase the rabbit", {barrel, near, far}, std::nullopt, chase("o1")},
      {u"chase the rabbit", {barrel, far, near}, "o1", chase("o1")},
      {u"chase the rabbit", {far, near}, "o9", chase("o1")},  // a look target that is no candidate
      {u"chase the nearest rabbit", {barrel, far, near}, "o1", chase("o2")},
      {u"catch the white rabbit", {near}, std::nullopt, which},
      {u"catch the white rabbit", {near, far}, std::nullopt, chase("o1")},
      {u"hunt the bunny and bring it back", {near}, std::nullopt, chase("o0", true)},
      {u"go and kill a hare then fetch it", {barrel, near}, std::nullopt, chase("o1", true)},
      {u"chase the rabbit", {dead, spent, near}, std::nullopt, chase("o2")},
      {u"chase the rabbit", {dead, spent}, std::nullopt, which},
      {u"chase the rabbit", {unplaced}, std::nullopt, which},
      {u"chase the rabbit", {}, std::nullopt, which},
      {u"get the rabbit", {dead, barrel}, std::nullopt, "no plan"},
      {u"get the rabbit", {unplaced}, std::nullopt, which},
      {u"get rabbit", {near}, std::nullopt, "pass"},
      {u"chase the wolf", {near}, std::nullopt, "pass"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.command, scene(c.entities, c.look)), c.expected)
        << std::string(c.command.begin(), c.command.end());
  }
}

TEST(InspectionRecallRabbitRules, RuleOrderAndHostileText) {
  // Pointed inspection comes before the recall rule, the recall rule before the rabbit.
  const char* const crossed = R"({"kind":"object","name":"Gap","tags":["passage","companion_across"]})";
  // A crossed passage in the scene does not stop the pointed sniff.
  EXPECT_EQ(outcome(u"sniff this", scene({crossed}, "o0")),
            steps(R"([{"name":"sniff","target":"o0","args":{}}])", "point-grounded inspection"));
  // Upper case is not the command text's form; long and odd texts simply pass.
  EXPECT_EQ(outcome(u"Sniff this", scene({barrel}, "o0")), "pass");
  // A 100,000-letter word inside a rabbit command is expected to pass without a clarification.
  const std::u16string long_text = u"chase the " + std::u16string(100000, u'a') + u" rabbit";
  EXPECT_EQ(outcome(long_text, scene({barrel})), "pass");
  // The explicit length of 16 keeps the embedded NUL and the text after it, and the result still
  // passes.
  EXPECT_EQ(outcome(std::u16string(u"sniff this\0chest", 16), scene({barrel}, "o0")), "pass");
  EXPECT_EQ(outcome(u"", scene({})), "pass");
}

}  // namespace
}  // namespace pimlet::game::cinderlane
