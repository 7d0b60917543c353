/*
 * Holds the scalar reference versions of the fixed-shape kernels and gathers them into
 * simd_kernel_table_scalar, in the field order of SimdKernelTable. simd_kernel_table returns the
 * SSE2 or AVX2 instance according to the SIMD level. Each loop fixes the exact order of float and
 * double rounding that the header says every instance matches bit for bit. pairwise gives the
 * summation order shared by the two summing slots.
 */
#include "audio/simd_kernel_table.h"

#include "audio/simd_level.h"

namespace pimlet {
namespace {

// Slots 2 to 4: bias then ReLU, where -0 and NaN both become +0.
inline float relu_positive(float y, float bias) {
  const float s = y + bias;
  return s > 0.0f ? s : 0.0f;
}

// Slots 5 and 9: ReLU that keeps -0 and maps NaN to +0.
inline float relu_keep_sign(float s) { return s >= 0.0f ? s : 0.0f; }

// -1 hidden from the optimiser: x·(-1) must stay a multiplication (a NaN keeps its sign, as in the
// scalar steps' scale by -1), not be folded into a negation.
inline float minus_one() {
  float v = -1.0f;
  // The empty asm with a "+x" operand keeps v in an SSE register and marks it as changed, so the
  // compiler cannot treat it as a known constant.
  __asm__("" : "+x"(v));
  return v;
}

void window_deinterleave(const float* frame, const float* window, float* re, float* im, std::uint64_t count,
                         std::uint64_t n) {
  // Even samples go to re and odd samples go to im, each times its own window entry. With count =
  // 3 and n = 5, entries 3 and 4 of both arrays are zeroed.
  for (std::uint64_t k = 0; k < count; ++k) {
    re[k] = frame[2 * k] * window[2 * k];
    im[k] = frame[2 * k + 1] * window[2 * k + 1];
  }
  for (std::uint64_t k = count; k < n; ++k) re[k] = im[k] = 0.0f;
}

void vad_conv1_columns(const float* mag, const float* nyquist, float* out) {
  for (int b = 0; b <= 128; ++b) {
    // Slots 0 and 5 stay zero: they are the padding a 3-tap kernel needs on each side of the 4
    // frames.
    float x[6] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};  // frames -1..4 of bin b
    // Bin 128 is the Nyquist bin, which is kept apart in nyquist[t] instead of the 128-wide rows
    // of mag.
    for (int t = 0; t < 4; ++t) x[t + 1] = b < 128 ? mag[t * 128 + b] : nyquist[t];
    for (int k = 0; k < 3; ++k) {
      // Column 3b + k at frame t holds x[t + k], which is input frame t + k - 1. For b = 0, k = 0,
      // t = 0 that is the left zero pad.
      for (int t = 0; t < 4; ++t) out[(3 * b + k) * 4 + t] = x[t + k];
    }
  }
}

void vad_conv2_columns(const float* y, const float* bias, float* out) {
  for (int c = 0; c < 128; ++c) {
    float r[5] = {0.0f};  // frames -1..3
    for (int t = 0; t < 4; ++t) r[t + 1] = relu_positive(y[c * 4 + t], bias[c]);
    for (int k = 0; k < 3; ++k) {
      // Stride 2: output frame t starts at input frame 2t - 1. The highest read is t = 1, k = 2,
      // which is r[4], frame 3, so no right pad is needed.
      for (int t = 0; t < 2; ++t) out[(3 * c + k) * 2 + t] = r[2 * t + k];
    }
  }
}

void vad_conv3_columns(const float* y, const float* bias, float* out) {
  for (int c = 0; c < 64; ++c) {
    // Two input frames give one output column whose three taps cover frames -1, 0 and 1, so only
    // tap 0 is padding.
    out[3 * c] = 0.0f;
    out[3 * c + 1] = relu_positive(y[c * 2], bias[c]);
    out[3 * c + 2] = relu_positive(y[c * 2 + 1], bias[c]);
  }
}

void vad_conv4_columns(const float* y, const float* bias, float* out) {
  for (int c = 0; c < 64; ++c) {
    // A single frame sits in the middle tap, and taps 0 and 2 fall on the zero padding on either
    // side.
    out[3 * c] = 0.0f;
    out[3 * c + 1] = relu_positive(y[c], bias[c]);
    out[3 * c + 2] = 0.0f;
  }
}

void vad_lstm_input(const float* y, const float* bias, float* out) {
  for (int c = 0; c < 128; ++c) out[c] = relu_keep_sign(y[c] + bias[c]);
}

void lstm_negate_gates(const float* gates, float* out) {
  const float m = minus_one();
  // Gates 256..383 (the cell candidate) are skipped, so the 384 outputs are gates 0..255 followed
  // by gates 384..511.
  for (int j = 0; j < 256; ++j) out[j] = m * gates[j];
  for (int j = 0; j < 128; ++j) out[256 + j] = m * gates[384 + j];
}

void lstm_sigmoid_gates(const float* e, float* gates) {
  // e uses the packed 384-value layout of lstm_negate_gates, so e[256 + j] goes back to gates[384
  // + j].
  for (int j = 0; j < 256; ++j) gates[j] = 1.0f / (e[j] + 1.0f);
  for (int j = 0; j < 128; ++j) gates[384 + j] = 1.0f / (e[256 + j] + 1.0f);
}

void lstm_cell_update(const float* gates, float* cell) {
  for (int j = 0; j < 128; ++j) {
    const float kept = gates[128 + j] * cell[j];
    // The product of two floats is exact in double. The sum with the float-rounded forget·cell
    // product is then rounded to float once.
    cell[j] = static_cast<float>(static_cast<double>(gates[256 + j]) * gates[j] + static_cast<double>(kept));
  }
}

void lstm_hidden_update(const float* o, const float* tanh_c, float* h, float* h_relu) {
  for (int j = 0; j < 128; ++j) {
    const float v = o[j] * tanh_c[j];
    h[j] = v;
    h_relu[j] = relu_keep_sign(v);
  }
}

void power_spectrum_257(const float* re, const float* im, float* power) {
  // In the packed spectrum, im[0] holds the real Nyquist value, so bins 0 and 256 are each a
  // single square.
  const float dc = re[0], nyquist = im[0];
  power[0] = dc * dc;
  for (int k = 1; k < 256; ++k) power[k] = re[k] * re[k] + im[k] * im[k];
  power[256] = nyquist * nyquist;
}

bool pcm_within_unit(const float* x, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) {
    // The comparison is written negated so that NaN, which fails both comparisons, returns false.
    if (!(x[i] >= -1.0f && x[i] <= 1.0f)) return false;
  }
  return true;
}

