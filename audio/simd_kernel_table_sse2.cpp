// SSE2 instance of the fixed-shape kernel table (4 floats or 2 doubles per register). SSE2 is the
// x86-64 baseline, so this file needs no target options.
#include <emmintrin.h>

#include "audio/simd_kernel_table.h"

namespace pimlet {
namespace {

inline __m128 shift_up(__m128 v) { return _mm_castsi128_ps(_mm_slli_si128(_mm_castps_si128(v), 4)); }    // (0 a b c)
inline __m128 shift_down(__m128 v) { return _mm_castsi128_ps(_mm_srli_si128(_mm_castps_si128(v), 4)); }  // (b c d 0)

// Bias then ReLU where -0 and NaN become +0 (slots 2 to 4).
inline __m128 relu_positive(__m128 y, __m128 bias) {
  const __m128 s = _mm_add_ps(y, bias);
  return _mm_and_ps(_mm_cmpgt_ps(s, _mm_setzero_ps()), s);
}

// ReLU that keeps -0 and maps NaN to +0 (slots 5 and 9).
inline __m128 relu_keep_sign(__m128 s) { return _mm_and_ps(_mm_cmpge_ps(s, _mm_setzero_ps()), s); }

void window_deinterleave(const float* frame, const float* window, float* re, float* im, std::uint64_t count,
                         std::uint64_t n) {
  std::uint64_t k = 0;
  for (; k + 4 <= count; k += 4) {
    const __m128 p0 = _mm_mul_ps(_mm_loadu_ps(frame + 2 * k), _mm_loadu_ps(window + 2 * k));
    const __m128 p1 = _mm_mul_ps(_mm_loadu_ps(frame + 2 * k + 4), _mm_loadu_ps(window + 2 * k + 4));
    _mm_storeu_ps(re + k, _mm_shuffle_ps(p0, p1, _MM_SHUFFLE(2, 0, 2, 0)));
    _mm_storeu_ps(im + k, _mm_shuffle_ps(p0, p1, _MM_SHUFFLE(3, 1, 3, 1)));
  }
  for (; k < count; ++k) {
    re[k] = frame[2 * k] * window[2 * k];
    im[k] = frame[2 * k + 1] * window[2 * k + 1];
  }
  const __m128 zero = _mm_setzero_ps();
  for (; k + 4 <= n; k += 4) {
    _mm_storeu_ps(re + k, zero);
    _mm_storeu_ps(im + k, zero);
  }
  for (; k < n; ++k) re[k] = im[k] = 0.0f;
}

// Rows 3b, 3b+1, 3b+2 of the first convolution's input from the four frames x of bin b.
inline void conv1_rows(__m128 x, float* out) {
  _mm_storeu_ps(out, shift_up(x));
  _mm_storeu_ps(out + 4, x);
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
  for (int c = 0; c < 128; c += 4) {
    _mm_storeu_ps(out + c, relu_keep_sign(_mm_add_ps(_mm_loadu_ps(y + c), _mm_loadu_ps(bias + c))));
  }
}

// -1 hidden from the optimiser so that x·(-1) stays a multiplication (a NaN keeps its sign).
inline __m128 minus_one() {
  __m128 v = _mm_set1_ps(-1.0f);
  __asm__("" : "+x"(v));
  return v;
}

void lstm_negate_gates(const float* gates, float* out) {
  const __m128 m = minus_one();
  for (int j = 0; j < 256; j += 4) _mm_storeu_ps(out + j, _mm_mul_ps(m, _mm_loadu_ps(gates + j)));
  for (int j = 0; j < 128; j += 4) _mm_storeu_ps(out + 256 + j, _mm_mul_ps(m, _mm_loadu_ps(gates + 384 + j)));
}

void lstm_sigmoid_gates(const float* e, float* gates) {
  const __m128 one = _mm_set1_ps(1.0f);
  for (int j = 0; j < 256; j += 4) {
    _mm_storeu_ps(gates + j, _mm_div_ps(one, _mm_add_ps(_mm_loadu_ps(e + j), one)));
  }
  for (int j = 0; j < 128; j += 4) {
    _mm_storeu_ps(gates + 384 + j, _mm_div_ps(one, _mm_add_ps(_mm_loadu_ps(e + 256 + j), one)));
  }
}

void lstm_cell_update(const float* gates, float* cell) {
  for (int j = 0; j < 128; j += 4) {
    const __m128 in = _mm_loadu_ps(gates + j), forget = _mm_loadu_ps(gates + 128 + j);
    const __m128 cand = _mm_loadu_ps(gates + 256 + j), c = _mm_loadu_ps(cell + j);
    const __m128 kept = _mm_mul_ps(forget, c);
    const __m128d lo = _mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(cand), _mm_cvtps_pd(in)), _mm_cvtps_pd(kept));
    const __m128d hi =
        _mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(cand, cand)), _mm_cvtps_pd(_mm_movehl_ps(in, in))),
                   _mm_cvtps_pd(_mm_movehl_ps(kept, kept)));
    _mm_storeu_ps(cell + j, _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi)));
  }
}

