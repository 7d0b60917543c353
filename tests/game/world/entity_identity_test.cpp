/*
 * Tests the entity-identity readers, which read form numbers out of ids written in many text
 * forms. They also format canonical hex and entity-ref texts and expand one id into all of its
 * equivalent forms. They compare ids and whole entities, pick reference and base numbers from
 * nested places, and derive form keys and digit strings. Each test is a table of JSON texts with
 * expected results, parsed through parse_json. UTF-16 results are converted to UTF-8 so that a
 * failure prints readable text and lists compare in order. The last test checks the parser's
 * nesting limit against the same helpers.
 */
#include "game/world/entity_identity.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "text/js_string.h"
#include "text/json_parse.h"

namespace pimlet::game {
namespace {

// parse and utf8 let the case tables stay as plain UTF-8 literals.
Json parse(const char* text) { return parse_json<Json>(text); }
std::string utf8(const std::u16string& text) { return js_text::to_utf8(text); }

// Keeps the list's order, so the comparisons check the order of forms as well as their content.
std::vector<std::string> utf8_list(const std::vector<std::u16string>& texts) {
  std::vector<std::string> out;
  for (const std::u16string& text : texts) out.push_back(utf8(text));
  return out;
}

// After "ref:" or an entity prefix, which is matched ignoring case, "0x" means hex and plain
// digits mean decimal: "ref:20" is 20, while "ref:0x20" is 32. Decimal fractions are truncated
// (12.7 gives 12), exponents work ("1e3" gives 1000), and "0B101010" is binary for 42. Values
// below 1, non-finite values, bare hex such as "1a2b", booleans and empty input give no number. A
// single-element array reads as its element.
TEST(EntityIdentity, ReadsFormNumbers) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {R"("ref:0x1A")", 26},
      {R"("skyrim:ref:20")", 20},
      {R"("skyrim:ref:0x20")", 32},
      {R"("SKYRIM:REF:0X20")", 32},
      {R"("entity:skyrim:0x0000001A")", 26},
      {R"("12.7")", 12},
      {R"("1e3")", 1000},
      {R"("12e4")", 120000},
      {R"("0B101010")", 42},
      {R"(" 26 ")", 26},
      {"26", 26},
      {"26.9", 26},
      {"0.5", std::nullopt},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {R"("0")", std::nullopt},
      {R"("-5")", std::nullopt},
      {R"("NaN")", std::nullopt},
      {R"("Infinity")", std::nullopt},
      {R"("-Infinity")", std::nullopt},
      {R"("ref:")", std::nullopt},
      {R"("1a2b")", std::nullopt},
      {R"("")", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"[26]", 26},
      {"[]", std::nullopt},
      {"{}", std::nullopt},
      // Beyond the 64-bit range: no number, and no out-of-range conversion on the way.
      {R"("1e240")", std::nullopt},
      {"1e300", std::nullopt},
      {R"("9223372036854775808")", std::nullopt},
      {R"("0x8000000000000000")", std::nullopt},
      {R"("0x123456789ABCDEF0123")", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {R"("0x7FFFFFFFFFFFFC00")", INT64_C(0x7FFFFFFFFFFFFC00)},
  };
  for (const Case& c : cases) {
    const Json value = parse(c.json);
    EXPECT_EQ(parse_hex_id(&value), c.expected) << c.json;
  }
  EXPECT_EQ(parse_hex_id(nullptr), std::nullopt);
}

// Values are padded to eight uppercase hex digits, and wider values keep every digit
// (0x123456789). Zero, negatives and nullopt give empty text. For example, 20 becomes hex 14 in
// the entity-ref form.
TEST(EntityIdentity, CanonicalTexts) {
  EXPECT_EQ(utf8(form_hex_text(26)), "0x0000001A");
  EXPECT_EQ(utf8(form_hex_text(INT64_C(0x123456789))), "0x123456789");
  EXPECT_EQ(utf8(form_hex_text(0)), "");
  EXPECT_EQ(utf8(form_hex_text(-1)), "");
  EXPECT_EQ(utf8(form_hex_text(std::nullopt)), "");
  EXPECT_EQ(utf8(entity_ref_text(20)), "entity:skyrim:0x00000014");
  EXPECT_EQ(utf8(entity_ref_text(std::nullopt)), "");
}

// The output starts with the input text, followed by eight derived forms: decimal, 0x padded, bare
// padded, three ref: forms, the prefixed ref form and the entity-ref form. When the input is
// itself the decimal form, as "26" is, it is not listed twice, so of_26 is the whole result.
TEST(EntityIdentity, FormsOfOneValue) {
  const std::vector<std::string> of_26 = {"26",
                                          "0x0000001A",
                                          "0000001A",
                                          "ref:26",
                                          "ref:0x0000001A",
                                          "ref:0000001A",
                                          "skyrim:ref:0000001A",
                                          "entity:skyrim:0x0000001A"};
  struct Case {
    const char* json;
    std::vector<std::string> expected;
  };
  // "ref:0x1a" differs from every derived form in case or padding, so it heads its own list.
  std::vector<std::string> ref_forms = {"ref:0x1a"};
  ref_forms.insert(ref_forms.end(), of_26.begin(), of_26.end());
  // "SURFACE:ACTOR:0x14" expands to the forms of 20, whereas "surface:0x1a" and "Surface:12ab34"
  // in the table stay as single forms.
  std::vector<std::string> actor_forms = {"SURFACE:ACTOR:0x14"};
  for (const char* form : {"20", "0x00000014", "00000014", "ref:20", "ref:0x00000014", "ref:00000014",
                           "skyrim:ref:00000014", "entity:skyrim:0x00000014"}) {
    actor_forms.push_back(form);
  }
  // "1a2b" contains a hex letter, so it expands as 0x1A2B, which is 6699. Nine-digit hex keeps its
  // width: 0x123456789 is 4886718345. Blank input or null gives no forms. Values beyond 64 bits
  // give only the input itself.
  const Case cases[] = {
      {R"("ref:0x1a")", ref_forms},
      {"26", of_26},
      {R"("surface:0x1a")", {"surface:0x1a"}},
      {R"("Surface:12ab34")", {"Surface:12ab34"}},
      {R"("SURFACE:ACTOR:0x14")", actor_forms},
      {R"("1a2b")",
       {"1a2b", "6699", "0x00001A2B", "00001A2B", "ref:6699", "ref:0x00001A2B", "ref:00001A2B", "skyrim:ref:00001A2B",
        "entity:skyrim:0x00001A2B"}},
      {R"("wolf_1")", {"wolf_1"}},
      {R"("  ")", {}},
      {"null", {}},
      {R"("0x123456789")",
       {"0x123456789", "4886718345", "123456789", "ref:4886718345", "ref:0x123456789", "ref:123456789",
        "skyrim:ref:123456789", "entity:skyrim:0x123456789"}},
      // No number by Number(), yet every character is a hexadecimal digit with a letter among them.
      {R"("1e240")",
       {"1e240", "123456", "0x0001E240", "0001E240", "ref:123456", "ref:0x0001E240", "ref:0001E240",
        "skyrim:ref:0001E240", "entity:skyrim:0x0001E240"}},
      {R"("ref:123456789ABCDEF0123")", {"ref:123456789ABCDEF0123"}},
      {R"("0x123456789ABCDEF0123")", {"0x123456789ABCDEF0123"}},
  };
  for (const Case& c : cases) {
    const Json value = parse(c.json);
    EXPECT_EQ(utf8_list(parse_ref_prefix(&value)), c.expected) << c.json;
  }
  EXPECT_TRUE(parse_ref_prefix(nullptr).empty());
}

// Every pair from the list must match, including each text with itself, even though the texts
// differ in case, prefix and padding.
TEST(EntityIdentity, IdValuesMatch) {
  const char* same[] = {R"("ref:0x1A")", "26", R"("entity:skyrim:0x0000001a")", R"("0000001A")",
                        R"("skyrim:ref:0000001a")"};
  for (const char* a : same) {
    for (const char* b : same) {
      const Json first = parse(a);
      const Json second = parse(b);
      EXPECT_TRUE(ids_match(&first, &second)) << a << " / " << b;
    }
  }
  struct Case {
    const char* first;
    const char* second;
    bool expected;
  };
  // Ids that are not numbers compare ignoring case. A surface id never equals its bare hex digits.
  // Null and empty ids never match, not even themselves.
  const Case cases[] = {
      {R"("surface:12ab34")", R"("SURFACE:12AB34")", true},
      {R"("surface:12ab34")", R"("0x0012AB34")", false},
      {R"("wolf")", R"("WOLF")", true},
      {R"("wolf")", R"("wolf_2")", false},
      {R"("27")", "26", false},
      {"null", "null", false},
      {R"("")", R"("")", false},
  };
  for (const Case& c : cases) {
    const Json first = parse(c.first);
    const Json second = parse(c.second);
    EXPECT_EQ(ids_match(&first, &second), c.expected) << c.first << " / " << c.second;
  }
  const Json any = parse("26");
  EXPECT_FALSE(ids_match(nullptr, &any));
}

// In this table, refId "00012345" reads as decimal 12345, while baseId "00012345" reads as hex
// 0x12345, which is 74565. A bare baseId such as "face" is hex too. Invalid, zero, negative or
// oversized values are skipped so that the next place is searched. For example, baseId 0 and
// targetBaseId -3 fall through to raw.baseId 7.
TEST(EntityIdentity, ReferenceAndBaseNumbers) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> ref;
    std::optional<std::int64_t> base;
  };
  const Case cases[] = {
      {R"({"refId": "00012345", "baseId": "00012345"})", 12345, 74565},
      {R"({"baseId": "12345"})", std::nullopt, 74565},
      {R"({"baseId": "face"})", std::nullopt, 0xFACE},
      {R"({"baseId": "1.5"})", std::nullopt, std::nullopt},
      {R"({"baseId": ""})", std::nullopt, std::nullopt},
      {R"({"baseId": "ref:0000001A"})", std::nullopt, 26},
      {R"({"baseId": "0X1a"})", std::nullopt, 26},
      {R"({"baseId": "0x"})", std::nullopt, std::nullopt},
      {R"({"baseId": 0, "targetBaseId": -3, "raw": {"baseId": 7}})", std::nullopt, 7},
      {R"({"baseId": "0x123456789ABCDEF0123"})", std::nullopt, std::nullopt},
      {R"({"baseId": 1e300, "game": {"skyrim": {"baseId": "0x10"}}})", std::nullopt, 16},
      // Order of places: the record, then "game"."skyrim", then "raw", then "raw"."game"."skyrim".
      {R"({"refId": "nope", "targetRefId": null, "raw": {"game": {"skyrim": {"refId": 9}}, "refId": 8}})", 8,
       std::nullopt},
      {R"({"targetRefId": "0x14", "refId": 5})", 20, std::nullopt},
      {R"({"game": {"skyrim": {"refId": 3}}, "raw": {"targetRefId": 4}})", 3, std::nullopt},
      {R"({"raw": {"game": {"skyrim": {"targetRefId": "ref:0x2"}}}})", 2, std::nullopt},
      {R"({"game": "skyrim", "raw": [1, 2]})", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {"7", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const Json entity = parse(c.json);
    EXPECT_EQ(entity_ref_id(&entity), c.ref) << c.json;
    EXPECT_EQ(entity_base_id(&entity), c.base) << c.json;
  }
  EXPECT_EQ(entity_ref_id(nullptr), std::nullopt);
  EXPECT_EQ(entity_base_id(nullptr), std::nullopt);
}

// targetEntityId is read before entityId, and entityId before id. An empty or zero id falls back
// to the refId's entity-ref text (20 becomes ...0x00000014). A blank targetEntityId yields ""
// rather than falling back to id. A trimmed name beats the fallback. Non-object input returns the
// fallback.
TEST(EntityIdentity, EntityIdText) {
  struct Case {
    const char* json;
    const char16_t* fallback;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"id": "wolf_1", "targetEntityId": "wolf_2"})", u"", "wolf_2"},
      {R"({"id": "wolf_1", "entityId": "Wolf_3"})", u"", "Wolf_3"},
      {R"({"id": "", "refId": "0x14"})", u"", "entity:skyrim:0x00000014"},
      {R"({"id": 0, "refId": 20})", u"", "entity:skyrim:0x00000014"},
      {R"({"targetEntityId": "  ", "id": "wolf"})", u"", ""},
      {R"({"name": " Lydia "})", u"x", "Lydia"},
      {R"({"id": 5})", u"", "5"},
      {"{}", u"fallback", "fallback"},
      {"[]", u"fallback", "fallback"},
      {R"("wolf")", u"fallback", "fallback"},
  };
  for (const Case& c : cases) {
    const Json entity = parse(c.json);
    EXPECT_EQ(utf8(entity_id(&entity, c.fallback)), c.expected) << c.json;
  }
  EXPECT_EQ(utf8(entity_id(nullptr, u"none")), "none");
}

