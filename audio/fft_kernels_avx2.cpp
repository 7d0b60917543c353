// The AVX2 build of the complex and real FFT: four doubles per register. Every function defined
// below the target pragma is AVX2 code, reached only at SIMD level 2. Headers come first so that
// nothing they define is compiled for AVX2 (the shared kernels have internal linkage).
#include <immintrin.h>

#include <cstddef>

#include "audio/fft_plan.h"
#include "audio/real_fft.h"

#pragma GCC push_options
#pragma GCC target("avx2")

#include "audio/fft_kernels.h"

namespace pimlet {
namespace {

struct Avx2Ops {
  using V = double __attribute__((vector_size(32)));  // __m256d without may_alias
  static constexpr std::size_t lanes = 4;
  static constexpr bool fuse_pairs = true;  // see run_stages
  static V load(const double* p) { return _mm256_loadu_pd(p); }
  static V load(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }
  static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
  static void store_float(float* p, V v) { _mm_storeu_ps(p, _mm256_cvtpd_ps(v)); }
  static V set1(double x) { return _mm256_set1_pd(x); }
  // Vector q, lane l = p[P*l + q]: the inputs of consecutive butterflies of a first stage.
  template <std::size_t P>
  static void deinterleave(const double* p, V* out) {
    if constexpr (P == 2) {
      const V v0 = load(p), v1 = load(p + 4);
      // {p0, p4, p2, p6} and {p1, p5, p3, p7}, then the middle lanes swapped.
      out[0] = _mm256_permute4x64_pd(_mm256_unpacklo_pd(v0, v1), 0xD8);
      out[1] = _mm256_permute4x64_pd(_mm256_unpackhi_pd(v0, v1), 0xD8);
    } else {
      // 4 x 4 transposes: lanes l = 0..3 take the rows p + P*l, four elements at a time.
      static_assert(P % 4 == 0);
#pragma GCC unroll 4
      for (std::size_t b = 0; b < P; b += 4) {
        const V v0 = load(p + b), v1 = load(p + P + b), v2 = load(p + 2 * P + b), v3 = load(p + 3 * P + b);
        const V t0 = _mm256_unpacklo_pd(v0, v1), t1 = _mm256_unpackhi_pd(v0, v1);
        const V t2 = _mm256_unpacklo_pd(v2, v3), t3 = _mm256_unpackhi_pd(v2, v3);
        out[b] = _mm256_permute2f128_pd(t0, t2, 0x20);
        out[b + 1] = _mm256_permute2f128_pd(t1, t3, 0x20);
        out[b + 2] = _mm256_permute2f128_pd(t0, t2, 0x31);
        out[b + 3] = _mm256_permute2f128_pd(t1, t3, 0x31);
      }
    }
  }
  template <std::size_t P>
  static void deinterleave(const float* p, V* out) {
#pragma GCC unroll 16
    for (std::size_t q = 0; q < P; ++q) {
      out[q] = _mm256_set_pd(p[3 * P + q], p[2 * P + q], p[P + q], p[q]);
    }
  }
  static V reverse(V v) { return _mm256_permute4x64_pd(v, 0x1B); }
};

}  // namespace

void fft_transform_avx2(const FftStageTable& table, const double* stage_twiddles, const double* in_re,
                        const double* in_im, double* out_re, double* out_im) {
  transform_split<Avx2Ops>(table, stage_twiddles, in_re, in_im, out_re, out_im);
}

void real_fft_forward_avx2(const FftStageTable& table, const double* stage_twiddles, const double* post_twiddles_split,
                           float* re, float* im) {
  real_forward_split<Avx2Ops>(table, stage_twiddles, post_twiddles_split, re, im);
}

#define PIMLET_FFT_PASS(name, radix, type)                                                                             \
  void name(const FftStage& stage, const double* stage_twiddles, const type* in_re, const type* in_im, double* out_re, \
            double* out_im) {                                                                                          \
    radix_pass<Avx2Ops, radix>(stage, stage_twiddles, in_re, in_im, out_re, out_im);                                   \
  }
PIMLET_FFT_PASS(fft_radix2_pass_avx2, 2, double)
PIMLET_FFT_PASS(fft_radix3_pass_avx2, 3, double)
PIMLET_FFT_PASS(fft_radix4_pass_avx2, 4, double)
PIMLET_FFT_PASS(fft_radix5_pass_avx2, 5, double)
PIMLET_FFT_PASS(fft_radix2_pass_from_float_avx2, 2, float)
PIMLET_FFT_PASS(fft_radix3_pass_from_float_avx2, 3, float)
PIMLET_FFT_PASS(fft_radix4_pass_from_float_avx2, 4, float)
PIMLET_FFT_PASS(fft_radix5_pass_from_float_avx2, 5, float)
#undef PIMLET_FFT_PASS

}  // namespace pimlet

#pragma GCC pop_options
