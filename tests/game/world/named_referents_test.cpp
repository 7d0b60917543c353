/*
 * Checks how the resolver finds a referent that an intent names or implies. It covers whether a
 * target fits an intent, a named mention in the raw text, the closest readable item and the
 * player's combat target. Worlds come from JSON snapshots through the shared fixture. Results are
 * compared by id, with "-" standing for no entity.
 */
#include "game/world/named_referents.h"

#include <gtest/gtest.h>

#include "tests/game/world/resolver_fixture.h"

namespace pimlet::game {
namespace {

using testing::id_of;
using testing::parse;
using testing::World;

TEST(NamedReferents, TargetFitsIntent) {
  // Looting needs a corpse, a container, a dead actor or lootable furniture, and never a live
  // actor or a lootable item. A surface id fits going to it, no action at all, or a go_to intent
  // under another action. It does not fit fetching, and does not fit looting even with kind
  // container.
  const struct {
    const char* entity;
    const char* intent;
    bool fits;
  } cases[] = {
      {R"({"kind":"actor","isAlive":true})", R"({"action":"dog_loot"})", false},
      {R"({"tags":["actor"],"isAlive":true,"kind":"x"})", R"({"intent":"Loot"})", false},
      {R"({"kind":"corpse"})", R"({"action":"dog_loot"})", true},
      {R"({"kind":"container"})", R"({"action":"dog_loot"})", true},
      {R"({"kind":"actor","isAlive":false,"tags":["corpse"]})", R"({"action":"dog_loot"})", true},
      {R"({"kind":"item","tags":["lootable"]})", R"({"action":"dog_loot"})", false},
      {R"({"kind":"furniture","tags":["lootable"]})", R"({"action":"dog_loot"})", true},
      {R"({"kind":"furniture"})", R"({"action":"dog_loot"})", false},
      {R"({"id":"surface:floor:1"})", R"({"action":"dog_go_to"})", true},
      {R"({"id":"surface:floor:1"})", R"({})", true},
      {R"({"id":"surface:floor:1"})", R"({"action":"dog_sniff","intent":"go_to"})", true},
      {R"({"id":"surface:floor:1"})", R"({"action":"dog_fetch"})", false},
      {R"({"id":"surface:floor:1","kind":"container"})", R"({"action":"dog_loot"})", false},
      {R"({"kind":"item"})", R"({"action":"dog_fetch"})", true},
      {R"({"kind":"actor"})", R"({"action":"dog_fetch"})", false},
      {R"({"kind":"actor"})", R"({"action":"dog_attack"})", true},
      {R"(0)", R"({})", false},
  };
  for (const auto& c : cases) {
    const Json entity = parse(c.entity);
    const Json intent = parse(c.intent);
    EXPECT_EQ(target_fits_intent(&entity, &intent), c.fits) << c.entity << " " << c.intent;
  }
}

TEST(NamedReferents, NamedMention) {
  World world(R"({"companion":{"id":"pimlet","name":"Pimlet"},
      "objects":{"nearby":[{"id":"apple:1","name":"Red Apple","kind":"item"},{"id":"pear:1","name":"Pear","kind":"item"},
                           {"id":"ox:1","name":"Ox","kind":"item"}]},
      "actors":{"nearby":[{"id":"npc:1","name":"Hilde","kind":"actor","tags":["guard"]}]}})");
  const Json second_apple = parse(R"({"id":"apple:2","name":"Green Apple"})");
  // A single nearby match by name or by tag is named, whatever its case. A second apple passed as
  // extra makes the mention ambiguous, so nothing is named, and mentioning two different things
  // also names nothing. The companion's own name and the nearby Ox give nothing.
  const struct {
    const char* text;
    bool extra_apple;
    std::string named;
  } cases[] = {
      {"bring me the apple", false, "apple:1"},
      {"bring me the apple", true, "-"},
      {"ask the GUARD", false, "npc:1"},
      {"go to ox", false, "-"},
      {"pimlet", false, "-"},
      {"", false, "-"},
      {"pear and apple", false, "-"},
  };
  for (const auto& c : cases) {
    Json intent = Json::object();
    intent["rawText"] = c.text;
    std::vector<const Json*> extra;
    if (c.extra_apple) extra.push_back(&second_apple);
    EXPECT_EQ(id_of(named_mention(world.resolver, &intent, extra)), c.named) << c.text;
  }
  EXPECT_EQ(named_mention(world.resolver, nullptr, {}), nullptr);
}

TEST(NamedReferents, ClosestReadable) {
  World world(R"({"focus":{"lookTarget":{"id":"surface:shelf:00000b0b","name":"shelf"}},
      "objects":{"nearby":[{"id":"b","name":"b","kind":"book","distance":2},{"id":"ab","name":"ab","kind":"book","distance":2},
                           {"id":"far","name":"Old Journal","kind":"object"},{"id":"a","name":"a","kind":"book","distance":2},
                           {"id":"cup","name":"Cup","kind":"item","distance":1}]}})");
  // Three books tie at distance 2, and "a" is expected: the first of them alphabetically, though
  // the last of them in the list. The nearer cup is not readable, and the Old Journal has no
  // distance.
  EXPECT_EQ(id_of(closest_readable(world.resolver, {})), "a");
  const Json near_book = parse(R"({"id":"note:1","name":"Note","tags":["note"],"distance":1})");
  EXPECT_EQ(id_of(closest_readable(world.resolver, {&near_book})), "note:1");

