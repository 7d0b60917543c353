// The SSE2 build of the complex and real FFT: two doubles per register. SSE2 is part of the
// x86-64 baseline, so this file needs no target options.
#include <emmintrin.h>

#include <cstddef>

#include "audio/fft_kernels.h"
#include "audio/fft_plan.h"
#include "audio/real_fft.h"

namespace pimlet {
namespace {

struct Sse2Ops {
  using V = double __attribute__((vector_size(16)));  // __m128d without may_alias
  static constexpr std::size_t lanes = 2;
  static constexpr bool fuse_pairs = false;  // see run_stages
  static V load(const double* p) { return _mm_loadu_pd(p); }
  static V load(const float* p) {
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
  }
  static void store(double* p, V v) { _mm_storeu_pd(p, v); }
  static void store_float(float* p, V v) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(_mm_cvtpd_ps(v)));
  }
  static V set1(double x) { return _mm_set1_pd(x); }
  // Vector q, lane l = p[P*l + q]: the inputs of consecutive butterflies of a first stage.
  template <std::size_t P>
  static void deinterleave(const double* p, V* out) {
    if constexpr (P == 2) {
      const V v0 = load(p), v1 = load(p + 2);
      out[0] = _mm_unpacklo_pd(v0, v1);
      out[1] = _mm_unpackhi_pd(v0, v1);
    } else {
      // 2 x 2 transposes: lane 0 takes the row p, lane 1 the row p + P.
#pragma GCC unroll 8
      for (std::size_t b = 0; b < P; b += 2) {
        const V v0 = load(p + b), v1 = load(p + P + b);
        out[b] = _mm_unpacklo_pd(v0, v1);
        out[b + 1] = _mm_unpackhi_pd(v0, v1);
      }
    }
  }
  template <std::size_t P>
  static void deinterleave(const float* p, V* out) {
#pragma GCC unroll 16
    for (std::size_t q = 0; q < P; ++q) out[q] = _mm_set_pd(p[P + q], p[q]);
  }
  static V reverse(V v) { return _mm_shuffle_pd(v, v, 1); }
};

}  // namespace

void fft_transform_sse2(const FftStageTable& table, const double* stage_twiddles, const double* in_re,
                        const double* in_im, double* out_re, double* out_im) {
  transform_split<Sse2Ops>(table, stage_twiddles, in_re, in_im, out_re, out_im);
}

void real_fft_forward_sse2(const FftStageTable& table, const double* stage_twiddles, const double* post_twiddles_split,
                           float* re, float* im) {
  real_forward_split<Sse2Ops>(table, stage_twiddles, post_twiddles_split, re, im);
}

#define PIMLET_FFT_PASS(name, radix, type)                                                                             \
  void name(const FftStage& stage, const double* stage_twiddles, const type* in_re, const type* in_im, double* out_re, \
            double* out_im) {                                                                                          \
    radix_pass<Sse2Ops, radix>(stage, stage_twiddles, in_re, in_im, out_re, out_im);                                   \
  }
PIMLET_FFT_PASS(fft_radix2_pass_sse2, 2, double)
PIMLET_FFT_PASS(fft_radix3_pass_sse2, 3, double)
PIMLET_FFT_PASS(fft_radix4_pass_sse2, 4, double)
PIMLET_FFT_PASS(fft_radix5_pass_sse2, 5, double)
PIMLET_FFT_PASS(fft_radix2_pass_from_float_sse2, 2, float)
PIMLET_FFT_PASS(fft_radix3_pass_from_float_sse2, 3, float)
PIMLET_FFT_PASS(fft_radix4_pass_from_float_sse2, 4, float)
PIMLET_FFT_PASS(fft_radix5_pass_from_float_sse2, 5, float)
#undef PIMLET_FFT_PASS

}  // namespace pimlet
