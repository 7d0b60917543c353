/*
 * Exercises how model review answers are read. parse_review_answer strips code fences and white
 * space before parsing JSON. parse_trait_proposal and parse_trait_verdict coerce each member into
 * a fixed shape with clamped numbers, trimmed strings and length caps. normalise_proposal_answer
 * merges that shape back into the raw answer. clean_review_text flattens any JSON value into one
 * trimmed line. Failures are caught with test::failure, and their messages are matched by prefix,
 * since rfind(prefix, 0) returns 0 only when the message starts with it.
 */
#include "memory/review_answers.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/failure.h"
#include "text/js_string.h"
#include "text/json_parse.h"

namespace pimlet {
namespace {

using Json = nlohmann::ordered_json;

Json parse(const std::string& text) { return parse_json<Json>(text); }

// Wraps the given traits object in a schema version 3 record whose current block is "Current
// block.". A proposal whose replacement block is blank therefore falls back to that text, as the
// OtherMembers test expects.
TraitState state_with(const std::string& traits) {
  const Json stored = parse(R"({"schemaVersion":3,"currentBlock":"Current block.","traits":)" + traits + "}");
  TraitState state = read_trait_state(&stored, default_trait_settings);
  return state;
}

TEST(ReviewAnswer, FencesAndFailures) {
  const Json want = parse(R"({"a":1})");
  // Each of these reads as {"a":1}. A lowercase json tag or no tag both pass, as does a missing
  // opening or closing fence. Surrounding white space passes too, including no-break space, line
  // separator and byte order mark.
  const char16_t* parsed[] = {
      u"```json\n{\"a\":1}\n```", u"  \n```json {\"a\":1} ```\n ",         u"{\"a\":1}", u"```\n{\"a\":1}",
      u"{\"a\":1}\n```",          u"\u00a0```json\u2028{\"a\":1}```\ufeff"};
  for (const char16_t* text : parsed) EXPECT_EQ(parse_review_answer(text), want) << js_text::to_utf8(text);

  // Each is refused: nothing between the fences, empty or blank input, the tag written in upper
  // case, text after the value, and an opening fence placed after the closing brace.
  const char16_t* refused[] = {
      u"```json\n```", u"", u"   ", u"```JSON\n{\"a\":1}\n```", u"{\"a\":1} trailing", u"{\"a\":\"```\"} ```json"};
  for (const char16_t* text : refused) {
    EXPECT_EQ(test::failure([&] { parse_review_answer(text); }).rfind("invalid JSON: ", 0), 0u)
        << js_text::to_utf8(text);
  }
  // The empty fenced body reaches the JSON parser, so its message carries the parser's own
  // parse_error text after the prefix.
  EXPECT_EQ(
      test::failure([] { parse_review_answer(u"```json\n```"); }).rfind("invalid JSON: [json.exception.parse_error", 0),
      0u);
  // A fence inside a string stays.
  EXPECT_EQ(parse_review_answer(u"```json\n{\"a\":\"```\"}\n```"), parse(R"({"a":"```"})"));

  // A nesting depth of 10000 arrays is reported as an ordinary invalid JSON failure, the same as a
  // syntax error.
  std::u16string deep(10000, u'[');
  deep += std::u16string(10000, u']');
  EXPECT_EQ(test::failure([&] { parse_review_answer(deep); }).rfind("invalid JSON: ", 0), 0u);
}

TEST(TraitProposalRead, TraitChanges) {
  // All three traits start at 0.5, so a target above 0.5 makes applyNow positive and a target
  // below makes it negative.
  const TraitState state = state_with(R"({"playerAttachment":0.5,"fireAversion":0.5,"commandResentment":0.5})");
  struct Case {
    const char* change;
    double max_step;
    const char* want;  // the kept change, or "" when dropped
  };
  // First case: the target 0.6 is above the current 0.5, so the magnitude 0.03 takes a plus sign
  // and stays under the 0.05 cap. The kept cases also show trimmed names and reasons, applyNow
  // clamped to max_step (0.5 and 2 both become 0.06), numeric strings read as numbers, and a
  // target of 1.7 clamped to 1.0. A change is dropped when applyNow is missing, when the target is
  // only 0.00004 from the current value, or when the target is non-numeric. It is also dropped for
  // the unknown trait, for a zero, NaN or negative max_step, and when the change is not an object.
  const Case cases[] = {
      {R"({"trait":"playerAttachment","target":0.6,"applyNow":-0.03})", 0.05,
       R"({"trait":"playerAttachment","target":0.6,"applyNow":0.03,"reason":""})"},
      {R"({"trait":" fireAversion ","target":0.9,"applyNow":0.5,"reason":" why "})", 0.06,
       R"({"trait":"fireAversion","target":0.9,"applyNow":0.06,"reason":"why"})"},
      {R"({"trait":"fireAversion","target":0.9,"applyNow":2})", 0.06,
       R"({"trait":"fireAversion","target":0.9,"applyNow":0.06,"reason":""})"},
      {R"({"trait":"fireAversion","target":"0.1","applyNow":"0.02"})", 0.06,
       R"({"trait":"fireAversion","target":0.1,"applyNow":-0.02,"reason":""})"},
      {R"({"trait":"fireAversion","target":1.7,"applyNow":1})", 0.06,
       R"({"trait":"fireAversion","target":1.0,"applyNow":0.06,"reason":""})"},
      {R"({"trait":"fireAversion","target":0.9})", 0.06, ""},
      {R"({"trait":"fireAversion","target":0.50004,"applyNow":0.1})", 0.06, ""},
      {R"({"trait":"fireAversion","target":"abc","applyNow":0.1})", 0.06, ""},
      {R"({"trait":"curiosity","target":0.9,"applyNow":0.1})", 0.06, ""},
      {R"({"trait":"fireAversion","target":0.9,"applyNow":0.1})", 0, ""},
      {R"({"trait":"fireAversion","target":0.9,"applyNow":0.1})", std::numeric_limits<double>::quiet_NaN(), ""},
      {R"({"trait":"fireAversion","target":0.9,"applyNow":0.1})", -1, ""},
      {R"("fireAversion")", 0.06, ""},
  };
  for (const Case& c : cases) {
    const Json answer = parse(R"({"shouldChange":true,"traitChanges":[)" + std::string(c.change) + "]}");
    const Json changes = parse_trait_proposal(answer, state, c.max_step)["traitChanges"];
    // An empty want string marks a case whose change must be dropped entirely.
    if (*c.want == '\0') {
      EXPECT_TRUE(changes.empty()) << c.change << " " << changes.dump();
    } else {
      ASSERT_EQ(changes.size(), 1u) << c.change;
      EXPECT_EQ(changes[0], parse(c.want)) << c.change;
    }
  }

  // A current value that is no number counts as 0.5; ten changes keep eight.
  Json odd = state_with("{}");
  odd["traits"]["fireAversion"] = "abc";
  Json many = parse(R"({"traitChanges":[]})");
  for (int i = 0; i < 10; ++i)
    many["traitChanges"].push_back(parse(R"({"trait":"fireAversion","target":0.6,"applyNow":0.01})"));
  const Json kept = parse_trait_proposal(many, odd, 0.05)["traitChanges"];
  ASSERT_EQ(kept.size(), 8u);
  // With the current value read as 0.5, the 0.6 target lies above it, so the first kept change
  // keeps +0.01, which is under the 0.05 cap.
  EXPECT_EQ(kept[0]["applyNow"], 0.01);
}

TEST(TraitProposalRead, OtherMembers) {
  const TraitState state = state_with("{}");
  const Json proposal = parse_trait_proposal(
      parse(
          R"({"shouldChange":"true","evidenceIds":[" a1 ","",7,null],"confidence":1.5,)"
          R"("emotionTargetChanges":[{"emotion":"joy"}],"rollbackHooks":["x",""," y "],"newMutablePersonalityBlock":" "})"),
      state, 0.05);
  // Only a boolean true counts for shouldChange, so the string "true" gives false and changeKind
  // no_change. Id and hook lists are trimmed, lose empty entries and nulls, and turn numbers into
  // strings. Confidence 1.5 is clamped to 1.0. An emotion target change without usable members is
  // dropped. The blank block falls back to the stored current block. Missing members are filled
  // with empty values.
  EXPECT_EQ(proposal,
            parse(R"({"shouldChange":false,"changeKind":"no_change","evidenceIds":["a1","7"],"reason":"",)"
                  R"("newMutablePersonalityBlock":"Current block.","traitChanges":[],"emotionTargetChanges":[],)"
                  R"("emotionSensitivityChanges":[],"rollbackHooks":["x","y"],"confidence":1.0})"));

  struct Case {
    const char* answer;
    const char* member;
    Json want;
  };
  // shouldChange true alone yields the personality_nudge kind, while a given changeKind is kept
  // even if unknown. Confidence is clamped to 0 from below, read from a numeric string, and 0 when
  // missing or infinite. A non-object answer gives the default shape.
  const Case cases[] = {
      {R"({"shouldChange":true})", "changeKind", "personality_nudge"},
      {R"({"changeKind":"odd_kind"})", "changeKind", "odd_kind"},
      {R"({"confidence":-2})", "confidence", 0.0},
      {R"({"confidence":"0.25"})", "confidence", 0.25},
      {R"({})", "confidence", 0.0},
      {R"({"confidence":"Infinity"})", "confidence", 0.0},
      {R"([1,2])", "shouldChange", false},
      {R"("text")", "evidenceIds", Json::array()},
      {R"({"evidenceIds":{"a":1}})", "evidenceIds", Json::array()},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_trait_proposal(parse(c.answer), state, 0.05)[c.member], c.want) << c.answer;

  // Each member is longer or more numerous than its cap. The asserts below show the caps: block
  // 950, reason 400, changeKind 80, 16 evidence ids, and 6 rollback hooks of 180 units each.
  Json limits = Json::object();
  limits["newMutablePersonalityBlock"] = std::string(1000, 'b');
  limits["reason"] = std::string(500, 'r');
  limits["changeKind"] = std::string(100, 'k');
  for (int i = 0; i < 20; ++i) limits["evidenceIds"].push_back("e" + std::to_string(i));
  for (int i = 0; i < 8; ++i) limits["rollbackHooks"].push_back(std::string(200, 'h'));
  const Json bounded = parse_trait_proposal(limits, state, 0.05);
  EXPECT_EQ(bounded["newMutablePersonalityBlock"], std::string(950, 'b'));
  EXPECT_EQ(bounded["reason"], std::string(400, 'r'));
  EXPECT_EQ(bounded["changeKind"], std::string(80, 'k'));
  EXPECT_EQ(bounded["evidenceIds"].size(), 16u);
  ASSERT_EQ(bounded["rollbackHooks"].size(), 6u);
  EXPECT_EQ(bounded["rollbackHooks"][0], std::string(180, 'h'));
}

// approved must be the boolean true, which gives risk "low". Anything else, including "yes" and a
// null answer, gives approved false with risk "rejected". Criteria are trimmed, lose empty entries
// and turn numbers into strings.
TEST(TraitVerdictRead, Members) {
  struct Case {
    const char* answer;
    const char* want;
  };
  const Case cases[] = {
      {R"({"approved":"yes"})",
       R"({"approved":false,"risk":"rejected","reason":"","failedCriteria":[],"retryInstruction":""})"},
      {R"({"approved":true,"reason":" fine ","failedCriteria":[" a ","",3]})",
       R"({"approved":true,"risk":"low","reason":"fine","failedCriteria":["a","3"],"retryInstruction":""})"},
      {R"(null)", R"({"approved":false,"risk":"rejected","reason":"","failedCriteria":[],"retryInstruction":""})"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_trait_verdict(parse(c.answer)), parse(c.want)) << c.answer;

  // Fifteen criteria of 90 units and a 400-unit instruction exceed the caps, which the asserts
  // show as 12 criteria of 80 units and 320 units.
  Json many = parse(R"({"retryInstruction":""})");
  many["retryInstruction"] = std::string(400, 'i');
  for (int i = 0; i < 15; ++i) many["failedCriteria"].push_back(std::string(90, 'c'));
  const Json verdict = parse_trait_verdict(many);
  ASSERT_EQ(verdict["failedCriteria"].size(), 12u);
  EXPECT_EQ(verdict["failedCriteria"][0], std::string(80, 'c'));
  EXPECT_EQ(verdict["retryInstruction"], std::string(320, 'i'));
}

// The raw answer's own members keep their order and are overwritten in place with normalised
// values. emotionTargetDeltas and emotionSensitivityDeltas are removed, and the missing normalised
// members are appended after "extra".
TEST(KeptProposal, DropsOnlyTheDeltaMembers) {
  const Json stored = parse(R"({"schemaVersion":3,"currentBlock":"B","traits":{"fireAversion":0.5}})");
  const Json answer = parse(
      R"({"note":"keep","confidence":"0.4","emotionTargetDeltas":{"joy":1},"emotionSensitivityDeltas":[1],)"
      R"("emotionTargetChanges":[1],"traitChanges":[{"trait":"fireAversion","target":0.6,"applyNow":0.1}],"extra":[1]})");
  // Takes the stored record and settings instead of a TraitState. The applyNow of 0.1 is cut to
  // the 0.05 step, and the block comes from the record's "B".
  const Json kept = normalise_proposal_answer(answer, stored, 0.05, default_trait_settings);
  std::vector<std::string> names;
  for (const auto& [name, value] : kept.items()) names.push_back(name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"note", "confidence", "emotionTargetChanges", "traitChanges", "extra",
                                      "shouldChange", "changeKind", "evidenceIds", "reason",
                                      "newMutablePersonalityBlock", "emotionSensitivityChanges", "rollbackHooks"}));
  EXPECT_EQ(kept["confidence"], 0.4);
  EXPECT_EQ(kept["emotionTargetChanges"], Json::array());
  EXPECT_EQ(kept["traitChanges"][0]["applyNow"], 0.05);
  EXPECT_EQ(kept["newMutablePersonalityBlock"], "B");
}

TEST(ReviewText, WhiteSpaceRunsAndLimit) {
  struct Case {
    Json value;
    std::u16string want;
  };
  // White space runs collapse to one space and are trimmed, numbers and arrays are written as
  // text, null gives an empty result, an object gives "[object Object]", and 300 units are cut to
  // 220.
  const Case cases[] = {
      {"  one\t  \ntwo  ", u"one two"},     {12.5, u"12.5"},
      {Json::array({"a", "b"}), u"a,b"},    {nullptr, u""},
      {Json::object(), u"[object Object]"}, {std::string(300, 'x'), std::u16string(220, u'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_review_text(c.value), c.want) << c.value.dump();
  // Ideographic space and the line and paragraph separators count as white space. The lone high
  // surrogate pushed below is replaced by U+FFFD.
  std::u16string lone = u"\u3000a\u2028\u2029b";
  lone.push_back(char16_t{0xD800});
  EXPECT_EQ(clean_review_text_view(lone), u"a b\ufffd");
}

}  // namespace
}  // namespace pimlet
