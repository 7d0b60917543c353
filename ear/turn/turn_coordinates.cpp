/*
 * Plans rolling speech-recognition requests over an open turn's audio, and picks the text a later
 * repair works on. next_asr_range reads the TurnCoordinates and, only when it returns a request,
 * writes back rolling_ms and rolling_end_sample, so the next call waits an interval and hops
 * forward from that end. choose_repair_text prefers the ended current turn's text. Otherwise it
 * takes the previous turn's text if the gap falls inside one of three windows, producing the
 * RepairSource that repair_transcript consumes.
 */
#include "ear/turn/turn_coordinates.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "ear/turn/acoustic_filter.h"
#include "ear/turn/asr_result_state.h"
#include "ear/turn/utterance_ending.h"

namespace pimlet {

namespace {

// Cap on every sample coordinate that check() inspects; the optional fields are checked as 0 when
// absent.
constexpr std::uint64_t kMaxTurnSample = (std::uint64_t{1} << 52) - 1;
constexpr std::size_t kMaxText = 65536;

bool finite_non_negative(double v) { return std::isfinite(v) && v >= 0.0; }

}  // namespace

void TurnCoordinates::check(std::uint64_t position) const {
  for (const std::uint64_t s : {position, start_sample, opened_at_sample, rolling_end_sample,
                                first_request_start.value_or(0), stitched_end_sample.value_or(0)}) {
    if (s > kMaxTurnSample) throw std::out_of_range("Turn sample coordinate");
  }
  if (!finite_non_negative(rolling_ms)) throw std::invalid_argument("Turn timestamp");
}

std::optional<AsrRangeRequest> next_asr_range(const RollingWindows& windows, TurnCoordinates& turn,
                                              std::uint64_t position, double speech_ms, double now_ms) {
  turn.check(position);
  if (!finite_non_negative(speech_ms) || !finite_non_negative(now_ms)) throw std::invalid_argument("Turn timing");
  // No request while the turn is closed or ended, while a request is already in flight, or before
  // delay_ms of speech.
  if (!turn.open || turn.ended || turn.asr_busy || speech_ms < windows.delay_ms) return std::nullopt;
  // A rolling_ms of zero means no rolling request yet, so the interval applies only after the
  // first one.
  if (turn.rolling_ms != 0.0 && now_ms - turn.rolling_ms < windows.interval_ms) return std::nullopt;
  const bool rolled = turn.rolling_end_sample != 0;
  // The first end is start + window_samples; each later end hops from the previous end. With the
  // defaults and a start of 0, the ends are 35200, then 54400.
  const std::int64_t end = static_cast<std::int64_t>(rolled ? turn.rolling_end_sample + windows.hop_samples
                                                            : turn.start_sample + windows.window_samples);
  // Waits until the position passes the end by margin_samples; an end of 35200 needs a position of
  // at least 41600. Signed math lets a small position go negative instead of wrapping.
  if (static_cast<std::int64_t>(position) - static_cast<std::int64_t>(windows.margin_samples) < end) {
    return std::nullopt;
  }
  std::uint64_t start = 0;
  if (!rolled && turn.first_request_start) {
    start = *turn.first_request_start;
  } else {
    // Otherwise the window reaches back window_samples from the end, never before the turn start,
    // and after a roll never after the previous end. Example: previous end 35200 and end 54400
    // give start min(max(0, 19200), 35200) = 19200.
    const std::int64_t back = end - static_cast<std::int64_t>(windows.window_samples);
    start = std::max<std::int64_t>(static_cast<std::int64_t>(turn.start_sample), back);
    if (rolled) start = std::min(start, turn.rolling_end_sample);
  }
  turn.rolling_ms = now_ms;
  turn.rolling_end_sample = static_cast<std::uint64_t>(end);
  return AsrRangeRequest{start, static_cast<std::uint64_t>(end), 0.0, {}};
}

std::optional<RepairSource> choose_repair_text(const RepairWindows& windows, const RepairCurrentTurn& current,
                                               const std::optional<RepairPreviousTurn>& previous, double now_ms,
                                               bool flagged) {
  check_repair_time(now_ms);
  check_repair_time(current.endpoint_ms);
  if (current.text.size() > kMaxText) throw std::length_error("Repair transcript exceeds 64 KiB");
  if (previous) {
    check_repair_time(previous->time_ms);
    if (previous->text.size() > kMaxText) throw std::length_error("Repair transcript exceeds 64 KiB");
  }
  const std::string_view current_text = trim_unicode_space(current.text);
  if (current.open && current.ended && !current_text.empty()) {
    // An endpoint of 0 means none, which makes the gap 0.
    const double t = current.endpoint_ms != 0.0 ? current.endpoint_ms : now_ms;
    return RepairSource{current.ref, std::string(current_text), false, true, std::nullopt,
                        0,           std::max(now_ms - t, 0.0)};
  }
  if (previous && !previous->text.empty()) {
    const double gap = std::max(now_ms - previous->time_ms, 0.0);
    const bool unfinished = classify_utterance_ending(previous->text).unfinished();
    const bool general = gap <= windows.general_ms;
    // With the defaults, a 1000 ms gap qualifies only if the previous text is unfinished (up to
    // 1200 ms) or flagged (up to 2500 ms).
    if (general || (unfinished && gap <= windows.unfinished_ms) || (flagged && gap <= windows.flagged_ms)) {
      // The reason is the first window that holds, in the order general, unfinished, flagged.
      const std::int32_t reason = general ? 1 : unfinished ? 2 : 3;
      return RepairSource{previous->ref, previous->text, true, general, unfinished, reason, gap};
    }
  }
  return std::nullopt;
}

}  // namespace pimlet
