// AVX2 builds of the exponential and logarithm kernels: blocks of 64 floats, each group of 8 floats
// as two quads of doubles. Everything below the pragma is compiled for AVX2 (no FMA) and is reached
// only through exp_log_kernels_avx2.
#include <immintrin.h>

#include <cstdint>

#include "audio/exp_log_kernels.h"

#pragma GCC push_options
#pragma GCC target("avx2")

#include "audio/exp_log_kernels_lanes.h"

namespace pimlet {
namespace {

struct Avx2Lanes {
  using D = __m256d;
  using F = __m256;
  static constexpr std::uint64_t width = 4;
  static constexpr int group = 8;
  static constexpr int block = 64;

  static D set(double v) { return _mm256_set1_pd(v); }
  static D bits(std::uint64_t u) { return _mm256_castsi256_pd(_mm256_set1_epi64x(static_cast<long long>(u))); }
  static D add(D a, D b) { return _mm256_add_pd(a, b); }
  static D sub(D a, D b) { return _mm256_sub_pd(a, b); }
  static D mul(D a, D b) { return _mm256_mul_pd(a, b); }
  static D div(D a, D b) { return _mm256_div_pd(a, b); }
  static D max(D a, D b) { return _mm256_max_pd(a, b); }  // a > b ? a : b
  static D min(D a, D b) { return _mm256_min_pd(a, b); }  // a < b ? a : b
  static D bit_and(D a, D b) { return _mm256_and_pd(a, b); }
  static D bit_or(D a, D b) { return _mm256_or_pd(a, b); }
  static D bit_andnot(D a, D b) { return _mm256_andnot_pd(a, b); }  // ~a & b
  static D less(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
  static D equal(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
  static D unordered(D a) { return _mm256_cmp_pd(a, a, _CMP_UNORD_Q); }
  static D select(D mask, D a, D b) { return _mm256_blendv_pd(b, a, mask); }
  static D first_lanes(std::uint64_t count) {
    return _mm256_castsi256_pd(
        _mm256_set_epi64x(count > 3 ? -1 : 0, count > 2 ? -1 : 0, count > 1 ? -1 : 0, count > 0 ? -1 : 0));
  }

  // 2^k from t = x·log2 e + 1.5·2^52, whose low bits hold k.
  static D pow2_from_shifted(D t) {
    return _mm256_castsi256_pd(
        _mm256_slli_epi64(_mm256_add_epi64(_mm256_castpd_si256(t), _mm256_set1_epi64x(1023)), 52));
  }

  static D load_doubles(const double* p) { return _mm256_loadu_pd(p); }
  static void store_doubles(double* p, D v) { _mm256_storeu_pd(p, v); }
  static F load_floats(const float* p) { return _mm256_loadu_ps(p); }
  static void store_floats(float* p, F v) { _mm256_storeu_ps(p, v); }
  static D low_doubles(F v) { return _mm256_cvtps_pd(_mm256_castps256_ps128(v)); }
  static D high_doubles(F v) { return _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)); }
  static F join(D lo, D hi) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(lo)), _mm256_cvtpd_ps(hi), 1);
  }

  static bool all_normal_positive(F x) {
    const F ok = _mm256_and_ps(_mm256_cmp_ps(x, _mm256_set1_ps(1.17549435e-38f), _CMP_GE_OQ),
                               _mm256_cmp_ps(x, _mm256_set1_ps(3.40282347e+38f), _CMP_LE_OQ));
    return _mm256_movemask_ps(ok) == 0xFF;
  }

  // x = m·2^k on the float pattern (a subnormal first scaled by 2^23 when scale_subnormals), m and k
  // widened to two quads of doubles: the same m and k as the double reduction of the widened x.
  static void reduce_floats(F x, bool scale_subnormals, D m[2], D k[2]) {
    __m256i correction = _mm256_setzero_si256();
    if (scale_subnormals) {
      const F tiny = _mm256_and_ps(_mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_GT_OQ),
                                   _mm256_cmp_ps(x, _mm256_set1_ps(1.17549435e-38f), _CMP_LT_OQ));
      x = _mm256_blendv_ps(x, _mm256_mul_ps(x, _mm256_set1_ps(8388608.0f)), tiny);
      correction = _mm256_and_si256(_mm256_castps_si256(tiny), _mm256_set1_epi32(23));
    }
    const __m256i pattern = _mm256_castps_si256(x);
    const __m256i d = _mm256_sub_epi32(pattern, _mm256_set1_epi32(0x3F3504F3));
    const __m256i ki = _mm256_sub_epi32(_mm256_srai_epi32(d, 23), correction);
    const F mf = _mm256_castsi256_ps(
        _mm256_sub_epi32(pattern, _mm256_and_si256(d, _mm256_set1_epi32(static_cast<int>(0xFF800000u)))));
    m[0] = low_doubles(mf);
    m[1] = high_doubles(mf);
    k[0] = _mm256_cvtepi32_pd(_mm256_castsi256_si128(ki));
    k[1] = _mm256_cvtepi32_pd(_mm256_extracti128_si256(ki, 1));
  }

  // v = m·2^k on the double pattern, a subnormal first scaled by 2^52.
  static void reduce_doubles(D v, D& m, D& k) {
    const D tiny = _mm256_and_pd(_mm256_cmp_pd(v, _mm256_setzero_pd(), _CMP_GT_OQ),
                                 _mm256_cmp_pd(v, _mm256_set1_pd(2.2250738585072014e-308), _CMP_LT_OQ));
    v = select(tiny, _mm256_mul_pd(v, _mm256_set1_pd(4503599627370496.0)), v);
    const D correction = _mm256_and_pd(tiny, _mm256_set1_pd(52.0));
    const __m256i pattern = _mm256_castpd_si256(v);
    const __m256i d = _mm256_sub_epi64(pattern, _mm256_set1_epi64x(0x3FE6A09E60000000ll));
    // d >> 52 (arithmetic) is the high 32 bits shifted by 20; AVX2 has no 64-bit arithmetic shift.
    const __m256i shifted = _mm256_srai_epi32(d, 20);
    const __m256i high = _mm256_permutevar8x32_epi32(shifted, _mm256_setr_epi32(1, 3, 5, 7, 1, 3, 5, 7));
    k = _mm256_sub_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(high)), correction);
    m = _mm256_castsi256_pd(_mm256_sub_epi64(
        pattern, _mm256_and_si256(d, _mm256_set1_epi64x(static_cast<long long>(0xFFF0000000000000ull)))));
  }
};

// Completes Vd<Avx2Lanes> here, while the AVX2 options hold. Its first use is otherwise in template
// bodies that GCC instantiates at the end of the file, after pop_options, without 256-bit vectors: the
// wrapper then gets a 256-bit integer mode instead of the vector one, and an out-of-line lane function
// (as a sanitizer build leaves them) can clear the upper half of the value it returns in ymm0.
static_assert(sizeof(Vd<Avx2Lanes>) == sizeof(__m256d));

void exp_avx2(const float* src, float* dst, std::uint64_t n) {
  run_blocks<Avx2Lanes, exp_block<Avx2Lanes>>(src, dst, n);
}
void tanh_avx2(const float* src, float* dst, std::uint64_t n) {
  run_blocks<Avx2Lanes, tanh_block<Avx2Lanes>>(src, dst, n);
}
void log10_avx2(const float* src, float* dst, std::uint64_t n) {
  run_blocks<Avx2Lanes, log10_block<Avx2Lanes>>(src, dst, n);
}

}  // namespace

const ExpLogKernels exp_log_kernels_avx2 = {exp_avx2, tanh_avx2, log10_avx2, log10_floor_strided_lanes<Avx2Lanes>};

}  // namespace pimlet

#pragma GCC pop_options
