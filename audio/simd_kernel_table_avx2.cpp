// AVX2 instance of the fixed-shape kernel table (8 floats or 4 doubles per register; the small
// rearrangements of the convolution inputs stay 128 bits wide). Everything below the pragma is
// compiled for AVX2 (no FMA) and is reached only through simd_kernel_table_avx2.
#include <immintrin.h>

#include <cstdint>

#include "audio/simd_kernel_table.h"

#pragma GCC push_options
#pragma GCC target("avx2")

namespace pimlet {
namespace {

alignas(32) constexpr std::int32_t mask_row[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};

// Mask of the first r (< 8) lanes.
inline __m256i tail_mask(std::uint64_t r) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mask_row + 8 - r));
}

inline __m256d low_pd(__m256 v) { return _mm256_cvtps_pd(_mm256_castps256_ps128(v)); }
inline __m256d high_pd(__m256 v) { return _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)); }
inline __m256 join_ps(__m256d lo, __m256d hi) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(lo)), _mm256_cvtpd_ps(hi), 1);
}

inline __m128 shift_up(__m128 v) { return _mm_castsi128_ps(_mm_slli_si128(_mm_castps_si128(v), 4)); }    // (0 a b c)
inline __m128 shift_down(__m128 v) { return _mm_castsi128_ps(_mm_srli_si128(_mm_castps_si128(v), 4)); }  // (b c d 0)

// Bias then ReLU where -0 and NaN become +0 (slots 2 to 4).
inline __m128 relu_positive(__m128 y, __m128 bias) {
  const __m128 s = _mm_add_ps(y, bias);
  return _mm_and_ps(_mm_cmp_ps(s, _mm_setzero_ps(), _CMP_GT_OQ), s);
}

// ReLU that keeps -0 and maps NaN to +0 (slots 5 and 9).
inline __m256 relu_keep_sign(__m256 s) { return _mm256_and_ps(_mm256_cmp_ps(s, _mm256_setzero_ps(), _CMP_GE_OQ), s); }

inline __m256 deinterleave_even(__m256 a, __m256 b) {
  const __m256 v = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
  return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(v), _MM_SHUFFLE(3, 1, 2, 0)));
}

inline __m256 deinterleave_odd(__m256 a, __m256 b) {
  const __m256 v = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
  return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(v), _MM_SHUFFLE(3, 1, 2, 0)));
}

void window_deinterleave(const float* frame, const float* window, float* re, float* im, std::uint64_t count,
                         std::uint64_t n) {
  std::uint64_t k = 0;
  for (; k + 8 <= count; k += 8) {
    const __m256 p0 = _mm256_mul_ps(_mm256_loadu_ps(frame + 2 * k), _mm256_loadu_ps(window + 2 * k));
    const __m256 p1 = _mm256_mul_ps(_mm256_loadu_ps(frame + 2 * k + 8), _mm256_loadu_ps(window + 2 * k + 8));
    _mm256_storeu_ps(re + k, deinterleave_even(p0, p1));
    _mm256_storeu_ps(im + k, deinterleave_odd(p0, p1));
  }
  for (; k < count; ++k) {
    re[k] = frame[2 * k] * window[2 * k];
    im[k] = frame[2 * k + 1] * window[2 * k + 1];
  }
  const __m256 zero = _mm256_setzero_ps();
  for (; k + 8 <= n; k += 8) {
    _mm256_storeu_ps(re + k, zero);
    _mm256_storeu_ps(im + k, zero);
  }
  for (; k < n; ++k) re[k] = im[k] = 0.0f;
}

// Rows 3b, 3b+1, 3b+2 of the first convolution's input from the four frames x of bin b.
inline void conv1_rows(__m128 x, float* out) {
  _mm256_storeu_ps(out, _mm256_set_m128(x, shift_up(x)));
  _mm_storeu_ps(out + 8, shift_down(x));
}

