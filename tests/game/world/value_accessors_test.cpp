/*
 * Checks the JSON helpers that read loosely shaped values. They find the first present pointer,
 * walk member paths and copy values. They also read numbers the way JavaScript converts them,
 * merge tag words, and test for a value or an entity identity. Each test parses table cases from
 * JSON text and compares the results, then checks nullptr input on its own, because every helper
 * accepts a null pointer.
 */
#include "game/world/value_accessors.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "text/js_string.h"
#include "text/json_parse.h"

namespace pimlet::game {
namespace {

// Table cases are written as JSON text, and parse turns each one into the Json value the helpers
// take.
Json parse(const char* text) { return parse_json<Json>(text); }

TEST(ValueAccessors, PresenceAndPaths) {
  const Json value = parse(R"({"a": {"b": {"c": 3}}, "n": null, "z": 0})");
  const Json* n = member_path(&value, "n");
  const Json* z = member_path(&value, "z");
  // first_present passes over both nullptr and a JSON null, so n is skipped and z is returned; a
  // member holding 0 still counts as present.
  EXPECT_EQ(first_present({nullptr, n, z}), z);
  EXPECT_EQ(first_present({nullptr, n}), nullptr);
  EXPECT_EQ(first_present({}), nullptr);

  EXPECT_EQ(*member_path(&value, "a", "b", "c"), 3);
  // member_path stops with nullptr as soon as a step is missing or the current value is not an
  // object, so a null or a number in the middle ends the walk.
  EXPECT_EQ(member_path(&value, "a", "x", "c"), nullptr);
  EXPECT_EQ(member_path(&value, "n", "b"), nullptr);
  EXPECT_EQ(member_path(&value, "z", "b"), nullptr);
  EXPECT_EQ(member_path(nullptr, "a"), nullptr);
  EXPECT_TRUE(member_path(&value, "a", "b")->is_object());

  EXPECT_TRUE(copy_or_null(nullptr).is_null());
  EXPECT_TRUE(copy_or_null(n).is_null());
  EXPECT_EQ(copy_or_null(member_path(&value, "a")), value["a"]);
}

TEST(ValueAccessors, Numbers) {
  struct Case {
    const char* json;
    std::optional<double> finite;
    double unit;  // unit_interval_or with default 0.5
  };
  // The finite column follows JavaScript number conversion: " 12 " is trimmed, hex strings are
  // read, booleans give 1 and 0, [] gives 0 and [7] gives 7. Empty and blank strings and null
  // still give nullopt, though unit_interval_or reads them as 0. The unit column clamps to [0, 1],
  // so 12 gives 1 and -3 gives 0. It falls back to 0.5 only for NaN-like or infinite input such as
  // "12abc", {} or "1e999".
  const Case cases[] = {
      {R"("")", std::nullopt, 0},
      {R"("  ")", std::nullopt, 0},
      {R"(" 12 ")", 12, 1},
      {R"("12abc")", std::nullopt, 0.5},
      {R"("0x1A")", 26, 1},
      {R"("0.25")", 0.25, 0.25},
      {"null", std::nullopt, 0},
      {"true", 1, 1},
      {"false", 0, 0},
      {"{}", std::nullopt, 0.5},
      {"[]", 0, 0},
      {"[7]", 7, 1},
      {"[1, 2]", std::nullopt, 0.5},
      {"1.7", 1.7, 1},
      {"-3", -3, 0},
      {R"("Infinity")", std::nullopt, 0.5},
      {R"("-Infinity")", std::nullopt, 0.5},
      {R"("NaN")", std::nullopt, 0.5},
      {"1e308", 1e308, 1},
      {R"("1e999")", std::nullopt, 0.5},
  };
  for (const Case& c : cases) {
    const Json value = parse(c.json);
    EXPECT_EQ(finite_number(&value), c.finite) << c.json;
    EXPECT_EQ(unit_interval_or(&value, 0.5), c.unit) << c.json;
    // number_or_null yields the same finite number as a Json value, or JSON null where
    // finite_number has nothing.
    const Json number = number_or_null(&value);
    if (c.finite) {
      EXPECT_EQ(number, *c.finite) << c.json;
    } else {
      EXPECT_TRUE(number.is_null()) << c.json;
    }
  }
  EXPECT_EQ(finite_number(nullptr), std::nullopt);
  EXPECT_EQ(unit_interval_or(nullptr, 0.5), 0.5);
  // The fallback comes back unclamped, so 7 is returned even though it lies outside [0, 1].
  EXPECT_EQ(unit_interval_or(nullptr, 7), 7);
  EXPECT_TRUE(number_or_null(nullptr).is_null());
}

TEST(ValueAccessors, TagWords) {
  struct Case {
    const char* json;
    std::vector<std::u16string> extra;
    std::vector<std::string> expected;
  };
  // merge_tag_words trims and lowercases each word, drops blanks and duplicates in first-seen
  // order, and appends the extra words after the value's own. Non-strings take their string form:
  // 7 gives "7", {} gives "[object object]", true gives "true". A single string counts as one
  // word, while an object with an index-like key contributes nothing.
  const Case cases[] = {
      {R"(["Enemy", "  ", "enemy", 7])", {u"Hostile"}, {"enemy", "7", "hostile"}},
      {R"([" Wolf ", null, {}, [], true])", {}, {"wolf", "[object object]", "true"}},
      {R"("enemy")", {u" ENEMY ", u"", u"enemy"}, {"enemy"}},
      {"null", {}, {}},
      {R"({"0": "x"})", {u"\u00C9P\u00C9E"}, {"\u00E9p\u00E9e"}},
  };
  for (const Case& c : cases) {
    const Json value = parse(c.json);
    std::vector<std::string> words;
    for (const std::u16string& word : merge_tag_words(&value, c.extra)) words.push_back(js_text::to_utf8(word));
    EXPECT_EQ(words, c.expected) << c.json;
  }
  EXPECT_EQ(merge_tag_words(nullptr, {u"a"}), std::vector<std::u16string>{u"a"});
  EXPECT_EQ(words_to_json({u"a", u"\u00e9"}), parse(R"(["a", "\u00e9"])"));
  EXPECT_EQ(words_to_json({}), Json::array());
}

TEST(ValueAccessors, HasValueAndIdentity) {
  struct Case {
    const char* json;
    bool expected;
  };
  // Blank strings, empty containers and null count as no value; false, 0, [null] and an object
  // holding a null member all count as a value.
  const Case values[] = {
      {R"("")", false}, {R"("  ")", false}, {R"(" x ")", true}, {"false", true},          {"0", true},
      {"{}", false},    {"[]", false},      {"[null]", true},   {R"({"a": null})", true}, {"null", false},
  };
  for (const Case& c : values) {
    const Json value = parse(c.json);
    EXPECT_EQ(has_value(&value), c.expected) << c.json;
  }
  EXPECT_FALSE(has_value(nullptr));

  // Any of several id paths can supply an identity, including a nested raw.game.skyrim.refId,
  // game.skyrim.targetRefId and raw.entityId. The cases show a blank string id blocks a refId
  // beside it, while an id of 0 is passed over. A name or baseId alone is not an identity.
  const Case entities[] = {
      {R"({"raw": {"game": {"skyrim": {"refId": 5}}}})", true},
      {R"({"id": "  ", "refId": 5})", false},
      {R"({"id": 0})", false},
      {R"({"id": 0, "refId": 5})", true},
      {R"({"game": {"skyrim": {"targetRefId": "x"}}})", true},
      {R"({"raw": {"entityId": "e"}})", true},
      {R"({"name": "Wolf"})", false},
      {R"({"baseId": 5})", false},
      {"{}", false},
      {"[]", false},
      {R"("wolf")", false},
      {"null", false},
  };
  for (const Case& c : entities) {
    const Json entity = parse(c.json);
    EXPECT_EQ(has_identity(&entity), c.expected) << c.json;
  }
  EXPECT_FALSE(has_identity(nullptr));
}

}  // namespace
}  // namespace pimlet::game