// Aliases are the id followed by the eight forms derived from refId 26, nine in all. A baseId adds
// no aliases. A trimmed name stands in when no id exists.
TEST(EntityIdentity, AliasesAndIdTests) {
  const Json referenced = parse(R"({"id": "wolf_1", "refId": 26})");
  const std::vector<std::string> aliases = utf8_list(entity_id_aliases(&referenced));
  ASSERT_FALSE(aliases.empty());
  EXPECT_EQ(aliases.front(), "wolf_1");
  EXPECT_EQ(aliases.size(), 9u);
  EXPECT_EQ(aliases.back(), "entity:skyrim:0x0000001A");

  const Json base_only = parse(R"({"id": "chair", "baseId": "0x0000001A"})");
  EXPECT_EQ(utf8_list(entity_id_aliases(&base_only)), std::vector<std::string>{"chair"});

  const Json named = parse(R"({"name": " Lydia "})");
  EXPECT_EQ(utf8_list(entity_id_aliases(&named)), std::vector<std::string>{"Lydia"});

  struct Case {
    const char* json;
    const char16_t* id;
    bool expected;
  };
  // entity_has_id trims the query and ignores case. It matches any form of refId, and it reads
  // raw.id as a number (0x14 equals 20). It never consults baseId. An array id is compared as its
  // comma-joined text.
  const Case cases[] = {
      {R"({"refId": 26})", u"ENTITY:SKYRIM:0X0000001A", true},
      {R"({"refId": 26})", u"  ", false},
      {R"({"refId": 26})", u"ref:0x1a", true},
      {R"({"refId": 26})", u"27", false},
      {R"({"id": "Wolf_1"})", u" wolf_1 ", true},
      {R"({"raw": {"id": "0x14"}})", u"20", true},
      {R"({"id": "a", "baseId": "0x14"})", u"20", false},
      {"null", u"x", false},
      {R"({"id": ["a", "b"]})", u"a,b", true},
  };
  for (const Case& c : cases) {
    const Json entity = parse(c.json);
    EXPECT_EQ(entity_has_id(&entity, c.id), c.expected) << c.json << " / " << js_text::to_utf8(c.id);
  }
}

