/*
 * Tests the rabbit helpers: recognising a live rabbit actor, splitting phrases into lowered words
 * with rabbit synonyms folded in, matching those words against an entity's name and tags, and
 * reading an entity's distance. Entities are parsed from JSON text, so each row shows how odd
 * member types are treated.
 */
#include "game/actions/cinderlane_entities.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pimlet::game::cinderlane {
namespace {

using Json = nlohmann::ordered_json;

// A rabbit must be an actor with "rabbit" in a tags array. Only an isAlive of JSON false or a
// numeric health of 0 rules it out, so text values such as "false" or "0" leave it live.
TEST(CinderlaneEntities, LiveRabbit) {
  struct Case {
    const char* entity;
    bool live;
  } cases[] = {
      {R"({"kind":"actor","tags":["rabbit"]})", true},
      {R"({"kind":"actor","tags":["rabbit"],"isAlive":true,"health":3})", true},
      {R"({"kind":"actor","tags":["rabbit"],"isAlive":"false","health":"0"})", true},
      {R"({"kind":"actor","tags":["rabbit"],"isAlive":false})", false},
      {R"({"kind":"actor","tags":["rabbit"],"health":0})", false},
      {R"({"kind":"actor","tags":["rabbit"],"health":0.0})", false},
      {R"({"kind":"item","tags":["rabbit"]})", false},
      {R"({"kind":"actor","tags":["wolf"]})", false},
      {R"({"kind":"actor","tags":"rabbit"})", false},
      {R"({"tags":["rabbit"]})", false},
      {R"(["rabbit"])", false},
  };
  for (const Case& c : cases) {
    const Json entity = Json::parse(c.entity);
    EXPECT_EQ(is_live_rabbit(&entity), c.live) << c.entity;
  }
  EXPECT_FALSE(is_live_rabbit(nullptr));
}

TEST(CinderlaneEntities, Words) {
  // "bunny" and "hare" fold to "rabbit", while the plural "Rabbits" is kept as it is and
  // punctuation drops out.
  EXPECT_EQ(rabbit_words(u"The BUNNY, a hare & 2 Rabbits!"),
            (std::vector<std::u16string>{u"the", u"rabbit", u"a", u"rabbit", u"2", u"rabbits"}));
  EXPECT_TRUE(rabbit_words(u"").empty());
  // Only a to z and digits make words: accented letters split them.
  EXPECT_EQ(rabbit_words(u"--- \u00e9t\u00e9 ---"), std::vector<std::u16string>{u"t"});
}

// Every word of the phrase must appear in the name or in a tags array, with synonyms folded. A
// numeric tag counts by its text, a name that is not text is ignored, and a phrase with no words
// never matches.
TEST(CinderlaneEntities, WordsMatchEntity) {
  struct Case {
    std::u16string_view phrase;
    const char* entity;
    bool match;
  } cases[] = {
      {u"rabbit", R"({"name":"Rabbit"})", true},
      {u"bunny", R"({"name":"Hare"})", true},
      {u"white rabbit", R"({"name":"Rabbit"})", false},
      {u"white rabbit", R"({"name":"Rabbit","tags":["white"]})", true},
      {u"grey rabbit", R"({"name":7,"tags":["grey","rabbit"]})", true},
      {u"rabbit 3", R"({"name":"Rabbit","tags":[3]})", true},
      {u"rabbit", R"({"name":"Wolf","tags":"rabbit"})", false},
      {u"", R"({"name":"Rabbit"})", false},
      {u"!!", R"({"name":"Rabbit"})", false},
  };
  for (const Case& c : cases) {
    const Json entity = Json::parse(c.entity);
    EXPECT_EQ(words_match_entity(c.phrase, &entity), c.match) << c.entity;
  }
  EXPECT_FALSE(words_match_entity(u"rabbit", nullptr));
}

TEST(CinderlaneEntities, Distance) {
  // Only a JSON number is a distance; text, a missing member or a null entity give NaN.
  const Json near = {{"distance", 2.5}}, whole = {{"distance", 4}}, text = {{"distance", "3"}}, none = Json::object();
  EXPECT_EQ(entity_distance(&near), 2.5);
  EXPECT_EQ(entity_distance(&whole), 4);
  EXPECT_TRUE(std::isnan(entity_distance(&text)));
  EXPECT_TRUE(std::isnan(entity_distance(&none)));
  EXPECT_TRUE(std::isnan(entity_distance(nullptr)));
}

}  // namespace
}  // namespace pimlet::game::cinderlane
