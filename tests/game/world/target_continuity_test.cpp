/*
 * Calls surface_repair and identity_continuity directly over World fixtures. surface_repair writes
 * a record whose strategy, target, candidates and confidence are checked. identity_continuity
 * fills an IdentityReplacements with the live entities that may stand for a stale one, along with
 * the evidence that linked them.
 */
#include "game/world/target_continuity.h"

#include <gtest/gtest.h>

#include "tests/game/world/resolver_fixture.h"

namespace pimlet::game {
namespace {

using testing::id_of;
using testing::ids_of;
using testing::parse;
using testing::World;

TEST(TargetContinuity, SurfaceRepair) {
  // The two "Apple" items share a base form written in different case, and the crate's refId
  // matches the owned surface's refId only up to case, so these cases also show the comparisons
  // ignoring case.
  World world(R"({"companion":{"id":"pimlet"},
      "objects":{"nearby":[
        {"id":"apple:5","name":"Apple","kind":"item","tags":["food"],"baseId":"0000aaaa","distance":5},
        {"id":"apple:3","name":"Apple","kind":"item","tags":["food"],"baseId":"0000AAAA","distance":3},
        {"id":"apple:1","name":"Red Apple","kind":"item","tags":["food"],"baseId":"0000bbbb","distance":1},
        {"id":"crate:1","name":"Crate","kind":"container","refId":"0000cccc","distance":9}]}})");
  // An ordinary target, not a surface, is kept as it is under the targetEntityId strategy.
  const Json plain = parse(R"({"id":"wolf:1","name":"Wolf"})");
  const Json owned = parse(R"({"id":"surface:floor:1","refId":"0000CCCC"})");
  // Its baseId matches apple:5 and apple:3, while apple:1 only shares the name "Red Apple", even
  // though apple:1 is the nearest.
  const Json unowned = parse(R"({"id":"surface:shelf:2","baseId":"0000aaaa","name":"Red Apple"})");
  // This surface has no form id, so only its name can link it, and it links to apple:1.
  const Json by_name = parse(R"({"id":"surface:shelf:zz9","name":"Red Apple"})");
  const Json fetch = parse(R"({"action":"dog_fetch"})");
  const Json go_to = parse(R"({"action":"dog_go_to"})");
  // In these rows dog_go_to repairs a surface owned through a refId but keeps one linked only by
  // base form or name, while dog_fetch repairs both.
  const struct {
    const Json* target;
    const Json* intent;
    std::string strategy;
    std::string chosen;
    std::string candidates;
  } cases[] = {
      {&plain, &fetch, "targetEntityId", "wolf:1", "wolf:1"},
      {&owned, &go_to, "surfaceEntityRepair", "crate:1", "crate:1,surface:floor:1"},
      {&owned, &fetch, "surfaceEntityRepair", "crate:1", "crate:1,surface:floor:1"},
      // Base-form matches win over the nearer name match; among them the nearer.
      {&unowned, &fetch, "surfaceObjectRepair", "apple:3", "apple:3,surface:shelf:2"},
      {&by_name, &fetch, "surfaceObjectRepair", "apple:1", "apple:1,surface:shelf:zz9"},
      {&unowned, &go_to, "targetEntityId", "surface:shelf:2", "surface:shelf:2"},
  };
  // Each repaired record lists the chosen entity and then the original surface. A kept target
  // lists only itself, and confidence is 0.96 in every row.
  for (const auto& c : cases) {
    Json record;
    surface_repair(world.resolver, record, c.target, {}, c.intent);
    EXPECT_EQ(record["strategy"], c.strategy) << c.chosen;
    EXPECT_EQ(id_of(&record["target"]), c.chosen) << c.chosen;
    EXPECT_EQ(ids_of(record["candidates"]), c.candidates) << c.chosen;
    EXPECT_EQ(record["confidence"], 0.96);
  }
}

TEST(TargetContinuity, IdentityContinuity) {
  World world(R"({"companion":{"id":"pimlet"},
      "actors":{"nearby":[
        {"id":"wolf:new","name":"Wolf","kind":"actor","refId":"00001111","baseId":"0000f00d"},
        {"id":"wolf:dup","name":"Wolf","kind":"actor","refId":"00001111"},
        {"id":"wolf:dead","name":"Wolf","kind":"actor","isAlive":false,"baseId":"0000f00d"},
        {"id":"body:1","name":"Wolf","kind":"corpse","refId":"00002222"}]},
      "objects":{"nearby":[
        {"id":"skyrim:form:0000beef","name":"Apple","kind":"item","tags":["food"],"baseId":"0000beef"},
        {"id":"apple:2","name":"Apple","kind":"item","tags":["food"],"baseId":"0000beef"}]}})");
  // Form ids are compared ignoring case, so the stale 0000F00D matches wolf:new's 0000f00d.
  // Replacements holds live entity ids, and a stale target with neither a refId nor a baseId finds
  // none.
  const struct {
    const char* stale;
    const char* intent;
    std::string replacements;
    std::u16string evidence;
  } cases[] = {
      // Two live candidates share the form: only the first counts.
      {R"({"id":"wolf:old","refId":"00001111","kind":"actor"})", R"({"intent":"attack"})", "wolf:new",
       u"identity_alias"},
      // A corpse never replaces an actor.
      {R"({"id":"wolf:gone","refId":"00002222","kind":"actor"})", R"({"intent":"attack"})", "", u""},
      {R"({"id":"wolf:gone","refId":"00002222","kind":"corpse"})", R"({"action":"dog_loot"})", "body:1",
       u"identity_alias"},
      // The same base form; a dead actor never fights.
      {R"({"id":"wolf:older","kind":"actor","baseId":"0000F00D"})", R"({"intent":"attack"})", "wolf:new",
       u"same_base_form"},
      // For an item intent a "skyrim:form:" key never replaces.
      {R"({"id":"apple:old","kind":"item","baseId":"0000beef"})", R"({"intent":"fetch"})", "apple:2",
       u"same_base_form"},
      {R"({"id":"nothing:1","kind":"item"})", R"({"intent":"fetch"})", "", u""},
  };
  for (const auto& c : cases) {
    const Json stale = parse(c.stale);
    const Json intent = parse(c.intent);
    IdentityReplacements result;
    // Preset to "stale" so the checks show that the call overwrites evidence, writing an empty
    // string when nothing replaces the target.
    result.evidence = u"stale";
    identity_continuity(world.resolver, result, &stale, &intent);
    EXPECT_EQ(ids_of(result.replacements), c.replacements) << c.stale;
    EXPECT_EQ(result.evidence, c.evidence) << c.stale;
  }
}

}  // namespace
}  // namespace pimlet::game
