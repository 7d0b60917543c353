/*
 * Checks a recogniser transcript against numeric audio evidence and says whether to drop it, and
 * why. acoustic_filter_verdict runs on each transcript: after validating all inputs it tries
 * punctuation-only text, repeated fillers, known phrases heard over weak audio, and short speech
 * lacking voiced frames, in that order, and the first rule that matches decides.
 * asr_acoustic_filter runs at commit time and adds a recent prior score and an end score to the
 * evidence. Both match text against phrase lists that are decoded once into a static table and
 * compared one whole "|"-separated alternative at a time.
 */
#include "ear/turn/acoustic_filter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string>

#include "ear/turn/scrambled_text.h"
#include "ear/turn/transcript_normalization.h"
#include "ear/turn/utterance_ending.h"

namespace pimlet {

namespace {

// Only reason is set; every optional detail stays empty until a rule fills in what it measured.
AsrFilterVerdict verdict(std::uint32_t reason) {
  AsrFilterVerdict v;
  v.reason = reason;
  return v;
}

// Checked against the untrimmed input, before any trimming or normalising work is done.
constexpr std::size_t kMaxText = 65536;
// 2^53 - 1, the largest count that doubles still hold exactly; sample coordinates above it are
// rejected.
constexpr std::uint64_t kMaxCoordinate = (std::uint64_t{1} << 53) - 1;

// How the entries are used below: 0 and 1 are phrases heard over silence, 2 fillers, 3 short words
// that pass with weaker voicing, 5 acknowledgements, and 4, 6 and 7 commit-time phrases. Entries
// 4, 6 and 7 keep capitals and periods because they are compared with trimmed text, not with the
// comparison form.
constexpr auto kEntry0 = scramble("thank you|thanks for watching|thank you for watching|please subscribe|bye|you");
constexpr auto kEntry1 = scramble("okay|ok|yeah|yes|thank you|thanks|mm hmm");
constexpr auto kEntry2 = scramble("um|uh|hmm|mm|ah|er|oh");
constexpr auto kEntry3 = scramble("no|yes|ok|hi|go|stop|yeah|sure");
constexpr auto kEntry4 = scramble("Thank you.|Thanks.|Bye.");
constexpr auto kEntry5 = scramble("okay|ok|yeah|yes|mm hmm|right|sure");
constexpr auto kEntry6 = scramble("Yes.");
constexpr auto kEntry7 = scramble("Goodbye.");

// A function-local static, so every entry is decoded once, on first use, and its initialisation is
// thread-safe under C++11.
const std::array<std::string, 8>& phrase_table() {
  static const std::array<std::string, 8> table{kEntry0.decode(), kEntry1.decode(), kEntry2.decode(), kEntry3.decode(),
                                                kEntry4.decode(), kEntry5.decode(), kEntry6.decode(), kEntry7.decode()};
  return table;
}

bool finite_non_negative(double v) { return std::isfinite(v) && v >= 0.0; }

// Rounds the fraction up, then raises it to the minimum: 5 active frames * 0.5 = 2.5 gives 3,
// while 2 frames * 0.5 = 1 gives 2.
std::uint32_t at_least(double fraction_of, std::uint32_t minimum) {
  return std::max(static_cast<std::uint32_t>(std::ceil(fraction_of)), minimum);
}

}  // namespace

// Throws out_of_range instead of reading past the eight entries.
const std::string& phrase_table_entry(std::uint32_t index) {
  if (index >= 8) throw std::out_of_range("Acoustic phrase table index");
  return phrase_table()[index];
}

// When no bar is left, substr(0, npos) is the whole remaining alternative. For "um|uh" and "uh",
// "um" fails, the prefix "um|" is removed, and "uh" then matches.
bool phrase_list_contains(std::uint32_t index, std::string_view text) {
  std::string_view list = phrase_table_entry(index);
  while (true) {
    const std::size_t bar = list.find('|');
    if (list.substr(0, bar) == text) return true;
    if (bar == std::string_view::npos) return false;
    list.remove_prefix(bar + 1);
  }
}

std::string_view filter_reason_name(std::uint32_t reason) {
  static constexpr std::array<std::string_view, 4> names{"punctuation_only", "filler", "known_silence_hallucination",
                                                         "short_non_speech"};
  return reason < names.size() ? names[reason] : std::string_view{};
}

// Reasons 0 and 1 count as non_speech; every other code, unknown ones included, counts as
// hallucination.
std::string_view filter_classification(std::uint32_t reason) { return reason <= 1 ? "non_speech" : "hallucination"; }

std::string_view filter_detail_name(std::uint32_t filter_reason) {
  static constexpr std::array<std::string_view, 6> names{"no_raw_evidence", "weak_batch_acoustic", "tiny_ack",
                                                         "weak_ack",        "unvoiced_ack",        "non_speech_ack"};
  return filter_reason < names.size() ? names[filter_reason] : std::string_view{};
}

// The backward scan stops at begin, so text made only of white space comes out empty.
std::string_view trim_unicode_space(std::string_view text) {
  const std::size_t begin = utf8_skip_space(text, 0);
  const std::size_t end = utf8_trim_space_back(text, text.size(), begin);
  return text.substr(begin, end - begin);
}

void check_acoustic_value(double value) {
  if (!finite_non_negative(value)) throw std::invalid_argument("Invalid acoustic evidence");
}

// Every double must be finite and non-negative, and each frame count may be at most 1,000,000.
// This keeps NaN out of every comparison below and keeps the frame fractions and the hum plus
// tonal sum far from overflow.
void check_acoustic_evidence(double speech_ms, const PcmEvidence& e) {
  for (const double v : {speech_ms, e.peak_rms, e.active_peak_rms, e.threshold, e.active_span_ms}) {
    check_acoustic_value(v);
  }
  constexpr std::uint32_t kMaxFrames = 1'000'000;
  if (e.samples > kPcmEvidenceMaxSamples || e.active_frames > kMaxFrames || e.voiced_frames > kMaxFrames ||
      e.tonal_frames > kMaxFrames || e.hum_frames > kMaxFrames || e.speechlike_frames > kMaxFrames) {
    throw std::length_error("Acoustic evidence limit");
  }
}

// Validation throws before any rule is tried. Each rule returns at once, and nullopt means the
// text is kept.
std::optional<AsrFilterVerdict> acoustic_filter_verdict(std::string_view text, bool has_stitched_text, double speech_ms,
                                                        const PcmEvidence& e) {
  if (text.size() > kMaxText) throw std::length_error("Acoustic filter text exceeds 64 KiB");
  const std::string_view trimmed = trim_unicode_space(text);
  check_acoustic_evidence(speech_ms, e);

  if (!trimmed.empty()) {
    // The UTF-8 lead byte gives the length of the first code point: below 0x80 is 1 byte, 110xxxxx
    // is 2, 1110xxxx is 3, anything else is 4.
    const auto lead = static_cast<unsigned char>(trimmed[0]);
    const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : 4;
    // OR-ing 0x20 folds ASCII upper case into lower case, so only ASCII letters and digits count;
    // a lone "é" or "…" takes reason 0, while a lone 4-byte code point never does.
    const bool alnum = (lead >= '0' && lead <= '9') || ((lead | 0x20) >= 'a' && (lead | 0x20) <= 'z');
    if (length <= 3 && trimmed.size() == length && !alnum) return verdict(0);
  }

  const std::string c = comparison_form(text);
  const std::string_view w = std::string_view(c).substr(0, c.find(' '));
  // A filler verdict needs every space-separated word to equal the first one: "um um um" gets
  // reason 1, "um okay" falls through.
  if (phrase_list_contains(2, w)) {
    bool all_same = true;
    std::string_view rest = c;
    while (all_same && !rest.empty()) {
      const std::size_t space = rest.find(' ');
      all_same = rest.substr(0, space) == w;
      rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
    }
    if (all_same) return verdict(1);
  }

  // Computed on the whole comparison form, so the text must be a list alternative in full, not
  // merely contain one.
  const bool in1 = phrase_list_contains(1, c);
  const bool in5 = phrase_list_contains(5, c);
  // Only text that arrives before anything is stitched is checked against the silence phrases.
  if (!has_stitched_text && (phrase_list_contains(0, c) || in1)) {
    // Audio counts as periodic with any tonal frame, or with hum in at least half the active
    // frames and at least 2; with 10 active frames that takes 5 hum frames.
    const bool periodic = e.tonal_frames > 0 || e.hum_frames >= at_least(e.active_frames * 0.5, 2);
    std::optional<std::uint32_t> rule;
    // Rules are tried in order and map to filter_detail_name: 0 no active peak and overall peak
    // under 55% of the threshold, 1 under 160 ms with the active peak under 105% of it. Rules 2 to
    // 4 apply only to entry-5 acknowledgements. Rule 5 needs an entry-1 phrase over at least 4
    // active frames that are not periodic.
    if (e.active_peak_rms <= 0.0 && e.threshold * 0.55 > e.peak_rms) {
      rule = 0;
    } else if (speech_ms < 160.0 && e.active_peak_rms < e.threshold * 1.05) {
      rule = 1;
    } else if (in5 && speech_ms <= 80.0 && e.active_span_ms <= 120.0) {
      rule = 2;
    } else if (in5 && speech_ms <= 80.0 && e.active_peak_rms < e.threshold * 1.5) {
      rule = 3;
    } else if (in5 && speech_ms <= 260.0 && e.active_frames > 0 && !periodic) {
      rule = 4;
    } else if (in1 && e.active_frames >= 4 && !periodic) {
      rule = 5;
    }
    if (rule) {
      AsrFilterVerdict v = verdict(2);
      v.filter_reason = rule;
      v.speech_ms = speech_ms;
      if (in1) v.active_span_ms = e.active_span_ms;
      // The ratio is left out when the threshold is zero, which avoids dividing by it.
      if (e.threshold > 0.0) v.peak_ratio = e.active_peak_rms / e.threshold;
      return v;
    }
  }

  // Applies only to speech between 0 and 202 ms, both exclusive, with audio present. Eight active
  // frames need 3 voiced and 6 speechlike frames, or 1 voiced and 5 speechlike for an entry-3
  // word; fewer than 4 active frames is always reason 3.
  if (speech_ms > 0.0 && speech_ms < 202.0 && e.samples > 0) {
    std::uint32_t voiced_needed = 0;
    std::uint32_t speechlike_needed = 0;
    if (phrase_list_contains(3, c)) {
      voiced_needed = 1;
      speechlike_needed = at_least(e.active_frames * 0.6, 3);
    } else {
      voiced_needed = at_least(e.active_frames * 0.375, 2);
      speechlike_needed = at_least(e.active_frames * 0.75, 3);
    }
    if (e.active_frames >= 4 && e.speechlike_frames >= speechlike_needed && e.voiced_frames >= voiced_needed) {
      return std::nullopt;
    }
    AsrFilterVerdict v = verdict(3);
    v.speech_ms = speech_ms;
    v.active_frames = e.active_frames;
    v.voiced_frames = e.voiced_frames;
    v.speechlike_frames = e.speechlike_frames;
    return v;
  }
  return std::nullopt;
}

// Returns code 0 when a recent prior score covers the same audio. Otherwise codes 1 to 4 apply
// only when the text is exactly entry 6, and nullopt keeps the text.
CommitFilterVerdict asr_acoustic_filter(std::string_view text, const CommitAcousticContext& ctx, const PcmEvidence& e) {
  if (text.size() > kMaxText) throw std::length_error("Acoustic filter text exceeds 64 KiB");
  const std::string_view trimmed = trim_unicode_space(text);
  check_acoustic_evidence(ctx.speech_ms, e);
  check_acoustic_value(ctx.now_ms);
  check_acoustic_value(ctx.end_score);
  if (ctx.start_sample > kMaxCoordinate || ctx.end_sample > kMaxCoordinate) {
    throw std::out_of_range("Invalid acoustic coordinate");
  }
  if (ctx.prior_score) {
    const AcousticPriorScore& prior = *ctx.prior_score;
    check_acoustic_value(prior.probability);
    check_acoustic_value(prior.time_ms);
    if (prior.start_sample > kMaxCoordinate || prior.end_sample > kMaxCoordinate) {
      throw std::out_of_range("Invalid acoustic coordinate");
    }
    if (ctx.late_score_ms) check_acoustic_value(*ctx.late_score_ms);
    // The end score is certain only when it is valid, lies in [0.99, 1], and came from a late
    // score that is not in the future and at most 1500 ms old.
    const bool certain = ctx.score_valid && ctx.end_score >= 0.99 && ctx.end_score <= 1.0 && ctx.late_score_ms &&
                         *ctx.late_score_ms <= ctx.now_ms && ctx.now_ms - *ctx.late_score_ms <= 1500.0;
    // Entry-4 text needs a prior probability of at least 0.5; entry-7 text needs more than 0.85
    // and an end score that is not certain. The prior must also be at most 1, at most 1500 ms old,
    // and its half-open sample range must overlap this one: [100, 200) and [200, 300) do not.
    const bool applies = (phrase_list_contains(4, trimmed) && prior.probability >= 0.5) ||
                         (trimmed == phrase_table_entry(7) && prior.probability > 0.85 && !certain);
    // Coordinates are at most 2^53 - 1, so the signed comparison is the unsigned one.
    if (applies && prior.probability <= 1.0 && prior.time_ms <= ctx.now_ms && ctx.now_ms - prior.time_ms <= 1500.0 &&
        prior.end_sample > ctx.start_sample && prior.start_sample < ctx.end_sample) {
      return 0U;
    }
  }
  // A byte comparison of the trimmed text, so case and the final period must match.
  if (trimmed != phrase_table_entry(6)) return std::nullopt;
  // The checks run in order, and the first failing one gives the code: under 80 ms of speech, a
  // valid end score below 0.35, a flag with no exemption, then weak frames. Evidence with no
  // samples skips only the frame check.
  if (ctx.speech_ms < 80.0) return 1U;
  if (ctx.score_valid && ctx.end_score < 0.35) return 2U;
  if (ctx.flagged && !ctx.flag_exempt) return 3U;
  if (e.samples == 0) return std::nullopt;
  if (e.active_frames < 4 || e.hum_frames + e.tonal_frames < 2) return 4U;
  return std::nullopt;
}

}  // namespace pimlet
