#pragma once

#include <cstdint>

#include "ear/pcm/pcm_ring_buffer.h"

namespace pimlet::audio {

// Durations in milliseconds (16 samples each); a search window is 320 samples, 20 ms.
struct AcousticPrerollSettings {
  double lookback_ms = 700;         // how far before the turn start the search may reach
  double lead_ms = 140;             // audio kept before the onset; the pre-roll when none is found
  double relative_threshold = 0.3;  // factor on the reference level
  double threshold_floor = 0.003;   // lowest RMS threshold
  double gap_ms = 160;              // quiet stretch tolerated inside and before the speech
};

// The first sample of a turn's audio: walks back from turn_start in 320-sample windows aligned to it,
// looking for windows whose RMS reaches max(relative_threshold * reference_level, threshold_floor),
// and returns the onset of the loud run nearest turn_start minus the lead, never below the ring's
// oldest sample nor (for a found onset) below the lookback. Only reads the ring. Throws
// invalid_argument for a negative or non-finite level or setting ("configuration"), for a lookback,
// lead or gap above 20 minutes or a turn start outside [0, total] ("range"), and overflow_error for a
// ring whose positions no longer fit a double exactly.
std::int64_t find_acoustic_preroll(const PcmRingBuffer& ring, std::int64_t turn_start, double reference_level,
                                   const AcousticPrerollSettings& settings);

}  // namespace pimlet::audio
