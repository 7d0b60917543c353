/*
 * Checks the classifiers that derive tags from an entity's name and baseName: animal, food,
 * plaything and readable tags, category words and weapon words, plus the removal of attention
 * tags. A kind string passed with each entity decides which classifiers apply. Readable tags also
 * consult form types and names nested under raw game data. Each test walks a table of JSON
 * entities and compares the UTF-8 forms of the produced word lists.
 */
#include "game/world/word_classes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "text/js_rule.h"
#include "text/js_string.h"
#include "text/json_parse.h"

namespace pimlet::game {
namespace {

using Words = std::vector<std::string>;

Json parse(const char* text) { return parse_json<Json>(text); }
std::string utf8(const std::u16string& text) { return js_text::to_utf8(text); }

// Converting each UTF-16 word lets the expected lists be written as plain strings.
Words utf8_list(const std::vector<std::u16string>& texts) {
  Words out;
  for (const std::u16string& text : texts) out.push_back(utf8(text));
  return out;
}

TEST(WordClasses, DerivedTagsFromNames) {
  struct Case {
    const char* entity;
    const char16_t* kind;
    Words animal;
    Words food;
    Words plaything;
  };
  // Animal tags need the kind to be exactly "actor", and deer also get "prey". Food tags are
  // suppressed when the id starts with "surface:" in any case after trimming, and for the kind
  // "environment". Matching is by whole word, so "Bones" gives no plaything tags. A non-string
  // name is ignored, and a baseName array is read through its string form.
  const Case cases[] = {
      {R"({"name": "Vale Deer"})", u"actor", {"animal", "prey"}, {}, {}},
      {R"({"name": "Sabre Cat"})", u"actor", {"animal"}, {}, {}},
      {R"({"name": "Sabrecat"})", u"actor", {"animal"}, {}, {}},
      {R"({"baseName": "Mudcrab"})", u"actor", {"animal"}, {}, {}},
      {R"({"name": "Deer Hide"})", u"item", {}, {}, {}},
      // Only the exact kind "actor" is one; the other readers still run for it.
      {R"({"name": "Wolf Sweet Roll Bone"})", u"Actor", {}, {"food", "edible"}, {"fetchable", "toy", "plaything"}},
      {R"({"name": "Sweet Roll"})", u"item", {}, {"food", "edible"}, {}},
      {R"({"name": "Sweet Roll", "id": "Surface:12"})", u"item", {}, {}, {}},
      {R"({"name": "Sweet Roll", "id": "  sURFACE:x"})", u"item", {}, {}, {}},
      {R"({"name": "Sweet Roll"})", u"environment", {}, {}, {}},
      {R"({"name": "Dog Bone"})", u"item", {}, {}, {"fetchable", "toy", "plaything"}},
      {R"({"name": "Soul Gem"})", u"item", {}, {}, {"giftable"}},
      {R"({"name": "Gold Ring"})", u"item", {}, {}, {"giftable"}},
      {R"({"name": "Wooden Spoon"})", u"item", {}, {}, {}},
      {R"({"name": "Ruined Book"})", u"object", {}, {}, {}},
      {R"({"name": "Bones"})", u"item", {}, {}, {}},
      {R"({"name": 42, "baseName": ["stick"]})", u"item", {}, {}, {"fetchable", "toy", "plaything"}},
      {"7", u"actor", {}, {}, {}},
      {"null", u"item", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entity);
    const Json entity = parse(c.entity);
    EXPECT_EQ(utf8_list(animal_tags(&entity, c.kind)), c.animal);
    EXPECT_EQ(utf8_list(food_tags(&entity, c.kind)), c.food);
    EXPECT_EQ(utf8_list(plaything_tags(&entity, c.kind)), c.plaything);
  }
  EXPECT_TRUE(animal_tags(nullptr, u"actor").empty());
  // name_and_base_name joins the two texts with a space, so with no entity the result is the
  // single space between two empty parts.
  EXPECT_EQ(utf8(name_and_base_name(nullptr)), " ");
  // The rule matches a word inside longer text regardless of letter case.
  EXPECT_TRUE(other_animal_words().test(u"a HUSKY pup"));
}

TEST(WordClasses, ReadableTags) {
  struct Case {
    const char* entity;
    const char16_t* kind;
    Words expected;
  };
  // A readable gets "item" and "book", then any of letter, diary, scroll, journal or note found in
  // its names. Form type 27 alone is enough, while 26 rules a name out. The kind is compared
  // without case ("ITEM" passes), but container and Actor give nothing. "note_1 notes" gives
  // nothing because neither word is exactly a readable word.
  const Case cases[] = {
      {R"({"name": "Old Letter", "formType": 27})", u"misc", {"item", "book", "letter"}},
      {R"({"name": "Tome of Notes"})", u"object", {"item", "book"}},
      {R"({"name": "Book Shelf", "formType": 26})", u"object", {}},
      {R"({"name": "Anything", "formType": "27"})", u"object", {"item", "book"}},
      {R"({"name": "Ruined Book"})", u"object", {"item", "book"}},
      {R"({"name": "My Diary", "baseName": "Scroll"})", u"ITEM", {"item", "book", "diary", "scroll"}},
      {R"({"name": "Journal"})", u"container", {}},
      {R"({"name": "Journal", "formType": 27})", u"Actor", {}},
      // The first present form type decides, even when it is not a number.
      {R"({"name": "Journal", "game": {"skyrim": {"formType": "x"}}, "formType": 26})",
       u"object",
       {"item", "book", "journal"}},
      {R"({"name": "Page", "raw": {"game": {"skyrim": {"formType": 27}}}, "formType": 26})",
       u"object",
       {"item", "book"}},
      {R"({"name": "Page", "raw": {"game": {"skyrim": {"baseName": "note"}}}})", u"entity", {"item", "book", "note"}},
      {R"({"name": "note_1 notes"})", u"object", {}},
      {R"({"name": "Journal", "formType": "Infinity"})", u"object", {"item", "book", "journal"}},
      {"[]", u"object", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entity);
    const Json entity = parse(c.entity);
    EXPECT_EQ(utf8_list(readable_tags(&entity, c.kind)), c.expected);
  }
}

TEST(WordClasses, CategoryWord) {
  struct Case {
    const char* value;
    const char* expected;
  };
  // category_word trims and lowercases, then keeps only ASCII letters, hyphens, underscores and
  // spaces. Digits, accented letters, a leading hyphen and texts over 20 characters are rejected
  // (21 letters fail, 20 pass). Placeholder words such as surface, none and default are rejected
  // too. true becomes "true", but numbers give "".
  const Case cases[] = {
      {R"(" Stone Floor ")", "stone floor"},
      {R"("Wet-Stone")", "wet-stone"},
      {R"("distant_terrain")", "distant_terrain"},
      {R"("Surface")", ""},
      {R"("None")", ""},
      {R"("Default")", ""},
      {R"("stone2")", ""},
      {R"("abcdefghijklmnopqrstu")", ""},
      {R"("abcdefghijklmnopqrst")", "abcdefghijklmnopqrst"},
      {R"("Éclat")", ""},
      {R"("-stone")", ""},
      {"true", "true"},
      {"12", ""},
      {"null", ""},
      {"{}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const Json value = parse(c.value);
    EXPECT_EQ(utf8(category_word(&value)), c.expected);
  }
  EXPECT_EQ(utf8(category_word(nullptr)), "");
}

TEST(WordClasses, WeaponWords) {
  struct Case {
    std::vector<const char*> values;
    Words expected;
  };
  // Words are mapped to canonical forms: greatsword to sword, staves to staff, both war hammer
  // spellings to hammer, cross bow to crossbow. A repeated word is added once. Objects are read
  // through weaponClass, then a non-blank weaponType or type, and name only when those are absent.
  // Arrays are searched at any depth, and null, numbers and unknown words add nothing.
  const Case cases[] = {
      {{R"("Dwarven Crossbow")", R"("Iron Greatsword")", R"("Steel Mace")"}, {"crossbow", "sword"}},
      {{R"("Staves of Ruin")"}, {"staff"}},
      {{R"({"weaponClass": "War Axe", "name": "Bow"})"}, {"axe"}},
      {{R"({"weaponType": "", "type": "Dagger"})"}, {"dagger"}},
      {{R"([["Elven Bow"], "Hunting Bow"])"}, {"bow"}},
      {{R"("Cross Bow")", R"("Warhammer")", R"("War Hammer")"}, {"crossbow", "hammer"}},
      {{R"("Spoon")", "null", "[]", "17"}, {}},
      {{R"([null, {"name": "Mace"}, [[["Sword"]]]])"}, {"mace", "sword"}},
  };
  for (const Case& c : cases) {
    std::vector<Json> values;
    for (const char* text : c.values) values.push_back(parse(text));
    std::vector<std::u16string> words;
    for (const Json& value : values) add_weapon_words(words, &value);
    // Only the first two collected words are compared, so the third word of the first case (mace)
    // is cut off here.
    if (words.size() > 2) words.resize(2);
    EXPECT_EQ(utf8_list(words), c.expected) << c.values.front();
  }
  const Json first = parse(R"("Dwarven Crossbow")");
  const Json second = parse(R"(["Iron Greatsword", "Steel Mace"])");
  // weapon_words skips null pointers and keeps at most two words across all values, so Mace in the
  // second array never appears.
  EXPECT_EQ(utf8_list(weapon_words({nullptr, &first, nullptr, &second})), (Words{"crossbow", "sword"}));
  EXPECT_EQ(utf8(weapon_kind(nullptr)), "");
  const Json array = parse(R"(["Bow"])");
  // weapon_kind reads a single value and gives "" for an array even when its element names a
  // weapon.
  EXPECT_EQ(utf8(weapon_kind(&array)), "");
}

TEST(WordClasses, DeeplyNestedWeaponListDoesNotExhaustTheStack) {
  Json value = "Glass Dagger";
  // 200000 nested arrays around one string: add_weapon_words must reach the innermost string
  // without running out of stack.
  for (int depth = 0; depth < 200000; ++depth) {
    Json outer = Json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  std::vector<std::u16string> words;
  add_weapon_words(words, &value);
  EXPECT_EQ(utf8_list(words), Words{"dagger"});
  // Tear the value down one level at a time: its own destructor recurses as well.
  while (value.is_array() && !value.empty()) {
    // Moving the element out first leaves the outer array holding a moved-from value, so
    // destroying it never walks the deep chain.
    Json inner = std::move(value[0]);
    value = std::move(inner);
  }
}

TEST(WordClasses, StripAttentionTags) {
  struct Case {
    const char* entity;
    const char* expected;
  };
  // strip_attention_tags returns a copy with "focus" and "forward" tags removed, ignoring case and
  // surrounding spaces. Other tags, non-string tags and other members keep their order. A tags
  // member that is not an array, and a value that is not an object, come back unchanged.
  const Case cases[] = {
      {R"({"id": "a", "tags": ["Focus", "chair", " forward "], "x": 1})", R"({"id": "a", "tags": ["chair"], "x": 1})"},
      {R"({"tags": ["chair"]})", R"({"tags": ["chair"]})"},
      {R"({"tags": [null, 3, "FOCUS"]})", R"({"tags": [null, 3]})"},
      {R"({"tags": "focus"})", R"({"tags": "focus"})"},
      {"5", "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entity);
    const Json entity = parse(c.entity);
    const Json before = entity;
    const Json stripped = strip_attention_tags(&entity);
    EXPECT_EQ(stripped.dump(), parse(c.expected).dump());
    // The source entity must be left untouched; only the returned copy differs.
    EXPECT_EQ(entity, before);
  }
  EXPECT_TRUE(strip_attention_tags(nullptr).is_null());
}

}  // namespace
}  // namespace pimlet::game
