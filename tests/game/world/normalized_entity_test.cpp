/*
 * Tests normalize_entity, which turns a loosely shaped entity value of any JSON type into a record
 * with a fixed set of members in a fixed order, plus optional members when the input supplies
 * them. Every case goes through the normalized helper, which also checks that the input is left
 * untouched. Comparisons use dump text, so member order counts as well as values. The cases cover
 * trimming and lowercasing of text, derived tags, kind defaults, threat and hostility readings, id
 * fallbacks and the rejection of ill-typed values.
 */
#include "game/world/normalized_entity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "text/js_string.h"
#include "text/json_parse.h"

namespace pimlet::game {
namespace {

Json parse(const char* text) { return parse_json<Json>(text); }

// Parses the entity, normalizes a pointer to it and fails the calling test if the input changed,
// so every case also checks that normalization reads without writing; kind is the default used
// when the entity gives none that can be used.
Json normalized(const char* entity, std::u16string_view kind = u"object") {
  const Json input = parse(entity);
  const Json before = input;
  Json out = normalize_entity(&input, kind);
  EXPECT_EQ(input, before) << "the input was modified";
  return out;
}

// Member names in iteration order, so comparing with kAlwaysPresent checks order as well as names.
std::vector<std::string> keys(const Json& value) {
  std::vector<std::string> out;
  for (const auto& [key, member] : value.items()) out.push_back(key);
  return out;
}

// Compares whole elements, so a tag differing only in case or spaces does not match.
bool has_tag(const Json& entity, const char* tag) {
  for (const Json& element : entity["tags"]) {
    if (element == tag) return true;
  }
  return false;
}

// Members every normalized record carries, in this order, whatever the input; optional members
// such as gender, level or weaponTypes appear only when read, and sit between them as the first
// test shows.
const std::vector<std::string> kAlwaysPresent = {
    "id",      "targetEntityId", "refId",         "targetRefId",   "baseId",      "targetBaseId", "baseName",
    "kind",    "name",           "material",      "source",        "confidence",  "tags",         "relation",
    "health",  "distance",       "reachable",     "threat",        "lineOfSight", "isAlive",      "isHostile",
    "isGuard", "isInCombat",     "isWeaponDrawn", "isSpellcaster", "isCasting",   "position",     "normal",
    "raw"};

// One record exercises most readings: the id is trimmed, refId "0x14" gives targetRefId 20, baseId
// 0x0001A2B3 gives targetBaseId 107187, tags are lowercased and deduplicated and then extended
// with derived tags, threat "High" maps to 0.8, level and distance text are parsed, confidence 2
// clamps to 1, and the unknown member extra is dropped. Text flags read differently per member:
// "yes" leaves isWeaponDrawn false while "no" leaves lineOfSight true.
TEST(NormalizedEntity, WholeRecordInOrder) {
  const char* input = R"({"id": " wolf-7 ", "name": "Wolf", "refId": "0x14", "baseId": "0x0001A2B3",
    "baseName": "WEWolf01", "kind": "actor", "tags": ["Beast", "beast"], "isHostile": true,
    "isWeaponDrawn": "yes", "gender": " Male ", "health": {"percent": 0.4}, "level": "12", "distance": "5.5",
    "threat": "High", "equippedWeapons": [{"name": "Iron Sword"}], "isOwned": true, "position": {"x": 1},
    "normal": 0, "lineOfSight": "no", "isAlive": false, "confidence": 2, "source": 7, "material": "Fur",
    "extra": "dropped"})";
  const Json expected = parse(R"({"id": "wolf-7", "targetEntityId": "wolf-7", "refId": "0x14", "targetRefId": 20,
    "baseId": "0x0001A2B3", "targetBaseId": 107187, "baseName": "", "kind": "actor", "name": "Wolf",
    "material": "fur", "source": "7", "confidence": 1,
    "tags": ["beast", "animal", "enemy", "hostile", "armed", "actor", "fur", "male", "owned", "sword"],
    "relation": "hostile", "weaponTypes": ["sword"], "owned": true, "gender": "male", "health": 0.4,
    "level": 12, "distance": 5.5, "reachable": true, "threat": 0.8, "lineOfSight": true, "isAlive": false,
    "isHostile": true, "isGuard": false, "isInCombat": false, "isWeaponDrawn": false, "isSpellcaster": false,
    "isCasting": false, "position": {"x": 1}, "normal": null, "raw": null})");
  Json out = normalized(input);
  // Room for exactly its members: a record that grew was copied whole, one with spare room wastes it.
  EXPECT_EQ(out.get_ref<const Json::object_t&>().capacity(), out.size());
  // raw holds the whole parsed input; it is nulled before the dump comparison so the expected text
  // need not repeat the input.
  EXPECT_EQ(out["raw"], parse(input));
  out["raw"] = nullptr;
  EXPECT_EQ(out.dump(), expected.dump());
}

