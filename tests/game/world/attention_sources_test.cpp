/*
 * Tests the attention-source helpers against small world snapshots built with the shared World
 * fixture. The areas covered are merging a look target with its live list record, finding which
 * entity owns a surface, reading pointing records, and collecting grabbed items, attention
 * candidates and person checks. Each test builds a World from JSON and pulls records out with
 * world.at. Results are checked either by pointer identity or by id through id_of and ids_of. The
 * resolver keeps every merged copy it makes, so stored_count shows how many new records the calls
 * produced.
 */
#include "game/world/attention_sources.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "game/world/entity_identity.h"
#include "game/world/named_referents.h"
#include "tests/game/world/resolver_fixture.h"
#include "text/js_json.h"
#include "text/js_string.h"
#include "text/json_parse.h"

namespace pimlet::game {
namespace {

using testing::id_of;
using testing::ids_of;
using testing::parse;
using testing::World;

// merge_live_record never hands back the look record or the live element itself, only a stored
// copy. Two calls on one record give equal but distinct copies. Their tags join the look tags
// ("looked") with the live tags ("live").
TEST(AttentionSources, LiveMerge) {
  World world(R"({"companion":{"id":"pimlet","name":"Pimlet"},
      "focus":{"lookTarget":{"id":"wolf:1","name":"Wolf","kind":"actor","tags":["looked"]}},
      "actors":{"nearby":[{"id":"wolf:1","name":"Wolf","kind":"actor","tags":["live"],"distance":40}]}})");
  // The look target and the first nearby actor share the id wolf:1; that shared id is what links
  // them for the merge.
  const Json* look = world.at("focus", "lookTarget");
  const Json* live = &(*world.at("actors", "nearby"))[0];

  const Json* first = merge_live_record(world.resolver, look);
  const Json* second = merge_live_record(world.resolver, look);
  // This is an ASSERT because every later check dereferences first.
  ASSERT_NE(first, look);
  EXPECT_NE(first, live);
  EXPECT_NE(first, second);
  EXPECT_EQ(*first, *second);
  // Only the live record carries distance, so 40 shows that live fields reach the merged copy.
  EXPECT_EQ((*first)["distance"], 40);
  const Json& tags = (*first)["tags"];
  EXPECT_NE(std::find(tags.begin(), tags.end(), "looked"), tags.end());
  EXPECT_NE(std::find(tags.begin(), tags.end(), "live"), tags.end());
  // Each tag must appear exactly once, so the tag union keeps no duplicates.
  for (const Json& tag : tags) EXPECT_EQ(std::count(tags.begin(), tags.end(), tag), 1) << tag;
  // Each of the two merges above stored one record, giving a count of 2.
  EXPECT_EQ(world.resolver.stored_count(), 2u);

  // A live-list element merges with itself into a new stored copy.
  EXPECT_NE(merge_live_record(world.resolver, live), live);

  const Json keyless = parse(R"({"kind":"item","tags":["x","x"]})");
  // A record without an id comes back as the very same pointer, with its repeated tags left as
  // they are; nothing is stored for it.
  EXPECT_EQ(merge_live_record(world.resolver, &keyless), &keyless);
  EXPECT_EQ(merge_live_record(world.resolver, nullptr), nullptr);
  // Every candidate has a non-empty entity key, so keyless records never enter the candidate list.
  for (const Json* candidate : attention_candidates(world.resolver)) EXPECT_FALSE(entity_key(candidate).empty());
}

// A surface id of the form surface:<kind>:<digits> is owned by the first pool entry whose id or
// refId carries those digits. A candidate with no match, or one without the surface: prefix, is
// its own owner. A null candidate gives null.
TEST(AttentionSources, SurfaceOwner) {
  World world(R"({"companion":{"id":"pimlet"},
      "focus":{"lookSurface":{"id":"surface:table:7","name":"table","refId":"0000ABCD"}},
      "actors":{"nearby":[{"id":"npc:00012345","name":"Guard","kind":"actor"}]},
      "objects":{"nearby":[{"id":"chest:1","name":"Chest","kind":"container","refId":"00012345"},
                           {"id":"desk:2","name":"Desk","kind":"furniture","refId":"0000abcd"}]}})");
  const Json floor = parse(R"({"id":"surface:floor:00012345"})");
  const Json lonely = parse(R"({"id":"surface:floor:77777777"})");
  const Json not_surface = parse(R"({"id":"floor:00012345"})");
  const struct {
    const Json* candidate;
    std::string owner;
  } cases[] = {
      // The pool's order decides: the actors list comes before the objects.
      {&floor, "npc:00012345"},
      {&lonely, "surface:floor:77777777"},
      {&not_surface, "floor:00012345"},
      // The look surface is no pool entry: the entity sharing its refId owns it.
      {world.at("focus", "lookSurface"), "desk:2"},
  };
  // The look surface's refId 0000ABCD matches the desk's 0000abcd, so the refId comparison ignores
  // letter case.
  for (const auto& c : cases) EXPECT_EQ(id_of(surface_owner(world.resolver, c.candidate)), c.owner) << c.owner;