void lstm_hidden_update(const float* o, const float* tanh_c, float* h, float* h_relu) {
  for (int j = 0; j < 128; j += 4) {
    const __m128 v = _mm_mul_ps(_mm_loadu_ps(o + j), _mm_loadu_ps(tanh_c + j));
    _mm_storeu_ps(h + j, v);
    _mm_storeu_ps(h_relu + j, relu_keep_sign(v));
  }
}

void power_spectrum_257(const float* re, const float* im, float* power) {
  const float dc = re[0], nyquist = im[0];
  int k = 1;
  for (; k + 4 <= 256; k += 4) {
    const __m128 r = _mm_loadu_ps(re + k), i = _mm_loadu_ps(im + k);
    _mm_storeu_ps(power + k, _mm_add_ps(_mm_mul_ps(r, r), _mm_mul_ps(i, i)));
  }
  for (; k < 256; ++k) power[k] = re[k] * re[k] + im[k] * im[k];
  power[0] = dc * dc;
  power[256] = nyquist * nyquist;
}

bool pcm_within_unit(const float* x, std::uint64_t n) {
  const __m128 lo = _mm_set1_ps(-1.0f), hi = _mm_set1_ps(1.0f);
  std::uint64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128 ok = _mm_set1_ps(0.0f);
    ok = _mm_cmpeq_ps(ok, ok);
    for (int j = 0; j < 16; j += 4) {
      const __m128 v = _mm_loadu_ps(x + i + j);
      ok = _mm_and_ps(ok, _mm_and_ps(_mm_cmpge_ps(v, lo), _mm_cmple_ps(v, hi)));  // NaN fails both
    }
    if (_mm_movemask_ps(ok) != 0xF) return false;
  }
  for (; i + 4 <= n; i += 4) {
    const __m128 v = _mm_loadu_ps(x + i);
    if (_mm_movemask_ps(_mm_and_ps(_mm_cmpge_ps(v, lo), _mm_cmple_ps(v, hi))) != 0xF) return false;
  }
  for (; i < n; ++i) {
    if (!(x[i] >= -1.0f && x[i] <= 1.0f)) return false;
  }
  return true;
}

// Eight accumulators r0..r7 in two registers, combined as ((r0+r1)+(r2+r3))+((r4+r5)+(r6+r7)).
inline float combine(__m128 low, __m128 high) {
  alignas(16) float r[8];
  _mm_store_ps(r, low);
  _mm_store_ps(r + 4, high);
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
  __m128 low = _mm_loadu_ps(x), high = _mm_loadu_ps(x + 4);
  std::uint64_t i = 8;
  for (; i + 8 <= n; i += 8) {
    low = _mm_add_ps(low, _mm_loadu_ps(x + i));
    high = _mm_add_ps(high, _mm_loadu_ps(x + i + 4));
  }
  float s = combine(low, high);
  for (; i < n; ++i) s += x[i];
  return s;
}

