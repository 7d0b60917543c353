/*
 * Turns PCM into the SmartTurn log-mel matrix. The last 128,000 samples are right-aligned in a
 * zero-padded buffer and normalised to zero mean and unit variance. They are then cut into 800
 * centred 400-sample frames, 160 apart, with mirrored edges, and each frame's Hann-windowed power
 * spectrum comes from five 80-point transforms recombined by twiddles. The constructor fills the
 * window, mel-filter and twiddle tables once. compute sends frames in blocks of 32 through the mel
 * product and the log, then finishes with a floor tied to the largest log value; every call reuses
 * the same heap block.
 */
#include "voice/smart_turn/smart_turn_features.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "audio/exp_log_kernels.h"
#include "audio/filterbank_product.h"
#include "audio/simd_kernel_table.h"

namespace pimlet {

struct SmartTurnFeatures::Tables {
  float work[window_samples];
  float features[bands * frames];
  double window_phases[frame_length];  // w[5m + r] at 80r + m: the window in the order of the phases
  double filter_bank[bins * bands];
  double cos_t[5 * bins], sin_t[5 * bins];
  // Imaginary input of the real 80-point transforms; it stays zero after the constructor's memset.
  double zeros[80];
  double phases[frame_length];
  double sub_re[5 * 80], sub_im[5 * 80];
  double power[block_frames * bins];
  double mel[block_frames * bands];
  float edge_frame[frame_length];
};

namespace {

// When simd_kernel_table returns null, the scalar kernels are used.
const SimdKernelTable& kernels_of_level() {
  const SimdKernelTable* table = simd_kernel_table();
  return table ? *table : simd_kernel_table_scalar;
}

// Linear below mel 15 at 200/3 Hz per unit, reaching 1000 Hz at 15; above that, every 27 units
// multiply the frequency by 6.4.
double mel_to_hz(double mel) {
  if (mel < 15.0) return 200.0 * mel / 3.0;
  return 1000.0 * std::exp(std::log(6.4) * (mel - 15.0) / 27.0);
}

}  // namespace

SmartTurnFeatures::SmartTurnFeatures() : t_(std::make_unique<Tables>()), plan_(80) {
  // Zeroes every table, including zeros and edge_frame, which no later loop writes.
  std::memset(t_.get(), 0, sizeof(Tables));
  const double pi = std::acos(-1.0);
  for (std::size_t n = 0; n < frame_length; ++n) {
    // Periodic Hann window over 400 points: w[0] = 0 and w[200] = 1.
    const double w = 0.5 - 0.5 * std::cos(2.0 * pi * static_cast<double>(n) / 400.0);
    t_->window_phases[80 * (n % 5) + n / 5] = w;
  }
  // Chosen so that the top edge maps to 8000 Hz: 1000 · exp(ln 6.4 · (27 · ln 8 / ln 6.4) / 27) =
  // 1000 · 8.
  const double mel_max = 15.0 + 27.0 * std::log(8.0) / std::log(6.4);
  double hz[82];
  // 82 edges, evenly spaced in mel, give each of the 80 triangles its left, peak and right points.
  for (int i = 0; i < 82; ++i) hz[i] = mel_to_hz(mel_max / 81.0 * i);
  for (std::size_t j = 0; j < bins; ++j) {
    // Bin j sits at 40·j Hz, so bin 200 is 8000 Hz, the top filter edge.
    const double f = 40.0 * static_cast<double>(j);
    for (std::size_t m = 0; m < bands; ++m) {
      const double up = (f - hz[m]) / (hz[m + 1] - hz[m]);
      const double down = (hz[m + 2] - f) / (hz[m + 2] - hz[m + 1]);
      // Triangle m rises from hz[m], peaks at hz[m+1] and falls to zero at hz[m+2]; scaling by 2 /
      // (hz[m+2] − hz[m]) gives wide and narrow triangles equal area.
      t_->filter_bank[j * bands + m] = std::max(0.0, std::min(up, down)) * 2.0 / (hz[m + 2] - hz[m]);
    }
  }
  for (int r = 0; r < 5; ++r) {
    for (std::size_t k = 0; k < bins; ++k) {
      // Twiddle for phase r and bin k, used to recombine the five sub-spectra into bin k of the
      // 400-point spectrum.
      const double angle = 2.0 * pi * r * static_cast<double>(k) / 400.0;
      t_->cos_t[r * bins + k] = std::cos(angle);
      t_->sin_t[r * bins + k] = std::sin(angle);
    }
  }
}

SmartTurnFeatures::~SmartTurnFeatures() = default;

const float* SmartTurnFeatures::features() const { return t_->features; }
const float* SmartTurnFeatures::work() const { return t_->work; }
const double* SmartTurnFeatures::filter_bank() const { return t_->filter_bank; }

void SmartTurnFeatures::frame_power(const float* frame, double* power) {
  const SimdKernelTable& k = kernels_of_level();
  Tables& t = *t_;
  // Five decimated 80-point transforms, combined with the twiddles into the 400-point spectrum.
  k.window_five_phases(frame, t.window_phases, t.phases);
  // Phase r holds samples 5m + r, and its 80-point spectrum fills its own 80-value slice of sub_re
  // and sub_im.
  for (int r = 0; r < 5; ++r) plan_.transform(t.phases + 80 * r, t.zeros, t.sub_re + 80 * r, t.sub_im + 80 * r);
  k.radix5_power(t.sub_re, t.sub_im, t.cos_t, t.sin_t, power);
  // Bin 200, which the kernel leaves out, in the kernel's own order.
  double sum_re = 0.0, sum_im = 0.0;
  for (int r = 0; r < 5; ++r) {
    // Bin 200 reads each sub-spectrum at 200 mod 80 = 40 and rotates it by the phase-r twiddle of
    // bin 200.
    const double c = t.cos_t[r * bins + 200], s = t.sin_t[r * bins + 200];
    const double re = t.sub_re[r * 80 + 40], im = t.sub_im[r * 80 + 40];
    const double term_re = c * re + s * im, term_im = c * im - s * re;
    sum_re = r == 0 ? term_re : sum_re + term_re;
    sum_im = r == 0 ? term_im : sum_im + term_im;
  }
  power[200] = sum_re * sum_re + sum_im * sum_im;
}

const float* SmartTurnFeatures::compute(const float* pcm, std::size_t count) {
  // Both checks run before work, features or any table is written.
  if (count > max_samples || (pcm == nullptr && count > 0))
    throw std::invalid_argument("Invalid SmartTurn PCM extent");
  const std::size_t n = std::min(count, window_samples);
  // Only the last n samples are used: a count of 200,000 keeps samples 72,000 to 199,999.
  const float* kept = n > 0 ? pcm + (count - n) : nullptr;
  const SimdKernelTable& k = kernels_of_level();
  if (n > 0 && !k.pcm_within_unit(kept, n))
    throw std::invalid_argument("SmartTurn PCM must be finite and normalized");

  Tables& t = *t_;
  // Short audio is right-aligned: the silence in front takes part in the mean and the variance.
  std::memset(t.work, 0, (window_samples - n) * sizeof(float));
  if (n > 0) std::memcpy(t.work + (window_samples - n), kept, n * sizeof(float));

  const float total = static_cast<float>(window_samples);
  // The mean and variance cover all 128,000 samples; the added 1e-7 keeps silence finite, so all
  // zeros divided by √1e-7 stay zero.
  const float mean = k.sum_pairwise(t.work, window_samples) / total;
  const float squares = k.center_sum_squares(t.work, window_samples, mean);
  const float variance = squares / total + 1e-7f;
  k.divide_by(t.work, window_samples, std::sqrt(variance));

  double largest = -1e100;
  for (std::size_t first = 0; first < frames; first += block_frames) {
    const std::size_t count_in_block = std::min(block_frames, frames - first);
    for (std::size_t f = 0; f < count_in_block; ++f) {
      const std::size_t frame = first + f;
      // Frame f is centred on sample 160·f. Frame 0 covers −200..199 and frame 799 covers
      // 127,640..128,039, so both take the mirrored path.
      const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(hop * frame) - 200;
      const float* samples = t.edge_frame;
      if (start >= 0 && start + static_cast<std::ptrdiff_t>(frame_length) <= static_cast<std::ptrdiff_t>(window_samples)) {
        samples = t.work + start;
      } else {
        // Mirrored at the ends without repeating the edge sample.
        for (std::size_t s = 0; s < frame_length; ++s) {
          std::ptrdiff_t i = start + static_cast<std::ptrdiff_t>(s);
          if (i < 0) i = -i;
          // Reflects about the last index 127,999 as 2·127,999 − i, so index 128,000 reads sample
          // 127,998, just as −1 reads sample 1.
          if (i >= static_cast<std::ptrdiff_t>(window_samples)) i = 255'998 - i;
          t.edge_frame[s] = t.work[i];
        }
      }
      // Each frame of the block writes its 201 power values into row f of power.
      frame_power(samples, t.power + f * bins);
    }
    // All frames of the block go through one block × bins by bins × bands product; 800 frames make
    // exactly 25 blocks of 32.
    filterbank_product_f64(t.power, t.filter_bank, t.mel, count_in_block, bands, bins);
    for (std::size_t f = 0; f < count_in_block; ++f)
      largest = log10_floor_strided(t.mel + f * bands, 1e-10, t.features + first + f, frames, bands, largest);
  }
  // Needs every block done first, because its floor, largest − 8, depends on the maximum over all
  // 64,000 values.
  k.log_mel_finish(t.features, bands * frames, largest - 8.0);
  return t.features;
}

}  // namespace pimlet
