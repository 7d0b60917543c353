#pragma once

#include <cstdint>
#include <limits>

namespace pimlet {

// What the turn loop copies from the probe state for the endpoint decision.
struct EndpointScoreInput {
  std::uint64_t turn = 0;
  std::uint64_t pause_identity = 0;  // pause of the last score
  bool has_score = false;
  double lowest_probability = std::numeric_limits<double>::quiet_NaN();
  double speech_ms = std::numeric_limits<double>::quiet_NaN();  // speech in the latest probe's audio
  std::uint64_t scores = 0;
};

}  // namespace pimlet
