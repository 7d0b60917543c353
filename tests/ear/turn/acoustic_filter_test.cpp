/*
 * Checks the acoustic filter that decides whether transcribed text is backed by its audio.
 * acoustic_filter_verdict takes text, a stitched flag, speech milliseconds and PcmEvidence frame
 * counts, and returns either nothing (the text stands) or a verdict with a reason code and the
 * figures that reason reports. asr_acoustic_filter judges a committed phrase against a
 * CommitAcousticContext of clock, end-of-turn scores, flags, sample range and an optional earlier
 * score, and returns only the reason. The tests take their phrases from an eight-entry table read
 * through phrase_table_entry and phrase_list_contains.
 */
#include "ear/turn/acoustic_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>

namespace pimlet {
namespace {

// Evidence as the measurement would give it, with a 0.02 threshold.
PcmEvidence evidence(std::uint64_t samples, double peak, double active_peak, std::uint32_t active, std::uint32_t voiced,
                     std::uint32_t speechlike, double span_ms = 0.0, std::uint32_t tonal = 0, std::uint32_t hum = 0) {
  PcmEvidence e;
  e.samples = samples;
  e.peak_rms = peak;
  e.active_peak_rms = active_peak;
  e.threshold = 0.02;
  e.active_frames = active;
  e.voiced_frames = voiced;
  e.tonal_frames = tonal;
  e.hum_frames = hum;
  e.speechlike_frames = speechlike;
  e.active_span_ms = span_ms;
  return e;
}

TEST(AcousticPhraseTable, EntriesFillTheirRoles) {
  // Indices 0 to 7 are valid and 8 throws; entries 6 and 7 are single phrases, while other entries
  // may hold '|'-separated lists.
  for (std::uint32_t i = 0; i < 8; ++i) EXPECT_FALSE(phrase_table_entry(i).empty()) << i;
  EXPECT_EQ(phrase_table_entry(6).find('|'), std::string::npos);
  EXPECT_EQ(phrase_table_entry(7).find('|'), std::string::npos);
  EXPECT_THROW(phrase_table_entry(8), std::out_of_range);
  // Lists match whole phrases only: a prefix such as "u" or "thank", or the empty string, does not
  // count.
  EXPECT_TRUE(phrase_list_contains(2, "um"));
  EXPECT_FALSE(phrase_list_contains(2, "u"));
  EXPECT_FALSE(phrase_list_contains(2, ""));
  EXPECT_TRUE(phrase_list_contains(1, "thank you"));
  EXPECT_FALSE(phrase_list_contains(1, "thank"));
}

TEST(AcousticFilterVerdict, JudgesTextAgainstItsAudio) {
  const PcmEvidence none = evidence(0, 0.0, 0.0, 0, 0, 0);
  const PcmEvidence strong = evidence(8000, 0.08, 0.08, 4, 2, 3, 80.0);
  struct Case {
    const char* text;
    bool stitched;
    double speech_ms;
    PcmEvidence e;
    std::optional<std::uint32_t> reason;
    // Left at none for the reason 0, 1 and 3 cases, which carry no filter reason.
    std::optional<std::uint32_t> filter_reason = std::nullopt;
  };
  // With strong evidence, "Um, um... UM!" gets reason 1 while "um okay" passes. "Thank you." over
  // no audio gets reason 2 with filter reason 0 unless the text is stitched. For "okay" at 60 ms,
  // an active peak of 0.05 (ratio 2.5 to the 0.02 threshold) gives filter reason 2, while 0.025
  // with a 200 ms span gives 3. "hello" with no active frames passes at 202 ms but gets reason 3
  // at 201.9 ms; with no samples, or 0 ms, it passes.
  const Case cases[] = {
      {".", false, 500, strong, 0},
      {"  \xC3\xA9 ", false, 500, strong, 0},  // one accented letter
      {"?!", false, 500, strong, std::nullopt},
      {"\xF0\x9F\x98\x80", false, 500, strong, std::nullopt},  // a four-byte emoji
      {"a", false, 500, strong, std::nullopt},
      {"Um, um... UM!", false, 500, strong, 1},
      {"um okay", false, 500, strong, std::nullopt},
      {"Thank you.", false, 500, none, 2, 0},
      {"Thank you.", true, 500, none, std::nullopt},  // stitched text: no silence phrase verdict
      {"Thank you.", true, 150, evidence(3200, 0.03, 0.03, 3, 0, 0), 3},
      {"thank you", false, 100, evidence(3200, 0.03, 0.0205, 2, 0, 2, 40.0), 2, 1},
      {"okay", false, 60, evidence(3200, 0.05, 0.05, 5, 0, 5, 100.0), 2, 2},
      {"okay", false, 60, evidence(3200, 0.05, 0.025, 5, 0, 5, 200.0), 2, 3},
      {"okay", false, 200, evidence(3200, 0.05, 0.05, 2, 0, 2, 300.0), 2, 4},
      {"okay", false, 200, evidence(3200, 0.05, 0.05, 2, 1, 2, 300.0, 1), 3},  // periodic, yet too little audio
      {"okay", false, 300, evidence(3200, 0.05, 0.05, 2, 1, 2, 300.0, 1), std::nullopt},
      {"thank you", false, 300, evidence(3200, 0.05, 0.05, 5, 0, 5, 300.0), 2, 5},
      {"thank you", false, 300, evidence(3200, 0.05, 0.05, 5, 0, 5, 300.0, 0, 3), std::nullopt},  // hum
      {"hello", false, 150, strong, std::nullopt},  // 4 active, 3 speech-like, 2 voiced
      {"hello", false, 150, evidence(8000, 0.08, 0.08, 3, 3, 3), 3},
      {"hello", false, 150, evidence(8000, 0.08, 0.08, 4, 1, 3), 3},
      {"yes", true, 150, evidence(8000, 0.08, 0.08, 4, 1, 3), std::nullopt},  // short word: one voiced
      {"hello", false, 202, evidence(8000, 0.08, 0.08, 0, 0, 0), std::nullopt},
      {"hello", false, 201.9, evidence(8000, 0.08, 0.08, 0, 0, 0), 3},
      {"hello", false, 150, none, std::nullopt},
      {"hello", false, 0, evidence(8000, 0.08, 0.08, 0, 0, 0), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " " + std::to_string(c.speech_ms));
    const auto v = acoustic_filter_verdict(c.text, c.stitched, c.speech_ms, c.e);
    ASSERT_EQ(v.has_value(), c.reason.has_value());
    if (!v) continue;
    EXPECT_EQ(v->reason, *c.reason);
    EXPECT_EQ(v->filter_reason, c.filter_reason);
    // Reasons 0 and 1 carry no figures. Reason 2 carries the speech time and the peak ratio
    // (active peak over the 0.02 threshold). Reason 3 and above carry the speech time and the
    // three frame counts, but no ratio, span or filter reason.
    if (v->reason <= 1) {
      EXPECT_FALSE(v->speech_ms || v->active_span_ms || v->peak_ratio || v->active_frames || v->voiced_frames ||
                   v->speechlike_frames);
    } else if (v->reason == 2) {
      EXPECT_EQ(v->speech_ms, c.speech_ms);
      EXPECT_FALSE(v->active_frames || v->voiced_frames || v->speechlike_frames);
      ASSERT_TRUE(v->peak_ratio);
      EXPECT_DOUBLE_EQ(*v->peak_ratio, c.e.active_peak_rms / 0.02);
    } else {
      EXPECT_EQ(v->speech_ms, c.speech_ms);
      EXPECT_EQ(v->active_frames, c.e.active_frames);
      EXPECT_EQ(v->voiced_frames, c.e.voiced_frames);
      EXPECT_EQ(v->speechlike_frames, c.e.speechlike_frames);
      EXPECT_FALSE(v->peak_ratio || v->active_span_ms || v->filter_reason);
    }
  }
}

TEST(AcousticFilterVerdict, SilenceVerdictCarriesTheSpanOnlyForAcknowledgements) {
  // "you" is a silence phrase that is no acknowledgement: no span.
  const auto phrase = acoustic_filter_verdict("You", false, 500, evidence(0, 0.0, 0.0, 0, 0, 0, 60.0));
  ASSERT_TRUE(phrase);
  EXPECT_EQ(phrase->filter_reason, 0U);
  EXPECT_FALSE(phrase->active_span_ms);
  // An acknowledgement such as "okay" keeps its 100 ms active span in the verdict.
  const auto ack = acoustic_filter_verdict("okay", false, 50, evidence(3200, 0.05, 0.05, 5, 0, 5, 100.0));
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->active_span_ms, 100.0);

