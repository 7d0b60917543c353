/*
 * Tests the static tables and JSON readers that reaction choice rests on: kind sets, priority and
 * cooldown tables, event aliases, area-entry kinds, the actor digest and small value readers that
 * follow JavaScript conversion and equality rules. Exact counts and cross-membership checks mean
 * that adding a kind to one table needs the matching entries in the others. The reader cases pin
 * down how wrong types, null, missing members, NaN and infinity are treated, so that changes to
 * the readers keep the same defaults.
 */
#include "game/scenes/reactions/reaction_catalogue.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "game/scenes/reactions/game_reactions.h"

namespace pimlet::game {
namespace {

TEST(ReactionCatalogue, KindSetsAndTables) {
    struct SetCase {
        const char* name;
        const KindSet& set;
        std::size_t size;
    };
    // These exact sizes must be updated whenever a set gains or loses a kind.
    const SetCase sets[] = {
        {"danger", danger_kinds(), 10},         {"battle end", battle_end_kinds(), 5},
        {"urgent", urgent_kinds(), 19},         {"combat", combat_kinds(), 14},
        {"observed", observed_event_kinds(), 15}, {"entry cells", entry_locations(), 2},
    };
    for (const SetCase& c : sets) EXPECT_EQ(c.set.size(), c.size) << c.name;
    for (const KindSet* set : {&danger_kinds(), &urgent_kinds(), &combat_kinds(), &observed_event_kinds()})
        EXPECT_TRUE(set->contains("ambush"));
    EXPECT_FALSE(battle_end_kinds().contains("ambush"));
    // Urgent and combat are built on the sets they copy.
    for (const auto& kind : danger_kinds()) EXPECT_TRUE(urgent_kinds().contains(kind)) << kind;
    for (const auto& kind : battle_end_kinds()) {
        EXPECT_TRUE(urgent_kinds().contains(kind)) << kind;
        EXPECT_TRUE(combat_kinds().contains(kind)) << kind;
    }

    const auto& priorities = GameReactions::priority_table();
    const auto& cooldowns = GameReactions::cooldown_table();
    // The two tables must list the same 45 kinds, with every priority between 10 and 100
    // inclusive.
    ASSERT_EQ(priorities.size(), 45u);
    ASSERT_EQ(cooldowns.size(), 45u);
    for (const auto& [kind, priority] : priorities) {
        EXPECT_TRUE(cooldowns.contains(kind)) << kind;
        EXPECT_GE(priority, 10) << kind;
        EXPECT_LE(priority, 100) << kind;
    }
    // Every kind a set or alias names is a catalogued kind.
    for (const KindSet* set : {&danger_kinds(), &urgent_kinds(), &combat_kinds(), &observed_event_kinds()}) {
        for (const auto& kind : *set) EXPECT_TRUE(priorities.contains(kind)) << kind;
    }
    EXPECT_EQ(priorities.at("player_critical"), 100);
    EXPECT_EQ(cooldowns.at("enemy_powerful"), 30000);
}

TEST(ReactionCatalogue, EventAliasesAndEntryKinds) {
    const auto& aliases = event_aliases();
    EXPECT_EQ(aliases.size(), 19u);
    // Every alias target must be a kind with a priority, so events never map to an uncatalogued
    // kind.
    for (const auto& [event, kind] : aliases) EXPECT_TRUE(GameReactions::priority_table().contains(kind)) << event;
    struct Case {
        const char* event;
        const char* kind;  // nullptr: not an alias
    };
    // Some event names map to themselves. trap_near is a kind but not an event name; its event is
    // trap_spotted.
    const Case cases[] = {
        {"trap_near", nullptr},          {"pet", nullptr},
        {"light_returned", "light_returned"}, {"charms_restored", "charms_restored"},
        {"wyrm_approach", "wyrm_approach"},   {"trap_spotted", "trap_near"},
        {"companion_struck_by_player", "player_struck_dog"}, {"companion_hit", "companion_hurt"},
    };
    for (const Case& c : cases) {
        const auto found = aliases.find(c.event);
        if (c.kind == nullptr) {
            EXPECT_EQ(found, aliases.end()) << c.event;
        } else {
            ASSERT_NE(found, aliases.end()) << c.event;
            EXPECT_EQ(found->second, c.kind);
        }
    }
    for (const char* kind : {"crypt_entry", "deep_entry"}) EXPECT_TRUE(is_area_entry_kind(kind)) << kind;
    // Only the exact lower-case names match; prefixes, other cases, other words and the empty
    // string do not.
    for (const char* kind : {"crypt", "deep", "Crypt_entry", "crypt_Entry", "DEEP_ENTRY", "arrival", ""})
        EXPECT_FALSE(is_area_entry_kind(kind)) << kind;
}

TEST(ReactionCatalogue, ActorDigestReadsMembersByJavaScriptRules) {
    const Json hostile_null_health =
        Json::parse(R"({"id":"e1","kind":"actor","relation":"hostile","health":null,"distance":500})");
    // A null health is not zero: has_health and health_zero stay false with health at its default
    // 0, so the actor still counts as a live hostile and not as down.
    ActorDigest a = read_actor_digest(hostile_null_health);
    EXPECT_FALSE(a.has_health);
    EXPECT_EQ(a.health, 0);
    EXPECT_FALSE(a.health_zero);
    EXPECT_TRUE(a.is_live_hostile());
    EXPECT_TRUE(a.distance_known);
    EXPECT_FALSE(a.is_down());

    // relation "hostile" makes the actor hostile even though isHostile is false.
    const Json stays_hostile = Json::parse(R"({"kind":"actor","relation":"hostile","isHostile":false})");
    EXPECT_TRUE(read_actor_digest(stays_hostile).hostile);

    // Only a boolean false in isAlive marks an actor dead; the number 0 does not.
    const Json alive_as_number = Json::parse(R"({"kind":"actor","isHostile":true,"isAlive":0})");
    EXPECT_FALSE(read_actor_digest(alive_as_number).dead);
    EXPECT_TRUE(read_actor_digest(Json::parse(R"({"isAlive":false})")).dead);

    // An actor is down either with a numeric health of exactly 0 or with kind "corpse". The string
    // "0" does not set health_zero.
    EXPECT_TRUE(read_actor_digest(Json::parse(R"({"kind":"actor","health":0})")).is_down());
    EXPECT_TRUE(read_actor_digest(Json::parse(R"({"kind":"corpse"})")).is_down());
    EXPECT_FALSE(read_actor_digest(Json::parse(R"({"kind":"actor","health":"0"})")).health_zero);

    // Malformed members keep the defaults; NaN compares false in every rule.
    for (const char* text : {R"([1,2])", R"("actor")", "null",
                             R"({"kind":5,"health":"lots","distance":"far","combatStrength":3,"relation":["hostile"]})"}) {
        const Json entry = Json::parse(text);
        const ActorDigest d = read_actor_digest(entry);
        // The digest stores the address of the entry it read, so it must not outlive that JSON
        // value.
        EXPECT_EQ(d.actor, &entry);
        EXPECT_FALSE(d.is_actor || d.is_corpse || d.hostile || d.dead || d.distance_known) << text;
        EXPECT_TRUE(std::isnan(d.distance)) << text;
        EXPECT_TRUE(d.combat_strength.empty()) << text;
        EXPECT_FALSE(d.is_live_hostile()) << text;
    }
    // A distance is known only when it is finite, so infinity leaves distance_known false.
    const Json with_infinite = {{"distance", std::numeric_limits<double>::infinity()}};
    EXPECT_FALSE(read_actor_digest(with_infinite).distance_known);
}

TEST(ReactionCatalogue, WeaponInHands) {
    struct Case {
        const char* hands;
        bool armed;
    };
    // Armed means some hand's equippedItem has a tags array containing exactly "weapon". Other
    // cases, a string in place of an array, a null item or a non-object hand do not count.
    const Case cases[] = {
        {R"({"right":{"equippedItem":{"tags":["tool","weapon"]}}})", true},
        {R"({"left":{},"right":{"equippedItem":{"tags":["weapon"]}}})", true},
        {R"({"right":{"equippedItem":{"tags":["Weapon"]}}})", false},
        {R"({"right":{"equippedItem":{"tags":"weapon"}}})", false},
        {R"({"right":{"equippedItem":null}})", false},
        {R"({"right":"weapon"})", false},
        {R"({})", false},
    };
    for (const Case& c : cases) EXPECT_EQ(hands_hold_weapon(Json::parse(c.hands)), c.armed) << c.hands;
}

TEST(ReactionCatalogue, SingleValueReaders) {
    const Json three = 3, three_float = 3.0, three_text = "3", null_value = nullptr, two_half = 2.5;
    const Json object = Json::parse(R"({"a":1})"), array = Json::parse("[1,2]"), flag = true;
    const Json minus_four = -4, four_float = 4.0, two_text = "2";
    const Json infinite = std::numeric_limits<double>::infinity();
    const Json not_a_number = std::numeric_limits<double>::quiet_NaN();

    struct SameCase {
        const Json* a;
        const Json* b;
        bool same;
    };
    // These cases match JavaScript strict equality with absent read as undefined: absent and null
    // differ, 3 equals 3.0, and "3" differs from 3. Two absent values are the same.
    const SameCase same_cases[] = {
        {nullptr, nullptr, true},       {&null_value, &null_value, true}, {nullptr, &null_value, false},
        {&null_value, nullptr, false},  {&three, &three_float, true},     {&three_text, &three, false},
        {nullptr, &three, false},       {&three, &null_value, false},     {&object, &object, true},
    };
    for (const SameCase& c : same_cases) {
        EXPECT_EQ(same_value(c.a, c.b), c.same) << (c.a ? c.a->dump() : "absent") << " / "
                                                 << (c.b ? c.b->dump() : "absent");
    }

    struct TextCase {
        const Json* value;
        const char* text;
    };
    // These follow JavaScript String(): absent gives "undefined", an object gives "[object
    // Object]", and an array joins its elements with commas.
    const TextCase text_cases[] = {{nullptr, "undefined"}, {&null_value, "null"}, {&two_half, "2.5"},
                                   {&object, "[object Object]"}, {&array, "1,2"}, {&flag, "true"},
                                   {&three_text, "3"}};
    for (const TextCase& c : text_cases) EXPECT_EQ(js_text_of(c.value), c.text);

    struct WholeCase {
        const Json* value;
        bool whole;
    };
    // Only finite integral numbers count, such as -4 and 4.0; strings are never converted.
    const WholeCase whole_cases[] = {{&two_half, false}, {&infinite, false}, {&not_a_number, false},
                                     {&two_text, false}, {nullptr, false},   {&minus_four, true},
                                     {&four_float, true}, {&three, true}};
    for (const WholeCase& c : whole_cases) EXPECT_EQ(is_whole_number(c.value), c.whole);

    struct PointCase {
        const char* point;
        bool finite;
    };
    // A point needs x, y and z all as finite numbers; a missing z, a string z or an array fails.
    const PointCase point_cases[] = {{R"({"x":1,"y":2,"z":3.5})", true}, {R"({"x":1,"y":2})", false},
                                     {R"({"x":1,"y":2,"z":"3"})", false},                                      {R"([1,2,3])", false}};
    for (const PointCase& c : point_cases) {
        const Json point = Json::parse(c.point);
        EXPECT_EQ(is_finite_point(&point), c.finite) << c.point;
    }
    EXPECT_FALSE(is_finite_point(nullptr));
    const Json infinite_z = {{"x", 1}, {"y", 2}, {"z", std::numeric_limits<double>::infinity()}};
    EXPECT_FALSE(is_finite_point(&infinite_z));

    EXPECT_TRUE(json_string_equals(&three_text, "3"));
    EXPECT_FALSE(json_string_equals(&three, "3"));
    // json_string_equals needs an actual JSON string, so an absent value fails even against "".
    EXPECT_FALSE(json_string_equals(nullptr, ""));
    EXPECT_TRUE(json_or_null(nullptr).is_null());
    EXPECT_EQ(json_or_null(&three), three);
}

TEST(ReactionCatalogue, ReplaceAllLiteral) {
    struct Case {
        const char* text;
        const char* find;
        const char* replacement;
        const char* result;
    };
    // Matches are replaced left to right without overlap, and the search is case-sensitive. For
    // "aaa", the first "aa" becomes "a" and the last "a" is kept, giving "aa". An empty search
    // text leaves the text unchanged.
    const Case cases[] = {
        {"{name} and {name}", "{name}", "Rat", "Rat and Rat"},
        // The replacement is never searched again, so this ends.
        {"{name}, {name}!", "{name}", "{name}{name}", "{name}{name}, {name}{name}!"},
        {"no placeholder", "{name}", "Rat", "no placeholder"},
        {"{NAME}", "{name}", "Rat", "{NAME}"},
        {"aaa", "aa", "a", "aa"},
        {"text", "", "x", "text"},
    };
    for (const Case& c : cases) EXPECT_EQ(replace_all_literal(c.text, c.find, c.replacement), c.result) << c.text;
}

}  // namespace
}  // namespace pimlet::game
