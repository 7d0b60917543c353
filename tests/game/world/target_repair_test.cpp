/*
 * Gives repair_asr_target an entity JSON and a spoken phrase, then checks the score and the repair
 * record it returns. The record is a fuzzy_name record with the original word, the interpreted
 * name, the target id and a confidence, or null when the phrase needs no repair. Rows cover name,
 * tag, size, threat, distance and state matches, plus inputs of the wrong type.
 */
#include "game/world/target_repair.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "text/js_string.h"
#include "text/json_parse.h"

namespace pimlet::game {
namespace {

Json parse(const std::string& text) { return parse_json<Json>(text); }

TEST(TargetRepair, Scores) {
  // As a worked row, "dangerous" on an enemy-tagged Skeleton with threat 0.5 sums to (1 + 2 + 2) +
  // 1 + 0.5 = 6.5. A Thug with a drawn weapon scores 2.5 as a "brute", but 0 once isSpellcaster is
  // set. Empty phrases, entities that are not objects and a null pointer all score 0, and the row
  // of mistyped fields scores 4 without an error.
  const struct {
    const char* entity;
    std::u16string phrase;
    double score;
    const char* repair;  // nullptr for none
  } cases[] = {
      {R"({"name":"Rabbit","lineOfSight":true,"distance":40,"id":"actor:12"})", u"the rabit", 3.5,
       R"({"type":"asr_target_repair","original":"rabit","interpreted":"Rabbit","evidence":"fuzzy_name","targetId":"actor:12","confidence":0.68})"},
      {R"({"name":"Frost Troll","tags":["enemy"],"threat":0.6,"distance":160})", u"the frost troll", 8.6, nullptr},
      {R"({"name":"Guard","distance":200})", u"that one", -1, nullptr},
      {R"({"name":"Bandit","tags":["enemy"],"threat":0.5,"distance":40})", u"that one", 1.0, nullptr},
      {R"({"name":"Guard"})", u"enemy", 0, nullptr},
      {R"({"name":"Werewolf"})", u"wolf", 2, nullptr},
      {R"({"name":"Wolfhound"})", u"wolf", 3.5, nullptr},
      {R"({"name":"Hulk","scale":1.0,"threat":0.5})", u"big", 0, nullptr},
      {R"({"name":"Giant","scale":3.5})", u"big", 4, nullptr},
      {R"({"name":"Thing","raw":{"size":null,"scale":1.5},"threat":0.25})", u"huge", 0.25 + 0.5 + 2 + 0.25, nullptr},
      {R"({"name":"Lydia","tags":["female"]})", u"the woman", 6.0, nullptr},
      {R"({"name":"Hopper","tags":["prey"]})", u"bunnies", 3.5, nullptr},
      {R"({"name":"Bread","tags":["food"]})", u"edible", 2.5, nullptr},
      {R"({"name":"Skeleton","tags":["enemy"],"threat":0.5})", u"dangerous", (1 + 2 + 2) + 1 + 0.5, nullptr},
      {R"({"name":"Mage","isCasting":true})", u"caster", 3, nullptr},
      {R"({"name":"Bob","tags":["nord","male"]})", u"nord", 4 + 3, nullptr},
      {R"({"name":"Hunter","tags":["bow"]})", u"archer", 3, nullptr},
      {R"({"name":"Thug","isWeaponDrawn":true})", u"brute", 2.5, nullptr},
      {R"({"name":"Thug","isWeaponDrawn":true,"isSpellcaster":1})", u"brute", 0, nullptr},
      // Two words that match only by sound: one record, from the first.
      {R"({"name":"Rabbit Hunter","id":"a:1"})", u"rabit hanter", 7,
       R"({"type":"asr_target_repair","original":"rabit","interpreted":"Rabbit Hunter","evidence":"fuzzy_name","targetId":"a:1","confidence":0.95})"},
      {R"({"name":"Rabbit"})", u"", 0, nullptr},
      {R"(0)", u"rabbit", 0, nullptr},
      {R"("Rabbit")", u"rabbit", 0, nullptr},
      {R"({"name":["x"],"tags":"enemy","threat":"high","distance":"near"})", u"x", 4, nullptr},
  };
  // EXPECT_NEAR allows 1e-9 because scores are sums of fractions such as 0.25 + 0.5 + 2 + 0.25.
  for (const auto& c : cases) {
    const Json entity = parse(c.entity);
    const TargetRepair repair = repair_asr_target(&entity, c.phrase);
    EXPECT_NEAR(repair.score, c.score, 1e-9) << c.entity << " / " << js_text::to_utf8(c.phrase);
    // Dumping both sides compares the whole record, with "null" standing for no repair.
    EXPECT_EQ(repair.repair.dump(), c.repair != nullptr ? parse(c.repair).dump() : "null") << c.entity;
  }
  EXPECT_EQ(repair_asr_target(nullptr, u"wolf").score, 0);
}

}  // namespace
}  // namespace pimlet::game