  // Without a distance a book comes after every book with one.
  World undistanced(R"({"objects":{"nearby":[{"id":"x","name":"A Book","kind":"book"},
                                              {"id":"y","name":"Z Book","kind":"book","distance":900}]}})");
  EXPECT_EQ(id_of(closest_readable(undistanced.resolver, {})), "y");

  // An extra surface id is read through its owner.
  World owned(R"({"objects":{"nearby":[{"id":"diary:1","name":"Diary","kind":"object","refId":"0000dddd"}]}})");
  const Json surface = parse(R"({"id":"surface:desk:0000dddd"})");
  EXPECT_EQ(id_of(closest_readable(owned.resolver, {&surface})), "diary:1");
}

// A nearby live actor's id is returned as listed, while the companion or a dead actor gives
// nothing. An id or ref id that is not found nearby yields a made-up actor record with source
// player_combat_target. The ref id 107187 is 0x1A2B3, and it appears zero-padded to eight hex
// digits in the made-up id.
TEST(NamedReferents, PlayerCombatTarget) {
  const struct {
    const char* player;
    std::string target;
    bool made_up;
  } cases[] = {
      {R"({"combatTargetEntityId":"npc:1"})", "npc:1", false},
      {R"({"combatTargetEntityId":"pimlet"})", "-", false},
      {R"({"combatTargetEntityId":"bear:9"})", "bear:9", true},
      {R"({"combatTargetRefId":107187})", "entity:skyrim:0x0001A2B3", true},
      {R"({"combatTargetEntityId":"corpse:1"})", "-", false},
      {R"({})", "-", false},
  };
  for (const auto& c : cases) {
    World world(std::string(R"({"companion":{"id":"pimlet"},"player":)") + c.player + R"(,
        "actors":{"nearby":[{"id":"npc:1","name":"Bandit","kind":"actor","tags":["enemy"]},
                            {"id":"pimlet","name":"Pimlet","kind":"actor"},
                            {"id":"corpse:1","name":"Draugr","kind":"actor","isAlive":false}]}})");
    const Json* target = player_combat_target(world.resolver);
    EXPECT_EQ(id_of(target), c.target) << c.player;
    if (target == nullptr) continue;
    EXPECT_EQ(
        js_text::member(target, "source") != nullptr && *js_text::member(target, "source") == "player_combat_target",
        c.made_up)
        << c.player;
    if (c.made_up) {
      EXPECT_EQ((*target)["tags"], Json::array({"actor"}));
    }
  }
}

}  // namespace
}  // namespace pimlet::game
