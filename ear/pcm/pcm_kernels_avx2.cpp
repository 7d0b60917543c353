// AVX2 builds of the PCM kernels: the SSE2 organisation with twice the lanes (4 doubles, 8 floats or
// 8 indices per register). Everything below the pragma is compiled for AVX2 without FMA and is reached
// only through the dispatching entries at level 2, or by tests on a processor that runs it.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ear/pcm/pcm_kernels.h"

#pragma GCC push_options
#pragma GCC target("avx2")

namespace pimlet::audio {
namespace {

constexpr std::size_t kBlock = 256;
constexpr std::size_t kSimdSampleLimit = std::size_t{1} << 31;

inline __m256d square(__m256d v) { return _mm256_mul_pd(v, v); }
inline __m256d low_pd(__m256 v) { return _mm256_cvtps_pd(_mm256_castps256_ps128(v)); }
inline __m256d high_pd(__m256 v) { return _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)); }
inline __m128 abs_ps(__m128 v) { return _mm_and_ps(v, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF))); }

// Eight samples of four rows, transposed: column c holds sample c of the four rows.
inline void transpose4x8(const float* r0, const float* r1, const float* r2, const float* r3, __m128 column[8]) {
  const __m256 a = _mm256_loadu_ps(r0), b = _mm256_loadu_ps(r1), c = _mm256_loadu_ps(r2), d = _mm256_loadu_ps(r3);
  __m128 a0 = _mm256_castps256_ps128(a), b0 = _mm256_castps256_ps128(b), c0 = _mm256_castps256_ps128(c),
         d0 = _mm256_castps256_ps128(d);
  __m128 a1 = _mm256_extractf128_ps(a, 1), b1 = _mm256_extractf128_ps(b, 1), c1 = _mm256_extractf128_ps(c, 1),
         d1 = _mm256_extractf128_ps(d, 1);
  _MM_TRANSPOSE4_PS(a0, b0, c0, d0);
  _MM_TRANSPOSE4_PS(a1, b1, c1, d1);
  column[0] = a0;
  column[1] = b0;
  column[2] = c0;
  column[3] = d0;
  column[4] = a1;
  column[5] = b1;
  column[6] = c1;
  column[7] = d1;
}

}  // namespace

bool pcm_frame_energy_avx2(const float* samples, std::size_t frame_len, std::size_t frames, bool count_crossings,
                           double* energy_out, std::uint64_t* crossings_out) {
  if (frames < 4 || frame_len == 0 || frame_len % 8 != 0) {
    return pcm_frame_energy_scalar(samples, frame_len, frames, count_crossings, energy_out, crossings_out);
  }
  const __m128 zero = _mm_setzero_ps();
  bool finite = true;
  for (std::size_t g = 0; g < frames; g += 4) {
    const std::size_t f0 = g + 4 <= frames ? g : frames - 4;  // a short last group redoes earlier frames
    const float* x0 = samples + f0 * frame_len;
    const float* x1 = x0 + frame_len;
    const float* x2 = x1 + frame_len;
    const float* x3 = x2 + frame_len;
    __m256d energy = _mm256_setzero_pd();
    __m128i crossings = _mm_setzero_si128();
    __m128 previous = _mm_cmpge_ps(_mm_setr_ps(x0[0], x1[0], x2[0], x3[0]), zero);
    for (std::size_t j = 0; j < frame_len; j += 8) {
      __m128 column[8];
      transpose4x8(x0 + j, x1 + j, x2 + j, x3 + j, column);
      for (std::size_t c = 0; c < 8; ++c) {
        energy = _mm256_add_pd(energy, square(_mm256_cvtps_pd(column[c])));
        if (count_crossings) {
          const __m128 nonneg = _mm_cmpge_ps(column[c], zero);
          crossings = _mm_sub_epi32(crossings, _mm_castps_si128(_mm_xor_ps(nonneg, previous)));
          previous = nonneg;
        }
      }
    }
    _mm256_storeu_pd(energy_out + f0, energy);
    alignas(16) std::uint32_t counts[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(counts), crossings);
    for (std::size_t f = 0; f < 4; ++f) {
      crossings_out[f0 + f] = counts[f];
      if (!std::isfinite(energy_out[f0 + f])) finite = false;
    }
  }
  return finite;
}

