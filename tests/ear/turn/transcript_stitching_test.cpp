/*
 * Tests the ASR transcript stitcher and the repair helpers with table cases. request and stitched
 * build a pending request and a stored transcript with fixed identity and times, so each case
 * changes only what it checks. stitch_transcript is driven to each outcome code, to its timing
 * bookkeeping and to its input checks, which must throw before the stored transcript changes.
 * repair_word_match and repair_transcript are checked for the one-edit rule, for correction versus
 * repetition, and for refused gaps and oversized text.
 */
#include "ear/turn/transcript_stitching.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

namespace pimlet {
namespace {

// Builds a pending request with identity 1 and request_ms 900. The 900 reappears as
// changed_request_ms once a result from this request changes the stored text.
AsrPendingRequest request(AsrRequestKind kind, bool continuation, std::uint64_t start, std::uint64_t end) {
  AsrPendingRequest r;
  r.identity = 1;
  r.kind = kind;
  r.continuation = continuation;
  r.start_sample = start;
  r.end_sample = end;
  r.request_ms = 900;
  return r;
}

// Builds a stored transcript whose times (100, 100, 50 and 30) differ from what the tests pass in,
// so a test can tell which ones stitch_transcript overwrote.
StitchedTranscript stitched(std::string text, std::uint64_t start, std::uint64_t end) {
  StitchedTranscript s;
  s.text = std::move(text);
  s.start_sample = start;
  s.end_sample = end;
  s.first_ms = 100;
  s.changed_ms = 100;
  s.changed_request_ms = 50;
  s.run_ms = 30;
  return s;
}

// Each case stitches one result into a copy of before, then checks the outcome code, the
// suppressed and aligned flags and the text left behind. Code 0 is an empty result, 1 an aligned
// extension and 2 a commit that replaces. Codes 3 and 4 are suppressed results that keep the old
// text, 5 and 6 are restarts, and 7 and 8 are appends joined by one space, for rolling and
// continuation requests in turn.
TEST(StitchTranscript, ReachesEveryOutcome) {
  struct Case {
    const char* name;
    StitchedTranscript before;
    AsrPendingRequest req;
    bool commit;
    const char* text;
    std::int32_t code;
    bool suppressed;
    bool aligned;
    const char* after;  // the stitched text afterwards
  };
  const auto complete = stitched("I like the garden.", 16000, 32000);
  const Case cases[] = {
      {"empty", complete, request(kAsrRolling, false, 16000, 48000), false, "", 0, false, false, "I like the garden."},
      {"aligned", stitched("hello there", 0, 16000), request(kAsrRolling, false, 0, 32000), false,
       "hello there my friend", 1, false, true, "hello there my friend"},
      {"commit replaces", complete, request(kAsrEndpointTail, false, 16000, 48000), true, "purple monkeys", 2, false,
       false, "purple monkeys"},
      {"old rolling audio", complete, request(kAsrRolling, false, 20000, 32000), false, "something new", 3, true, false,
       "I like the garden."},
      {"old continuation audio", complete, request(kAsrPauseProbe, true, 20000, 30000), true, "something new", 3, true,
       false, "I like the garden."},
      {"one more word", complete, request(kAsrPauseProbe, true, 30000, 40000), false, "Purple", 4, true, true,
       "I like the garden."},
      {"rolling restart", complete, request(kAsrRolling, false, 16000, 48000), false,
       "purple monkeys dance wildly tonight", 5, false, false, "purple monkeys dance wildly tonight"},
      {"continuation restart", complete, request(kAsrPauseProbe, true, 12000, 48000), false,
       "purple monkeys dance wildly tonight near rivers", 6, false, false,
       "purple monkeys dance wildly tonight near rivers"},
      {"rolling append", complete, request(kAsrRolling, false, 30000, 48000), false,
       "purple monkeys dance wildly tonight", 7, false, false,
       "I like the garden. purple monkeys dance wildly tonight"},
      {"continuation append", complete, request(kAsrPauseProbe, true, 30000, 48000), false,
       "purple monkeys dance wildly tonight near rivers", 8, false, false,
       "I like the garden. purple monkeys dance wildly tonight near rivers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StitchedTranscript s = c.before;
    // The two 2000 arguments are t1 and t2, and 70 is the run time; all three differ from what
    // stitched() stores, so any overwrite is visible.
    const StitchOutcome out = stitch_transcript(s, c.req, c.commit, c.text, 2000, 2000, 70);
    EXPECT_EQ(out.code, c.code);
    EXPECT_EQ(out.suppressed, c.suppressed);
    EXPECT_EQ(out.aligned, c.aligned);
    EXPECT_EQ(s.text, c.after);
    // A result touches the transcript only when it is neither empty nor suppressed, and only then
    // does the stored span widen to cover the request. For example, complete's 16000 to 32000 with
    // the continuation restart request from 12000 to 48000 becomes 12000 to 48000.
    const bool touched = c.code != 0 && !c.suppressed;
    EXPECT_EQ(s.end_sample, touched ? std::max(*c.before.end_sample, c.req.end_sample) : *c.before.end_sample);
    EXPECT_EQ(s.start_sample, touched ? std::min(*c.before.start_sample, c.req.start_sample) : *c.before.start_sample);
    EXPECT_EQ(out.changed, s.text != c.before.text);
    // The change stamps follow the text, not the span: they move to 2000 and 70 only when the text
    // differs.
    EXPECT_EQ(s.changed_ms, out.changed ? 2000.0 : 100.0);
    EXPECT_EQ(s.run_ms, out.changed ? 70.0 : 30.0);
    // detail must be zero only for outcomes that are not aligned.
    if (!c.aligned) {
      EXPECT_EQ(out.detail, 0U);
    }
  }
}

// Stitching the same text again from a later, wider request widens the sample span but keeps the
// times of the last real change. That includes the 900 of the request that made the change rather
// than the later 1500.
TEST(StitchTranscript, KeepsTheTimesOfTheLastChange) {
  StitchedTranscript s;
  // t1 of 0: the first result is timed by t2.
  stitch_transcript(s, request(kAsrRolling, false, 0, 16000), false, "hello there", 0, 400, 30);
  EXPECT_EQ(s.first_ms, 400.0);
  EXPECT_EQ(s.changed_ms, 400.0);
  EXPECT_EQ(s.changed_request_ms, 900.0);
  EXPECT_EQ(s.start_sample, 0U);
  EXPECT_EQ(s.end_sample, 16000U);

  AsrPendingRequest later = request(kAsrRolling, false, 8000, 32000);
  later.request_ms = 1500;
  // Identical text gives changed false, yet the end sample still moves from 16000 to 32000 while
  // the start stays at the earlier 0.
  const StitchOutcome same = stitch_transcript(s, later, false, "hello there", 2000, 2000, 80);
  EXPECT_FALSE(same.changed);
  EXPECT_FALSE(same.suppressed);
  EXPECT_EQ(s.end_sample, 32000U);
  EXPECT_EQ(s.start_sample, 0U);
  EXPECT_EQ(s.changed_ms, 400.0);
  EXPECT_EQ(s.changed_request_ms, 900.0);
  EXPECT_EQ(s.run_ms, 30.0);

  // A first time stored as 0 is replaced by a later one.
  StitchedTranscript zero;
  stitch_transcript(zero, request(kAsrRolling, false, 0, 16000), false, "hi", 0, 0, 0);
  EXPECT_EQ(zero.first_ms, 0.0);
  // The later t1 of 700 fills the stored zero even though the text "hi" is unchanged.
  stitch_transcript(zero, request(kAsrRolling, false, 0, 32000), false, "hi", 700, 700, 0);
  EXPECT_EQ(zero.first_ms, 700.0);
}

// A sample number this large is expected to be refused. From 2^53 up, a double no longer holds
// every integer exactly.
constexpr std::uint64_t kTooFar = std::uint64_t{1} << 53;

// Each case spoils one input of an otherwise valid commit and expects the exact message. Checking
// the stored text, end sample and change time afterwards shows that the check ran before any
// write.
TEST(StitchTranscript, RefusesBadInputBeforeTouchingTheTranscript) {
  struct Case {
    const char* name;
    void (*spoil)(StitchedTranscript&, AsrPendingRequest&, std::string&, double&);
    const char* message;
  };
  // 65537 bytes is one past 64 KiB, for the new text and for the stored text alike.
  const Case cases[] = {
      {"long text", [](StitchedTranscript&, AsrPendingRequest&, std::string& t, double&) { t.assign(65537, 'a'); },
       "ASR stitch input exceeds 64 KiB"},
      {"long stitched",
       [](StitchedTranscript& s, AsrPendingRequest&, std::string&, double&) { s.text.assign(65537, 'a'); },
       "ASR stitch input exceeds 64 KiB"},
      {"request end", [](StitchedTranscript&, AsrPendingRequest& r, std::string&, double&) { r.end_sample = kTooFar; },
       "Invalid stitch sample"},
      {"stitched start",
       [](StitchedTranscript& s, AsrPendingRequest&, std::string&, double&) { s.start_sample = kTooFar; },
       "Invalid stitch sample"},
      {"t1", [](StitchedTranscript&, AsrPendingRequest&, std::string&, double& t1) { t1 = -1; }, "Invalid stitch time"},
      {"request time",
       [](StitchedTranscript&, AsrPendingRequest& r, std::string&, double&) { r.request_ms = std::nan(""); },
       "Invalid stitch time"},
      {"stored time", [](StitchedTranscript& s, AsrPendingRequest&, std::string&, double&) { s.run_ms = INFINITY; },
       "Invalid stitch time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StitchedTranscript s = stitched("keep me", 0, 16000);
    AsrPendingRequest r = request(kAsrEndpointTail, false, 0, 32000);
    std::string text = "replace me";
    double t1 = 10;
    c.spoil(s, r, text, t1);
    // before is copied after spoiling, so a spoiled stored field counts as the starting state.
    const StitchedTranscript before = s;
    try {
      stitch_transcript(s, r, true, text, t1, 10, 10);
      // Reached only when the call did not throw.
      ADD_FAILURE() << "no throw";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(s.text, before.text);
    EXPECT_EQ(s.end_sample, before.end_sample);
    EXPECT_EQ(s.changed_ms, before.changed_ms);
  }
  // An append that outgrows the limit fails whole.
  StitchedTranscript big = stitched(std::string(40000, 'a'), 0, 16000);
  // 40000 stored bytes plus 40000 new ones exceed 65536, so the append throws std::length_error,
  // and the stored 40000 bytes and end sample 16000 stay as they were.
  EXPECT_THROW(
      stitch_transcript(big, request(kAsrRolling, false, 8000, 32000), false, std::string(40000, 'b'), 1, 1, 1),
      std::length_error);
  EXPECT_EQ(big.text.size(), 40000U);
  EXPECT_EQ(big.end_sample, 16000U);
}

// text must be a single word, compared against the last word of source after case and trailing
// punctuation are ignored. One insertion, deletion or substitution is allowed, but a three-letter
// word must match exactly, and empty input on either side never matches.
TEST(RepairWordMatch, AcceptsOneEditOfTheLastWord) {
  struct Case {
    const char* source;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"set it to temprature", "temperature", true},   // one insertion
      {"set it to temperature", "Temprature!", true},  // one deletion
      {"paint it turquois", "turquoise", true},
      {"call the plumber", "plumbar", true},  // one substitution
      {"the cut", "cat", false},              // too short for an edit
      {"the cat", "Cat.", true},              // equal
      {"the plumber", "plumbers", true},
      {"the plumber", "plumbing", false},     // two edits
      {"the plumber", "xplumberx", false},    // lengths differ by 2
      {"the plumber", "the plumber", false},  // more than one word
      {"", "cat", false},
      {"cat", "", false},
      {"abcdef", "abdcef", false},  // a swap is two edits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repair_word_match(c.source, c.text), c.match) << c.source << " / " << c.text;
  }
}

// The last braced value is gap_ms. At 40 ms, inside the default window, the result is rule 4: a
// one-edit correction of the last word that carries both refs through.
TEST(RepairTranscript, CorrectsOrRevisesTheSource) {
  const RepairWindows windows;
  RepairSource previous{7, "paint it turquois", true, true, false, 1, 40};
  auto quick = repair_transcript(windows, previous, 9, "turquoise");
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->action, 0);
  EXPECT_EQ(quick->rule, 4);
  EXPECT_EQ(quick->text, "turquoise");
  EXPECT_EQ(quick->source_ref, 7U);
  EXPECT_EQ(quick->new_ref, 9U);
  EXPECT_FALSE(quick->alignment_kind);

  previous.gap_ms = 60;  // past the correction window: alignment decides
  const auto slow = repair_transcript(windows, previous, 9, "turquoise");
  // At 60 ms the test accepts either no repair or one made by alignment under another rule.
  EXPECT_TRUE(!slow || (slow->rule != 4 && slow->alignment_kind));

  // Saying the same again is a repetition.
  RepairSource current{3, "Paint it blue.", false, true, std::nullopt, 0, 100};
  // A repeat that differs only in case and final period gives rule 5 with the new text.
  const auto again = repair_transcript(windows, current, 4, "paint it blue");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->action, 0);
  EXPECT_EQ(again->rule, 5);
  EXPECT_EQ(again->text, "paint it blue");
  EXPECT_TRUE(again->alignment_kind);

  current.text.clear();
  // With the source text empty there is nothing to repeat or correct, so no repair comes back.
  EXPECT_FALSE(repair_transcript(windows, current, 4, "paint it blue"));
}

// A NaN or negative gap throws std::invalid_argument. Text over 65536 bytes on either side throws
// std::length_error.
TEST(RepairTranscript, RefusesBadInput) {
  const RepairWindows windows;
  RepairSource source{1, "hello", false, true, std::nullopt, 0, std::nan("")};
  EXPECT_THROW(repair_transcript(windows, source, 2, "hello"), std::invalid_argument);
  source.gap_ms = -1;
  EXPECT_THROW(repair_transcript(windows, source, 2, "hello"), std::invalid_argument);
  // The gap is reset to 0 so that only the length checks can fail.
  source.gap_ms = 0;
  EXPECT_THROW(repair_transcript(windows, source, 2, std::string(65537, 'a')), std::length_error);
  source.text.assign(65537, 'a');
  EXPECT_THROW(repair_transcript(windows, source, 2, "hello"), std::length_error);
}

}  // namespace
}  // namespace pimlet
