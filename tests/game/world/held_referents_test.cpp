/*
 * Exercises the resolver's fallback ways of picking a referent. These are a named phrase checked
 * against what is held or pointed at, a grace period that keeps a remembered hostile as the
 * target, and the remapping of a remembered item onto a live one with the same baseId. Each test
 * builds a World from a JSON snapshot through the shared fixture and reads the returned record's
 * strategy, target, candidates and ambiguity reason back as a short string. The grace test indexes
 * a record into the view and then advances the view's clock, so that order of calls sets the
 * record's age.
 */
#include "game/world/held_referents.h"

#include <gtest/gtest.h>

#include "game/world/entity_tests.h"
#include "tests/game/world/resolver_fixture.h"

namespace pimlet::game {
namespace {

using testing::id_of;
using testing::ids_of;
using testing::parse;
using testing::World;

TEST(HeldReferents, NamedCandidatesInHandAndPointedAt) {
  const Json entities = parse(R"([
      {"id":"apple:a","name":"Apple","distance":80},
      {"id":"apple:b","name":"Apples","distance":72},
      {"id":"apple:b","name":"Apples","distance":88,"threat":-0.1},
      {"id":"pear:1","name":"Pear"}])");
  const Json& best = entities[0];     // "red apple" scores 3.0
  const Json& close = entities[1];    // 2.6
  const Json& distant = entities[2];  // 2.4
  const Json& pear = entities[3];     // 0
  const std::string held_b = R"({"focus":{"heldItem":{"id":"apple:b","name":"Apples","kind":"item"}}})";
  const std::string held_a = R"({"focus":{"heldItem":{"id":"apple:a","name":"Apple","kind":"item"}}})";
  const std::string both_hands = R"({"player":{"hands":{"left":{"grabbedItem":{"id":"apple:a","kind":"item"}},
      "right":{"grabbedItem":{"id":"apple:b","kind":"item"}}}}})";
  const std::string pointed_b = R"({"focus":{"pointing":{"target":{"id":"apple:b","kind":"item","name":"Apples"}}}})";
  // Holding apple:b confirms "red apple" only when the close duplicate sits beside the best match.
  // With the distant duplicate in its place nothing comes back for "red apple", but "the apple"
  // still resolves. An empty phrase never resolves. With an apple in each hand the target stays
  // empty and the reason reports several held matches.
  const struct {
    std::string world;
    std::u16string phrase;
    std::vector<const Json*> suitable;
    std::string expected;  // "strategy target candidates [ambiguity]", or "-"
  } cases[] = {
      {held_b, u"red apple", {&best, &close}, "heldItem apple:b apple:a,apple:b"},
      {held_b, u"red apple", {&best, &distant}, "-"},
      {held_b, u"the apple", {&best, &distant}, "heldItem apple:b apple:a,apple:b"},
      {held_a, u"red apple", {&best, &pear}, "-"},
      {both_hands, u"red apple", {&best, &close}, "heldItem - apple:a,apple:b multiple_held_named_targets"},
      {pointed_b, u"red apple", {&best, &close}, "recentPointing apple:b apple:a,apple:b"},
      {pointed_b, u"red apple", {&best, &distant}, "-"},
      {held_b, u"", {&best, &close}, "-"},
  };
  for (const auto& c : cases) {
    World world(c.world);
    const std::optional<Json> result = held_referents(world.resolver, c.phrase, c.suitable);
    std::string shown = "-";
    if (result) {
      shown = (*result)["strategy"].get<std::string>() + " " + id_of(&(*result)["target"]) + " " +
              ids_of((*result)["candidates"]);
      if (result->contains("ambiguity")) shown += " " + (*result)["ambiguity"]["reason"].get<std::string>();
      if (result->contains("pointedAt")) {
        // Every pointing case must carry this same value, so pointedAt does not depend on the
        // case's entities.
        EXPECT_EQ((*result)["pointedAt"], 100000);
      }
    }
    EXPECT_EQ(shown, c.expected) << c.world << " / " << js_text::to_utf8(c.phrase);
  }

  // Three entities go in across two lists and only two come back, with best first, and the second
  // entry must carry the nearby flag.
  World world("{}");
  const std::vector<ScoredCandidate> scored =
      score_named_candidates(world.resolver, {&distant}, {&best, &pear}, u"apple");
  ASSERT_EQ(scored.size(), 2u);
  EXPECT_EQ(scored[0].entity, &best);
  EXPECT_TRUE(scored[1].nearby);
}