double pcm_frame_periodicity_avx2(const float* frame, std::size_t n, double frame_energy) {
  constexpr std::size_t kLags = 24, kUsed = 22, kRows = 68;
  if (n > 320) return pcm_frame_periodicity_scalar(frame, n, frame_energy);
  if (n <= 32) return 0.0;
  // Same layout as the SSE2 build: rows[j % 8][j / 8 + 4 + i] is x[j + 32 + 8i], zero past n.
  alignas(32) double rows[8][kRows] = {};
  for (std::size_t i = 0; i < n; ++i) rows[i % 8][i / 8] = frame[i];
  __m256d r[kLags / 4], e[kLags / 4];
  for (std::size_t p = 0; p < kLags / 4; ++p) r[p] = e[p] = _mm256_setzero_pd();
  for (std::size_t j = 0; j + 32 < n; ++j) {
    const __m256d xj = _mm256_set1_pd(frame[j]);
    const double* lagged = rows[j % 8] + j / 8 + 4;
    for (std::size_t p = 0; p < kLags / 4; ++p) {
      const __m256d v = _mm256_loadu_pd(lagged + 4 * p);
      r[p] = _mm256_add_pd(r[p], _mm256_mul_pd(xj, v));
      e[p] = _mm256_add_pd(e[p], square(v));
    }
  }
  alignas(32) double rs[kLags], es[kLags];
  for (std::size_t p = 0; p < kLags / 4; ++p) {
    _mm256_store_pd(rs + 4 * p, r[p]);
    _mm256_store_pd(es + 4 * p, e[p]);
  }
  double best = 0.0;
  for (std::size_t i = 0; i < kUsed; ++i) {
    const double den = std::sqrt(es[i] * frame_energy);
    if (den > 0.0 && rs[i] / den > best) best = rs[i] / den;
  }
  return best;
}

std::int64_t pcm_block_mean_abs_avx2(const float* samples, std::size_t blocks, float* out) {
  const __m256d scale = _mm256_set1_pd(static_cast<double>(kBlock));
  // Sums groups of four blocks, one block per lane, in sample order; false on a non-finite sum.
  auto run = [&](std::size_t b, std::size_t groups) {
    __m256d acc[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd()};
    for (std::size_t j = 0; j < kBlock; j += 8) {
      for (std::size_t q = 0; q < groups; ++q) {
        const float* y = samples + (b + 4 * q) * kBlock + j;
        __m128 column[8];
        transpose4x8(y, y + kBlock, y + 2 * kBlock, y + 3 * kBlock, column);
        for (std::size_t c = 0; c < 8; ++c) acc[q] = _mm256_add_pd(acc[q], _mm256_cvtps_pd(abs_ps(column[c])));
      }
    }
    for (std::size_t q = 0; q < groups; ++q) {
      alignas(32) double sums[4];
      _mm256_store_pd(sums, acc[q]);
      for (const double s : sums) {
        if (!std::isfinite(s)) return false;
      }
      _mm_storeu_ps(out + b + 4 * q, _mm256_cvtpd_ps(_mm256_div_pd(acc[q], scale)));
    }
    return true;
  };
  std::size_t b = 0;
  for (; b + 16 <= blocks; b += 16) {
    if (!run(b, 4)) return -1;
  }
  for (; b + 4 <= blocks; b += 4) {
    if (!run(b, 1)) return -1;
  }
  return static_cast<std::int64_t>(b);
}

