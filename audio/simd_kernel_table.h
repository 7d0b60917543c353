#pragma once

#include <cstdint>

namespace pimlet {

// Fixed-shape kernels that fuse the steps of the voice-activity network, the ear's power spectrum
// and SmartTurn's features. The slot order is fixed and shared by every instance; the sizes are those
// the callers use and are not checked. Each slot returns the same bits as the scalar steps it replaces.
struct SimdKernelTable {
  // 0: for k < count, re[k] = frame[2k]·window[2k] and im[k] = frame[2k+1]·window[2k+1]; zeros up to n.
  void (*window_deinterleave)(const float* frame, const float* window, float* re, float* im, std::uint64_t count,
                              std::uint64_t n);
  // 1: mag (4 x 128) and nyquist (4) into the 3-tap columns (387 x 4) of the first convolution.
  void (*vad_conv1_columns)(const float* mag, const float* nyquist, float* out);
  // 2: bias + ReLU of y (128 x 4) into the stride-2 columns (384 x 2) of the second convolution.
  void (*vad_conv2_columns)(const float* y, const float* bias, float* out);
  // 3: bias + ReLU of y (64 x 2) into the columns (192) of the third convolution.
  void (*vad_conv3_columns)(const float* y, const float* bias, float* out);
  // 4: bias + ReLU of y (64) into the columns (192) of the fourth convolution.
  void (*vad_conv4_columns)(const float* y, const float* bias, float* out);
  // 5: out = y + bias when that is >= 0 (-0 kept), else +0 (128 values).
  void (*vad_lstm_input)(const float* y, const float* bias, float* out);
  // 6: -1 times the input, forget and output gate pre-activations (512 in, 384 out).
  void (*lstm_negate_gates)(const float* gates, float* out);
  // 7: 1 / (e + 1) into the input, forget and output gates; the cell candidate is untouched.
  void (*lstm_sigmoid_gates)(const float* e, float* gates);
  // 8: cell = candidate·input (double) + forget·cell (float), rounded once (128 values).
  void (*lstm_cell_update)(const float* gates, float* cell);
  // 9: h = o·tanh_c; h_relu = h when h >= 0 (-0 kept), else +0 (128 values).
  void (*lstm_hidden_update)(const float* o, const float* tanh_c, float* h, float* h_relu);
  // 10: power of the packed 256-point real spectrum: DC from re[0], Nyquist from im[0] (257 values).
  void (*power_spectrum_257)(const float* re, const float* im, float* power);
  // 11: true when every value lies in [-1, 1]; NaN and infinities fail; true when empty.
  bool (*pcm_within_unit)(const float* x, std::uint64_t n);
  // 12: float sum in the fixed pairwise order (-0 when empty).
  float (*sum_pairwise)(const float* x, std::uint64_t n);
  // 13: x -= mean in place; returns the pairwise sum of the squared results.
  float (*center_sum_squares)(float* x, std::uint64_t n, float mean);
  // 14: x /= d in place.
  void (*divide_by)(float* x, std::uint64_t n, float d);
  // 15: out[80j + m] = frame[5m + j] · window_phases[80j + m] in double (400 values).
  void (*window_five_phases)(const float* frame, const double* window_phases, double* out);
  // 16: power of bins 0..199 of a 400-point frame from the 80-point spectra of its five phases.
  void (*radix5_power)(const double* re, const double* im, const double* cos_t, const double* sin_t, double* power);
  // 17: x = (max(x, floor) + 4) / 4 in double, rounded to float; NaN stays NaN.
  void (*log_mel_finish)(float* x, std::uint64_t n, double floor);
};

// The scalar instance is the reference of the other two and serves level-0 callers that want the
// fused steps; simd_kernel_table() never returns it.
extern const SimdKernelTable simd_kernel_table_scalar;
extern const SimdKernelTable simd_kernel_table_sse2;
extern const SimdKernelTable simd_kernel_table_avx2;  // only on a processor with usable AVX2

// The SSE2 instance at SIMD level 1, the AVX2 instance at level 2, else null: the caller then runs
// its own scalar steps.
const SimdKernelTable* simd_kernel_table();

}  // namespace pimlet