inline __m128 center_square(float* p, __m128 mean) {
  const __m128 c = _mm_sub_ps(_mm_loadu_ps(p), mean);
  _mm_storeu_ps(p, c);
  return _mm_mul_ps(c, c);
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
  const __m128 mv = _mm_set1_ps(mean);
  __m128 low = center_square(x, mv), high = center_square(x + 4, mv);
  std::uint64_t i = 8;
  for (; i + 8 <= n; i += 8) {
    low = _mm_add_ps(low, center_square(x + i, mv));
    high = _mm_add_ps(high, center_square(x + i + 4, mv));
  }
  float s = combine(low, high);
  for (; i < n; ++i) s += center_square(x + i, mean);
  return s;
}

void divide_by(float* x, std::uint64_t n, float d) {
  const __m128 dv = _mm_set1_ps(d);
  std::uint64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    for (int j = 0; j < 16; j += 4) _mm_storeu_ps(x + i + j, _mm_div_ps(_mm_loadu_ps(x + i + j), dv));
  }
  for (; i + 4 <= n; i += 4) _mm_storeu_ps(x + i, _mm_div_ps(_mm_loadu_ps(x + i), dv));
  for (; i < n; ++i) x[i] = x[i] / d;
}

void window_five_phases(const float* frame, const double* window_phases, double* out) {
  for (int j = 0; j < 5; ++j) {
    for (int m = 0; m < 80; m += 2) {
      const __m128d f = _mm_set_pd(frame[5 * (m + 1) + j], frame[5 * m + j]);
      _mm_storeu_pd(out + 80 * j + m, _mm_mul_pd(f, _mm_loadu_pd(window_phases + 80 * j + m)));
    }
  }
}

void radix5_power(const double* re, const double* im, const double* cos_t, const double* sin_t, double* power) {
  // Two bins at a time: an even k and k+1 share the phase-spectrum row (80 is even).
  for (int k = 0; k < 200; k += 2) {
    const int m = k % 80;
    __m128d sum_re = _mm_setzero_pd(), sum_im = _mm_setzero_pd();
    for (int j = 0; j < 5; ++j) {
      const __m128d c = _mm_loadu_pd(cos_t + j * 201 + k), s = _mm_loadu_pd(sin_t + j * 201 + k);
      const __m128d r = _mm_loadu_pd(re + j * 80 + m), i = _mm_loadu_pd(im + j * 80 + m);
      const __m128d term_re = _mm_add_pd(_mm_mul_pd(c, r), _mm_mul_pd(s, i));
      const __m128d term_im = _mm_sub_pd(_mm_mul_pd(c, i), _mm_mul_pd(s, r));
      sum_re = j == 0 ? term_re : _mm_add_pd(sum_re, term_re);
      sum_im = j == 0 ? term_im : _mm_add_pd(sum_im, term_im);
    }
    _mm_storeu_pd(power + k, _mm_add_pd(_mm_mul_pd(sum_re, sum_re), _mm_mul_pd(sum_im, sum_im)));
  }
}

void log_mel_finish(float* x, std::uint64_t n, double floor) {
  // maxpd(floor, v) is floor > v ? floor : v, the scalar v < floor ? floor : v (NaN v stays).
  const __m128d fv = _mm_set1_pd(floor), four = _mm_set1_pd(4.0);
  std::uint64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 v = _mm_loadu_ps(x + i);
    const __m128d lo = _mm_div_pd(_mm_add_pd(_mm_max_pd(fv, _mm_cvtps_pd(v)), four), four);
    const __m128d hi = _mm_div_pd(_mm_add_pd(_mm_max_pd(fv, _mm_cvtps_pd(_mm_movehl_ps(v, v))), four), four);
    _mm_storeu_ps(x + i, _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi)));
  }
  for (; i < n; ++i) {
    const double v = x[i];
    x[i] = static_cast<float>(((v < floor ? floor : v) + 4.0) / 4.0);
  }
}

}  // namespace

const SimdKernelTable simd_kernel_table_sse2 = {
    window_deinterleave, vad_conv1_columns,  vad_conv2_columns, vad_conv3_columns,  vad_conv4_columns,  vad_lstm_input,
    lstm_negate_gates,   lstm_sigmoid_gates, lstm_cell_update,  lstm_hidden_update, power_spectrum_257, pcm_within_unit,
    sum_pairwise,        center_sum_squares, divide_by,         window_five_phases, radix5_power,       log_mel_finish,
};

}  // namespace pimlet