void envelope_autocorrelation_avx2(const float* envelope, std::size_t n, double* out) {
  constexpr std::size_t kGroup = 32;
  // As in the SSE2 build: lane i of a group holds lag l0 + 31 - i; lags that have not started read
  // zeros in front of the first envelope values and have their products masked off.
  alignas(32) float head[2 * kGroup] = {};
  std::memcpy(head + kGroup, envelope, std::min(n, kGroup) * sizeof(float));
  alignas(32) double lane_index[kGroup];
  for (std::size_t i = 0; i < kGroup; ++i) lane_index[i] = static_cast<double>(i);
  const std::size_t end = std::min(n, kEnvelopeLagEnd);
  for (std::size_t l0 = kEnvelopeFirstLag; l0 < end; l0 += kGroup) {
    __m256d acc[kGroup / 4];
    for (auto& a : acc) a = _mm256_setzero_pd();
    const std::size_t full = l0 + kGroup - 1;
    for (std::size_t k = l0; k < std::min(full, n); ++k) {
      const __m256d ek = _mm256_set1_pd(envelope[k]);
      const float* base = head + (k - l0 + 1);
      const __m256d first_active = _mm256_set1_pd(static_cast<double>(full - k));
      for (std::size_t q = 0; q < kGroup / 8; ++q) {
        const __m256 v = _mm256_loadu_ps(base + 8 * q);
        const __m256d lo = _mm256_and_pd(_mm256_mul_pd(low_pd(v), ek),
                                         _mm256_cmp_pd(_mm256_load_pd(lane_index + 8 * q), first_active, _CMP_GE_OQ));
        const __m256d hi =
            _mm256_and_pd(_mm256_mul_pd(high_pd(v), ek),
                          _mm256_cmp_pd(_mm256_load_pd(lane_index + 8 * q + 4), first_active, _CMP_GE_OQ));
        acc[2 * q] = _mm256_add_pd(acc[2 * q], lo);
        acc[2 * q + 1] = _mm256_add_pd(acc[2 * q + 1], hi);
      }
    }
    for (std::size_t k = full; k < n; ++k) {
      const __m256d ek = _mm256_set1_pd(envelope[k]);
      const float* base = envelope + (k - full);
      for (std::size_t q = 0; q < kGroup / 8; ++q) {
        const __m256 v = _mm256_loadu_ps(base + 8 * q);
        acc[2 * q] = _mm256_add_pd(acc[2 * q], _mm256_mul_pd(low_pd(v), ek));
        acc[2 * q + 1] = _mm256_add_pd(acc[2 * q + 1], _mm256_mul_pd(high_pd(v), ek));
      }
    }
    alignas(32) double sums[kGroup];
    for (std::size_t q = 0; q < kGroup / 4; ++q) _mm256_store_pd(sums + 4 * q, acc[q]);
    for (std::size_t i = 0; i < kGroup; ++i) out[l0 - kEnvelopeFirstLag + (kGroup - 1 - i)] = sums[i];
  }
}

void envelope_comb_sums_avx2(const float* envelope, std::size_t n, std::size_t period, std::size_t first_phase,
                             std::size_t count, double* out) {
  for (std::size_t k = 0; k < count; k += 4) {
    const std::size_t q0 = first_phase + k;
    alignas(32) double sums[4] = {0.0, 0.0, 0.0, 0.0};
    if (period > 0 && q0 >= first_phase) {
      __m256d acc = _mm256_setzero_pd();
      std::size_t idx = q0;
      bool more = true;
      while (n >= 4 && idx <= n - 4) {
        acc = _mm256_add_pd(acc, _mm256_cvtps_pd(_mm_loadu_ps(envelope + idx)));
        if (n - idx <= period) {
          more = false;
          break;
        }
        idx += period;
      }
      _mm256_store_pd(sums, acc);
      for (std::size_t l = 0; more && l < 4; ++l) {
        const std::size_t start = idx + l;
        if (start < idx) break;
        for (std::size_t i = start; i < n; i += period) {
          sums[l] += envelope[i];
          if (n - i <= period) break;
        }
      }
    }
    std::memcpy(out + k, sums, sizeof sums);
  }
}

