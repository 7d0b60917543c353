// SSE2 builds of the exponential and logarithm kernels: blocks of 32 floats, each group of 4 floats
// as two pairs of doubles. SSE2 is the x86-64 baseline, so this file needs no target options.
#include <emmintrin.h>

#include <cstdint>

#include "audio/exp_log_kernels.h"
#include "audio/exp_log_kernels_lanes.h"

namespace pimlet {
namespace {

struct Sse2Lanes {
  using D = __m128d;
  using F = __m128;
  static constexpr std::uint64_t width = 2;
  static constexpr int group = 4;
  static constexpr int block = 32;

  static D set(double v) { return _mm_set1_pd(v); }
  static D bits(std::uint64_t u) { return _mm_castsi128_pd(_mm_set1_epi64x(static_cast<long long>(u))); }
  static D add(D a, D b) { return _mm_add_pd(a, b); }
  static D sub(D a, D b) { return _mm_sub_pd(a, b); }
  static D mul(D a, D b) { return _mm_mul_pd(a, b); }
  static D div(D a, D b) { return _mm_div_pd(a, b); }
  static D max(D a, D b) { return _mm_max_pd(a, b); }  // a > b ? a : b
  static D min(D a, D b) { return _mm_min_pd(a, b); }  // a < b ? a : b
  static D bit_and(D a, D b) { return _mm_and_pd(a, b); }
  static D bit_or(D a, D b) { return _mm_or_pd(a, b); }
  static D bit_andnot(D a, D b) { return _mm_andnot_pd(a, b); }  // ~a & b
  static D less(D a, D b) { return _mm_cmplt_pd(a, b); }
  static D equal(D a, D b) { return _mm_cmpeq_pd(a, b); }
  static D unordered(D a) { return _mm_cmpunord_pd(a, a); }
  static D select(D mask, D a, D b) { return _mm_or_pd(_mm_and_pd(mask, a), _mm_andnot_pd(mask, b)); }
  static D first_lanes(std::uint64_t count) {
    return _mm_castsi128_pd(_mm_set_epi64x(count > 1 ? -1 : 0, count > 0 ? -1 : 0));
  }

  // 2^k from t = x·log2 e + 1.5·2^52, whose low bits hold k.
  static D pow2_from_shifted(D t) {
    return _mm_castsi128_pd(_mm_slli_epi64(_mm_add_epi64(_mm_castpd_si128(t), _mm_set1_epi64x(1023)), 52));
  }

  static D load_doubles(const double* p) { return _mm_loadu_pd(p); }
  static void store_doubles(double* p, D v) { _mm_storeu_pd(p, v); }
  static F load_floats(const float* p) { return _mm_loadu_ps(p); }
  static void store_floats(float* p, F v) { _mm_storeu_ps(p, v); }
  static D low_doubles(F v) { return _mm_cvtps_pd(v); }
  static D high_doubles(F v) { return _mm_cvtps_pd(_mm_movehl_ps(v, v)); }
  static F join(D lo, D hi) { return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi)); }

  static bool all_normal_positive(F x) {
    const F ok =
        _mm_and_ps(_mm_cmpge_ps(x, _mm_set1_ps(1.17549435e-38f)), _mm_cmple_ps(x, _mm_set1_ps(3.40282347e+38f)));
    return _mm_movemask_ps(ok) == 0xF;
  }

  // x = m·2^k on the float pattern (a subnormal first scaled by 2^23 when scale_subnormals), m and k
  // widened to two pairs of doubles: the same m and k as the double reduction of the widened x.
  static void reduce_floats(F x, bool scale_subnormals, D m[2], D k[2]) {
    __m128i correction = _mm_setzero_si128();
    if (scale_subnormals) {
      const F tiny = _mm_and_ps(_mm_cmpgt_ps(x, _mm_setzero_ps()), _mm_cmplt_ps(x, _mm_set1_ps(1.17549435e-38f)));
      x = _mm_or_ps(_mm_and_ps(tiny, _mm_mul_ps(x, _mm_set1_ps(8388608.0f))), _mm_andnot_ps(tiny, x));
      correction = _mm_and_si128(_mm_castps_si128(tiny), _mm_set1_epi32(23));
    }
    const __m128i pattern = _mm_castps_si128(x);
    const __m128i d = _mm_sub_epi32(pattern, _mm_set1_epi32(0x3F3504F3));
    const __m128i ki = _mm_sub_epi32(_mm_srai_epi32(d, 23), correction);
    const F mf =
        _mm_castsi128_ps(_mm_sub_epi32(pattern, _mm_and_si128(d, _mm_set1_epi32(static_cast<int>(0xFF800000u)))));
    m[0] = low_doubles(mf);
    m[1] = high_doubles(mf);
    k[0] = _mm_cvtepi32_pd(ki);
    k[1] = _mm_cvtepi32_pd(_mm_srli_si128(ki, 8));
  }

  // v = m·2^k on the double pattern, a subnormal first scaled by 2^52.
  static void reduce_doubles(D v, D& m, D& k) {
    const D tiny = _mm_and_pd(_mm_cmpgt_pd(v, _mm_setzero_pd()), _mm_cmplt_pd(v, _mm_set1_pd(2.2250738585072014e-308)));
    v = select(tiny, _mm_mul_pd(v, _mm_set1_pd(4503599627370496.0)), v);
    const D correction = _mm_and_pd(tiny, _mm_set1_pd(52.0));
    const __m128i pattern = _mm_castpd_si128(v);
    const __m128i d = _mm_sub_epi64(pattern, _mm_set1_epi64x(0x3FE6A09E60000000ll));
    // d >> 52 (arithmetic) is the high 32 bits shifted by 20; SSE2 has no 64-bit arithmetic shift.
    const __m128i high = _mm_shuffle_epi32(_mm_srai_epi32(d, 20), _MM_SHUFFLE(3, 1, 3, 1));
    k = _mm_sub_pd(_mm_cvtepi32_pd(high), correction);
    m = _mm_castsi128_pd(
        _mm_sub_epi64(pattern, _mm_and_si128(d, _mm_set1_epi64x(static_cast<long long>(0xFFF0000000000000ull)))));
  }
};

void exp_sse2(const float* src, float* dst, std::uint64_t n) {
  run_blocks<Sse2Lanes, exp_block<Sse2Lanes>>(src, dst, n);
}
void tanh_sse2(const float* src, float* dst, std::uint64_t n) {
  run_blocks<Sse2Lanes, tanh_block<Sse2Lanes>>(src, dst, n);
}
void log10_sse2(const float* src, float* dst, std::uint64_t n) {
  run_blocks<Sse2Lanes, log10_block<Sse2Lanes>>(src, dst, n);
}

}  // namespace

const ExpLogKernels exp_log_kernels_sse2 = {exp_sse2, tanh_sse2, log10_sse2, log10_floor_strided_lanes<Sse2Lanes>};

}  // namespace pimlet