// Inputs that are not objects, an empty object and an object whose every member has the wrong type
// must all still yield exactly the always-present members in order, with a string name, an array
// of tags, numeric threat and health, and raw holding the input as given.
TEST(NormalizedEntity, HostileShapesGiveEveryMember) {
  for (const char* input : {"42", R"("Wolf")", "null", "[1, {\"id\": \"x\"}]", "true", "{}",
                            R"({"id": {}, "name": [], "kind": 7, "tags": "x", "health": "lots", "level": "Infinity",
                                "threat": [], "distance": "far", "position": "", "raw": null})"}) {
    SCOPED_TRACE(input);
    const Json out = normalized(input);
    EXPECT_EQ(keys(out), kAlwaysPresent);
    EXPECT_EQ(out.get_ref<const Json::object_t&>().capacity(), out.size());
    EXPECT_TRUE(out["name"].is_string());
    EXPECT_TRUE(out["tags"].is_array());
    EXPECT_TRUE(out["threat"].is_number());
    EXPECT_TRUE(out["health"].is_number());
    EXPECT_EQ(out["raw"], parse(input));
  }
  // A null pointer stands for no entity; the defaults then show: name Unknown, the given default
  // kind and full health 1.
  const Json absent = normalize_entity(nullptr, u"object");
  EXPECT_EQ(keys(absent), kAlwaysPresent);
  EXPECT_EQ(absent["name"], "Unknown");
  EXPECT_EQ(absent["kind"], "object");
  EXPECT_EQ(absent["health"], 1);
}