void vad_conv1_columns(const float* mag, const float* nyquist, float* out) {
  for (int b = 0; b < 128; b += 4) {
    __m128 r0 = _mm_loadu_ps(mag + b), r1 = _mm_loadu_ps(mag + 128 + b), r2 = _mm_loadu_ps(mag + 256 + b),
           r3 = _mm_loadu_ps(mag + 384 + b);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    conv1_rows(r0, out + 12 * b);
    conv1_rows(r1, out + 12 * (b + 1));
    conv1_rows(r2, out + 12 * (b + 2));
    conv1_rows(r3, out + 12 * (b + 3));
  }
  conv1_rows(_mm_loadu_ps(nyquist), out + 12 * 128);
}

void vad_conv2_columns(const float* y, const float* bias, float* out) {
  // Two channels a and b give 12 values: (0 a1) (a0 a2) (a1 a3) (0 b1) (b0 b2) (b1 b3).
  for (int c = 0; c < 128; c += 2) {
    const __m128 a = relu_positive(_mm_loadu_ps(y + 4 * c), _mm_set1_ps(bias[c]));
    const __m128 b = relu_positive(_mm_loadu_ps(y + 4 * c + 4), _mm_set1_ps(bias[c + 1]));
    float* o = out + 6 * c;
    _mm_storeu_ps(o, _mm_shuffle_ps(shift_up(a), a, _MM_SHUFFLE(2, 0, 2, 0)));
    _mm_storeu_ps(o + 4, _mm_shuffle_ps(a, shift_up(b), _MM_SHUFFLE(2, 0, 3, 1)));
    _mm_storeu_ps(o + 8, _mm_shuffle_ps(b, b, _MM_SHUFFLE(3, 1, 2, 0)));
  }
}

void vad_conv3_columns(const float* y, const float* bias, float* out) {
  // Four channels a b c d give 12 values: (0 a0 a1) (0 b0 b1) (0 c0 c1) (0 d0 d1).
  for (int c = 0; c < 64; c += 4) {
    const __m128 bv = _mm_loadu_ps(bias + c);
    const __m128 p = relu_positive(_mm_loadu_ps(y + 2 * c), _mm_unpacklo_ps(bv, bv));      // a0 a1 b0 b1
    const __m128 q = relu_positive(_mm_loadu_ps(y + 2 * c + 4), _mm_unpackhi_ps(bv, bv));  // c0 c1 d0 d1
    float* o = out + 3 * c;
    _mm_storeu_ps(o, _mm_shuffle_ps(shift_up(p), shift_down(p), _MM_SHUFFLE(3, 0, 1, 0)));
    _mm_storeu_ps(o + 4, _mm_shuffle_ps(p, shift_up(q), _MM_SHUFFLE(1, 0, 3, 2)));
    _mm_storeu_ps(o + 8, _mm_shuffle_ps(shift_down(q), q, _MM_SHUFFLE(3, 2, 3, 0)));
  }
}

void vad_conv4_columns(const float* y, const float* bias, float* out) {
  // Four channels a b c d give 12 values: (0 a 0) (0 b 0) (0 c 0) (0 d 0).
  const __m128 lane0 = _mm_castsi128_ps(_mm_set_epi32(0, 0, 0, -1));
  const __m128 lane1 = _mm_castsi128_ps(_mm_set_epi32(0, 0, -1, 0));
  const __m128 lane2 = _mm_castsi128_ps(_mm_set_epi32(0, -1, 0, 0));
  const __m128 lane3 = _mm_castsi128_ps(_mm_set_epi32(-1, 0, 0, 0));
  for (int c = 0; c < 64; c += 4) {
    const __m128 r = relu_positive(_mm_loadu_ps(y + c), _mm_loadu_ps(bias + c));
    const __m128 up = shift_up(r), down = shift_down(r);  // (0 a b c), (b c d 0)
    float* o = out + 3 * c;
    _mm_storeu_ps(o, _mm_and_ps(up, lane1));
    _mm_storeu_ps(o + 4, _mm_or_ps(_mm_and_ps(down, lane0), _mm_and_ps(up, lane3)));
    _mm_storeu_ps(o + 8, _mm_and_ps(down, lane2));
  }
}