// Equal baseIds make two records the same entity even though their ids and refIds differ, yet
// entity_has_id does not match across them.
TEST(EntityIdentity, SameEntityAndKeys) {
  const Json first = parse(R"({"id": "a", "refId": "0x10", "baseId": "0x0000001a"})");
  const Json second = parse(R"({"id": "b", "refId": "0x11", "baseId": "0x0000001a"})");
  EXPECT_TRUE(same_entity(&first, &second));
  EXPECT_FALSE(entity_has_id(&first, u"b"));
  EXPECT_FALSE(entity_has_id(&second, u"a"));
  EXPECT_FALSE(entity_has_id(&first, u"0x11"));

  struct Case {
    const char* first;
    const char* second;
    bool expected;
  };
  // baseId 0x14 and refId 20 count as one entity, which shows that base and reference numbers are
  // compared with each other. Names alone never decide.
  const Case cases[] = {
      {R"({"baseId": "0x14"})", R"({"refId": 20})", true},
      {R"({"id": "wolf"})", R"({"id": "WOLF"})", true},
      {R"({"id": "wolf"})", R"({"id": "bear"})", false},
      {R"({"name": "wolf"})", R"({"name": "wolf"})", false},
      {R"({"id": "wolf"})", "{}", false},
      {"null", R"({"id": "wolf"})", false},
  };
  for (const Case& c : cases) {
    const Json a = parse(c.first);
    const Json b = parse(c.second);
    EXPECT_EQ(same_entity(&a, &b), c.expected) << c.first << " / " << c.second;
  }

  // Duplicates are kept ("x" twice), blank texts are dropped, and the numeric baseId 7 appears as
  // text.
  const Json repeated = parse(R"({"id": "x", "refId": "x", "entityId": " ", "baseId": 7})");
  EXPECT_EQ(utf8_list(entity_id_forms(&repeated)), (std::vector<std::string>{"x", "x", "7"}));

  struct Key {
    const char* json;
    const char* expected;
  };
  // entity_key takes refId text exactly as written ("0x14", not normalised). Otherwise it takes
  // the trimmed, lowercased name, and a zero id gives way to targetEntityId. Blank or non-object
  // input gives empty text.
  const Key keys[] = {
      {R"({"refId": "0x14", "name": "Wolf"})", "0x14"},
      {R"({"name": " Wolf "})", "wolf"},
      {R"({"id": 0, "targetEntityId": "T1"})", "t1"},
      {R"({"id": " "})", ""},
      {"{}", ""},
      {"0", ""},
      {R"("Wolf")", ""},
      {"null", ""},
  };
  for (const Key& k : keys) {
    const Json entity = parse(k.json);
    EXPECT_EQ(utf8(entity_key(&entity)), k.expected) << k.json;
  }
  EXPECT_EQ(utf8(entity_key(nullptr)), "");
}