PcmPeakEnergy pcm_peak_energy_avx2(const float* samples, std::size_t n) {
  if (n >= kSimdSampleLimit) return pcm_peak_energy_scalar(samples, n);
  const __m256i magnitude = _mm256_set1_epi32(0x7FFFFFFF);
  __m256i best = _mm256_setzero_si256(), best_index = _mm256_setzero_si256();
  __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i eight = _mm256_set1_epi32(8);
  __m256d partial[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd()};
  std::size_t s = 0;
  for (; s + 32 <= n; s += 32) {
    for (std::size_t v = 0; v < 4; ++v) {
      const __m256 x = _mm256_loadu_ps(samples + s + 8 * v);
      const __m256i bits = _mm256_and_si256(_mm256_castps_si256(x), magnitude);
      const __m256i greater = _mm256_cmpgt_epi32(bits, best);  // sign bits are clear: signed order is fine
      best = _mm256_blendv_epi8(best, bits, greater);
      best_index = _mm256_blendv_epi8(best_index, index, greater);
      index = _mm256_add_epi32(index, eight);
      partial[v] = _mm256_add_pd(partial[v], _mm256_add_pd(square(low_pd(x)), square(high_pd(x))));
    }
  }
  const __m256d total = _mm256_add_pd(_mm256_add_pd(partial[0], partial[1]), _mm256_add_pd(partial[2], partial[3]));
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, total);
  alignas(32) std::uint32_t lane_bits[8], lane_index[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lane_bits), best);
  _mm256_store_si256(reinterpret_cast<__m256i*>(lane_index), best_index);
  PcmPeakEnergy result;
  result.peak_bits = lane_bits[0];
  result.peak_index = lane_index[0];
  for (std::size_t l = 1; l < 8; ++l) {
    if (lane_bits[l] > result.peak_bits || (lane_bits[l] == result.peak_bits && lane_index[l] < result.peak_index)) {
      result.peak_bits = lane_bits[l];
      result.peak_index = lane_index[l];
    }
  }
  result.energy = (lanes[0] + lanes[2]) + (lanes[1] + lanes[3]);
  for (; s < n; ++s) {
    std::uint32_t bits;
    std::memcpy(&bits, samples + s, sizeof bits);
    bits &= 0x7FFFFFFFu;
    if (bits > result.peak_bits) {
      result.peak_bits = bits;
      result.peak_index = s;
    }
    const double v = samples[s];
    result.energy += v * v;
  }
  return result;
}

std::uint64_t pcm_count_at_or_above_avx2(const float* samples, std::size_t n, float level) {
  if (n >= kSimdSampleLimit) return pcm_count_at_or_above_scalar(samples, n, level);
  const __m256 threshold = _mm256_set1_ps(level);
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  __m256i counts = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 a = _mm256_and_ps(_mm256_loadu_ps(samples + i), magnitude);
    counts = _mm256_sub_epi32(counts, _mm256_castps_si256(_mm256_cmp_ps(threshold, a, _CMP_LE_OQ)));
  }
  alignas(32) std::uint32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), counts);
  std::uint64_t count = 0;
  for (const std::uint32_t c : lanes) count += c;
  for (; i < n; ++i) count += level <= std::fabs(samples[i]) ? 1 : 0;
  return count;
}

void pcm16_to_float_avx2(const std::int16_t* in, float* out, std::size_t n) {
  const __m256 scale = _mm256_set1_ps(0x1p-15f);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i lo = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)));
    const __m256i hi = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 8)));
    _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_cvtepi32_ps(lo), scale));
    _mm256_storeu_ps(out + i + 8, _mm256_mul_ps(_mm256_cvtepi32_ps(hi), scale));
  }
  for (; i < n; ++i) out[i] = static_cast<float>(in[i]) * 0x1p-15f;
}

}  // namespace pimlet::audio

#pragma GCC pop_options