// Kind comes from the entity unless it is blank, not text, or object or Entity, in which case the
// default applies; a name can turn such a kind into item with readable tags, while an explicit
// container or Actor keeps its kind as written. The kind tag is lowercase even when the kind
// member keeps its case, and tag order is checked exactly.
TEST(NormalizedEntity, KindAndReadableTags) {
  struct Case {
    const char* entity;
    const char16_t* default_kind;
    const char* kind;
    std::vector<const char*> tags;
  };
  const Case cases[] = {
      {R"({"kind": "object", "name": "Old Journal"})", u"", "item", {"item", "book", "journal"}},
      {R"({"kind": "Entity", "name": "Old Journal"})", u"", "item", {"item", "book", "journal"}},
      {R"({"name": "Old Journal"})", u"object", "item", {"item", "book", "journal"}},
      {R"({"kind": "container", "name": "Old Journal"})", u"", "container", {"container"}},
      {R"({"kind": "  ", "name": "Barrel"})", u"object", "object", {"object"}},
      {R"({"kind": false, "name": "Sweet Roll"})", u"misc", "misc", {"food", "edible", "misc"}},
      {R"({"kind": "Actor", "name": "Vale Deer Bone"})", u"", "Actor", {"fetchable", "toy", "plaything", "actor"}},
      {R"({"kind": "environment", "surfaceKind": "Snow", "name": "pointed location"})",
       u"",
       "environment",
       {"environment", "snow"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entity);
    const Json out = normalized(c.entity, c.default_kind);
    EXPECT_EQ(out["kind"], c.kind);
    std::vector<std::string> tags;
    for (const Json& tag : out["tags"]) tags.push_back(tag.get<std::string>());
    std::vector<std::string> expected(c.tags.begin(), c.tags.end());
    EXPECT_EQ(tags, expected);
  }
  // A pointed-location name on an environment with a surface kind is replaced by Surface.
  EXPECT_EQ(normalized(R"({"kind": "environment", "surfaceKind": "Snow", "name": "pointed location"})")["name"],
            "Surface");
}

// Threat reads words, numeric text and numbers into the range 0 to 1: Severe gives 0.85 and deadly
// 1, out-of-range numbers clamp (2 and 1e308 to 1, -1 to 0), hexadecimal text 0x1 reads as 1, and
// a one-element array is read through its element. Infinity, booleans, objects, empty text and
// unknown words give 0.
TEST(NormalizedEntity, Threat) {
  struct Case {
    const char* threat;
    double expected;
  };
  const Case cases[] = {
      {R"("Severe")", 0.85}, {R"(" deadly ")", 1}, {R"("2")", 1},    {"-1", 0},   {R"("unknown")", 0}, {"0.25", 0.25},
      {R"("0x1")", 1},       {R"("Infinity")", 0}, {"null", 0},      {"true", 0}, {"[0.5]", 0.5},      {"{}", 0},
      {R"("")", 0},          {"1e308", 1},         {R"("none")", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threat);
    // The case text is spliced in as raw JSON, so the threat keeps its JSON type.
    const std::string entity = std::string(R"({"threat": )") + c.threat + "}";
    EXPECT_DOUBLE_EQ(normalized(entity.c_str())["threat"].get<double>(), c.expected);
  }
}

// relation keeps the trimmed text as written, but only an exact lowercase hostile adds the enemy
// and hostile tags. A truthy isHostile of any type adds them and sets relation to hostile when
// none is given, while the isHostile output is true only for a JSON true. An array relation is
// read through its element.
TEST(NormalizedEntity, HostilityAndFlags) {
  struct Case {
    const char* entity;
    const char* relation;
    bool enemy_tags;
    bool is_hostile;
  };
  const Case cases[] = {
      {R"({"relation": "Hostile"})", "Hostile", false, false},
      {R"({"relation": " hostile "})", "hostile", true, false},
      {R"({"isHostile": true})", "hostile", true, true},
      {R"({"isHostile": true, "relation": "ally"})", "ally", true, true},
      // A page that writes the flag as text still marks the enemy; the output flag stays strict.
      {R"({"isHostile": "false"})", "hostile", true, false},
      {R"({"isHostile": 0, "relation": 0})", "", false, false},
      {R"({"relation": ["Hostile"]})", "Hostile", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entity);
    const Json out = normalized(c.entity);
    EXPECT_EQ(out["relation"], c.relation);
    EXPECT_EQ(has_tag(out, "enemy"), c.enemy_tags);
    EXPECT_EQ(has_tag(out, "hostile"), c.enemy_tags);
    EXPECT_EQ(out["isHostile"], c.is_hostile);
  }

  // Flag tags follow truthiness of any type (1, "x", an empty array), yet the isGuard output stays
  // false unless it is a JSON true. Text "true" for owned gives neither a tag nor a member, and
  // sex is read as gender, lowercased.
  const Json flags = normalized(R"({"isGuard": 1, "isInCombat": "x", "isSpellcaster": true, "isCasting": [],
    "owned": "true", "sex": "FEMALE"})");
  for (const char* tag : {"guard", "combatant", "spellcaster", "casting", "female"}) EXPECT_TRUE(has_tag(flags, tag));
  EXPECT_FALSE(has_tag(flags, "owned"));
  EXPECT_FALSE(flags.contains("owned"));
  EXPECT_EQ(flags["gender"], "female");
  EXPECT_EQ(flags["isGuard"], false);
  EXPECT_EQ(flags["isSpellcaster"], true);
  // A gender outside the known values leaves the member out.
  EXPECT_FALSE(normalized(R"({"gender": "other"})").contains("gender"));
}

