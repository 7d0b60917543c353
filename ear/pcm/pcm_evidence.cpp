/*
 * Measures one signal held in two spans, such as a ring's two halves, in 320-sample frames. Full
 * frames go to the kernels in batches of up to 16. A frame cut by the span boundary is first
 * copied into a local array, and a final short frame is measured at its own length. Walker turns
 * each frame's energy and crossings into the running peaks and, when detailed, into the frame
 * counts and active span.
 */
#include "ear/pcm/pcm_evidence.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include "ear/pcm/pcm_kernels.h"

namespace pimlet::audio {

namespace {

constexpr std::size_t kFrame = 320;
constexpr std::size_t kBatch = 16;

struct Walker {
  PcmEvidence& out;
  bool detailed;
  std::uint64_t frame_index = 0;
  std::uint64_t first_active = 0;
  std::uint64_t last_active = 0;
  bool any_active = false;

  // The RMS is taken over the frame's own length: 320 samples with energy 3.2 give 0.1.
  void frame(const float* x, std::size_t n, double energy, std::uint64_t crossings) {
    const double rms = std::sqrt(energy / static_cast<double>(n));
    out.peak_rms = std::max(out.peak_rms, rms);
    if (rms >= out.threshold) {
      out.active_peak_rms = std::max(out.active_peak_rms, rms);
      if (detailed) {
        ++out.active_frames;
        if (!any_active) first_active = frame_index;
        any_active = true;
        last_active = frame_index;
        const double z = static_cast<double>(crossings) / static_cast<double>(n);
        // Frames with energy at or below 1e-9 are treated as aperiodic, without computing a
        // normalised product.
        const double p = energy > 1e-9 ? pcm_frame_periodicity(x, n, energy) : 0.0;
        out.max_zcr = std::max(out.max_zcr, z);
        out.max_periodicity = std::max(out.max_periodicity, p);
        // Example: z 0.3 and p 0.6 make a frame voiced and noisy but not tonal, and it counts once
        // as speechlike.
        const bool voiced = p >= 0.45 && z >= 0.02;
        const bool noisy = z >= 0.18 && z <= 0.55;
        out.voiced_frames += voiced ? 1 : 0;
        out.tonal_frames += voiced && z < 0.18 ? 1 : 0;
        out.hum_frames += p >= 0.45 && z >= 0.008 && z < 0.02 ? 1 : 0;
        out.noisy_frames += noisy ? 1 : 0;
        out.speechlike_frames += voiced || noisy ? 1 : 0;
      }
    }
    ++frame_index;
  }

  void batch(const float* x, std::size_t frame_len, std::size_t frames) {
    std::array<double, kBatch> energy{};
    std::array<std::uint64_t, kBatch> crossings{};
    // frames never exceeds kBatch here, so the arrays hold every result.
    if (!pcm_frame_energy(x, frame_len, frames, detailed, energy.data(), crossings.data())) {
      throw std::invalid_argument("Nonfinite PCM evidence");
    }
    for (std::size_t f = 0; f < frames; ++f) frame(x + f * frame_len, frame_len, energy[f], crossings[f]);
  }
};

}  // namespace

PcmEvidence pcm_evidence(const float* first, std::size_t first_count, const float* second, std::size_t second_count,
                         double threshold, double floor, bool detailed) {
  if (first_count > kPcmEvidenceMaxSamples || second_count > kPcmEvidenceMaxSamples - first_count) {
    throw std::length_error("PCM evidence exceeds 20 minutes");
  }
  if ((first_count != 0 && first == nullptr) || (second_count != 0 && second == nullptr)) {
    throw std::invalid_argument("Missing PCM evidence buffer");
  }
  if (!std::isfinite(threshold) || threshold < 0.0 || !std::isfinite(floor) || floor < 0.0) {
    throw std::invalid_argument("Invalid evidence threshold/peak");
  }
  PcmEvidence out;
  out.threshold = threshold;
  out.samples = first_count + second_count;
  // Empty input reports floor as both peaks; floor is not used anywhere else.
  if (out.samples == 0) {
    out.peak_rms = floor;
    out.active_peak_rms = floor;
    return out;
  }
  Walker walk{out, detailed};
  std::size_t pos = 0;  // within the current span
  const float* span = first;
  std::size_t span_count = first_count;
  bool in_second = false;
  if (span_count == 0) {
    span = second;
    span_count = second_count;
    in_second = true;
  }
  while (span_count > pos) {
    const std::size_t left = span_count - pos;
    if (left >= kFrame) {
      const std::size_t frames = std::min(kBatch, left / kFrame);
      walk.batch(span + pos, kFrame, frames);
      pos += frames * kFrame;
    } else if (!in_second && second_count > 0) {
      // The frame straddles the two spans.
      std::array<float, kFrame> local{};
      std::copy(span + pos, span + span_count, local.begin());
      // Example: a first span of 1000 samples yields 3 full frames, then one frame of its last 40
      // samples plus the second span's first 280, and reading resumes at 280.
      const std::size_t from_second = std::min(kFrame - left, second_count);
      std::copy(second, second + from_second, local.begin() + static_cast<std::ptrdiff_t>(left));
      walk.batch(local.data(), left + from_second, 1);
      span = second;
      span_count = second_count;
      pos = from_second;
      in_second = true;
      continue;
    } else {
      walk.batch(span + pos, left, 1);
      pos = span_count;
    }
    // The first span ended on a frame boundary.
    if (pos == span_count && !in_second && second_count > 0) {
      span = second;
      span_count = second_count;
      pos = 0;
      in_second = true;
    }
  }
  // The span covers the first through the last active frame inclusive: frames 2 and 5 give 80 ms.
  if (walk.any_active) out.active_span_ms = static_cast<double>(walk.last_active - walk.first_active) * 20.0 + 20.0;
  return out;
}

}  // namespace pimlet::audio
