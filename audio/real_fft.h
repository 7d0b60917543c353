#pragma once

#include <cstdint>
#include <vector>

#include "audio/fft_plan.h"

namespace pimlet {

// Spectrum of a real frame of 2n samples (n = 2^(k-1), k = 1..10) through one complex FFT of n
// points. The frame comes split: re[j] = x[2j], im[j] = x[2j+1]. On return re[0] holds 2*X[0],
// im[0] holds 2*X[n] (both real) and re[j], im[j] hold 2*X[j] for j = 1..n-1: twice the plain
// DFT, never divided. Read-only after construction; threads may call forward at once, each on its
// own arrays.
class RealFft {
 public:
  // Any k outside 1..10 is refused like a zero length: "Unsupported FFT length".
  explicit RealFft(std::uint32_t k);

  // In place, through the build of the SIMD level; allocates nothing, checks nothing.
  void forward(float* re, float* im) const;

  const FftPlan& plan() const { return plan_; }
  // Entry j: exp(-i*pi*j/n), the separation twiddles of the even and odd spectra.
  const std::vector<FftComplex>& post_twiddles() const { return post_twiddles_; }
  // The n real parts of the post twiddles, then their n imaginary parts.
  const std::vector<double>& post_twiddles_split() const { return post_twiddles_split_; }

 private:
  FftPlan plan_;
  std::vector<FftComplex> post_twiddles_;
  std::vector<double> post_twiddles_split_;
};

// The three builds of RealFft::forward; they give the same bits for the same input.
void real_fft_forward_scalar(const RealFft& fft, float* re, float* im);
void real_fft_forward_sse2(const FftStageTable& table, const double* stage_twiddles, const double* post_twiddles_split,
                           float* re, float* im);
// Only on a processor with AVX2 (cpu_simd_level() == avx2).
void real_fft_forward_avx2(const FftStageTable& table, const double* stage_twiddles, const double* post_twiddles_split,
                           float* re, float* im);

}  // namespace pimlet
