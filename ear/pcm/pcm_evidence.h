#pragma once

#include <cstddef>
#include <cstdint>

namespace pimlet {

// Acoustic measurement of an audio range in 20 ms frames.
struct PcmEvidence {
  std::uint64_t samples = 0;
  double peak_rms = 0.0;
  double active_peak_rms = 0.0;
  double threshold = 0.0;
  std::uint32_t active_frames = 0;
  std::uint32_t voiced_frames = 0;
  std::uint32_t tonal_frames = 0;
  std::uint32_t hum_frames = 0;
  std::uint32_t speechlike_frames = 0;
  double active_span_ms = 0.0;
  std::uint32_t noisy_frames = 0;
  double max_periodicity = 0.0;
  double max_zcr = 0.0;
};

inline constexpr std::uint64_t kPcmEvidenceMaxSamples = 19'200'000;

namespace audio {

// Measures first then second as one signal. Frame counts and the active span are gathered only when
// detailed. Allocates nothing.
PcmEvidence pcm_evidence(const float* first, std::size_t first_count, const float* second, std::size_t second_count,
                         double threshold, double floor, bool detailed);

}  // namespace audio
}  // namespace pimlet
