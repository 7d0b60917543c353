#include "game/actions/command_text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "game/actions/utterance_tokens.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

using Json = nlohmann::ordered_json;
using Text = std::optional<std::u16string>;

TEST(CommandText, StripCommandText) {
  struct Case {
    std::u16string_view text;
    Text command;
  } cases[] = {
      {u"Pimlet, please fetch the ball, please", u"fetch the ball"},
      {u"ok so can you please sit", u"sit"},
      {u"please sit", u"sit"},
      {u"sit please", u"sit"},
      {u"please", u"please"},
      {u"don't fetch it", std::nullopt},
      {u"fetch it if you can", std::nullopt},
      {u"no, actually sit", std::nullopt},
      {u"no, sit", u"sit"},
      {u"Hey!! Dude, well   Sit down!", u"sit down"},
      {u"Pimlet,", u""},
      {u"fetch the note", u"fetch the note"},  // "not" is a whole word only
  };
  for (const Case& c : cases) EXPECT_EQ(strip_command_text(c.text), c.command) << js_text::to_utf8(c.text);
}

TEST(CommandText, ObjectPhrases) {
  struct Case {
    std::u16string_view text;
    Text pick_up;
    Text fetch;
  } cases[] = {
      {u"go and pick up the red apple", u"the red apple", std::nullopt},
      {u"pick the apple up", u"the apple", std::nullopt},
      {u"pick up the apple and the pear", std::nullopt, std::nullopt},
      {u"pick up the apple. then sit", std::nullopt, std::nullopt},
      {u"don't pick up the apple", std::nullopt, std::nullopt},
      {u"bring me the ball back to me", std::nullopt, u"the ball"},
      {u"fetch it again", std::nullopt, u"it"},
      {u"fetch again", std::nullopt, u"it"},
      {u"go fetch once more", std::nullopt, u"it"},
      {u"get the stick", std::nullopt, u"the stick"},
      {u"get stick", std::nullopt, std::nullopt},
      {u"go get him", std::nullopt, std::nullopt},
      {u"fetch the ball from the chest", std::nullopt, std::nullopt},
      {u"Pimlet, retrieve the bone please!", std::nullopt, u"the bone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(js_text::to_utf8(c.text));
    EXPECT_EQ(pick_up_object_text(c.text), c.pick_up);
    EXPECT_EQ(fetch_object_text(c.text), c.fetch);
  }
}

TEST(CommandText, NamingEntities) {
  const Json red_ball = {{"name", "Red Ball"}, {"kind", "item"}};
  const Json toy = {{"name", "Toy"}, {"kind", "item"}, {"tags", {"ball"}}};
  const Json statue = {{"name", "Toy"}, {"kind", "object"}, {"tags", {"ball"}}};
  const Json nameless = {{"name", 5}, {"kind", "item"}};
  struct Case {
    std::vector<std::u16string> words;
    const Json* entity;
    bool names;
  } cases[] = {
      {{u"red", u"ball"}, &red_ball, true},  {{u"ball", u"red"}, &red_ball, true},
      {{u"red", u"ball", u"apple"}, &red_ball, false}, {{}, &red_ball, false},
      {{u"ball"}, &toy, true},              {{u"ball"}, &statue, false},
      {{u"5"}, &nameless, false},
  };
  for (const Case& c : cases) EXPECT_EQ(words_name_entity(c.words, *c.entity), c.names) << c.entity->dump();

  Snapshot snapshot;
  snapshot.entries = {{"o0", red_ball}, {"o1", statue}};
  EXPECT_TRUE(names_world_entity(u"the red ball", snapshot, u""));
  EXPECT_TRUE(names_world_entity(u"the red ball", snapshot, u"item"));
  EXPECT_FALSE(names_world_entity(u"toy", snapshot, u"item"));
  EXPECT_TRUE(names_world_entity(u"toy", snapshot, u"object"));
  EXPECT_FALSE(names_world_entity(u"?!", snapshot, u""));
}

TEST(CommandText, PlannerHelpersAndPlateRules) {
  std::optional<std::string> action;
  set_go_to(action);
  EXPECT_EQ(action, "go_to");
  action = "dog_sit";
  set_go_to(action);
  EXPECT_EQ(action, "go_to");

  const Json gap = {{"id", "obj:farmhouse_gap"}};
  const Json other = {{"id", "obj:door"}};
  const Json numeric = {{"id", 5}};
  std::vector<PlannerCandidate> candidates{{"a", &other}, {"b", &gap}, {"c", nullptr}, {"d", &gap}, {"e", &numeric}};
  candidates.erase(farmhouse_gap_target(candidates.begin(), candidates.end()), candidates.end());
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0].first, "b");
  EXPECT_EQ(candidates[1].first, "d");

  for (const char16_t* question : {u"is there a plate next to you", u"is there a plate near you"}) {
    EXPECT_TRUE(plate_question_rule().test(question));
  }
  EXPECT_FALSE(plate_question_rule().test(u"is there a plate next to you now"));
  const std::u16string text = normalize_utterance(u"Step on the Wolf Plate!");
  const js_text::Match named = named_plate_rule().match(text, 0);
  ASSERT_TRUE(named.matched);
  EXPECT_EQ(named.group(text, 1), u"wolf plate");
}

}  // namespace
}  // namespace pimlet::game
