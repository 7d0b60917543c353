#pragma once

// Folds each new result of a turn into its stitched transcript, and repairs a committed transcript with
// the user's next utterance.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ear/turn/asr_pending_request.h"

namespace pimlet {

struct StitchedTranscript {
  std::string text;
  std::optional<std::uint64_t> end_sample;
  std::optional<std::uint64_t> start_sample;
  std::optional<double> first_ms;
  std::optional<double> changed_ms;
  std::optional<double> changed_request_ms;
  std::optional<double> run_ms;
};

// Codes: 0 empty text, 1 aligned, 2 replaced by a commit, 3 suppressed as old audio, 4 suppressed as a
// one-word continuation, 5/6 replaced by a rolling/continuation result, 7/8 appended rolling/continuation.
struct StitchOutcome {
  std::int32_t code = 0;
  std::int32_t mode = 0;
  bool aligned = false;
  std::uint64_t detail = 0;
  bool suppressed = false;
  bool changed = false;
};

void check_stitch_time(double ms);
void check_stitch_sample(std::uint64_t sample);

StitchOutcome stitch_transcript(StitchedTranscript& stitched, const AsrPendingRequest& request, bool commit_requested,
                                std::string_view text, double t1, double t2, double t3);

struct RepairWindows {
  double general_ms = 680.0;
  double unfinished_ms = 1200.0;
  double flagged_ms = 2500.0;
  double correction_ms = 50.0;
};

struct RepairSource {
  std::uint64_t turn_ref = 0;
  std::string text;
  bool from_previous = false;
  bool within_general = false;
  std::optional<bool> previous_unfinished;
  // 0 current turn, 1 general window, 2 unfinished-text window, 3 flagged window.
  std::int32_t reason = 0;
  double gap_ms = 0.0;
};

struct RepairOutcome {
  // 0 the new text stands, 1 revises the current turn, 2 revises the previous committed turn.
  std::int32_t action = 0;
  std::uint64_t source_ref = 0;
  std::uint64_t new_ref = 0;
  std::string text;
  // 0 to 3 the source's reason, 4 a one-word correction, 5 a repetition.
  std::int32_t rule = 0;
  std::optional<std::int32_t> alignment_kind;
};

// Whether the new text is a one-word correction of the source text's last word.
bool repair_word_match(std::string_view source_text, std::string_view new_text);

std::optional<RepairOutcome> repair_transcript(const RepairWindows& windows, const RepairSource& source,
                                               std::uint64_t new_ref, std::string_view new_text);

}  // namespace pimlet
