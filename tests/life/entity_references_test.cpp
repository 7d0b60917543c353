/*
 * Checks how entity references written as JSON numbers or strings are read. entity_number pulls a
 * positive whole number out of decimal, 0x-hex and prefixed text forms. entity_aliases expands a
 * reference into every spelling it can be matched under, and same_entity compares two references
 * through those spellings. world_has_nearby looks an id up among a world's nearby objects. Every
 * case is parsed from JSON text, so a number and a string of the same digits are checked
 * separately.
 */
#include "life/entity_references.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pimlet {
namespace {

using Json = nlohmann::ordered_json;
using Texts = std::vector<std::string>;

Json parse(const char* text) { return Json::parse(text); }

TEST(EntityReferences, NumberOfReference) {
  struct Case {
    const char* reference;
    std::optional<double> expected;
  };
  // Zero, negatives, a bare "0x" and blank text give no number, and fractions are cut toward zero,
  // so 1.9 gives 1, while 0x1F is 31. After a prefix, digits are read as decimal unless 0x is
  // written, so "skyrim:ref:00000100" is 100 while "ref:0000001F" yields nothing. An 80-bit hex
  // string still gives a double, here 2^64.
  const Case cases[] = {
      {"12", 12},           {R"("12")", 12},          {R"("ref:12")", 12},      {R"("0xC")", 12},
      {R"("0xc")", 12},     {"1.9", 1},               {R"("1.9")", 1},          {"0", std::nullopt},
      {"-3", std::nullopt}, {R"("-3")", std::nullopt}, {R"("true")", std::nullopt}, {R"("0x")", std::nullopt},
      {R"("bone")", std::nullopt}, {"null", std::nullopt}, {"true", std::nullopt}, {R"("  ")", std::nullopt},
      {R"("skyrim:ref:00000100")", 100}, {R"("entity:skyrim:0x0000001F")", 31}, {R"("ref:0000001F")", std::nullopt},
      {"1e300", 1e300},     {R"("0xFFFFFFFFFFFFFFFFFFFF")", 18446744073709551616.0},
  };
  for (const auto& c : cases) {
    const Json reference = parse(c.reference);
    EXPECT_EQ(entity_number(&reference), c.expected) << c.reference;
  }
  EXPECT_EQ(entity_number(nullptr), std::nullopt);
}

TEST(EntityReferences, AliasLists) {
  struct Case {
    const char* reference;
    Texts expected;
  };
  // Text with no number comes back trimmed and alone, as does 0, which has no number. A number
  // such as 31 expands into decimal, eight-digit 0x and bare hex forms, each also under the ref:,
  // skyrim:ref: and entity:skyrim: prefixes. The given text is placed first when it differs from
  // all of them.
  const Case cases[] = {
      {R"("t0")", {"t0"}},
      {"0", {"0"}},
      {R"("  surface:x ")", {"surface:x"}},
      {"31",
       {"31", "0x0000001F", "0000001F", "ref:31", "ref:0x0000001F", "ref:0000001F", "skyrim:ref:0000001F",
        "entity:skyrim:0x0000001F"}},
      {R"("ref:0000001f")",
       {"ref:0000001f", "31", "0x0000001F", "0000001F", "ref:31", "ref:0x0000001F", "ref:0000001F",
        "skyrim:ref:0000001F", "entity:skyrim:0x0000001F"}},
      // Larger than 64 bits: the hexadecimal forms saturate instead of converting out of range.
      {"1e300",
       {"1e+300", "0xFFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "ref:1e+300", "ref:0xFFFFFFFFFFFFFFFF",
        "ref:FFFFFFFFFFFFFFFF", "skyrim:ref:FFFFFFFFFFFFFFFF", "entity:skyrim:0xFFFFFFFFFFFFFFFF"}},
      {R"("0xFFFFFFFFFFFFFFFF")",
       {"0xFFFFFFFFFFFFFFFF", "18446744073709552000", "FFFFFFFFFFFFFFFF", "ref:18446744073709552000",
        "ref:0xFFFFFFFFFFFFFFFF", "ref:FFFFFFFFFFFFFFFF", "skyrim:ref:FFFFFFFFFFFFFFFF",
        "entity:skyrim:0xFFFFFFFFFFFFFFFF"}},
  };
  for (const auto& c : cases) {
    const Json reference = parse(c.reference);
    EXPECT_EQ(entity_aliases(&reference), c.expected) << c.reference;
  }
  // Each way of writing a value at or past 2^64 must still produce the saturated bare hex alias:
  // as text, after a prefix, or as a plain number.
  for (const char* huge : {R"("1e300")", R"("ref:1e300")", "18446744073709551615", "1.8446744073709552e19"}) {
    const Json reference = parse(huge);
    const Texts aliases = entity_aliases(&reference);
    EXPECT_NE(std::find(aliases.begin(), aliases.end(), "FFFFFFFFFFFFFFFF"), aliases.end()) << huge;
  }
  EXPECT_TRUE(entity_aliases(nullptr).empty());
}

TEST(EntityReferences, SameEntity) {
  // Every pair of these spellings of 31 must match in both orders. They include bare hex "1F", the
  // decimal reading of "00000031", an upper-case prefix and padding spaces.
  const char* forms_of_31[] = {"31",           R"("31")",         R"("0x1f")",
                               R"("0x1F")",    R"("1F")",         R"("0000001F")",
                               R"("ref:0000001F")", R"("skyrim:ref:0000001F")", R"("entity:skyrim:0x0000001F")",
                               R"("ref:31")",  R"("00000031")",   R"(" REF:0x1f ")"};
  for (const char* a : forms_of_31) {
    for (const char* b : forms_of_31) {
      const Json left = parse(a);
      const Json right = parse(b);
      EXPECT_TRUE(same_entity(&left, &right)) << a << " / " << b;
    }
  }
  struct Case {
    const char* a;
    const char* b;
    bool expected;
  };
  // Text references match without regard to case. "surface:31" does not stand for entity 31 while
  // "surface:actor:31" does. Null or empty references match nothing, not even themselves, whereas
  // 0 matches 0 as text.
  const Case cases[] = {
      {R"("skyrim:ref:00000100")", "100", true},
      {R"("skyrim:ref:00000100")", "99", false},
      {R"("surface:x")", R"("SURFACE:X")", true},
      {R"("surface:x")", R"("x")", false},
      {R"("surface:31")", "31", false},
      {R"("surface:actor:31")", "31", true},
      {R"("t0")", R"("T0")", true},
      {R"("t0")", R"("t1")", false},
      {"null", "null", false},
      {R"("")", R"("")", false},
      {"0", "0", true},
  };
  for (const auto& c : cases) {
    const Json a = parse(c.a);
    const Json b = parse(c.b);
    EXPECT_EQ(same_entity(&a, &b), c.expected) << c.a << " / " << c.b;
  }
}

TEST(EntityReferences, WorldHasNearby) {
  struct Case {
    const char* world;
    const char* id;
    bool expected;
  };
  // A blank id counts as present in any world. Otherwise objects must be an object holding a
  // nearby array of objects. Entries match on id, or on name without regard to case only when they
  // carry no id. They also match on entityId, or on the targetEntityId of an object raw, through
  // entity matching, so 0x1F answers 31.
  const Case cases[] = {
      {"{}", "   ", true},
      {R"({"objects":{"nearby":[{"id":"t3"}]}})", "t3", true},
      {R"({"objects":{"nearby":[{"id":"t3"}]}})", " t3 ", true},
      {R"({"objects":{"nearby":[{"id":"t3"}]}})", "t4", false},
      {R"({"objects":{"nearby":["t3"]}})", "t3", false},
      {"{}", "t3", false},
      {R"({"objects":[{"id":"t3"}]})", "t3", false},
      {R"({"objects":{"nearby":{"id":"t3"}}})", "t3", false},
      {R"({"objects":{"nearby":[null,0,false,"",{"name":"Bone"}]}})", "bone", true},
      {R"({"objects":{"nearby":[{"name":"Bone","id":"t0"}]}})", "bone", false},
      {R"({"objects":{"nearby":[{"id":"t0","entityId":"0x1F"}]}})", "31", true},
      {R"({"objects":{"nearby":[{"id":"t0","raw":{"targetEntityId":"ref:0000001F"}}]}})", "skyrim:ref:0000001F",
       true},
      {R"({"objects":{"nearby":[{"id":"t0","raw":[{"id":"t9"}]}]}})", "t9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(world_has_nearby(parse(c.world), c.id), c.expected) << c.world << " / " << c.id;
  }
}

}  // namespace
}  // namespace pimlet
