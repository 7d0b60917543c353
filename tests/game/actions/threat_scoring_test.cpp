/*
 * Checks the threat-scoring helpers against JSON entities and a JSON world. The helpers covered
 * are the numeric score of one entity, the filtering of a world's actors.nearby list down to
 * hostiles, the choice of the top threat with its display name, and the live-hostile-target test
 * that leaves out the dead, the companion and the player. It also covers the identity key, the
 * plant-or-food test and the reading of a health value as a fraction. Each table row carries a
 * label that is streamed into the failure message, so a failing row names itself.
 */
#include "game/actions/threat_scoring.h"

#include <string>

#include <gtest/gtest.h>

#include "text/js_string.h"

namespace pimlet::game {
namespace {

// Each row pins one contribution. Threat 5 scores 2.5, the value the label calls clamped to 1. A
// null distance counts as 0 and scores 0.8, while an absent distance adds nothing. Distance keeps
// 0.8 up to exactly 120, drops to 0.4 at 120.5, still gives 0.2 at 600 and gives nothing at 601.
TEST(ThreatScoring, Scores) {
  const struct {
    const char* what;
    Json entity;
    double score;
  } cases[] = {
      {"empty", Json::object(), 0},
      {"threat clamped to 1", {{"threat", 5}}, 2.5},
      {"negative threat", {{"threat", -1}}, 0},
      {"non-numeric threat", {{"threat", "high"}}, 0},
      {"every contribution",
       {{"threat", 1},
        {"isCasting", true},
        {"tags", {"bow"}},
        {"isWeaponDrawn", true},
        {"isInCombat", true},
        {"lineOfSight", true},
        {"distance", 100}},
       9.15},
      {"prey out of combat", {{"threat", 0.1}, {"tags", {"prey"}}, {"lineOfSight", true}, {"distance", 50}}, -0.2},
      {"prey in combat keeps its score", {{"tags", {"prey"}}, {"isInCombat", true}}, 0.5},
      {"casting and mage add once", {{"isCasting", true}, {"tags", {"mage"}}}, 3},
      {"bow and archer add once", {{"tags", {"bow", "archer"}}}, 1.6},
      {"distance 120", {{"distance", 120}}, 0.8},
      {"distance 120.5", {{"distance", 120.5}}, 0.4},
      {"distance 600", {{"distance", 600}}, 0.2},
      {"distance 601", {{"distance", 601}}, 0},
      {"distance as text", {{"distance", "90"}}, 0.8},
      {"distance null reads 0", {{"distance", nullptr}}, 0.8},
  };
  // The tolerance of 1e-9 is needed because scores are sums of decimal fractions such as 9.15 and
  // -0.2, which doubles cannot hold exactly.
  for (const auto& c : cases) EXPECT_NEAR(score_threat(&c.entity), c.score, 1e-9) << c.what;
  // A null entity pointer scores 0 rather than failing.
  EXPECT_EQ(score_threat(nullptr), 0);
}

TEST(ThreatScoring, NearbyHostilesAndTopThreat) {
  // List order is kept in the result. Rabbit (prey, threat 0) is left out while fox (prey, threat
  // 0.1) is kept. Ghost is not alive, and the null entry and the friendly villager are skipped.
  // The last entry qualifies through a relation spelled in capitals.
  const Json world = {{"actors",
                       {{"nearby",
                         {{{"id", "rabbit"}, {"isHostile", true}, {"tags", {"prey"}}, {"threat", 0}},
                          {{"id", "fox"}, {"isHostile", true}, {"tags", {"prey"}}, {"threat", 0.1}},
                          {{"id", "ghost"}, {"relation", " Hostile "}, {"isAlive", false}},
                          {{"id", "w1"}, {"name", "Grey Wolf"}, {"tags", {"enemy"}}, {"distance", 50}},
                          {{"id", "w2"}, {"tags", {"enemy"}}, {"distance", 20}},
                          nullptr,
                          {{"id", "villager"}, {"relation", "friendly"}},
                          {{"relation", "HOSTILE"}}}}}}};
  std::vector<std::string> ids;
  // Entries without an id show as "-", which is how the last hostile appears in the expected list.
  for (const Json* hostile : nearby_hostiles(&world)) ids.push_back(hostile->value("id", "-"));
  EXPECT_EQ(ids, (std::vector<std::string>{"fox", "w1", "w2", "-"}));

  // w1 and w2 score alike (0.8 each): the nearer one leads.
  const std::optional<ThreatPick> top = pick_top_threat(&world);
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->entity->value("id", ""), "w2");
  // w2 has no name member, so the pick's name falls back to its id.
  EXPECT_EQ(top->name, u"w2");

