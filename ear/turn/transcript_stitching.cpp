/*
 * Merges each speech-recognition result for a turn into the turn's running transcript, and decides
 * whether new text revises an earlier transcript. stitch_transcript validates every input before
 * it writes anything. It then drops rolling or continuation results for audio that is already
 * covered, and either takes a commit result whole or aligns the new text against the stitched
 * text. When alignment finds nothing, it replaces the text or appends to it, then widens the
 * shared StitchedTranscript's sample range and timestamps. repair_transcript takes a RepairSource,
 * such as the one choose_repair_text builds. It reports a one-word correction, a repetition or a
 * revised aligned text.
 */
#include "ear/turn/transcript_stitching.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "ear/turn/transcript_alignment.h"
#include "ear/turn/transcript_normalization.h"
#include "ear/turn/utterance_ending.h"

namespace pimlet {

namespace {

// Byte cap on the stored text, the incoming text and the stitched result, so appending can never
// grow the transcript past it.
constexpr std::size_t kMaxText = 65536;
// 2^53 − 1 is the largest integer a double holds exactly; any sample index above it is rejected.
constexpr std::uint64_t kMaxSample = (std::uint64_t{1} << 53) - 1;
constexpr std::int32_t kAlignNothing = 11;

// One substitution, insertion or deletion, found by one forward walk.
bool one_edit_apart(std::string_view a, std::string_view b) {
  // Puts the longer string in a, so a mismatch only ever skips forward in a.
  if (a.size() < b.size()) std::swap(a, b);
  if (a.size() - b.size() > 1) return false;
  std::size_t i = 0;
  std::size_t j = 0;
  bool skipped = false;
  while (i < a.size() && j < b.size()) {
    if (a[i] == b[j]) {
      ++i;
      ++j;
      continue;
    }
    // The first mismatch is spent as the one edit: skip a character of a for an insertion, or of
    // both strings for a substitution when lengths are equal. Example: "hello" against "helo"
    // mismatches at index 3, skips a's 'l', then matches "o".
    if (skipped) return false;
    skipped = true;
    ++i;
    if (a.size() == b.size()) ++j;
  }
  // Leftover characters can only be one extra character at the end of a, which counts as the
  // allowed edit. Identical strings also return true.
  return true;
}

}  // namespace

// Any kind outside the four listed returns an empty view.
std::string_view asr_request_kind_name(AsrRequestKind kind) {
  switch (kind) {
    case kAsrRolling:
      return "rolling";
    case kAsrPauseProbe:
      return "pause_probe";
    case kAsrEndpointTail:
      return "endpoint_tail";
    case kAsrSpeculativeTimeout:
      return "speculative_timeout";
    default:
      return {};
  }
}

// Rejects NaN, the infinities and negative values.
void check_stitch_time(double ms) {
  if (!std::isfinite(ms) || ms < 0.0) throw std::invalid_argument("Invalid stitch time");
}

void check_stitch_sample(std::uint64_t sample) {
  if (sample > kMaxSample) throw std::out_of_range("Invalid stitch sample");
}

// Every check comes before any write, so a throw leaves stitched unchanged.
StitchOutcome stitch_transcript(StitchedTranscript& stitched, const AsrPendingRequest& request, bool commit_requested,
                                std::string_view text, double t1, double t2, double t3) {
  if (stitched.text.size() > kMaxText || text.size() > kMaxText) {
    throw std::length_error("ASR stitch input exceeds 64 KiB");
  }
  check_stitch_sample(request.start_sample);
  check_stitch_sample(request.end_sample);
  if (stitched.end_sample) check_stitch_sample(*stitched.end_sample);
  if (stitched.start_sample) check_stitch_sample(*stitched.start_sample);
  for (const double t : {t1, t2, t3, request.request_ms}) check_stitch_time(t);
  for (const auto& t : {stitched.first_ms, stitched.changed_ms, stitched.changed_request_ms, stitched.run_ms}) {
    if (t) check_stitch_time(*t);
  }

  StitchOutcome out;
  if (text.empty()) return out;
  const bool rolling = request.kind == kAsrRolling;
  const bool continuation = request.continuation;
  // Rolling and continuation results must reach past the stitched end. With a stitched end of
  // 48000, a request ending at 48000 is suppressed with code 3. With no stitched end, only a
  // request ending at 0 is suppressed.
  if ((rolling || continuation) && request.end_sample <= stitched.end_sample.value_or(0)) {
    out.code = 3;
    out.suppressed = true;
    return out;
  }

  std::string candidate;
  // A commit result that is neither rolling nor continuation replaces the transcript outright,
  // with no alignment.
  if (!rolling && !continuation && commit_requested) {
    candidate = std::string(text);
    out.code = 2;
  } else {
    // Needs both stored bounds, with the request starting strictly between them.
    const bool inside = stitched.start_sample && stitched.end_sample && *stitched.start_sample < request.start_sample &&
                        request.start_sample < *stitched.end_sample;
    const bool forward = !rolling && continuation;
    const int mode = rolling || continuation ? 4 : 0;
    const std::uint32_t options = (forward ? kAlignForward : 0U) | (inside ? kAlignInside : 0U);
    AlignmentResult aligned = align_transcripts(stitched.text, text, mode, options);
    candidate = std::move(aligned.text);
    out.code = 1;
    out.aligned = true;
    out.mode = aligned.kind;
    out.detail = aligned.overlap_words.value_or(0);
    // Fallback path: alignment matched nothing, earlier text exists and the result extends a
    // rolling or continuation run.
    if (aligned.kind == kAlignNothing && !stitched.text.empty() && (rolling || continuation)) {
      // Example: stitched "turn left" does not end open, and "turn left now" has 3 words, which is
      // at most 2 + 1. The new text is suppressed with code 4 and stitched is left untouched.
      if (continuation && !classify_utterance_ending(stitched.text).ends_open() &&
          comparison_word_count(stitched.text) + 1 >= comparison_word_count(text)) {
        return StitchOutcome{4, out.mode, out.aligned, out.detail, true, false};
      }
      // A request starting at or before the stitched start covers the same audio from its
      // beginning, so its text replaces the old text.
      if (stitched.start_sample && request.start_sample <= *stitched.start_sample) {
        candidate = std::string(text);
        out.code = rolling ? 5 : 6;
      } else {
        std::string joined = stitched.text;
        joined += ' ';
        joined += text;
        candidate = join_normalize(joined);
        out.code = rolling ? 7 : 8;
      }
      out.aligned = false;
      out.detail = 0;
    }
  }
  // Checked before the move, so an oversized result also leaves stitched untouched.
  if (candidate.size() > kMaxText) throw std::length_error("ASR stitched text exceeds 64 KiB");

  out.changed = candidate != stitched.text;
  // The reference time is t1, or t2 when t1 is zero.
  const double b = t1 != 0.0 ? t1 : t2;
  stitched.text = std::move(candidate);
  stitched.end_sample = std::max(stitched.end_sample.value_or(0), request.end_sample);
  stitched.start_sample =
      stitched.start_sample ? std::min(*stitched.start_sample, request.start_sample) : request.start_sample;
  // Set on the first stitch, or again while it is still zero.
  if (!stitched.first_ms || *stitched.first_ms == 0.0) stitched.first_ms = b;
  // The change times move only when the text changed, or when none were recorded yet.
  if (out.changed || !stitched.changed_ms) {
    stitched.changed_ms = b;
    stitched.changed_request_ms = request.request_ms;
    stitched.run_ms = t3;
  }
  return out;
}

bool repair_word_match(std::string_view source_text, std::string_view new_text) {
  const std::string a = comparison_form(source_text);
  const std::string b = comparison_form(new_text);
  if (a.empty() || b.empty() || b.find(' ') != std::string::npos) return false;
  const std::size_t space = a.rfind(' ');
  const std::string_view w = space == std::string::npos ? std::string_view(a) : std::string_view(a).substr(space + 1);
  if (w == b) return true;
  if (w.size() < 5 || b.size() < 5) return false;
  const std::size_t diff = w.size() > b.size() ? w.size() - b.size() : b.size() - w.size();
  return diff <= 1 && one_edit_apart(w, b);
}

std::optional<RepairOutcome> repair_transcript(const RepairWindows& windows, const RepairSource& source,
                                               std::uint64_t new_ref, std::string_view new_text) {
  if (source.text.size() > kMaxText || new_text.size() > kMaxText) {
    throw std::length_error("Repair transcript exceeds 64 KiB");
  }
  if (!std::isfinite(source.gap_ms) || source.gap_ms < 0.0) throw std::invalid_argument("Invalid repair time");
  if (source.text.empty()) return std::nullopt;
  // The fast path applies only to a previous turn within correction_ms. Action 0 with rule 4 means
  // the new text stands as a correction.
  if (source.from_previous && source.gap_ms <= windows.correction_ms && repair_word_match(source.text, new_text)) {
    return RepairOutcome{0, source.turn_ref, new_ref, std::string(new_text), 4, std::nullopt};
  }
  // The alignment mode depends on whether the source lies within the general window.
  AlignmentResult aligned = align_transcripts(source.text, new_text, source.within_general ? 2 : 1, 0);
  const std::string source_form = comparison_form(source.text);
  const std::string aligned_form = comparison_form(aligned.text);
  // An empty comparison form on either side never counts as a difference.
  const bool differs = !source_form.empty() && !aligned_form.empty() && source_form != aligned_form;
  // Covered without any difference means a repetition: rule 5, and the new text stands.
  if (aligned.covered.value_or(false) && !differs) {
    return RepairOutcome{0, source.turn_ref, new_ref, std::string(new_text), 5, aligned.kind};
  }
  if (aligned.kind == kAlignNothing || !differs) return std::nullopt;
  // Revises the previous turn (action 2) or the current one (action 1), carrying the source's
  // reason as the rule.
  return RepairOutcome{source.from_previous ? 2 : 1, source.turn_ref, new_ref,
                       std::move(aligned.text),      source.reason,   aligned.kind};
}

}  // namespace pimlet
