/*
 * Tests reading the model's appraisal answer and turning it into capped emotion and trust deltas.
 * parse_appraisal first tries the whole answer as JSON, with code fences stripped. If that fails,
 * it falls back to a lenient scan that keeps only values it can be sure were complete.
 * appraisal_deltas then compares the parsed targets with the current levels and caps each step.
 */
#include "memory/emotions/appraisal.h"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pimlet {
namespace {

// Short alias used to compare parsed entries as text.
std::u16string json_of(const NamedLevels& levels) { return emotion_levels_json(levels); }

TEST(ParseAppraisal, StrictAndFenced) {
  struct Case {
    std::u16string answer;
    std::u16string emotions;  // emotion_levels_json of the parsed entries
    std::optional<double> trust;
    bool harm;
  };
  // In the strict path the entries come out in sorted key order (curiosity before fear), whatever
  // order the answer used. Fences, with or without a language tag and surrounding spaces, are
  // removed, and "emotion" is accepted like "emotions". In a flat object every top-level key
  // becomes an entry, and non-numbers turn into values printed as null. harm is still read there,
  // but a non-number trustDelta gives none.
  const std::vector<Case> cases = {
      {u"{\"emotions\":{\"fear\":0.2,\"curiosity\":0.8},\"trustDelta\":0.01,\"harm\":false}",
       u"{\"curiosity\":0.8,\"fear\":0.2}", 0.01, false},
      {u"```json\n{\"emotions\":{\"fear\":0.2,\"curiosity\":0.8},\"trustDelta\":0.01}\n```",
       u"{\"curiosity\":0.8,\"fear\":0.2}", 0.01, false},
      {u"  ```\n{\"emotion\":{\"awe\":1}}```  ", u"{\"awe\":1}", std::nullopt, false},
      {u"{\"fear\":0.5,\"harm\":true,\"trustDelta\":\"x\"}", u"{\"fear\":0.5,\"harm\":null,\"trustDelta\":null}",
       std::nullopt, true},
      {u"{\"emotions\":{\"fear\":\"high\",\"awe\":3}}", u"{\"awe\":3,\"fear\":null}", std::nullopt, false},
      {u"{\"emotions\":[1,2]}", u"{}", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_appraisal(c.answer);
    ASSERT_TRUE(parsed) << std::string(c.answer.begin(), c.answer.end());
    EXPECT_TRUE(parsed->is_object);
    EXPECT_EQ(json_of(parsed->emotions), c.emotions);
    EXPECT_EQ(parsed->trust_delta, c.trust);
    EXPECT_EQ(parsed->harm, c.harm);
  }
  // A fence inside the text stays.
  EXPECT_FALSE(parse_appraisal(u"{\"a\":\"```\"}")->emotions.empty());
  // An array parses but is not an object and yields no entries. In the queue tests this is what
  // produces "unchanged".
  const auto array = parse_appraisal(u"[{\"emotion\":\"fear\",\"value\":0.9}]");
  ASSERT_TRUE(array);
  EXPECT_FALSE(array->is_object);
  EXPECT_TRUE(array->emotions.empty());
}

TEST(ParseAppraisal, LenientScan) {
  struct Case {
    std::u16string answer;
    std::optional<std::u16string> emotions;  // nullopt: no result
    std::optional<double> trust = std::nullopt;
    bool harm = false;
  };
  // The scan keeps a value only if a comma, closing brace or newline follows it, because the end
  // of the text may cut a number short. Later duplicates win. Unlike the strict path, the entries
  // keep their text order. Numbers must be plain decimals and the text must open with a brace.
  const std::vector<Case> cases = {
      {u"{\"emotions\":{\"fear\": 0.4,", u"{\"fear\":0.4}"},
      {u"{\"emotions\":{\"fear\": 0.4", std::nullopt},  // the number may have been cut
      {u"{\"emotions\":{\"fear\": 0.4\n", u"{\"fear\":0.4}"},
      {u"{\"fear\": 0.4,", std::nullopt},  // a cut-off flat object
      {u"{\"fear\": 0.4} I hope that helps!", u"{\"fear\":0.4}"},
      {u"{\"emotions\":{\"fear\":0.4,\"awe\":-0.5},\"trustDelta\":-0.1,\"harm\":true} done",
       u"{\"fear\":0.4,\"awe\":-0.5}", -0.1, true},
      {u"{\"trustDelta\": 0.3, \"emotions\": {\"fear\": 0.5, \"fear\": 0.2,", u"{\"fear\":0.2}", 0.3},
      {u"{\"emotions\":{\"fear\":0.4},\"emotions\":{\"awe\":0.9}} x", u"{\"awe\":0.9}"},
      {u"{\"emotion\":{\"awe\":0.9}, \"emotions\":[]} x", std::nullopt},  // "emotions" wins even when empty
      {u"{\"emotion\":{\"awe\":0.9}, \"oops", u"{\"awe\":0.9}"},
      {u"{\"a\":{\"fear\":0.9},\"b\":[0.5,0.6]} x", std::nullopt},
      {u"{\"emotions\":{\"inner\":{\"fear\":0.9},\"awe\":0.5,", u"{\"awe\":0.5}"},
      {u"{\"fear\":0.3e5} x", std::nullopt},
      {u"{\"fear\":.5} x", std::nullopt},
      {u"{\"fear\":1.} x", std::nullopt},
      {u"{\"fear\" 0.5} x", std::nullopt},
      {u"{\"fear\":0.5:} x", std::nullopt},  // a number must end at a separator
      {u"{\"fear\\\"x\":0.5} x", u"{\"fear\\\\\\\"x\":0.5}"},
      {u"prose first {\"fear\":0.5}", std::nullopt},
      {u"", std::nullopt},
      {u"\t\n {\"harm\":true,\"trustDelta\":-1} x", u"{}", -1, true},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_appraisal(c.answer);
    const std::string label(c.answer.begin(), c.answer.end());
    // A case with no expected emotions passes only when nothing is parsed.
    if (!c.emotions) {
      if (parsed) {
        ADD_FAILURE() << label << " gave "
                      << std::string(json_of(parsed->emotions).begin(), json_of(parsed->emotions).end());
      }
      continue;
    }
    ASSERT_TRUE(parsed) << label;
    EXPECT_TRUE(parsed->is_object) << label;
    EXPECT_EQ(json_of(parsed->emotions), *c.emotions) << label;
    EXPECT_EQ(parsed->trust_delta, c.trust) << label;
    EXPECT_EQ(parsed->harm, c.harm) << label;
  }
}

TEST(ParseAppraisal, HostileOutput) {
  // Far deeper than the JSON reader accepts: the scan works on the heap and still finds the trust delta.
  const std::u16string deep = u"{\"trustDelta\":0.02,\"x\":" + std::u16string(200000, u'[') + u"1";
  const auto parsed = parse_appraisal(deep);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->trust_delta, 0.02);
  // Only opening braces give no result.
  EXPECT_FALSE(parse_appraisal(std::u16string(100000, u'{')));

  // 400 nines overflow to infinity. appraisal_deltas refuses a set that holds a non-finite level.
  const std::u16string huge =
      u"{\"emotions\":{\"fear\":" + std::u16string(400, u'9') + u",\"awe\":-" + std::u16string(400, u'9') + u"}} tail";
  const auto big = parse_appraisal(huge);
  ASSERT_TRUE(big);
  EXPECT_TRUE(std::isinf(big->emotions.at(0).level));
  EXPECT_FALSE(appraisal_deltas(*big, {}));
  // The strict reader may reject 1e999, so the check runs only when something was parsed.
  const auto strict_huge = parse_appraisal(u"{\"fear\":1e999,\"awe\":-1e999}");
  if (strict_huge) {
    EXPECT_FALSE(appraisal_deltas(*strict_huge, {}));
  }

  // Lone surrogates, a string that never ends, a back-slash at the very end.
  for (const std::u16string& text :
       {std::u16string{u'{', u'"', char16_t(0xD800), u'"', u':', u'1', u'}'},
        std::u16string(u"{\"emotions\":{\"fear\":0.4,\"awe"), std::u16string(u"{\"emotions\":{\"fear\":0.4,\"\\")}) {
    const auto result = parse_appraisal(text);
    if (result) {
      EXPECT_TRUE(result->is_object);
    }
  }
  // A key cut off mid-string leaves the earlier complete value in place.
  EXPECT_EQ(json_of(parse_appraisal(u"{\"emotions\":{\"fear\":0.4,\"awe")->emotions), u"{\"fear\":0.4}");
}

TEST(AppraisalDeltas, Targets) {
  const NamedLevels levels = clamp_emotions({});
  struct Case {
    std::u16string answer;
    NamedLevels current;
    std::optional<std::u16string> deltas;
  };
  // Deltas are target minus current, capped at 0.25 for emotions and 0.025 for trust. "anger"
  // counts as irritation: 0.5 − 0.34 gives 0.16 with float error. Of four targets the three
  // largest changes are kept. Ties follow the parsed order, which the strict path sorted to awe,
  // fear, sadness, so sadness drops out. With empty current levels the target itself is the
  // change. Targets outside 0 to 1 are dropped, "joy" counts as playfulness, and names outside the
  // nine give no result.
  const std::vector<Case> cases = {
      {u"{\"emotions\":{\"anger\":0.9,\"irritation\":0.5}}", levels, u"{\"irritation\":0.25}"},
      {u"{\"emotions\":{\"anger\":0.5,\"irritation\":0.4}}", levels, u"{\"irritation\":0.15999999999999998}"},
      // Four targets: the three largest changes, ties in order of first appearance.
      {u"{\"emotions\":{\"sadness\":0.1,\"awe\":0.1,\"fear\":0.1,\"pride\":0.2}}",
       {},
       u"{\"pride\":0.2,\"awe\":0.1,\"fear\":0.1}"},
      {u"{\"emotions\":{\"fear\":1.3,\"awe\":-0.1,\"joy\":0.5}}", levels, u"{\"playfulness\":0.25}"},
      {u"{\"emotions\":{\"guilt\":0.9,\"pain\":0.9,\"trust\":0.9}}", levels, std::nullopt},
      {u"{\"emotions\":{\"fear\":0.4},\"trustDelta\":-0.3}", {}, u"{\"fear\":0.25,\"trust\":-0.025}"},
      {u"{\"emotions\":{},\"trustDelta\":0}", levels, u"{\"trust\":0}"},
      {u"[1]", levels, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_appraisal(c.answer);
    ASSERT_TRUE(parsed);
    const auto deltas = appraisal_deltas(*parsed, c.current);
    const std::string label(c.answer.begin(), c.answer.end());
    ASSERT_EQ(deltas.has_value(), c.deltas.has_value()) << label;
    if (deltas) {
      EXPECT_EQ(json_of(*deltas), *c.deltas) << label;
    }
  }
}

}  // namespace
}  // namespace pimlet
