/*
 * Tests the trait review cycle of TraitEngine. build_review turns the stored state and pending
 * evidence into a prompt, a request and evidence labels. validate_trait_proposal checks the
 * model's answer. It throws on a refusal, returns an outcome when no change is wanted, or returns
 * nothing and fills verification_request. apply_review then reads the verifier's verdict and
 * records or rejects the change. Each case starts from engine_of, which gives a known state with
 * three evidence items, and compares the engine state before and after.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "memory/trait_engine.h"
#include "text/js_json.h"
#include "text/js_string.h"
#include "text/json_parse.h"

namespace pimlet {
namespace {

using Json = nlohmann::ordered_json;

// T is the time of the first evidence item, and the other two follow one unit apart; kNow is a
// later review time. kBlock has three sentences, which the sentence-count cases in the refusal and
// acceptance tables build on.
constexpr double T = 1.7e12;
constexpr double kNow = 1.8e12;
const std::string kBlock = "He is proud. He hides it. He guards the jar.";

Json parse(const std::string& text) { return parse_json<Json>(text); }

// Builds an evidence item with the given id, time, kind and text; the last field is always 0.
EvidenceItem item(std::u16string id, double at, std::u16string kind, std::u16string text) {
  return {std::move(id), at, std::move(kind), std::move(text), 0};
}

// Labels are handed out in this order, so e0 is routine:7, e1 is outcome:r1 and e2 is
// conversation:9.
std::vector<EvidenceItem> three_items() {
  return {item(u"routine:7", T, u"meal", u"you ate kibble"), item(u"outcome:r1", T + 1, u"play", u"Completed fetch"),
          item(u"conversation:9", T + 2, u"conversation", u"The human said hello")};
}

// The extra members are spliced in just before the closing brace, so callers pass JSON members
// without braces; the default gives version 3.
TraitEngine engine_of(const std::string& members = R"("version":3)") {
  return TraitEngine(R"({"schemaVersion":3,"currentBlock":")" + kBlock +
                         R"(","traits":{"playerAttachment":0.2},"activeMs":5000,)" + members + "}",
                     three_items());
}

// block is inserted as raw JSON, so callers pass quoted(text) for a string or a bare literal such
// as 5. The reason holds a run of spaces that later shows up collapsed as "grew fond".
std::u16string proposal(const std::string& block, const std::string& changes = "[]",
                        const std::string& cited = R"(["e0"])") {
  return js_text::to_utf16(R"({"shouldChange":true,"reason":"grew   fond","evidenceIds":)" + cited +
                           R"(,"traitChanges":)" + changes + R"(,"newMutablePersonalityBlock":)" + block + "}");
}

// Dumping a JSON string value yields a quoted, escaped string literal that can be spliced into a
// proposal.
std::string quoted(const std::string& text) { return Json(text).dump(); }

// Looks under the source directory from the environment if it is set, otherwise next to this
// source file. Binary mode keeps line endings byte for byte for the golden comparison.
std::string read_golden(const char* name) {
  const char* source = std::getenv("PIMLET_TEST_SOURCE_DIR");
  const auto path = (source != nullptr ? std::filesystem::path(source) / "tests" / "memory"
                                       : std::filesystem::path(__FILE__).parent_path()) /
                    "data" / name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing golden file " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The inner try checks the message and rethrows, so EXPECT_THROW still sees the exception.
TEST(TraitReviewBuild, PromptAndRequest) {
  EXPECT_THROW(
      {
        try {
          TraitEngine("", {}).build_review(std::nullopt);
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(), "no personality");
          throw;
        }
      },
      std::runtime_error);

  // Five history entries, the last one not an object, feed the golden prompt; the fourth carries
  // appliedDeltas and an extra member.
  const std::string history =
      R"([{"reason":"r1"},{"reason":"r2"},{"reason":"r3"},{"reason":"r4","appliedDeltas":{"playerAttachment":0.01},"x":1},"junk"])";
  const TraitEngine engine(
      R"({"schemaVersion":3,"version":2,"currentBlock":"He is proud. He hides it.",)"
      R"("traits":{"playerAttachment":0.33333,"fireAversion":0.1},"history":)" +
          history + "}",
      {item(u"a", T, u"meal", u"you ate kibble"), item(u"b", T + 1, u"play", u"He said \"hi\" \u2014 ok"),
       item(u"c", T + 2, u"conversation", u"line")});
  const TraitReview review =
      engine.build_review(MemoryReviewInputs{{u"Likes \"cheese\"", u"Has a cat"}, {u"I live in Oslo."}});
  EXPECT_EQ(js_text::to_utf8(review.prompt), read_golden("review_prompt.txt"));
  // Trait values in the request are rounded to three decimals: 0.33333 becomes 0.333, and 0.1
  // stays as it is.
  EXPECT_EQ(review.request["traits"]["playerAttachment"], 0.333);
  EXPECT_EQ(review.request["traits"]["fireAversion"], 0.1);
  EXPECT_EQ(review.request["maxStep"], 0.0449);
  EXPECT_EQ(review.request["evidence"][1], parse(R"({"id":"e1","kind":"play","text":"He said \"hi\" — ok"})"));
  ASSERT_EQ(review.evidence_labels.size(), 3u);
  EXPECT_EQ(review.evidence_labels[2].first, u"e2");
  EXPECT_EQ(review.evidence_labels[2].second, u"c");
  // Before validation the review holds a snapshot equal to the state, and it has no verification
  // request and no proposal yet.
  EXPECT_EQ(review.state_snapshot, engine.state);
  EXPECT_FALSE(review.verification_request.has_value());
  EXPECT_TRUE(review.proposal.is_null());

  // Without history and memory inputs the prompt ends with the empty change list; with inputs but no
  // saved memories the heading is followed by an empty line.
  TraitEngine bare("", {});
  // An engine with an empty state must be initialized before build_review, which otherwise throws
  // as in the first check.
  bare.initialize(0.5);
  const std::u16string plain = bare.build_review(std::nullopt).prompt;
  EXPECT_TRUE(plain.ends_with(u"\nNEW EXPERIENCES (quoted observations)\n\nRECENT VERIFIED CHANGES\n[]"));
  const std::u16string empty_memories = bare.build_review(MemoryReviewInputs{{}, {u"x"}}).prompt;
  // The first list is saved memories and the second is new source sentences; an empty saved list
  // leaves a blank line under its heading.
  EXPECT_NE(empty_memories.find(u"Saved memories:\n\nNew source sentences:\n[0] \"x\"\n"), std::u16string::npos);
}

// Every refusal must throw, leave the state exactly as it was, and create no verification request.
TEST(TraitReviewCheck, RefusalsRecordNothing) {
  const std::string three = R"([{"trait":"a"},{"trait":"b"},{"trait":"c"}])";
  struct Case {
    const char* name;
    std::u16string answer;
    const char* message;
  };
  // "null" shows that a fenced code block is unwrapped before parsing. The 651-unit block is
  // kBlock, then " He " (4), the padding (651 − size − 5) and "." (1), which totals 651. Per these
  // cases, two removed sentences with none added are refused, and so are three added.
  const Case cases[] = {
      {"not json", u"sure, here it is", "invalid JSON: "},
      {"nested without end", std::u16string(5000, u'['), "invalid JSON: "},
      {"null", u"```json\nnull\n```", "Cannot read properties of null"},
      {"decision as text", u"{\"shouldChange\":\"false\"}", "missing reflection decision"},
      {"no decision", u"[true]", "missing reflection decision"},
      {"no trait changes", u"{\"shouldChange\":true,\"evidenceIds\":[\"e0\"]}", "invalid trait changes"},
      {"three trait changes", proposal(quoted(kBlock), three), "invalid trait changes"},
      {"null trait change", proposal(quoted(kBlock), "[null]"), "Cannot read properties of null"},
      {"same trait twice", proposal(quoted(kBlock), R"([{"trait":"fireAversion"},{"trait":"fireAversion"}])"),
       "invalid trait changes"},
      {"two without trait", proposal(quoted(kBlock), "[{},{}]"), "invalid trait changes"},
      {"two plain numbers", proposal(quoted(kBlock), "[1,2]"), "invalid trait changes"},
      {"block missing", u"{\"shouldChange\":true,\"traitChanges\":[]}", "invalid personality block"},
      {"block a number", proposal("5"), "invalid personality block"},
      {"block of 651 units", proposal(quoted(kBlock + " He " + std::string(651 - kBlock.size() - 5, 'a') + ".")),
       "invalid personality block"},
      {"trait name and colon", proposal(quoted(kBlock + " He has playerAttachment: high.")),
       "personality contains technical fields"},
      {"heading word, blank, colon", proposal(quoted(kBlock + " His personality : warm.")),
       "personality contains technical fields"},
      {"lower-case heading", proposal(quoted(kBlock + " The current personality is warm.")),
       "personality contains technical fields"},
      {"nothing cited", proposal(quoted(kBlock + " He naps."), "[]", "[]"), "uncited personality change"},
      {"unknown label", proposal(quoted(kBlock + " He naps."), "[]", R"(["e0","e7"])"), "uncited personality change"},
      {"two dropped, none added", proposal(quoted("He is proud.")), "personality rewrite too broad"},
      {"three added", proposal(quoted(kBlock + " D. E. F.")), "personality rewrite too broad"},
      {"narration", proposal(quoted(kBlock + " Yesterday he sulked.")), "personality contains episode narration"},
  };
  for (const Case& c : cases) {
    TraitEngine engine = engine_of();
    const Json before = engine.state;
    TraitReview review = engine.build_review(std::nullopt);
    try {
      validate_trait_proposal(engine, review, c.answer, kNow);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const std::runtime_error& error) {
      // rfind with position 0 only matches at the start, so this checks that the message begins
      // with the expected prefix.
      EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << c.name << ": " << error.what();
    }
    EXPECT_EQ(engine.state, before) << c.name;
    EXPECT_FALSE(review.verification_request.has_value()) << c.name;
  }
}

// An accepted proposal returns no outcome and leaves the state alone. The verification request is
// the review request plus the kept proposal under "proposal", serialized with to_js_json.
TEST(TraitReviewCheck, AcceptedProposalsAskForVerification) {
  struct Case {
    const char* name;
    std::u16string answer;
  };
  const Case cases[] = {
      {"block alone", proposal(quoted(kBlock + " He naps."))},
      {"text and number trait differ", proposal(quoted(kBlock), R"([{"trait":"5"},{"trait":5}])")},
      {"object traits differ", proposal(quoted(kBlock), R"([{"trait":{}},{"trait":{}}])")},
      {"block of 650 units", proposal(quoted(kBlock + " He " + std::string(650 - kBlock.size() - 5, 'a') + "."))},
      {"trait name without colon", proposal(quoted(kBlock + " He hums playerAttachment softly."))},
      {"statement and colon", proposal(quoted(kBlock + " His statement: warm."))},
      {"one added, one removed", proposal(quoted("He is proud. He hides it. He naps."))},
      {"none added, one removed", proposal(quoted("He is proud. He hides it."))},
      {"one added, two removed", proposal(quoted("He is proud. He naps."))},
  };
  for (const Case& c : cases) {
    TraitEngine engine = engine_of();
    const Json before = engine.state;
    TraitReview review = engine.build_review(std::nullopt);
    std::optional<ReviewOutcome> outcome;
    ASSERT_NO_THROW(outcome = validate_trait_proposal(engine, review, c.answer, kNow)) << c.name;
    EXPECT_FALSE(outcome.has_value()) << c.name;
    EXPECT_EQ(engine.state, before) << c.name;
    ASSERT_TRUE(review.verification_request.has_value()) << c.name;
    Json expected = review.request;
    expected["proposal"] = review.kept_proposal;
    EXPECT_EQ(*review.verification_request, js_text::to_js_json(expected)) << c.name;
    EXPECT_EQ(review.kept_proposal["evidenceIds"], parse(R"(["e0"])")) << c.name;
  }
}

TEST(TraitReviewRecord, NoChangeConcludesAndMovesTheSchedule) {
  // A version of 1e300 is reported below as 2147483647, the largest 32-bit int.
  TraitEngine engine = engine_of(R"("version":1e300)");
  // Sets a retry time, which the no-change conclusion below resets to 0.
  engine.defer_review(T);
  TraitReview review = engine.build_review(std::nullopt);
  // Noted and grown while the brain was thinking: neither belongs to this review.
  engine.add_evidence(u"late", u"touch", u"stroked", T + 2);
  engine.state["activeMs"] = 9000;

  // A plain false decision concludes at once, without verification.
  const std::optional<ReviewOutcome> outcome =
      validate_trait_proposal(engine, review, u"{\"shouldChange\":false}", kNow);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->applied);
  EXPECT_EQ(outcome->reason, u"no_change");
  EXPECT_EQ(outcome->detail, u"");
  EXPECT_EQ(outcome->version, 2147483647);
  EXPECT_FALSE(outcome->memory.has_value());
  EXPECT_EQ(engine.state["currentBlock"], kBlock);
  EXPECT_EQ(engine.state["traits"], review.state_snapshot["traits"]);
  // The cursor advances to the newest reviewed item, T + 2, and keeps its id so that other items
  // at that same time still count as new.
  EXPECT_EQ(engine.state["evidenceCursor"], parse(R"({"throughAt":1700000000002.0,"idsAtThroughAt":["conversation:9"]})"));
  EXPECT_EQ(engine.state["lastReflectedAt"], kNow);
  // lastReviewActiveMs comes from the snapshot taken at build time (5000), not from the 9000 set
  // later.
  EXPECT_EQ(engine.state["lastReviewActiveMs"], 5000.0);
  EXPECT_EQ(engine.state["activeMs"], 9000);
  EXPECT_EQ(engine.state["retryAt"], 0);
  ASSERT_EQ(engine.pending_evidence().size(), 1u);
  EXPECT_EQ(engine.pending_evidence()[0].id, u"late");
}

// The cited labels e0 and e2 are mapped back to the real ids routine:7 and conversation:9 in the
// history record.
TEST(TraitReviewRecord, VerifiedChangeCarriesTheRealEvidenceIds) {
  TraitEngine engine = engine_of();
  TraitReview review = engine.build_review(std::nullopt);
  const std::string block = kBlock + " He trusts the human a little.";
  ASSERT_FALSE(validate_trait_proposal(
                   engine, review,
                   proposal(quoted(block), R"([{"trait":"playerAttachment","target":0.3,"applyNow":0.03}])",
                            R"(["e0","e2"])"),
                   kNow)
                   .has_value());

  // A fenced verdict is unwrapped like the proposal; approval bumps the version from 3 to 4.
  const ReviewOutcome outcome = engine.apply_review(review, u"```json\n{\"approved\":true,\"reason\":\"fits\"}\n```", kNow);
  EXPECT_TRUE(outcome.applied);
  EXPECT_EQ(outcome.reason, u"applied");
  EXPECT_EQ(outcome.detail, u"fits");
  EXPECT_EQ(outcome.version, 4);
  const Json& record = engine.state["history"].back();
  EXPECT_EQ(record["evidenceIds"], parse(R"(["routine:7","conversation:9"])"));
  EXPECT_EQ(record["reviewedAt"], kNow);
  // createdAt holds the activeMs of the reviewed state (5000), not the wall-clock time.
  EXPECT_EQ(record["createdAt"], 5000.0);
  EXPECT_EQ(engine.state["version"], 4.0);
  EXPECT_EQ(engine.state["currentBlock"], block);
  EXPECT_EQ(engine.block_text, js_text::to_utf16(block));
  // The attachment moves by applyNow: 0.2 + 0.03 = 0.23, not to the target 0.3.
  EXPECT_DOUBLE_EQ(engine.attachment, 0.23);
  EXPECT_EQ(engine.state["lastReflectedAt"], kNow);
  EXPECT_TRUE(engine.pending_evidence().empty());
}

TEST(TraitReviewRecord, RejectedOrEmptyVerdicts) {
  struct Case {
    const char* name;
    std::u16string verdict;
    const char* detail;
  };
  // Only a boolean true approves, so "yes" is a rejection. With no reason, or no object at all,
  // the detail falls back to the proposal's reason, collapsed to "grew fond".
  const Case cases[] = {
      {"rejected with a reason", u"{\"approved\":false,\"reason\":\"too   soon\"}", "too soon"},
      {"rejected without a reason", u"{\"approved\":\"yes\"}", "grew fond"},
      {"not an object", u"[1]", "grew fond"},
  };
  for (const Case& c : cases) {
    TraitEngine engine = engine_of();
    engine.defer_review(T);
    TraitReview review = engine.build_review(std::nullopt);
    ASSERT_FALSE(validate_trait_proposal(engine, review, proposal(quoted(kBlock + " He naps.")), kNow).has_value());
    const Json traits = engine.state["traits"];
    const ReviewOutcome outcome = engine.apply_review(review, c.verdict, kNow);
    EXPECT_FALSE(outcome.applied) << c.name;
    EXPECT_EQ(outcome.reason, u"verification_rejected") << c.name;
    EXPECT_EQ(js_text::to_utf8(outcome.detail), c.detail) << c.name;
    // A rejection keeps the version, traits and block, but it still advances the cursor, sets
    // lastReflectedAt and clears retryAt.
    EXPECT_EQ(outcome.version, 3) << c.name;
    EXPECT_EQ(engine.state["traits"], traits) << c.name;
    EXPECT_EQ(engine.state["currentBlock"], kBlock) << c.name;
    EXPECT_EQ(engine.state["evidenceCursor"]["throughAt"], T + 2) << c.name;
    EXPECT_EQ(engine.state["lastReflectedAt"], kNow) << c.name;
    EXPECT_EQ(engine.state["lastReviewActiveMs"], 5000.0) << c.name;
    EXPECT_EQ(engine.state["retryAt"], 0) << c.name;
  }

  // A verifier answer that is no JSON throws and leaves the engine as it was.
  TraitEngine engine = engine_of();
  TraitReview review = engine.build_review(std::nullopt);
  ASSERT_FALSE(validate_trait_proposal(engine, review, proposal(quoted(kBlock + " He naps.")), kNow).has_value());
  const Json before = engine.state;
  // Both an answer that is not JSON and one nested 100000 levels deep throw before anything is
  // written.
  EXPECT_THROW(engine.apply_review(review, u"approved!", kNow), std::runtime_error);
  EXPECT_THROW(engine.apply_review(review, std::u16string(100000, u'{'), kNow), std::runtime_error);
  EXPECT_EQ(engine.state, before);
}

}  // namespace
}  // namespace pimlet
