#pragma once

// Holds a transcript against the audio it came from, to drop text the recogniser produced on silence.

#include <cstdint>
#include <optional>
#include <string_view>

#include "ear/pcm/pcm_evidence.h"

namespace pimlet {

// Entry 0 to 7 of the acoustic phrase table; out of range for any other index.
const std::string& phrase_table_entry(std::uint32_t index);
// Whether `text` equals one "|"-separated alternative of entry `index` byte for byte.
bool phrase_list_contains(std::uint32_t index, std::string_view text);

// Reasons: 0 punctuation_only, 1 filler, 2 known_silence_hallucination, 3 short_non_speech.
struct AsrFilterVerdict {
  std::uint32_t reason = 0;
  // With reason 2: 0 no_raw_evidence, 1 weak_batch_acoustic, 2 tiny_ack, 3 weak_ack, 4 unvoiced_ack,
  // 5 non_speech_ack.
  std::optional<std::uint32_t> filter_reason;
  std::optional<double> speech_ms;
  std::optional<double> active_span_ms;
  std::optional<double> peak_ratio;
  std::optional<std::uint32_t> active_frames;
  std::optional<std::uint32_t> voiced_frames;
  std::optional<std::uint32_t> speechlike_frames;
};

std::string_view filter_reason_name(std::uint32_t reason);
std::string_view filter_classification(std::uint32_t reason);
std::string_view filter_detail_name(std::uint32_t filter_reason);

struct AcousticPriorScore {
  double probability = 0.0;
  double time_ms = 0.0;
  std::uint64_t start_sample = 0;
  std::uint64_t end_sample = 0;
};

struct CommitAcousticContext {
  double now_ms = 0.0;
  double speech_ms = 0.0;
  double end_score = 0.0;
  std::uint64_t start_sample = 0;
  std::uint64_t end_sample = 0;
  bool score_valid = false;
  bool flagged = false;
  bool flag_exempt = false;
  std::optional<AcousticPriorScore> prior_score;
  std::optional<double> late_score_ms;
};

// Code 0 to 4: which commit rejection rule applied.
using CommitFilterVerdict = std::optional<std::uint32_t>;

void check_acoustic_value(double value);
void check_acoustic_evidence(double speech_ms, const PcmEvidence& evidence);

// The filter run on every transcript of a turn.
std::optional<AsrFilterVerdict> acoustic_filter_verdict(std::string_view text, bool has_stitched_text, double speech_ms,
                                                        const PcmEvidence& evidence);
// The filter run on the text a turn is about to commit.
CommitFilterVerdict asr_acoustic_filter(std::string_view text, const CommitAcousticContext& context,
                                        const PcmEvidence& evidence);

// Text with Unicode white space removed from both ends.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace pimlet