// Each case checks one output member against JSON text, or that the member is absent.
TEST(NormalizedEntity, ReachableIdsAndNumbers) {
  struct Case {
    const char* entity;
    const char* member;
    const char* expected;  // JSON text, or null when the member is absent
  };
  // Worked readings: reachable is false only for a JSON false, and one inside raw outranks the
  // outer member; a numeric refId 20 gives an id ending in eight hex digits, 0x00000014; nested
  // game ids fill refId, baseId and baseName; level 0 or infinite text is dropped; health out of
  // range or null becomes 1; blank or overflowing distance text gives null; an input raw member
  // becomes raw itself, while unknown outer members are dropped.
  const Case cases[] = {
      {R"({"reachable": "false"})", "reachable", "true"},
      {R"({"reachable": false})", "reachable", "false"},
      {R"({"reachable": true, "raw": {"reachable": false}})", "reachable", "false"},
      {R"({"raw": {"reachable": 0}})", "reachable", "true"},
      {R"({"name": "Barrel"})", "id", R"("Barrel")"},
      {R"({"name": "Barrel"})", "targetEntityId", R"("Barrel")"},
      {R"({"name": "Barrel", "refId": 20})", "id", R"("entity:skyrim:0x00000014")"},
      {R"({"game": {"skyrim": {"refId": "0x14", "baseId": "0x99", "baseName": "Iron Ore"}}})", "refId", R"("0x14")"},
      {R"({"game": {"skyrim": {"refId": "0x14", "baseId": "0x99", "baseName": "Iron Ore"}}})", "baseId", R"("0x99")"},
      {R"({"game": {"skyrim": {"refId": "0x14", "baseId": "0x99", "baseName": "Iron Ore"}}})", "baseName",
       R"("Iron Ore")"},
      {R"({"raw": {"game": {"skyrim": {"baseName": "0001306D"}}}})", "baseName", R"("")"},
      {R"({"raw": {"game": {"skyrim": {"baseName": "0001306D"}}}})", "name", R"("Pine Tree")"},
      {R"({"baseId": "0004B016", "name": "XMarker"})", "name", R"("Pine Tree")"},
      {R"({"level": 0})", "level", nullptr},
      {R"({"level": "Infinity"})", "level", nullptr},
      {R"({"level": 3.5})", "level", "3.5"},
      {R"({"health": 0.3})", "health", "0.3"},
      {R"({"health": {"percent": null}})", "health", "1"},
      {R"({"health": {"percent": 7}})", "health", "1"},
      {R"({"confidence": "abc"})", "confidence", "0"},
      {R"({"distance": ""})", "distance", "null"},
      {R"({"distance": "1e999"})", "distance", "null"},
      {R"({"position": [], "normal": {"x": 0}})", "position", "[]"},
      {R"({"position": [], "normal": {"x": 0}})", "normal", R"({"x": 0})"},
      {R"({"lineOfSight": false})", "lineOfSight", "false"},
      {R"({"isAlive": null})", "isAlive", "true"},
      {R"({"raw": {"a": 1}, "b": 2})", "raw", R"({"a": 1})"},
      {R"({"weaponTypes": "Bow", "raw": {"weaponTypes": ["Dagger", "Mace"]}})", "weaponTypes", R"(["bow", "dagger"])"},
      {R"({"weaponTypes": "Spoon"})", "weaponTypes", nullptr},
      {R"({"material": "Default", "surface": "Stone"})", "material", R"("")"},
      {R"({"name": "Ærø \u0000 🐕"})", "name", "\"Ærø \\u0000 🐕\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.entity) + " " + c.member);
    const Json out = normalized(c.entity);
    // A null expectation means the member must be missing; a member that is present but null is
    // checked as the text null.
    if (c.expected == nullptr) {
      EXPECT_FALSE(out.contains(c.member));
    } else {
      ASSERT_TRUE(out.contains(c.member));
      EXPECT_EQ(out[c.member].dump(), parse(c.expected).dump());
    }
  }
}

}  // namespace
}  // namespace pimlet::game
