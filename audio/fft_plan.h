#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pimlet {

// One interleaved complex double: the scalar build's data and the plan's twiddles.
struct FftComplex {
  double re;
  double im;
};

// One radix stage as the SIMD passes read it; n = stride * radix * span.
struct FftStage {
  std::uint32_t radix;
  std::uint32_t span;
  std::uint32_t stride;
  std::uint32_t twiddle_offset;  // first double of the stage's block in the plan's stage twiddles
  FftComplex root0;              // (1, -0)
  FftComplex root1;              // exp(-2*pi*i / radix)
  FftComplex root2;              // exp(-4*pi*i / radix); zero for radix 2
};

struct FftStageTable {
  std::uint32_t length;
  std::uint32_t stage_count;
  FftStage stages[16];
};

// exp(-2*pi*i * k / n), reduced to the first quadrant so that the four quadrants mirror one
// another bit for bit and the quarter turns come out exactly (1, -0), (-0, -1), (-1, 0), (0, 1).
FftComplex fft_twiddle(std::uint64_t k, std::uint64_t n);

// Forward complex DFT, unnormalised, of one length from 1 to 512 made of the primes 2, 3 and 5.
// Read-only after construction, so threads may transform through one plan at once.
class FftPlan {
 public:
  static constexpr std::size_t max_length = 512;
  static constexpr std::size_t max_stages = 16;

  explicit FftPlan(std::uint64_t n);

  // Writes X[k] = sum_j x[j] * exp(-2*pi*i*j*k/n) through the build of the SIMD level. Any output
  // may be the same array as any input; allocates nothing.
  void transform(const double* in_re, const double* in_im, double* out_re, double* out_im) const;

  std::uint64_t n() const { return n_; }
  std::uint64_t stage_count() const { return stage_count_; }
  const std::array<std::uint64_t, max_stages>& radix() const { return radix_; }
  const std::array<std::uint64_t, max_stages>& span() const { return span_; }
  const std::vector<FftComplex>& twiddles() const { return twiddles_; }
  const FftStageTable& stage_table() const { return stage_table_; }
  // Per stage: the real parts of twiddles[q*u*stride] for q = 1..radix-1, u = 0..span-1, then the
  // imaginary parts in the same order. Never empty, so its storage can always be handed out.
  const std::vector<double>& stage_twiddles() const { return stage_twiddles_; }

 private:
  std::uint64_t n_ = 0;
  std::uint64_t stage_count_ = 0;
  std::array<std::uint64_t, max_stages> radix_{};
  std::array<std::uint64_t, max_stages> span_{};
  std::vector<FftComplex> twiddles_;
  FftStageTable stage_table_{};
  std::vector<double> stage_twiddles_;
};

// Recursive decimation-in-time step of the scalar build: the transform of the sub-sequence
// in[0], in[stride], ... for stages k.. of the plan, into out (which must not overlap in).
void fft_work(const FftPlan& plan, FftComplex* out, const FftComplex* in, std::size_t stride, std::size_t k);

// The three builds of FftPlan::transform; they give the same bits for the same input.
void fft_transform_scalar(const FftPlan& plan, const double* in_re, const double* in_im, double* out_re,
                          double* out_im);
void fft_transform_sse2(const FftStageTable& table, const double* stage_twiddles, const double* in_re,
                        const double* in_im, double* out_re, double* out_im);
// Only on a processor with AVX2 (cpu_simd_level() == avx2).
void fft_transform_avx2(const FftStageTable& table, const double* stage_twiddles, const double* in_re,
                        const double* in_im, double* out_re, double* out_im);

// One out-of-place stage of the SIMD builds on split arrays: reads A[(radix*i + q)*stride + j],
// writes B[(q*span + i)*stride + j]. The float variants widen each element as they load it.
// Arguments: stage, stage twiddles, input re, input im, output re, output im.
using FftPass = void(const FftStage&, const double*, const double*, const double*, double*, double*);
using FftPassFromFloat = void(const FftStage&, const double*, const float*, const float*, double*, double*);

FftPass fft_radix2_pass_sse2, fft_radix3_pass_sse2, fft_radix4_pass_sse2, fft_radix5_pass_sse2;
FftPassFromFloat fft_radix2_pass_from_float_sse2, fft_radix3_pass_from_float_sse2, fft_radix4_pass_from_float_sse2,
    fft_radix5_pass_from_float_sse2;

FftPass fft_radix2_pass_avx2, fft_radix3_pass_avx2, fft_radix4_pass_avx2, fft_radix5_pass_avx2;
FftPassFromFloat fft_radix2_pass_from_float_avx2, fft_radix3_pass_from_float_avx2, fft_radix4_pass_from_float_avx2,
    fft_radix5_pass_from_float_avx2;

}  // namespace pimlet