  // A zero threshold gives no peak ratio.
  PcmEvidence zero = evidence(3200, 0.05, 0.05, 5, 0, 5, 100.0);
  zero.threshold = 0.0;
  const auto v = acoustic_filter_verdict("okay", false, 50, zero);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->filter_reason, 2U);
  // The ratio would divide by the zero threshold, so it is absent, while filter reason 2 still
  // applies.
  EXPECT_FALSE(v->peak_ratio);
}

TEST(AcousticFilterVerdict, RefusesBadEvidence) {
  PcmEvidence nan_peak = evidence(10, 0.1, 0.1, 0, 0, 0);
  nan_peak.peak_rms = std::nan("");
  PcmEvidence too_long = evidence(19'200'001, 0.1, 0.1, 0, 0, 0);
  PcmEvidence frames = evidence(10, 0.1, 0.1, 0, 0, 1'000'001);
  // limit sits exactly at the sample and frame caps and is used by accepted cases, so the one-over
  // values above mark inclusive limits.
  PcmEvidence limit = evidence(19'200'000, 0.1, 0.1, 1'000'000, 0, 0);
  struct Case {
    std::string text;
    double speech_ms;
    PcmEvidence e;
    const char* message;
  };
  const Case cases[] = {
      {std::string(65537, 'a'), 100, limit, "Acoustic filter text exceeds 64 KiB"},
      {"hello", -1, limit, "Invalid acoustic evidence"},
      {"hello", INFINITY, limit, "Invalid acoustic evidence"},
      {"hello", 100, nan_peak, "Invalid acoustic evidence"},
      {"hello", 100, too_long, "Acoustic evidence limit"},
      {"hello", 100, frames, "Acoustic evidence limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      acoustic_filter_verdict(c.text, false, c.speech_ms, c.e);
      ADD_FAILURE() << "no throw";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // 65536 bytes is still accepted, so the text cap is inclusive.
  EXPECT_NO_THROW(acoustic_filter_verdict(std::string(65536, ' '), false, 100, limit));
}

TEST(AsrAcousticFilter, JudgesTheCommittedPhrase) {
  // Entry 6 is the phrase judged here; the cases using none vary only the context.
  const std::string judged = phrase_table_entry(6);
  const PcmEvidence none = evidence(0, 0.0, 0.0, 0, 0, 0);
  // A baseline that passes: 400 ms of speech, a valid end score of 0.8, and samples 16000 to
  // 48000.
  CommitAcousticContext base;
  base.now_ms = 5000;
  base.speech_ms = 400;
  base.end_score = 0.8;
  base.score_valid = true;
  base.start_sample = 16000;
  base.end_sample = 48000;
  struct Case {
    const char* name;
    std::string text;
    void (*change)(CommitAcousticContext&);
    PcmEvidence e;
    std::optional<std::uint32_t> verdict;
  };
  const auto keep = [](CommitAcousticContext&) {};
  // Text is trimmed before matching, so the padded phrase still gets reason 1 at 79 ms, and 79.9
  // ms is too short as well. An end score of 0.35 passes while 0.349 gives 2, unless score_valid
  // is false. flagged gives 3 unless flag_exempt is set. With 3 active frames, or 1 voiced frame
  // and no hum, the reason is 4; one hum frame lets the same evidence pass.
  const Case cases[] = {
      {"passes", judged, keep, none, std::nullopt},
      {"trimmed", "  " + judged + "\n", [](CommitAcousticContext& c) { c.speech_ms = 79; }, none, 1},
      {"other text", "Something else", [](CommitAcousticContext& c) { c.speech_ms = 10; }, none, std::nullopt},
      {"short", judged, [](CommitAcousticContext& c) { c.speech_ms = 79.9; }, none, 1},
      {"score at 0.35", judged, [](CommitAcousticContext& c) { c.end_score = 0.35; }, none, std::nullopt},
      {"low score", judged, [](CommitAcousticContext& c) { c.end_score = 0.349; }, none, 2},
      {"low score unusable", judged,
       [](CommitAcousticContext& c) {
         c.end_score = 0.1;
         c.score_valid = false;
       },
       none, std::nullopt},
      {"flagged", judged, [](CommitAcousticContext& c) { c.flagged = true; }, none, 3},
      {"flagged exempt", judged,
       [](CommitAcousticContext& c) {
         c.flagged = true;
         c.flag_exempt = true;
       },
       none, std::nullopt},
      {"few active", judged, keep, evidence(16000, 0.1, 0.1, 3, 3, 3, 60, 3), 4},
      {"not periodic", judged, keep, evidence(16000, 0.1, 0.1, 6, 1, 6, 120, 1), 4},
      {"voiced", judged, keep, evidence(16000, 0.1, 0.1, 6, 1, 6, 120, 1, 1), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommitAcousticContext ctx = base;
    c.change(ctx);
    EXPECT_EQ(asr_acoustic_filter(c.text, ctx, c.e), c.verdict);
  }
}

TEST(AsrAcousticFilter, EarlierTurnEndScoreRejectsClosingPhrases) {
  const std::string closing = phrase_table_entry(7);
  const std::string listed = phrase_table_entry(4).substr(0, phrase_table_entry(4).find('|'));
  const PcmEvidence none = evidence(0, 0.0, 0.0, 0, 0, 0);
  CommitAcousticContext base;
  base.now_ms = 5000;
  base.speech_ms = 400;
  base.start_sample = 16000;
  base.end_sample = 48000;
  // The earlier score: probability 0.9 at 4000 ms for samples 20000 to 30000, which overlaps the
  // committed range 16000 to 48000, 1000 ms before now.
  base.prior_score = AcousticPriorScore{0.9, 4000, 20000, 30000};
  struct Case {
    const char* name;
    std::string text;
    void (*change)(CommitAcousticContext&);
    std::optional<std::uint32_t> verdict;
  };
  // A listed phrase gets 0 only while the earlier score is strong, recent and overlapping.
  // Probability 0.49, a time of 3499 ms (1501 ms before now), a time after now, or a range that
  // only touches the committed one at 48000 or 16000 each let it pass. The closing phrase passes
  // at 0.85 though rejected at 0.9.
  const Case cases[] = {
      {"listed", listed, [](CommitAcousticContext&) {}, 0},
      {"listed, weak score", listed, [](CommitAcousticContext& c) { c.prior_score->probability = 0.49; }, std::nullopt},
      {"listed, old score", listed, [](CommitAcousticContext& c) { c.prior_score->time_ms = 3499; }, std::nullopt},
      {"listed, later score", listed, [](CommitAcousticContext& c) { c.prior_score->time_ms = 5001; }, std::nullopt},
      {"listed, other audio", listed,
       [](CommitAcousticContext& c) {
         c.prior_score->start_sample = 48000;
         c.prior_score->end_sample = 50000;
       },
       std::nullopt},
      {"listed, touching before", listed, [](CommitAcousticContext& c) { c.prior_score->end_sample = 16000; },
       std::nullopt},
      {"closing", closing, [](CommitAcousticContext&) {}, 0},
      {"closing, 0.85", closing, [](CommitAcousticContext& c) { c.prior_score->probability = 0.85; }, std::nullopt},
      {"closing, certain end", closing,
       [](CommitAcousticContext& c) {
         // A valid 0.995 end score timed at 4000 ms, the earlier score's own time, lets the
         // closing phrase pass; the same score timed at 3000 ms, in the next case, does not.
         c.score_valid = true;
         c.end_score = 0.995;
         c.late_score_ms = 4000;
       },
       std::nullopt},
      {"closing, stale certainty", closing,
       [](CommitAcousticContext& c) {
         c.score_valid = true;
         c.end_score = 0.995;
         c.late_score_ms = 3000;
       },
       0},
      {"comparison form is not enough", "thank you", [](CommitAcousticContext&) {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommitAcousticContext ctx = base;
    c.change(ctx);
    EXPECT_EQ(asr_acoustic_filter(c.text, ctx, none), c.verdict);
  }
}

TEST(AsrAcousticFilter, RefusesBadContext) {
  const PcmEvidence none = evidence(0, 0.0, 0.0, 0, 0, 0);
  // 2^53 is where doubles stop holding every integer exactly; each coordinate case sets a field to
  // this value.
  constexpr std::uint64_t kTooFar = std::uint64_t{1} << 53;
  struct Case {
    const char* name;
    void (*change)(CommitAcousticContext&);
    const char* message;
  };
  const Case cases[] = {
      {"now", [](CommitAcousticContext& c) { c.now_ms = std::nan(""); }, "Invalid acoustic evidence"},
      {"score", [](CommitAcousticContext& c) { c.end_score = -0.1; }, "Invalid acoustic evidence"},
      {"speech", [](CommitAcousticContext& c) { c.speech_ms = INFINITY; }, "Invalid acoustic evidence"},
      {"end", [](CommitAcousticContext& c) { c.end_sample = kTooFar; }, "Invalid acoustic coordinate"},
      {"prior time",
       [](CommitAcousticContext& c) {
         c.prior_score = AcousticPriorScore{0.5, -1, 0, 0};
       },
       "Invalid acoustic evidence"},
      {"prior sample",
       [](CommitAcousticContext& c) {
         c.prior_score = AcousticPriorScore{0.5, 1, kTooFar, 0};
       },
       "Invalid acoustic coordinate"},
      {"late score",
       [](CommitAcousticContext& c) {
         // A valid earlier score is set, so that only the NaN late_score_ms is wrong.
         c.prior_score = AcousticPriorScore{0.5, 1, 0, 0};
         c.late_score_ms = std::nan("");
       },
       "Invalid acoustic evidence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommitAcousticContext ctx;
    // Starts from defaults rather than a passing baseline, with the start sample one below
    // kTooFar; each case then breaks one field.
    ctx.start_sample = kTooFar - 1;
    c.change(ctx);
    try {
      asr_acoustic_filter("hello", ctx, none);
      ADD_FAILURE() << "no throw";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Oversized text throws std::length_error here too, with a default context.
  EXPECT_THROW(asr_acoustic_filter(std::string(65537, ' '), CommitAcousticContext{}, none), std::length_error);
}

}  // namespace
}  // namespace pimlet