  // As the look target, a surface with its own refId is the first pool entry: its own owner.
  World looked(R"({"focus":{"lookTarget":{"id":"surface:table:7","name":"table","refId":"0000abcd"}},
      "objects":{"nearby":[{"id":"desk:2","name":"Desk","kind":"furniture","refId":"0000abcd"}]}})");
  const Json* look = looked.at("focus", "lookTarget");
  // Here the look target carries the same refId as the desk and sits ahead of it in the pool, so
  // it owns itself.
  EXPECT_EQ(surface_owner(looked.resolver, look), look);
  EXPECT_EQ(surface_owner(world.resolver, nullptr), nullptr);
}

// Confidence defaults to 0.6 when it is missing, null or 0. A value of 2 is capped at 0.9, 0.1 is
// raised to 0.55, and 0.7 is kept. A record with a target is structured; a record with only kind
// and refId is not. A door target is read case-insensitively ("Door"). A surface target fills
// surface rather than entity. The npc kind and the companion yield no entity. An unstructured
// refId resolves only to a non-companion actor. Arrays and null give no read at all.
TEST(AttentionSources, Pointing) {
  World world(R"({"companion":{"id":"pimlet","name":"Pimlet"},
      "actors":{"nearby":[{"id":"pimlet","name":"Pimlet","kind":"actor","refId":"00000abc"},
                          {"id":"npc:1","name":"Lydia","kind":"actor","refId":"00000def"}]}})");
  const struct {
    const char* record;
    bool read;
    bool structured;
    std::string entity;
    std::string surface;
    double confidence;
  } cases[] = {
      {R"({"target":{"id":"door:1","kind":"door"},"confidence":2})", true, true, "door:1", "-", 0.9},
      {R"({"target":{"id":"door:1","kind":"Door"},"confidence":0})", true, true, "door:1", "-", 0.6},
      {R"({"target":{"id":"door:1","kind":"door"},"confidence":null})", true, true, "door:1", "-", 0.6},
      {R"({"target":{"id":"door:1","kind":"door"}})", true, true, "door:1", "-", 0.6},
      {R"({"target":{"id":"door:1","kind":"door"},"confidence":0.1})", true, true, "door:1", "-", 0.55},
      {R"({"target":{"id":"surface:floor:1","kind":"item"},"surface":{"id":"surface:floor:1"}})", true, true, "-",
       "surface:floor:1", 0.6},
      {R"({"target":{"id":"npc:1","kind":"npc"}})", true, true, "-", "-", 0.6},
      {R"({"target":{"id":"pimlet","kind":"actor"}})", true, true, "-", "-", 0.6},
      {R"({"kind":"actor","refId":"00000ABC"})", true, false, "-", "-", 0.6},
      {R"({"kind":"actor","refId":"00000DEF","confidence":0.7})", true, false, "npc:1", "-", 0.7},
      {R"({"kind":"npc","refId":"00000DEF"})", true, false, "-", "-", 0.6},
      {R"({"kind":"actor"})", true, false, "-", "-", 0.6},
      {R"(["target"])", false, false, "-", "-", 0},
      {R"(null)", false, false, "-", "-", 0},
  };
  for (const auto& c : cases) {
    const Json record = parse(c.record);
    const std::optional<PointingRead> read = read_pointing(world.resolver, &record);
    ASSERT_EQ(read.has_value(), c.read) << c.record;
    // Without a read there are no fields to compare, so the row stops after the has_value check.
    if (!read) continue;
    EXPECT_EQ(read->structured, c.structured) << c.record;
    EXPECT_EQ(id_of(read->entity), c.entity) << c.record;
    EXPECT_EQ(id_of(read->surface), c.surface) << c.record;
    EXPECT_DOUBLE_EQ(read->confidence, c.confidence) << c.record;
  }
  EXPECT_FALSE(read_pointing(world.resolver, nullptr).has_value());
}