TEST(HeldReferents, RecentHostileGrace) {
  // An age of 4999 is still inside the grace window and 5001 is past it. The asked id is trimmed
  // before matching. A remembered entity without a hostile tag, a blank id and a live container id
  // all give nothing. A live actor id is returned under the targetEntityId strategy instead.
  const struct {
    const char* remembered;
    std::u16string id;
    double age;
    std::string expected;  // "strategy target", or "-"
  } cases[] = {
      {R"({"id":"wolf:9","name":"Wolf","kind":"actor","tags":["enemy"]})", u" wolf:9 ", 4999,
       "recentHostileGrace wolf:9"},
      {R"({"id":"wolf:9","name":"Wolf","kind":"actor","tags":["enemy"]})", u"wolf:9", 5001, "-"},
      {R"({"id":"fox:9","name":"Fox","kind":"actor"})", u"fox:9", 10, "-"},
      {R"({"id":"wolf:9","name":"Wolf","kind":"actor","tags":["enemy"]})", u"chest:1", 10, "-"},
      {R"({"id":"wolf:9","name":"Wolf","kind":"actor","tags":["enemy"]})", u"npc:1", 10, "targetEntityId npc:1"},
      {R"({"id":"wolf:9","name":"Wolf","kind":"actor","tags":["enemy"]})", u"  ", 10, "-"},
  };
  for (const auto& c : cases) {
    World world(R"({"objects":{"nearby":[{"id":"chest:1","name":"Chest","kind":"container"}]},
        "actors":{"nearby":[{"id":"npc:1","name":"Lydia","kind":"actor"}]}})");
    const Json remembered = parse(c.remembered);
    // The clock moves after indexing, so the remembered record is c.age old when the resolver
    // looks it up.
    world.view.index_entity(&remembered);
    world.view.now += c.age;
    const Json record = recent_hostile_grace(world.resolver, c.id);
    const std::string shown =
        record.is_null() ? "-" : record["strategy"].get<std::string>() + " " + id_of(&record["target"]);
    EXPECT_EQ(shown, c.expected) << js_text::to_utf8(c.id) << " " << c.age;
    // Only grace records are checked for the fixed confidence and for the repair block that names
    // the original remembered id.
    if (record.is_null() || record["strategy"] != "recentHostileGrace") continue;
    EXPECT_EQ(record["confidence"], 0.9);
    EXPECT_EQ(record["repair"]["evidence"], "fresh_recent_hostile");
    EXPECT_EQ(record["repair"]["type"], "recent_target_continuity");
    EXPECT_EQ(record["repair"]["original"], "wolf:9");
  }
}

TEST(HeldReferents, RememberedReferentRemap) {
  // Both live apples share the remembered record's baseId, so which one replaces it depends on
  // what the player is looking at.
  const std::string objects = R"("objects":{"nearby":[
      {"id":"apple:2","name":"Apple","kind":"item","tags":["food"],"baseId":"0000beef"},
      {"id":"apple:3","name":"Apple","kind":"item","tags":["food"],"baseId":"0000beef"}]})";
  const Json remembered = parse(R"({"id":"skyrim:form:0000beef","name":"Apple","kind":"item","baseId":"0000beef"})");
  const Json placed = parse(R"({"id":"apple:7","name":"Apple","kind":"item"})");
  const Json fetch = parse(R"({"intent":"fetch"})");
  const Json attack = parse(R"({"intent":"attack"})");

  // With one replacement as the look target, that one wins outright, and the evidence names both
  // the base-form match and the look target.
  World looked(R"({"focus":{"lookTarget":{"id":"apple:3","name":"Apple","kind":"item"}},)" + objects + "}");
  const std::optional<Json> one = looked.resolver.remap_remembered_referent(&remembered, &fetch);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(id_of(&(*one)["target"]), "apple:3");
  EXPECT_EQ((*one)["ambiguous"], false);
  EXPECT_EQ((*one)["repair"]["evidence"], "same_base_form+look_target");
  EXPECT_EQ((*one)["repair"]["confidence"], 0.9);
  EXPECT_EQ((*one)["repair"]["original"], "skyrim:form:0000beef");

  // Without a look target both replacements stay as candidates and no target is chosen.
  World unlooked("{" + objects + "}");
  const std::optional<Json> several = unlooked.resolver.remap_remembered_referent(&remembered, &fetch);
  ASSERT_TRUE(several.has_value());
  EXPECT_TRUE((*several)["target"].is_null());
  EXPECT_EQ((*several)["ambiguous"], true);
  EXPECT_EQ((*several)["ambiguity"]["reason"], "multiple_live_identity_replacements");
  EXPECT_EQ(ids_of((*several)["candidates"]), "apple:2,apple:3");

  // With nothing live to remap to, a record still comes back, reporting that no replacement was
  // found, with an integer confidence.
  World bare("{}");
  const std::optional<Json> none = bare.resolver.remap_remembered_referent(&remembered, &fetch);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ((*none)["repair"]["evidence"], "no_current_identity_replacement");
  EXPECT_TRUE((*none)["repair"]["confidence"].is_number_integer());

  // No record at all is returned for an attack intent, for a remembered entity without a baseId,
  // or for a null entity.
  EXPECT_FALSE(unlooked.resolver.remap_remembered_referent(&remembered, &attack).has_value());
  EXPECT_FALSE(unlooked.resolver.remap_remembered_referent(&placed, &fetch).has_value());
  EXPECT_FALSE(unlooked.resolver.remap_remembered_referent(nullptr, &fetch).has_value());
}

TEST(HeldReferents, EntityKindWord) {
  // Hostile is chosen over animal when both tags are present. A prey tag reads as animal and a
  // plant reads as item. A named container gets no word, and neither does a value that is not an
  // object.
  const struct {
    const char* entity;
    std::u16string word;
  } cases[] = {
      {R"({"tags":["hostile","animal"],"name":"Wolf"})", u"hostile"},
      {R"({"tags":["prey"]})", u"animal"},
      {R"({"kind":"plant"})", u"item"},
      {R"({"kind":"container","name":"Chest"})", u""},
      {R"(false)", u""},
  };
  for (const auto& c : cases) {
    const Json entity = parse(c.entity);
    EXPECT_EQ(entity_kind_word(&entity), c.word) << c.entity;
  }
  EXPECT_EQ(entity_kind_word(nullptr), u"");
}

}  // namespace
}  // namespace pimlet::game