void vad_lstm_input(const float* y, const float* bias, float* out) {
  for (int c = 0; c < 128; c += 8) {
    _mm256_storeu_ps(out + c, relu_keep_sign(_mm256_add_ps(_mm256_loadu_ps(y + c), _mm256_loadu_ps(bias + c))));
  }
}

// -1 hidden from the optimiser so that x·(-1) stays a multiplication (a NaN keeps its sign).
inline __m256 minus_one() {
  __m256 v = _mm256_set1_ps(-1.0f);
  __asm__("" : "+x"(v));
  return v;
}

void lstm_negate_gates(const float* gates, float* out) {
  const __m256 m = minus_one();
  for (int j = 0; j < 256; j += 8) _mm256_storeu_ps(out + j, _mm256_mul_ps(m, _mm256_loadu_ps(gates + j)));
  for (int j = 0; j < 128; j += 8) {
    _mm256_storeu_ps(out + 256 + j, _mm256_mul_ps(m, _mm256_loadu_ps(gates + 384 + j)));
  }
}

void lstm_sigmoid_gates(const float* e, float* gates) {
  const __m256 one = _mm256_set1_ps(1.0f);
  for (int j = 0; j < 256; j += 8) {
    _mm256_storeu_ps(gates + j, _mm256_div_ps(one, _mm256_add_ps(_mm256_loadu_ps(e + j), one)));
  }
  for (int j = 0; j < 128; j += 8) {
    _mm256_storeu_ps(gates + 384 + j, _mm256_div_ps(one, _mm256_add_ps(_mm256_loadu_ps(e + 256 + j), one)));
  }
}

void lstm_cell_update(const float* gates, float* cell) {
  for (int j = 0; j < 128; j += 8) {
    const __m256 in = _mm256_loadu_ps(gates + j), forget = _mm256_loadu_ps(gates + 128 + j);
    const __m256 cand = _mm256_loadu_ps(gates + 256 + j), c = _mm256_loadu_ps(cell + j);
    const __m256 kept = _mm256_mul_ps(forget, c);
    const __m256d lo = _mm256_add_pd(_mm256_mul_pd(low_pd(cand), low_pd(in)), low_pd(kept));
    const __m256d hi = _mm256_add_pd(_mm256_mul_pd(high_pd(cand), high_pd(in)), high_pd(kept));
    _mm256_storeu_ps(cell + j, join_ps(lo, hi));
  }
}

void lstm_hidden_update(const float* o, const float* tanh_c, float* h, float* h_relu) {
  for (int j = 0; j < 128; j += 8) {
    const __m256 v = _mm256_mul_ps(_mm256_loadu_ps(o + j), _mm256_loadu_ps(tanh_c + j));
    _mm256_storeu_ps(h + j, v);
    _mm256_storeu_ps(h_relu + j, relu_keep_sign(v));
  }
}

void power_spectrum_257(const float* re, const float* im, float* power) {
  const float dc = re[0], nyquist = im[0];
  int k = 1;
  for (; k + 8 <= 256; k += 8) {
    const __m256 r = _mm256_loadu_ps(re + k), i = _mm256_loadu_ps(im + k);
    _mm256_storeu_ps(power + k, _mm256_add_ps(_mm256_mul_ps(r, r), _mm256_mul_ps(i, i)));
  }
  const __m256i mask = tail_mask(256 - k);  // 7 bins left
  const __m256 r = _mm256_maskload_ps(re + k, mask), i = _mm256_maskload_ps(im + k, mask);
  _mm256_maskstore_ps(power + k, mask, _mm256_add_ps(_mm256_mul_ps(r, r), _mm256_mul_ps(i, i)));
  power[0] = dc * dc;
  power[256] = nyquist * nyquist;
}

