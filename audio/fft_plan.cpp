/*
 * Plans and runs a mixed-radix forward DFT. The constructor splits n into radix stages, fills a
 * table of all n roots, and lays out per-stage roots and split twiddle blocks in the stage table
 * that the SIMD builds read. transform picks a build from the SIMD level at each call. The scalar
 * build copies the input and recurses through fft_work, whose levels combine sub-transforms with
 * work_butterflies using the same twiddles[q*u*stride] indices as the stage blocks.
 */
#include "audio/fft_plan.h"

#include <cmath>
#include <stdexcept>

#include "audio/fft_kernels.h"
#include "audio/simd_level.h"

namespace pimlet {

FftComplex fft_twiddle(std::uint64_t k, std::uint64_t n) {
  // 4k/n counts whole quarter turns. For example, k = 3 and n = 8 give quadrant 1 and rest 4, so
  // theta = 4*(pi/2)/8 = pi/4, and one turn of (cos pi/4, -sin pi/4) lands on exp(-3*pi*i/4). For
  // k >= n, quadrant % 4 wraps to the same root.
  const std::uint64_t quadrant = (4 * k) / n;
  const std::uint64_t rest = (4 * k) % n;
  // Product first, then the quotient, so every library call sees the same angle.
  const double theta = (static_cast<double>(rest) * 1.5707963267948966) / static_cast<double>(n);
  FftComplex w{std::cos(theta), -std::sin(theta)};
  // Each quarter turn is a multiplication by -i, which only moves and negates parts.
  for (std::uint64_t turn = 0; turn < quadrant % 4; ++turn) w = {w.im, -w.re};
  return w;
}

FftPlan::FftPlan(std::uint64_t n) {
  if (n < 1 || n > max_length) throw std::invalid_argument("Unsupported FFT length");
  std::uint64_t rest = n;
  while (rest > 1) {
    // Fours first, then at most one two, then threes, then fives.
    std::uint64_t p = 0;
    if (rest % 4 == 0) {
      p = 4;
    } else if (rest % 2 == 0) {
      p = 2;
    } else if (rest % 3 == 0) {
      p = 3;
    } else if (rest % 5 == 0) {
      p = 5;
    } else {
      throw std::invalid_argument("FFT length must factor into 2, 3 and 5");
    }
    rest /= p;
    // span_[k] is n divided by the radices 0..k, so the last span is always 1. For example, n = 24
    // gives radices 4, 2, 3 with spans 6, 3, 1.
    radix_[stage_count_] = p;
    span_[stage_count_] = rest;
    ++stage_count_;
  }

  twiddles_.resize(n);
  for (std::uint64_t k = 0; k < n; ++k) twiddles_[k] = fft_twiddle(k, n);

  std::uint64_t stride = 1;
  for (std::uint64_t k = 0; k < stage_count_; ++k) {
    const std::uint64_t p = radix_[k];
    const std::uint64_t m = span_[k];
    FftStage& stage = stage_table_.stages[k];
    stage.radix = static_cast<std::uint32_t>(p);
    stage.span = static_cast<std::uint32_t>(m);
    stage.stride = static_cast<std::uint32_t>(stride);
    stage.twiddle_offset = static_cast<std::uint32_t>(stage_twiddles_.size());
    stage.root0 = twiddles_[0];
    // stride is the product of the earlier radices, so stride*p*m == n and stride*m is n/p, which
    // makes root1 exp(-2*pi*i/p). For p = 2 the index 2*stride*m would equal n and run past the
    // table.
    stage.root1 = twiddles_[stride * m];
    stage.root2 = p >= 3 ? twiddles_[2 * stride * m] : FftComplex{0.0, 0.0};
    const std::size_t block = stage_twiddles_.size();
    // Each block holds (p-1)*m real parts, then the imaginary parts. For example, n = 12 gives a
    // radix-4 block of 18 doubles at offset 0 and a radix-3 block of 4 doubles at offset 18.
    stage_twiddles_.resize(block + 2 * (p - 1) * m);
    for (std::uint64_t q = 1; q < p; ++q) {
      for (std::uint64_t u = 0; u < m; ++u) {
        const FftComplex w = twiddles_[q * u * stride];
        stage_twiddles_[block + (q - 1) * m + u] = w.re;
        stage_twiddles_[block + (p - 1) * m + (q - 1) * m + u] = w.im;
      }
    }
    stride *= p;
  }
  if (stage_twiddles_.empty()) stage_twiddles_.push_back(0.0);
  stage_table_.length = static_cast<std::uint32_t>(n);
  stage_table_.stage_count = static_cast<std::uint32_t>(stage_count_);
  n_ = n;
}

void FftPlan::transform(const double* in_re, const double* in_im, double* out_re, double* out_im) const {
  const SimdLevel level = simd_level();
  if (level == SimdLevel::sse2) {
    fft_transform_sse2(stage_table_, stage_twiddles_.data(), in_re, in_im, out_re, out_im);
  } else if (level == SimdLevel::avx2) {
    fft_transform_avx2(stage_table_, stage_twiddles_.data(), in_re, in_im, out_re, out_im);
  } else {
    fft_transform_scalar(*this, in_re, in_im, out_re, out_im);
  }
}

namespace {

template <std::size_t P>
void work_butterflies(const FftPlan& plan, const FftStage& stage, FftComplex* out, std::size_t m, std::size_t stride) {
  const FftComplex* twiddles = plan.twiddles().data();
  const Cx<double> root[3] = {cx_of(stage.root0), cx_of(stage.root1), cx_of(stage.root2)};
  // Works in place on out. Each u gathers the p slots u, u+m, ..., hands butterfly<P> their
  // twiddles twiddles[q*u*stride] and the stage roots, and writes the results back to the same
  // slots.
  for (std::size_t u = 0; u < m; ++u) {
    Cx<double> x[P];
    Cx<double> w[P - 1];
    for (std::size_t q = 0; q < P; ++q) x[q] = cx_of(out[u + q * m]);
    for (std::size_t q = 1; q < P; ++q) w[q - 1] = cx_of(twiddles[q * u * stride]);
    butterfly<P>(x, w, root);
    for (std::size_t q = 0; q < P; ++q) out[u + q * m] = {x[q].re, x[q].im};
  }
}

}  // namespace

void fft_work(const FftPlan& plan, FftComplex* out, const FftComplex* in, std::size_t stride, std::size_t k) {
  const std::size_t p = plan.radix()[k];
  const std::size_t m = plan.span()[k];
  // The stride passed down at depth k equals the stage stride the constructor recorded. At the
  // last stage the p strided inputs are copied in order. Otherwise each sub-sequence in[h], in[h +
  // stride*p], ... is transformed into its own run of m outputs at out + h*m, and the butterflies
  // then combine out[u + q*m] across the runs.
  if (m == 1) {
    for (std::size_t h = 0; h < p; ++h) out[h] = in[h * stride];
  } else {
    for (std::size_t h = 0; h < p; ++h) {
      fft_work(plan, out + h * m, in + h * stride, stride * p, k + 1);
    }
  }
  const FftStage& stage = plan.stage_table().stages[k];
  switch (p) {
    case 2:
      work_butterflies<2>(plan, stage, out, m, stride);
      break;
    case 3:
      work_butterflies<3>(plan, stage, out, m, stride);
      break;
    case 4:
      work_butterflies<4>(plan, stage, out, m, stride);
      break;
    default:
      work_butterflies<5>(plan, stage, out, m, stride);
      break;
  }
}

void fft_transform_scalar(const FftPlan& plan, const double* in_re, const double* in_im, double* out_re,
                          double* out_im) {
  const std::size_t n = plan.n();
  // The input is copied first, so the outputs may be any of the input arrays.
  FftComplex data[FftPlan::max_length];
  data[0] = {in_re[0], in_im[0]};  // n is at least 1
  for (std::size_t j = 1; j < n; ++j) data[j] = {in_re[j], in_im[j]};
  const FftComplex* result = data;
  FftComplex spectrum[FftPlan::max_length];
  // With no stages (n = 1) the DFT is the identity, so the copied input is the result.
  if (plan.stage_count() > 0) {
    fft_work(plan, spectrum, data, 1, 0);
    result = spectrum;
  }
  for (std::size_t j = 0; j < n; ++j) {
    out_re[j] = result[j].re;
    out_im[j] = result[j].im;
  }
}

}  // namespace pimlet
