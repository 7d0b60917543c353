/*
 * Turns 16 kHz samples into normalised log-mel frames. The constructor builds the Hann window and
 * the band filter bank once. compute takes frames in batches of 32, each through frame_power
 * (window, 512-point FFT, power). It applies the filter bank, then clamp and log10, while tracking
 * the loudest value. A second pass floors and rescales every value, and a transpose gives
 * band-major output. It uses a SIMD kernel table when one exists, else generic float kernels.
 */
#include "ear/engine/mel_front_end.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "audio/exp_log_kernels.h"
#include "audio/filterbank_product.h"
#include "audio/float_kernels.h"
#include "audio/simd_kernel_table.h"

namespace pimlet::ear {
namespace {

// A 512-point transform, which is why fft_ is built with 9 (2^9 = 512). The 400-sample window is
// zero-padded up to it.
constexpr std::uint64_t kTransform = 512;
constexpr std::uint64_t kHalf = kTransform / 2;
// The normalising pass works on pieces of 4096 values at a time.
constexpr std::uint64_t kNormalisePiece = 4096;

}  // namespace

float hz_to_mel(float hz) {
  // Linear below 1 kHz at 200/3 Hz per mel, so 1000 Hz maps to 15 mel. Above that it is
  // logarithmic, with 27 mel per factor of 6.4.
  if (hz < 1000.0F) return 3.0F * hz / 200.0F;
  return 15.0F + 27.0F * std::log(hz / 1000.0F) / std::log(6.4F);
}

float mel_to_hz(float mel) {
  if (mel < 15.0F) return mel * 200.0F / 3.0F;
  return 1000.0F * std::exp(std::log(6.4F) / 27.0F * (mel - 15.0F));
}

MelFrontEnd::MelFrontEnd(std::uint64_t capacity)
    : capacity_(capacity),
      fft_(9),
      window_(kWindow),
      frame_(kTransform, 0.0F),
      re_(kHalf),
      im_(kHalf),
      filter_bank_(kBins * kBands, 0.0F),
      power_(kBatch * kBins),
      frame_features_((capacity / kHop + 1) * kBands),
      output_((capacity / kHop) * kBands) {
  for (std::uint64_t i = 0; i < kWindow; ++i) {
    // Divides by 400 rather than 399, which makes the window periodic rather than symmetric.
    window_[i] = (1.0F - std::cos(static_cast<float>(i) * 6.283185F / 400.0F)) * 0.5F;
  }
  const float top = std::log(8.0F) * 27.0F / std::log(6.4F) + 15.0F;  // the mel of 8 kHz
  float edges[kBands + 2];
  // Gives 130 edges, evenly spaced in mel from 0 to 8 kHz over 129 steps. Band m rises from edge
  // m, peaks at m + 1 and falls to m + 2.
  for (std::uint64_t i = 0; i < kBands + 2; ++i) edges[i] = mel_to_hz(static_cast<float>(i) * top / 129.0F);
  for (std::uint64_t j = 0; j < kBins; ++j) {
    // Bin j's frequency is j * 31.25 Hz, so bin 256 lies at 8 kHz.
    const float f = static_cast<float>(j) * 16000.0F * (1.0F / 512.0F);
    for (std::uint64_t m = 0; m < kBands; ++m) {
      const float rising = (f - edges[m]) / (edges[m + 1] - edges[m]);
      const float falling = (edges[m + 2] - f) / (edges[m + 2] - edges[m + 1]);
      const float slope = std::max(0.0F, std::min(rising, falling));
      // Each triangle is scaled by 2 / (its width in Hz), so wide high bands are not favoured for
      // their width alone.
      filter_bank_[j * kBands + m] = slope * (2.0F / (edges[m + 2] - edges[m]));
    }
  }
}

void MelFrontEnd::frame_power(const float* samples, std::uint64_t count, std::uint64_t t, float* power) {
  const float* frame;
  // Frame t is centred on sample t * 160. For t = 0, first is -200, so the reflection path fills
  // it.
  const std::int64_t first = static_cast<std::int64_t>(t * kHop) - 200;
  if (first >= 0 && static_cast<std::uint64_t>(first) + kWindow <= count) {
    frame = samples + first;
  } else {
    // Reflected at both ends; a one-sample input reads that sample everywhere.
    const std::int64_t n = static_cast<std::int64_t>(count);
    for (std::uint64_t i = 0; i < kWindow; ++i) {
      const std::int64_t p = first + static_cast<std::int64_t>(i);
      std::int64_t at;
      if (p < 0) {
        // Reflects about sample 0 (p = -3 reads sample 3), clamped to the last sample for very
        // short input.
        at = std::min(-p, n - 1);
      } else if (p >= n) {
        // Reflects about the last sample: with n = 1000, p = 1005 reads 2 * 999 - 1005 = 993.
        // Negative results clamp to 0.
        at = 2 * (n - 1) - p;
        if (at < 0) at = 0;
      } else {
        at = p;
      }
      frame_[i] = samples[at];
    }
    frame = frame_.data();
  }
  if (const SimdKernelTable* table = simd_kernel_table()) {
    table->window_deinterleave(frame, window_.data(), re_.data(), im_.data(), kWindow / 2, kHalf);
    // Both paths run the same FFT; only the windowing, de-interleave and power kernels differ.
    fft_.forward(re_.data(), im_.data());
    table->power_spectrum_257(re_.data(), im_.data(), power);
    return;
  }
  // The frame may already sit in frame_: the kernel allows an output that is its input. Entries
  // 400 to 511 stay zero from construction.
  mul_f32(frame, window_.data(), frame_.data(), kWindow);
  deinterleave_f32(frame_.data(), re_.data(), im_.data(), kHalf);
  fft_.forward(re_.data(), im_.data());
  // The packed transform keeps the 8 kHz bin's real part in im_[0], so bin 0 and bin 256 each take
  // a single square.
  power[0] = re_[0] * re_[0];
  power[256] = im_[0] * im_[0];
  for (std::uint64_t k = 1; k < kHalf; ++k) power[k] = re_[k] * re_[k] + im_[k] * im_[k];
}

MelFrontEnd::Features MelFrontEnd::compute(const float* samples, std::uint64_t count) {
  if (count > capacity_) throw std::length_error("Feature input exceeds capacity");
  if (count == 0 || samples == nullptr) throw std::invalid_argument("Missing feature audio");
  const std::uint64_t frames = count / kHop;
  // For 16000 samples: 100 returned frames and 101 computed.
  const std::uint64_t computed = frames + 1;  // the last frame sets the floor but is not returned
  constexpr float kLargest = std::numeric_limits<float>::max();
  float loudest = -std::numeric_limits<float>::infinity();
  for (std::uint64_t start = 0; start < computed; start += kBatch) {
    const std::uint64_t batch = std::min(kBatch, computed - start);
    for (std::uint64_t b = 0; b < batch; ++b) frame_power(samples, count, start + b, power_.data() + b * kBins);
    float* bands = frame_features_.data() + start * kBands;
    const std::uint64_t values = batch * kBands;
    filterbank_product_f32(power_.data(), filter_bank_.data(), bands, batch, kBands, kBins);
    // The floor of 1e-10 keeps log10 finite: silent bands become -10 instead of -inf.
    clamp_f32(bands, 1e-10F, kLargest, bands, values);
    log10_f32(bands, bands, values);
    // The loudest value covers every computed frame, including the extra one that is not returned.
    loudest = std::max(loudest, max_f32(bands, values));
  }
  const std::uint64_t total = computed * kBands;
  for (std::uint64_t at = 0; at < total; at += kNormalisePiece) {
    const std::uint64_t piece = std::min(kNormalisePiece, total - at);
    float* x = frame_features_.data() + at;
    // Each value is floored at 8 below the loudest value of the whole input.
    clamp_f32(x, loudest - 8.0F, kLargest, x, piece);
    // With these arguments this is the header's (x + 4) / 4, that is 0.25 * x + 1.
    affine_f32(x, 0.25F, 1.0F, x, piece);
  }
  // Converts frame-major rows into band-major output and keeps only the first `frames` frames.
  // Input shorter than 160 samples returns zero frames.
  if (frames > 0) transpose_f32(frame_features_.data(), output_.data(), kBands, frames);
  return {output_.data(), frames};
}

}  // namespace pimlet::ear