inline __m256 in_unit(__m256 v) {
  // Ordered compares: NaN fails both.
  return _mm256_and_ps(_mm256_cmp_ps(v, _mm256_set1_ps(-1.0f), _CMP_GE_OQ),
                       _mm256_cmp_ps(v, _mm256_set1_ps(1.0f), _CMP_LE_OQ));
}

bool pcm_within_unit(const float* x, std::uint64_t n) {
  std::uint64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256 ok = in_unit(_mm256_loadu_ps(x + i));
    for (int j = 8; j < 32; j += 8) ok = _mm256_and_ps(ok, in_unit(_mm256_loadu_ps(x + i + j)));
    if (_mm256_movemask_ps(ok) != 0xFF) return false;
  }
  for (; i + 8 <= n; i += 8) {
    if (_mm256_movemask_ps(in_unit(_mm256_loadu_ps(x + i))) != 0xFF) return false;
  }
  if (i < n) {
    const __m256i mask = tail_mask(n - i);
    const int lanes = _mm256_movemask_ps(_mm256_castsi256_ps(mask));
    if ((_mm256_movemask_ps(in_unit(_mm256_maskload_ps(x + i, mask))) & lanes) != lanes) return false;
  }
  return true;
}

// The eight accumulators r0..r7, combined as ((r0+r1)+(r2+r3))+((r4+r5)+(r6+r7)).
inline float combine(__m256 r8) {
  alignas(32) float r[8];
  _mm256_store_ps(r, r8);
  return ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
}

float sum_pairwise(const float* x, std::uint64_t n) {
  if (n < 8) {
    float s = -0.0f;
    for (std::uint64_t i = 0; i < n; ++i) s += x[i];
    return s;
  }
  if (n > 128) {
    const std::uint64_t m = 8 * (n / 16);
    const float left = sum_pairwise(x, m);
    return left + sum_pairwise(x + m, n - m);
  }
  __m256 r = _mm256_loadu_ps(x);
  std::uint64_t i = 8;
  for (; i + 8 <= n; i += 8) r = _mm256_add_ps(r, _mm256_loadu_ps(x + i));
  float s = combine(r);
  for (; i < n; ++i) s += x[i];
  return s;
}

inline __m256 center_square(float* p, __m256 mean) {
  const __m256 c = _mm256_sub_ps(_mm256_loadu_ps(p), mean);
  _mm256_storeu_ps(p, c);
  return _mm256_mul_ps(c, c);
}

inline float center_square(float* p, float mean) {
  const float c = *p - mean;
  *p = c;
  return c * c;
}

float center_sum_squares(float* x, std::uint64_t n, float mean) {
  if (n < 8) {
    float s = -0.0f;
    for (std::uint64_t i = 0; i < n; ++i) s += center_square(x + i, mean);
    return s;
  }
  if (n > 128) {
    const std::uint64_t m = 8 * (n / 16);
    const float left = center_sum_squares(x, m, mean);
    return left + center_sum_squares(x + m, n - m, mean);
  }
  const __m256 mv = _mm256_set1_ps(mean);
  __m256 r = center_square(x, mv);
  std::uint64_t i = 8;
  for (; i + 8 <= n; i += 8) r = _mm256_add_ps(r, center_square(x + i, mv));
  float s = combine(r);
  for (; i < n; ++i) s += center_square(x + i, mean);
  return s;
}

void divide_by(float* x, std::uint64_t n, float d) {
  const __m256 dv = _mm256_set1_ps(d);
  std::uint64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (int j = 0; j < 32; j += 8) _mm256_storeu_ps(x + i + j, _mm256_div_ps(_mm256_loadu_ps(x + i + j), dv));
  }
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, _mm256_div_ps(_mm256_loadu_ps(x + i), dv));
  if (i < n) {
    const __m256i mask = tail_mask(n - i);
    _mm256_maskstore_ps(x + i, mask, _mm256_div_ps(_mm256_maskload_ps(x + i, mask), dv));
  }
}