// Six to eight hex digits count as a form id ("12345" and "123456789" do not), optionally after
// 0x, "cell:" or the prefixed ref form. A "ref:" prefix or ten digits is rejected. Surrounding
// spaces are trimmed.
TEST(EntityIdentity, FormIdTexts) {
  struct Shape {
    const char16_t* text;
    bool expected;
  };
  const Shape shapes[] = {
      {u"12345", false},
      {u"123456", true},
      {u"0x0000001A", true},
      {u"1a2b3c", true},
      {u"skyrim:ref:0000001A", true},
      {u"cell:00abcdef", true},
      {u"ref:0x0000001a", false},
      {u"ref:abcdef0123", false},
      {u" 0000001A ", true},
      {u"", false},
      {u"Old Mill", false},
      {u"123456789", false},
  };
  for (const Shape& s : shapes) {
    EXPECT_EQ(looks_like_form_id(s.text), s.expected) << js_text::to_utf8(s.text);
  }

  struct Key {
    const char* json;
    const char* key;
    const char* digits;
  };
  // form_key is lowercase and form_id_digits is uppercase, both padded to eight digits: "0x00001a"
  // becomes 0000001a. Objects give no key, but they give digits from formId, which is read before
  // refId. The number 1193046 is padded as decimal text to 01193046 rather than converted to hex.
  const Key keys[] = {
      {R"("ref:0x0000001a")", "0000001a", "0000001A"},
      {R"("0x00001a")", "0000001a", "0000001A"},
      {R"("1a2b3")", "", ""},
      {R"("cell:0001a26f")", "0001a26f", "0001A26F"},
      {R"j("Riverside (0x0000001a)")j", "", ""},
      {R"("Old Mill")", "", ""},
      {R"({"formId": "0x0000001a"})", "", "0000001A"},
      {R"({"id": "", "formId": "0x0000001a", "refId": "00000002"})", "", "0000001A"},
      {R"({"name": "Old Mill"})", "", ""},
      {"null", "", ""},
      {"1193046", "01193046", "01193046"},
      {"12345678", "12345678", "12345678"},
  };
  for (const Key& k : keys) {
    const Json value = parse(k.json);
    EXPECT_EQ(utf8(form_key(&value)), k.key) << k.json;
    EXPECT_EQ(utf8(form_id_digits(&value)), k.digits) << k.json;
  }
}

}  // namespace
}  // namespace pimlet::game

