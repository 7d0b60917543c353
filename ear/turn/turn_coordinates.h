#pragma once

// A turn's sample coordinates, the planning of its rolling requests, and the choice of the text a
// later repair works on.

#include <cstdint>
#include <optional>
#include <string>

#include "ear/turn/transcript_stitching.h"

namespace pimlet {

struct TurnCoordinates {
  bool open = false;
  bool ended = false;
  bool asr_busy = false;
  std::uint64_t start_sample = 0;
  std::uint64_t opened_at_sample = 0;
  std::uint64_t rolling_end_sample = 0;  // 0 for none
  double rolling_ms = 0.0;               // 0 for none
  std::optional<std::uint64_t> first_request_start;
  std::optional<std::uint64_t> stitched_end_sample;

  void check(std::uint64_t position) const;
};

// The rolling windows of a turn; the voice input fills them from its turn windows.
struct RollingWindows {
  double delay_ms = 1800.0;
  double interval_ms = 1200.0;
  std::uint64_t window_samples = 35'200;
  std::uint64_t hop_samples = 19'200;
  std::uint64_t margin_samples = 6'400;
};

struct AsrRangeRequest {
  std::uint64_t start_sample = 0;
  std::uint64_t end_sample = 0;
  double padding_ms = 0.0;
  std::string context;
};

std::optional<AsrRangeRequest> next_asr_range(const RollingWindows& windows, TurnCoordinates& turn,
                                              std::uint64_t position, double speech_ms, double now_ms);

struct RepairCurrentTurn {
  std::uint64_t ref = 0;
  bool open = false;
  bool ended = false;
  std::string text;
  double endpoint_ms = 0.0;  // 0 while it has none
};

struct RepairPreviousTurn {
  std::uint64_t ref = 0;
  std::string text;
  double time_ms = 0.0;
};

std::optional<RepairSource> choose_repair_text(const RepairWindows& windows, const RepairCurrentTurn& current,
                                               const std::optional<RepairPreviousTurn>& previous, double now_ms,
                                               bool flagged);

}  // namespace pimlet