void window_five_phases(const float* frame, const double* window_phases, double* out) {
  // Lane m of phase j reads frame[5m + j]: a stride-5 gather of four floats.
  const __m128i stride = _mm_set_epi32(15, 10, 5, 0);
  for (int j = 0; j < 5; ++j) {
    for (int m = 0; m < 80; m += 4) {
      const __m128 f = _mm_i32gather_ps(frame + 5 * m + j, stride, 4);
      _mm256_storeu_pd(out + 80 * j + m,
                       _mm256_mul_pd(_mm256_cvtps_pd(f), _mm256_loadu_pd(window_phases + 80 * j + m)));
    }
  }
}

void radix5_power(const double* re, const double* im, const double* cos_t, const double* sin_t, double* power) {
  // Four bins at a time: k, a multiple of 4, and k+3 share the phase-spectrum row (80 is a multiple of 4).
  for (int k = 0; k < 200; k += 4) {
    const int m = k % 80;
    __m256d sum_re = _mm256_setzero_pd(), sum_im = _mm256_setzero_pd();
    for (int j = 0; j < 5; ++j) {
      const __m256d c = _mm256_loadu_pd(cos_t + j * 201 + k), s = _mm256_loadu_pd(sin_t + j * 201 + k);
      const __m256d r = _mm256_loadu_pd(re + j * 80 + m), i = _mm256_loadu_pd(im + j * 80 + m);
      const __m256d term_re = _mm256_add_pd(_mm256_mul_pd(c, r), _mm256_mul_pd(s, i));
      const __m256d term_im = _mm256_sub_pd(_mm256_mul_pd(c, i), _mm256_mul_pd(s, r));
      sum_re = j == 0 ? term_re : _mm256_add_pd(sum_re, term_re);
      sum_im = j == 0 ? term_im : _mm256_add_pd(sum_im, term_im);
    }
    _mm256_storeu_pd(power + k, _mm256_add_pd(_mm256_mul_pd(sum_re, sum_re), _mm256_mul_pd(sum_im, sum_im)));
  }
}

inline __m256d finish_pd(__m256d v, __m256d floor, __m256d four) {
  // vmaxpd(floor, v) is floor > v ? floor : v, the scalar v < floor ? floor : v (NaN v stays).
  return _mm256_div_pd(_mm256_add_pd(_mm256_max_pd(floor, v), four), four);
}

void log_mel_finish(float* x, std::uint64_t n, double floor) {
  const __m256d fv = _mm256_set1_pd(floor), four = _mm256_set1_pd(4.0);
  std::uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i);
    _mm256_storeu_ps(x + i, join_ps(finish_pd(low_pd(v), fv, four), finish_pd(high_pd(v), fv, four)));
  }
  if (i < n) {
    const __m256i mask = tail_mask(n - i);
    const __m256 v = _mm256_maskload_ps(x + i, mask);
    _mm256_maskstore_ps(x + i, mask, join_ps(finish_pd(low_pd(v), fv, four), finish_pd(high_pd(v), fv, four)));
  }
}

}  // namespace

const SimdKernelTable simd_kernel_table_avx2 = {
    window_deinterleave, vad_conv1_columns,  vad_conv2_columns, vad_conv3_columns,  vad_conv4_columns,  vad_lstm_input,
    lstm_negate_gates,   lstm_sigmoid_gates, lstm_cell_update,  lstm_hidden_update, power_spectrum_257, pcm_within_unit,
    sum_pairwise,        center_sum_squares, divide_by,         window_five_phases, radix5_power,       log_mel_finish,
};

}  // namespace pimlet

#pragma GCC pop_options