// The pairwise order shared by slots 12 and 13; term(i) yields the i-th value to sum and is called
// exactly once per index.
template <class Term>
float pairwise(std::uint64_t first, std::uint64_t n, Term& term) {
  if (n < 8) {
    // -0 is the identity of float addition, so an empty run returns -0 and a single value keeps
    // its own sign.
    float s = -0.0f;
    for (std::uint64_t i = 0; i < n; ++i) s += term(first + i);
    return s;
  }
  if (n > 128) {
    // m is a multiple of 8 near n / 2. For n = 200, m = 96, giving halves of 96 and 104 values.
    const std::uint64_t m = 8 * (n / 16);
    const float left = pairwise(first, m, term);
    return left + pairwise(first + m, n - m, term);
  }
  float r[8];
  // Each accumulator r[j] sums the indices congruent to j mod 8. For n = 20, r takes values 0..7,
  // then adds 8..15, and 16..19 are added one by one after the combine.
  for (int j = 0; j < 8; ++j) r[j] = term(first + j);
  std::uint64_t i = 8;
  for (; i + 8 <= n; i += 8) {
    for (int j = 0; j < 8; ++j) r[j] += term(first + i + j);
  }
  float s = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
  for (; i < n; ++i) s += term(first + i);
  return s;
}

float sum_pairwise(const float* x, std::uint64_t n) {
  auto term = [x](std::uint64_t i) { return x[i]; };
  return pairwise(0, n, term);
}

float center_sum_squares(float* x, std::uint64_t n, float mean) {
  auto term = [x, mean](std::uint64_t i) {
    const float c = x[i] - mean;
    // The centred value is written back before it is squared, so x ends up centred even though
    // only the sum is returned.
    x[i] = c;
    return c * c;
  };
  return pairwise(0, n, term);
}

void divide_by(float* x, std::uint64_t n, float d) {
  for (std::uint64_t i = 0; i < n; ++i) x[i] = x[i] / d;
}

void window_five_phases(const float* frame, const double* window_phases, double* out) {
  for (int j = 0; j < 5; ++j) {
    // Phase j takes every fifth sample starting at sample j, widened to double before the window
    // multiply.
    for (int m = 0; m < 80; ++m) out[80 * j + m] = static_cast<double>(frame[5 * m + j]) * window_phases[80 * j + m];
  }
}

void radix5_power(const double* re, const double* im, const double* cos_t, const double* sin_t, double* power) {
  for (int k = 0; k < 200; ++k) {
    // Bins k and k + 80 read the same phase-spectrum row m, because an 80-point DFT repeats every
    // 80 bins. Only the twiddle rows, which are 201 entries apart, tell them apart.
    const int m = k % 80;
    double sum_re = 0.0, sum_im = 0.0;
    for (int j = 0; j < 5; ++j) {
      const double c = cos_t[j * 201 + k], s = sin_t[j * 201 + k];
      const double r = re[j * 80 + m], i = im[j * 80 + m];
      const double term_re = c * r + s * i;
      const double term_im = c * i - s * r;
      // Starting from the j = 0 term instead of adding it to 0.0 keeps a -0 term as -0, because
      // 0.0 + -0.0 is +0.
      sum_re = j == 0 ? term_re : sum_re + term_re;
      sum_im = j == 0 ? term_im : sum_im + term_im;
    }
    power[k] = sum_re * sum_re + sum_im * sum_im;
  }
}

void log_mel_finish(float* x, std::uint64_t n, double floor) {
  for (std::uint64_t i = 0; i < n; ++i) {
    const double v = x[i];
    // A NaN v fails v < floor and stays NaN through the add and the divide. For example, floor =
    // -8 maps any smaller v to (-8 + 4) / 4 = -1.
    x[i] = static_cast<float>(((v < floor ? floor : v) + 4.0) / 4.0);
  }
}

}  // namespace

const SimdKernelTable simd_kernel_table_scalar = {
    window_deinterleave, vad_conv1_columns,  vad_conv2_columns, vad_conv3_columns,  vad_conv4_columns,  vad_lstm_input,
    lstm_negate_gates,   lstm_sigmoid_gates, lstm_cell_update,  lstm_hidden_update, power_spectrum_257, pcm_within_unit,
    sum_pairwise,        center_sum_squares, divide_by,         window_five_phases, radix5_power,       log_mel_finish,
};

const SimdKernelTable* simd_kernel_table() {
  const SimdLevel level = simd_level();
  if (level == SimdLevel::sse2) return &simd_kernel_table_sse2;
  if (level == SimdLevel::avx2) return &simd_kernel_table_avx2;
  // At level 0 the caller gets null, not the scalar table.
  return nullptr;
}

}  // namespace pimlet