namespace pimlet::game {
namespace {

// Hostile page input: nesting beyond the reader's limit never becomes a value, and the deepest accepted
// nesting reads through String() without harm.
TEST(EntityIdentity, DeeplyNestedIds) {
  // Builds an id wrapped in depth levels of nested arrays around "1a", alongside refId 7.
  const auto nested = [](int depth) {
    return "{\"id\": " + std::string(static_cast<std::size_t>(depth), '[') + "\"1a\"" +
           std::string(static_cast<std::size_t>(depth), ']') + ", \"refId\": 7}";
  };
  // Nesting 5000 levels deep is beyond the reader's limit, so the parse throws instead of
  // producing a value.
  EXPECT_THROW(parse_json<Json>(nested(5000)), JsonParseError);

  const Json deep = parse_json<Json>(nested(kJsonDepthLimit - 1));
  // Text conversion flattens the nested single-element arrays down to "1a".
  EXPECT_EQ(utf8(entity_id(&deep, u"")), "1a");
  // "1a" read as bare hex equals 0x1A, and refId 7 matches "ref:7".
  EXPECT_TRUE(entity_has_id(&deep, u"0x1A"));
  EXPECT_TRUE(entity_has_id(&deep, u"ref:7"));
  // The key comes from id rather than refId here, lowercased to "1a".
  EXPECT_EQ(utf8(entity_key(&deep)), "1a");
  EXPECT_TRUE(same_entity(&deep, &deep));
}

}  // namespace
}  // namespace pimlet::game