  // Both actors score alike here, the first in list order wins the tie, and its name "A" is used.
  const Json tie = {{"actors", {{"nearby", {{{"name", "A"}, {"isHostile", true}}, {{"isHostile", true}}}}}}};
  EXPECT_EQ(pick_top_threat(&tie)->name, u"A");
  const Json unnamed = {{"actors", {{"nearby", {{{"isHostile", true}}}}}}};
  // With neither a name nor an id, the name falls back to a fixed phrase.
  EXPECT_EQ(pick_top_threat(&unnamed)->name, u"the threat");
  EXPECT_FALSE(pick_top_threat(nullptr).has_value());
  // A nearby value that is not an array yields no hostiles rather than an error.
  const Json not_a_list = {{"actors", {{"nearby", "wolf"}}}};
  EXPECT_TRUE(nearby_hostiles(&not_a_list).empty());
}

TEST(ThreatScoring, LiveHostileTargetsAndIdentity) {
  // The world gives the companion id C7 and the player refId 0x14. The c7 row shows the id match
  // ignores case. The PIMLET row is still rejected even though this world names no companion.
  const Json world = {{"companion", {{"id", "C7"}}}, {"player", {{"refId", "0x14"}}}};
  const struct {
    const char* what;
    Json entity;
    bool live;
  } cases[] = {
      {"hostile actor", {{"kind", "actor"}, {"isHostile", true}}, true},
      {"dead tag", {{"kind", "actor"}, {"tags", {"hostile", "dead"}}}, false},
      {"isAlive false", {{"kind", "actor"}, {"isHostile", true}, {"isAlive", false}}, false},
      {"corpse kind", {{"tags", {"npc", "enemy"}}, {"kind", " Corpse"}}, false},
      {"creature kind only", {{"kind", "creature"}, {"isHostile", true}}, false},
      {"creature tag", {{"tags", {"creature"}}, {"relation", "hostile"}}, true},
      {"not hostile", {{"kind", "actor"}}, false},
      {"the companion by id", {{"kind", "actor"}, {"isHostile", true}, {"id", "c7"}}, false},
      {"the companion by name", {{"kind", "actor"}, {"isHostile", true}, {"name", "PIMLET"}}, false},
      {"the player by relation", {{"kind", "actor"}, {"isHostile", true}, {"relation", "Player"}}, false},
      {"the player by ref id", {{"kind", "actor"}, {"isHostile", true}, {"id", "0x14"}}, false},
      {"absent", nullptr, false},
  };
  // A null entity is never a live target; " Corpse" is recognised despite its space and capital,
  // and creature counts only as a tag, not as a kind.
  for (const auto& c : cases) EXPECT_EQ(is_live_hostile_target(&c.entity, &world), c.live) << c.what;

  const Json named = {{"name", "Wolf"}, {"refId", ""}};
  // With an empty refId the key is the lowercased name.
  EXPECT_EQ(entity_identity_key(&named), u"wolf");
  EXPECT_EQ(entity_identity_key(nullptr), u"");
  const Json berry = {{"tags", {"fungus"}}};
  // The npc tag outweighs the food tag, while a lone fungus tag counts as plant or food.
  const Json npc_food = {{"tags", {"npc", "food"}}};
  EXPECT_TRUE(is_plant_or_food(&berry));
  EXPECT_FALSE(is_plant_or_food(&npc_food));
}

// A bare number is clamped into 0..1, so 7 gives 1 and -2 gives 0. An object is read through its
// percent member. Strings, even numeric ones, and null fall back to the default of 0.9 passed in.
TEST(ThreatScoring, HealthFraction) {
  const struct {
    Json value;
    double fraction;
  } cases[] = {
      {0.4, 0.4},
      {7, 1.0},
      {-2, 0.0},
      {{{"percent", 0.25}}, 0.25},
      // Read as a fraction, as the game sends it: 50 reads as 1.
      {{{"percent", 50}}, 1.0},
      {{{"percent", "0.5"}}, 0.9},
      {"0.3", 0.9},
      {nullptr, 0.9},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(health_fraction(&c.value, 0.9), c.fraction) << c.value.dump();
  // A null pointer also yields the default.
  EXPECT_DOUBLE_EQ(health_fraction(nullptr, 0.9), 0.9);
}

}  // namespace
}  // namespace pimlet::game
