// Lane bodies of the SSE2 and AVX2 instances of the fixed-shape kernel table, written once over a
// lanes policy L that each build defines (the float kernels' policy of its level, plus the first
// convolution's rows and the stride-5 frame reads). The small rearrangements of the convolution
// inputs stay 128 bits wide at every level. Include only from a build's own source file, after its
// target options: the anonymous namespace gives each build its own copy compiled for its own
// instruction set.
#pragma once

#include <emmintrin.h>

#include <cstdint>

#include "audio/float_kernels_lanes.h"
#include "audio/simd_kernel_table.h"

namespace pimlet {
namespace {

// The byte shift of 4 moves each float up or down by one lane and fills the freed lane with zero.
inline __m128 shift_up(__m128 v) { return _mm_castsi128_ps(_mm_slli_si128(_mm_castps_si128(v), 4)); }    // (0 a b c)
inline __m128 shift_down(__m128 v) { return _mm_castsi128_ps(_mm_srli_si128(_mm_castps_si128(v), 4)); }  // (b c d 0)

// Bias then ReLU where -0 and NaN become +0 (slots 2 to 4).
inline __m128 relu_positive(__m128 y, __m128 bias) {
  const __m128 s = _mm_add_ps(y, bias);
  // The compare mask is all ones only where s > 0, so the AND turns -0 and NaN lanes into +0, the
  // same as the scalar s > 0 ? s : 0.
  return _mm_and_ps(_mm_cmpgt_ps(s, _mm_setzero_ps()), s);
}

// ReLU that keeps -0 and maps NaN to +0 (slots 5 and 9).
template <class L>
inline typename L::F relu_keep_sign(typename L::F s) {
  // -0 >= 0 is true, so -0 passes the AND unchanged, while NaN compares false and becomes +0.
  return L::bit_and(L::greater_equal(s, L::zero()), s);
}

template <class L>
void window_deinterleave(const float* frame, const float* window, float* re, float* im, std::uint64_t count,
                         std::uint64_t n) {
  constexpr std::uint64_t w = L::width;
  std::uint64_t k = 0;
  // Each step multiplies 2W interleaved values, and split_pairs separates the even and odd lanes
  // into W values each for re and im.
  for (; k + w <= count; k += w) {
    const typename L::F p0 = L::mul(L::load(frame + 2 * k, L::whole), L::load(window + 2 * k, L::whole));
    const typename L::F p1 = L::mul(L::load(frame + 2 * k + w, L::whole), L::load(window + 2 * k + w, L::whole));
    typename L::F even, odd;
    L::split_pairs(p0, p1, even, odd);
    L::store(re + k, even, L::whole);
    L::store(im + k, odd, L::whole);
  }
  // When count is not a multiple of W, the leftover pairs use the scalar formula, which rounds the
  // same single product.
  for (; k < count; ++k) {
    re[k] = frame[2 * k] * window[2 * k];
    im[k] = frame[2 * k + 1] * window[2 * k + 1];
  }
  // Zeroing starts wherever the copy stopped, so neither count nor n needs to be aligned to W.
  for (; k + w <= n; k += w) {
    L::store(re + k, L::zero(), L::whole);
    L::store(im + k, L::zero(), L::whole);
  }
  for (; k < n; ++k) re[k] = im[k] = 0.0f;
}

template <class L>
void vad_conv1_columns(const float* mag, const float* nyquist, float* out) {
  for (int b = 0; b < 128; b += 4) {
    // Rows 0, 128, 256 and 384 of mag are frames 0..3, and each load takes four neighbouring bins
    // of one frame.
    __m128 r0 = _mm_loadu_ps(mag + b), r1 = _mm_loadu_ps(mag + 128 + b), r2 = _mm_loadu_ps(mag + 256 + b),
           r3 = _mm_loadu_ps(mag + 384 + b);
    // After the transpose, r0 holds the four frames of bin b, r1 those of bin b + 1, and so on,
    // which is the per-bin layout conv1_rows takes.
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    // Each bin fills 12 floats: three rows of four frames, matching index (3b + k)·4 + t.
    L::conv1_rows(r0, out + 12 * b);
    L::conv1_rows(r1, out + 12 * (b + 1));
    L::conv1_rows(r2, out + 12 * (b + 2));
    L::conv1_rows(r3, out + 12 * (b + 3));
  }
  // Bin 128 comes from nyquist, whose four floats are already the four frames of one bin.
  L::conv1_rows(_mm_loadu_ps(nyquist), out + 12 * 128);
}

inline void vad_conv2_columns(const float* y, const float* bias, float* out) {
  // Two channels a and b give 12 values: (0 a1) (a0 a2) (a1 a3) (0 b1) (b0 b2) (b1 b3).
  for (int c = 0; c < 128; c += 2) {
    // The bias is per channel, broadcast over that channel's four frames.
    const __m128 a = relu_positive(_mm_loadu_ps(y + 4 * c), _mm_set1_ps(bias[c]));
    const __m128 b = relu_positive(_mm_loadu_ps(y + 4 * c + 4), _mm_set1_ps(bias[c + 1]));
    float* o = out + 6 * c;
    // The low half takes lanes 0 and 2 of (0 a0 a1 a2) and the high half takes lanes 0 and 2 of a,
    // giving 0 a1 a0 a2.
    _mm_storeu_ps(o, _mm_shuffle_ps(shift_up(a), a, _MM_SHUFFLE(2, 0, 2, 0)));
    // Lanes 1 and 3 of a, then lanes 0 and 2 of (0 b0 b1 b2), give a1 a3 0 b1.
    _mm_storeu_ps(o + 4, _mm_shuffle_ps(a, shift_up(b), _MM_SHUFFLE(2, 0, 3, 1)));
    // Lanes 0, 2, 1, 3 of b give b0 b2 b1 b3, which completes the 12 values.
    _mm_storeu_ps(o + 8, _mm_shuffle_ps(b, b, _MM_SHUFFLE(3, 1, 2, 0)));
  }
}

inline void vad_conv3_columns(const float* y, const float* bias, float* out) {
  // Four channels a b c d give 12 values: (0 a0 a1) (0 b0 b1) (0 c0 c1) (0 d0 d1).
  for (int c = 0; c < 64; c += 4) {
    const __m128 bv = _mm_loadu_ps(bias + c);
    // unpacklo turns biases (a b c d) into a a b b, one bias for each of the two frames per
    // channel. unpackhi gives c c d d for q.
    const __m128 p = relu_positive(_mm_loadu_ps(y + 2 * c), _mm_unpacklo_ps(bv, bv));      // a0 a1 b0 b1
    const __m128 q = relu_positive(_mm_loadu_ps(y + 2 * c + 4), _mm_unpackhi_ps(bv, bv));  // c0 c1 d0 d1
    float* o = out + 3 * c;
    // (0 a0 a1 b0) lanes 0 and 1, then (a1 b0 b1 0) lanes 0 and 3, give 0 a0 a1 0.
    _mm_storeu_ps(o, _mm_shuffle_ps(shift_up(p), shift_down(p), _MM_SHUFFLE(3, 0, 1, 0)));
    // Lanes 2 and 3 of p, then lanes 0 and 1 of (0 c0 c1 d0), give b0 b1 0 c0.
    _mm_storeu_ps(o + 4, _mm_shuffle_ps(p, shift_up(q), _MM_SHUFFLE(1, 0, 3, 2)));
    // (c1 d0 d1 0) lanes 0 and 3, then lanes 2 and 3 of q, give c1 0 d0 d1.
    _mm_storeu_ps(o + 8, _mm_shuffle_ps(shift_down(q), q, _MM_SHUFFLE(3, 2, 3, 0)));
  }
}

inline void vad_conv4_columns(const float* y, const float* bias, float* out) {
  // Four channels a b c d give 12 values: (0 a 0) (0 b 0) (0 c 0) (0 d 0).
  const __m128 lane0 = _mm_castsi128_ps(_mm_set_epi32(0, 0, 0, -1));
  const __m128 lane1 = _mm_castsi128_ps(_mm_set_epi32(0, 0, -1, 0));
  const __m128 lane2 = _mm_castsi128_ps(_mm_set_epi32(0, -1, 0, 0));
  const __m128 lane3 = _mm_castsi128_ps(_mm_set_epi32(-1, 0, 0, 0));
  for (int c = 0; c < 64; c += 4) {
    const __m128 r = relu_positive(_mm_loadu_ps(y + c), _mm_loadu_ps(bias + c));
    const __m128 up = shift_up(r), down = shift_down(r);  // (0 a b c), (b c d 0)
    float* o = out + 3 * c;
    // Lane 1 of (0 a b c) is a, giving 0 a 0 0.
    _mm_storeu_ps(o, _mm_and_ps(up, lane1));
    // Lane 0 of (b c d 0) and lane 3 of (0 a b c) give b 0 0 c.
    _mm_storeu_ps(o + 4, _mm_or_ps(_mm_and_ps(down, lane0), _mm_and_ps(up, lane3)));
    // Lane 2 of (b c d 0) is d, giving 0 0 d 0.
    _mm_storeu_ps(o + 8, _mm_and_ps(down, lane2));
  }
}

template <class L>
void vad_lstm_input(const float* y, const float* bias, float* out) {
  // 128 is a multiple of the width, so there is no tail.
  for (int c = 0; c < 128; c += L::width) {
    L::store(out + c, relu_keep_sign<L>(L::add(L::load(y + c, L::whole), L::load(bias + c, L::whole))), L::whole);
  }
}

// -1 hidden from the optimiser so that x·(-1) stays a multiplication (a NaN keeps its sign).
template <class L>
inline typename L::F minus_one() {
  typename L::F v = L::set(-1.0f);
  __asm__("" : "+x"(v));
  return v;
}

template <class L>
void lstm_negate_gates(const float* gates, float* out) {
  const typename L::F m = minus_one<L>();
  // This is the same 256 + 128 selection as the scalar step: gates 256..383 are skipped.
  for (int j = 0; j < 256; j += L::width) L::store(out + j, L::mul(m, L::load(gates + j, L::whole)), L::whole);
  for (int j = 0; j < 128; j += L::width) {
    L::store(out + 256 + j, L::mul(m, L::load(gates + 384 + j, L::whole)), L::whole);
  }
}

template <class L>
void lstm_sigmoid_gates(const float* e, float* gates) {
  const typename L::F one = L::set(1.0f);
  for (int j = 0; j < 256; j += L::width) {
    L::store(gates + j, L::div(one, L::add(L::load(e + j, L::whole), one)), L::whole);
  }
  for (int j = 0; j < 128; j += L::width) {
    L::store(gates + 384 + j, L::div(one, L::add(L::load(e + 256 + j, L::whole), one)), L::whole);
  }
}

template <class L>
void lstm_cell_update(const float* gates, float* cell) {
  for (int j = 0; j < 128; j += L::width) {
    const typename L::F in = L::load(gates + j, L::whole), forget = L::load(gates + 128 + j, L::whole);
    const typename L::F cand = L::load(gates + 256 + j, L::whole), c = L::load(cell + j, L::whole);
    // forget·cell is rounded to float first, as in the scalar step. Only candidate·input and the
    // final add are done in double.
    const typename L::F kept = L::mul(forget, c);
    // Each half of the floats is widened to double so the product is exact, and join rounds both
    // halves back together as one float vector.
    const typename L::D lo = L::add_d(L::mul_d(L::low(cand), L::low(in)), L::low(kept));
    const typename L::D hi = L::add_d(L::mul_d(L::high(cand), L::high(in)), L::high(kept));
    L::store(cell + j, L::join(lo, hi), L::whole);
  }
}

template <class L>
void lstm_hidden_update(const float* o, const float* tanh_c, float* h, float* h_relu) {
  for (int j = 0; j < 128; j += L::width) {
    const typename L::F v = L::mul(L::load(o + j, L::whole), L::load(tanh_c + j, L::whole));
    L::store(h + j, v, L::whole);
    L::store(h_relu + j, relu_keep_sign<L>(v), L::whole);
  }
}

template <class L>
void power_spectrum_257(const float* re, const float* im, float* power) {
  const float dc = re[0], nyquist = im[0];
  std::uint64_t k = 1;
  // Bins 1..255 are 255 values, never a whole number of vectors. With W = 8 the loop stops at k =
  // 249.
  for (; k + L::width <= 256; k += L::width) {
    const typename L::F r = L::load(re + k, L::whole), i = L::load(im + k, L::whole);
    L::store(power + k, L::add(L::mul(r, r), L::mul(i, i)), L::whole);
  }
  const typename L::Tail t = L::tail(256 - k);  // W - 1 bins left
  const typename L::F r = L::load(re + k, t), i = L::load(im + k, t);
  L::store(power + k, L::add(L::mul(r, r), L::mul(i, i)), t);
  power[0] = dc * dc;
  power[256] = nyquist * nyquist;
}

// Ordered compares: NaN fails both.
template <class L>
inline typename L::F in_unit(typename L::F v) {
  return L::bit_and(L::greater_equal(v, L::set(-1.0f)), L::less_equal(v, L::set(1.0f)));
}

template <class L>
bool pcm_within_unit(const float* x, std::uint64_t n) {
  constexpr std::uint64_t w = L::width;
  std::uint64_t i = 0;
  // Four registers are ANDed together per test, so the all-lanes branch runs once per 4W values.
  for (; i + 4 * w <= n; i += 4 * w) {
    typename L::F ok = in_unit<L>(L::load(x + i, L::whole));
    for (std::uint64_t j = w; j < 4 * w; j += w) ok = L::bit_and(ok, in_unit<L>(L::load(x + i + j, L::whole)));
    if (!L::all(ok)) return false;
  }
  for (; i + w <= n; i += w) {
    if (!L::all(in_unit<L>(L::load(x + i, L::whole)))) return false;
  }
  // The lanes past the end read as zeros, which lie within.
  return i == n || L::all(in_unit<L>(L::load(x + i, L::tail(n - i))));
}

// Eight accumulators r0..r7 in 8 / W registers, combined as ((r0+r1)+(r2+r3))+((r4+r5)+(r6+r7)).
template <class L>
inline float combine(const typename L::F* acc) {
  // Lane l of register q holds the indices congruent to Wq + l mod 8, so r matches the scalar r[j]
  // one to one.
  alignas(32) float r[8];
  for (std::uint64_t q = 0; q < 8 / L::width; ++q) L::store(r + L::width * q, acc[q], L::whole);
  return ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
}

template <class L>
float sum_pairwise(const float* x, std::uint64_t n) {
  constexpr std::uint64_t w = L::width, regs = 8 / w;
  if (n < 8) {
    float s = -0.0f;
    for (std::uint64_t i = 0; i < n; ++i) s += x[i];
    return s;
  }
  if (n > 128) {
    // This is the same split as the scalar pairwise, so both builds add in the same order.
    const std::uint64_t m = 8 * (n / 16);
    const float left = sum_pairwise<L>(x, m);
    return left + sum_pairwise<L>(x + m, n - m);
  }
  typename L::F acc[regs];
  // The first 8 values start the accumulators directly instead of being added to zero, as the
  // scalar r[j] = term(j) does.
  for (std::uint64_t q = 0; q < regs; ++q) acc[q] = L::load(x + w * q, L::whole);
  std::uint64_t i = 8;
  for (; i + 8 <= n; i += 8) {
    for (std::uint64_t q = 0; q < regs; ++q) acc[q] = L::add(acc[q], L::load(x + i + w * q, L::whole));
  }
  float s = combine<L>(acc);
  // The fewer than 8 leftover values are added after the combine, one by one, as in the scalar
  // step.
  for (; i < n; ++i) s += x[i];
  return s;
}

template <class L>
inline typename L::F center_square(float* p, typename L::F mean) {
  // The centred value is stored before it is squared, so every x[i] is written exactly once.
  const typename L::F c = L::sub(L::load(p, L::whole), mean);
  L::store(p, c, L::whole);
  return L::mul(c, c);
}

// Scalar form for runs under 8 values and for the leftover values after the vectors.
inline float center_square(float* p, float mean) {
  const float c = *p - mean;
  *p = c;
  return c * c;
}

template <class L>
float center_sum_squares(float* x, std::uint64_t n, float mean) {
  constexpr std::uint64_t w = L::width, regs = 8 / w;
  if (n < 8) {
    float s = -0.0f;
    for (std::uint64_t i = 0; i < n; ++i) s += center_square(x + i, mean);
    return s;
  }
  if (n > 128) {
    const std::uint64_t m = 8 * (n / 16);
    const float left = center_sum_squares<L>(x, m, mean);
    return left + center_sum_squares<L>(x + m, n - m, mean);
  }
  const typename L::F mv = L::set(mean);
  typename L::F acc[regs];
  for (std::uint64_t q = 0; q < regs; ++q) acc[q] = center_square<L>(x + w * q, mv);
  std::uint64_t i = 8;
  for (; i + 8 <= n; i += 8) {
    for (std::uint64_t q = 0; q < regs; ++q) acc[q] = L::add(acc[q], center_square<L>(x + i + w * q, mv));
  }
  float s = combine<L>(acc);
  for (; i < n; ++i) s += center_square(x + i, mean);
  return s;
}

template <class L>
void divide_by(float* x, std::uint64_t n, float d) {
  const typename L::F dv = L::set(d);
  // for_each_vector passes whole vectors and then a tail, so every x[i] is divided exactly once,
  // with a true division as in the scalar x / d.
  for_each_vector<L>(n,
                     [&](std::uint64_t i, typename L::Tail t) { L::store(x + i, L::div(L::load(x + i, t), dv), t); });
}

template <class L>
void window_five_phases(const float* frame, const double* window_phases, double* out) {
  // A register of W floats holds W / 2 doubles, so each step covers W / 2 values of m.
  constexpr int dw = L::width / 2;
  for (int j = 0; j < 5; ++j) {
    for (int m = 0; m < 80; m += dw) {
      // Lane l reads frame[5(m + l) + j], one phase-j sample per lane, widened to double.
      const typename L::D f = L::every_fifth(frame + 5 * m + j);
      L::store_d(out + 80 * j + m, L::mul_d(f, L::load_d(window_phases + 80 * j + m)));
    }
  }
}

template <class L>
void radix5_power(const double* re, const double* im, const double* cos_t, const double* sin_t, double* power) {
  // W/2 bins at a time: they share the phase-spectrum row (80 is a multiple of W/2).
  constexpr int dw = L::width / 2;
  // 80 and 200 are multiples of dw, so a group never crosses k = 80 or 160 and its m..m + dw - 1
  // stay within one row.
  for (int k = 0; k < 200; k += dw) {
    const int m = k % 80;
    typename L::D sum_re = L::zero_d(), sum_im = L::zero_d();
    for (int j = 0; j < 5; ++j) {
      const typename L::D c = L::load_d(cos_t + j * 201 + k), s = L::load_d(sin_t + j * 201 + k);
      const typename L::D r = L::load_d(re + j * 80 + m), i = L::load_d(im + j * 80 + m);
      const typename L::D term_re = L::add_d(L::mul_d(c, r), L::mul_d(s, i));
      const typename L::D term_im = L::sub_d(L::mul_d(c, i), L::mul_d(s, r));
      // As in the scalar loop, the sum starts from the j = 0 term, because 0.0 + -0.0 would give
      // +0 where the term is -0.
      sum_re = j == 0 ? term_re : L::add_d(sum_re, term_re);
      sum_im = j == 0 ? term_im : L::add_d(sum_im, term_im);
    }
    L::store_d(power + k, L::add_d(L::mul_d(sum_re, sum_re), L::mul_d(sum_im, sum_im)));
  }
}

template <class L>
inline typename L::D finish_d(typename L::D v, typename L::D floor, typename L::D four) {
  // max(floor, v) is floor > v ? floor : v, the scalar v < floor ? floor : v (NaN v stays).
  return L::div_d(L::add_d(L::max_d(floor, v), four), four);
}

template <class L>
void log_mel_finish(float* x, std::uint64_t n, double floor) {
  const typename L::D fv = L::set_d(floor), four = L::set_d(4.0);
  std::uint64_t i = 0;
  // The max, add and divide are done on widened halves in double and rounded once to float, as in
  // the scalar log_mel_finish.
  for (; i + L::width <= n; i += L::width) {
    const typename L::F v = L::load(x + i, L::whole);
    L::store(x + i, L::join(finish_d<L>(L::low(v), fv, four), finish_d<L>(L::high(v), fv, four)), L::whole);
  }
  if (i < n) {
    // The tail limits both the load and the store to the n - i remaining values.
    const typename L::Tail t = L::tail(n - i);
    const typename L::F v = L::load(x + i, t);
    L::store(x + i, L::join(finish_d<L>(L::low(v), fv, four), finish_d<L>(L::high(v), fv, four)), t);
  }
}

template <class L>
constexpr SimdKernelTable simd_kernel_table_of() {
  // The order must match the fields of SimdKernelTable. Slots 2 to 4 are plain 128-bit functions,
  // the same at every level.
  return {
      window_deinterleave<L>, vad_conv1_columns<L>, vad_conv2_columns,     vad_conv3_columns,     vad_conv4_columns,
      vad_lstm_input<L>,      lstm_negate_gates<L>, lstm_sigmoid_gates<L>, lstm_cell_update<L>,   lstm_hidden_update<L>,
      power_spectrum_257<L>,  pcm_within_unit<L>,   sum_pairwise<L>,       center_sum_squares<L>, divide_by<L>,
      window_five_phases<L>,  radix5_power<L>,      log_mel_finish<L>,
  };
}

}  // namespace
}  // namespace pimlet