// grabbed_items keeps one entry for apple:1 and Apple:1, so hand items are de-duplicated ignoring
// case, and the left hand's id wins. The candidate list leaves out the companion, even though it
// is the look target and a nearby actor. It lists tree:1 once, even though tree:1 is both a
// forward target and a nearby object.
TEST(AttentionSources, CandidatesAndPeople) {
  World world(R"({"companion":{"id":"pimlet","name":"Pimlet"},"player":{"name":"Ann",
        "hands":{"left":{"grabbedItem":{"id":"apple:1","name":"Apple","kind":"item"}},
                 "right":{"grabbedItem":{"id":"Apple:1","name":"Apple","kind":"item"}}}},
      "focus":{"lookTarget":{"id":"pimlet","name":"Pimlet","kind":"actor"},
               "forwardTargets":[{"id":"tree:1","name":"Tree","kind":"object"}]},
      "actors":{"nearby":[{"id":"npc:1","name":"Lydia","kind":"actor"},{"id":"pimlet","name":"Pimlet","kind":"actor"}]},
      "objects":{"nearby":[{"id":"tree:1","name":"Tree","kind":"object"}]}})");
  EXPECT_EQ(ids_of(grabbed_items(world.resolver)), "apple:1");
  EXPECT_EQ(ids_of(attention_candidates(world.resolver)), "apple:1,tree:1,npc:1");

  const Json ann = parse(R"({"id":"x","name":"ann"})");
  const Json tagged = parse(R"({"id":"y","tags":["player"]})");
  const Json lydia = parse(R"({"id":"npc:1","kind":"actor"})");
  const Json dog = parse(R"({"id":" Pimlet ","kind":"actor"})");
  // "ann" counts as the player because it matches the player name "Ann" without regard to case; a
  // "player" tag also counts.
  EXPECT_TRUE(is_player_entity(world.resolver, &ann));
  EXPECT_TRUE(is_player_entity(world.resolver, &tagged));
  EXPECT_FALSE(is_player_entity(world.resolver, &lydia));
  // The id " Pimlet " still names the companion, so the comparison trims spaces and ignores case.
  // That same record is excluded as an "other" living actor.
  EXPECT_TRUE(is_companion_entity(world.resolver, &dog));
  EXPECT_TRUE(is_other_living_actor(world.resolver, &lydia));
  EXPECT_FALSE(is_other_living_actor(world.resolver, &dog));

  // With an empty world, every helper returns an empty list or null instead of failing.
  World empty("{}");
  EXPECT_TRUE(grabbed_items(empty.resolver).empty());
  EXPECT_TRUE(attention_candidates(empty.resolver).empty());
  EXPECT_TRUE(live_list_entries(empty.resolver).empty());
  EXPECT_FALSE(read_pointing(empty.resolver, empty.at("focus", "pointing")).has_value());
  EXPECT_EQ(player_combat_target(empty.resolver), nullptr);
  EXPECT_EQ(closest_readable(empty.resolver, {}), nullptr);
}

}  // namespace
}  // namespace pimlet::game
