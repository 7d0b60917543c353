/*
 * Builds the post-processing twiddles of the real-input FFT and sends each forward call to the
 * SSE2, AVX2 or scalar build according to the SIMD level. The constructor sizes the complex plan
 * from k and fills two layouts of the same twiddles. The vector builds get the plan's stage table
 * and the split layout. The scalar build reads the plan and the interleaved layout through the
 * RealFft itself.
 */
#include "audio/real_fft.h"

#include "audio/fft_kernels.h"
#include "audio/simd_level.h"

namespace pimlet {
namespace {

std::uint64_t half_length(std::uint32_t k) {
  // Zero makes the plan refuse the value with its own message.
  return k >= 1 && k <= 10 ? std::uint64_t{1} << (k - 1) : 0;
}

}  // namespace

RealFft::RealFft(std::uint32_t k) : plan_(half_length(k)) {
  const std::uint64_t n = plan_.n();
  post_twiddles_.resize(n);
  // Sized 2n because the real parts fill entries 0..n-1 and the imaginary parts fill n..2n-1.
  post_twiddles_split_.resize(2 * n);
  for (std::uint64_t j = 0; j < n; ++j) {
    post_twiddles_[j] = fft_twiddle(j, 2 * n);
    post_twiddles_split_[j] = post_twiddles_[j].re;
    post_twiddles_split_[n + j] = post_twiddles_[j].im;
  }
}

void RealFft::forward(float* re, float* im) const {
  const SimdLevel level = simd_level();
  if (level == SimdLevel::sse2) {
    real_fft_forward_sse2(plan_.stage_table(), plan_.stage_twiddles().data(), post_twiddles_split_.data(), re, im);
  } else if (level == SimdLevel::avx2) {
    real_fft_forward_avx2(plan_.stage_table(), plan_.stage_twiddles().data(), post_twiddles_split_.data(), re, im);
  } else {
    real_fft_forward_scalar(*this, re, im);
  }
}

void real_fft_forward_scalar(const RealFft& fft, float* re, float* im) {
  const FftPlan& plan = fft.plan();
  const std::size_t n = plan.n();
  FftComplex frame[FftPlan::max_length];
  frame[0] = {re[0], im[0]};  // n is at least 1
  for (std::size_t j = 1; j < n; ++j) frame[j] = {re[j], im[j]};
  const FftComplex* z = frame;
  FftComplex spectrum[FftPlan::max_length];
  // With no stages (n = 1), the single point is already its own spectrum, so the copied frame is
  // read in place of a transform.
  if (plan.stage_count() > 0) {
    fft_work(plan, spectrum, frame, 1, 0);
    z = spectrum;
  }
  real_post_dc(z[0].re, z[0].im, re, im);
  const FftComplex* post = fft.post_twiddles().data();
  for (std::size_t j = 1; j < n; ++j) {
    // Bin j is combined with its mirror bin n - j. For j = 1 and n = 4 that is z[1] with z[3],
    // using post twiddle 1.
    const Cx<double> y = real_post_bin(cx_of(z[j]), cx_of(z[n - j]), post[j].re, post[j].im);
    re[j] = static_cast<float>(y.re);
    im[j] = static_cast<float>(y.im);
  }
}

}  // namespace pimlet
