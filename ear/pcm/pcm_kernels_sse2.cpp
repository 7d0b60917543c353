// SSE2 builds of the PCM kernels. Lanes run across independent outputs (frames, lags, blocks,
// phases), so each output is summed by the scalar build's additions in the scalar build's order.
// SSE2 is the x86-64 baseline, so this file needs no target options.
#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ear/pcm/pcm_kernels.h"

namespace pimlet::audio {
namespace {

constexpr std::size_t kBlock = 256;
constexpr std::size_t kSimdSampleLimit = std::size_t{1} << 31;

inline __m128d low_pd(__m128 v) { return _mm_cvtps_pd(v); }
inline __m128d high_pd(__m128 v) { return _mm_cvtps_pd(_mm_movehl_ps(v, v)); }
inline __m128d square(__m128d v) { return _mm_mul_pd(v, v); }
inline __m128 abs_ps(__m128 v) { return _mm_and_ps(v, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF))); }

inline __m128i select_epi32(__m128i mask, __m128i a, __m128i b) {
  return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

}  // namespace

bool pcm_frame_energy_sse2(const float* samples, std::size_t frame_len, std::size_t frames, bool count_crossings,
                           double* energy_out, std::uint64_t* crossings_out) {
  if (frames < 4 || frame_len == 0 || frame_len % 4 != 0) {
    return pcm_frame_energy_scalar(samples, frame_len, frames, count_crossings, energy_out, crossings_out);
  }
  const __m128 zero = _mm_setzero_ps();
  bool finite = true;
  // A last group that would run past the frames starts at frames - 4 and redoes frames of the group
  // before it, to the same values.
  for (std::size_t g = 0; g < frames; g += 4) {
    const std::size_t f0 = g + 4 <= frames ? g : frames - 4;
    const float* x0 = samples + f0 * frame_len;
    const float* x1 = x0 + frame_len;
    const float* x2 = x1 + frame_len;
    const float* x3 = x2 + frame_len;
    __m128d e01 = _mm_setzero_pd(), e23 = _mm_setzero_pd();
    __m128i crossings = _mm_setzero_si128();
    __m128 previous = _mm_cmpge_ps(_mm_setr_ps(x0[0], x1[0], x2[0], x3[0]), zero);
    for (std::size_t j = 0; j < frame_len; j += 4) {
      __m128 c0 = _mm_loadu_ps(x0 + j), c1 = _mm_loadu_ps(x1 + j), c2 = _mm_loadu_ps(x2 + j), c3 = _mm_loadu_ps(x3 + j);
      _MM_TRANSPOSE4_PS(c0, c1, c2, c3);  // c0 now holds sample j of the four frames, c1 sample j + 1...
      for (const __m128 c : {c0, c1, c2, c3}) {
        e01 = _mm_add_pd(e01, square(low_pd(c)));
        e23 = _mm_add_pd(e23, square(high_pd(c)));
        if (count_crossings) {
          const __m128 nonneg = _mm_cmpge_ps(c, zero);
          crossings = _mm_sub_epi32(crossings, _mm_castps_si128(_mm_xor_ps(nonneg, previous)));
          previous = nonneg;
        }
      }
    }
    _mm_storeu_pd(energy_out + f0, e01);
    _mm_storeu_pd(energy_out + f0 + 2, e23);
    alignas(16) std::uint32_t counts[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(counts), crossings);
    for (std::size_t f = 0; f < 4; ++f) {
      crossings_out[f0 + f] = counts[f];
      if (!std::isfinite(energy_out[f0 + f])) finite = false;
    }
  }
  return finite;
}

double pcm_frame_periodicity_sse2(const float* frame, std::size_t n, double frame_energy) {
  constexpr std::size_t kLags = 24, kUsed = 22, kRows = 68;
  if (n > 320) return pcm_frame_periodicity_scalar(frame, n, frame_energy);
  if (n <= 32) return 0.0;
  // The frame widened and split by index mod 8: rows[r][a] = x[8a + r], zero past n. The 24 lags
  // (32 to 216, step 8) of sample j are then the contiguous rows[j % 8][j / 8 + 4 ...]; the zeros
  // past n add nothing to any sum, so every lag gets its reference sum over a common j range.
  alignas(16) double rows[8][kRows] = {};
  for (std::size_t i = 0; i < n; ++i) rows[i % 8][i / 8] = frame[i];
  __m128d r[kLags / 2], e[kLags / 2];
  for (std::size_t p = 0; p < kLags / 2; ++p) r[p] = e[p] = _mm_setzero_pd();
  for (std::size_t j = 0; j + 32 < n; ++j) {
    const __m128d xj = _mm_set1_pd(frame[j]);
    const double* lagged = rows[j % 8] + j / 8 + 4;
    for (std::size_t p = 0; p < kLags / 2; ++p) {
      const __m128d v = _mm_loadu_pd(lagged + 2 * p);
      r[p] = _mm_add_pd(r[p], _mm_mul_pd(xj, v));
      e[p] = _mm_add_pd(e[p], square(v));
    }
  }
  alignas(16) double rs[kLags], es[kLags];
  for (std::size_t p = 0; p < kLags / 2; ++p) {
    _mm_store_pd(rs + 2 * p, r[p]);
    _mm_store_pd(es + 2 * p, e[p]);
  }
  double best = 0.0;
  for (std::size_t i = 0; i < kUsed; ++i) {
    const double den = std::sqrt(es[i] * frame_energy);
    if (den > 0.0 && rs[i] / den > best) best = rs[i] / den;
  }
  return best;
}

std::int64_t pcm_block_mean_abs_sse2(const float* samples, std::size_t blocks, float* out) {
  const __m128d scale = _mm_set1_pd(static_cast<double>(kBlock));
  std::size_t b = 0;
  // 8 blocks per step: two groups of four, each transposed so that one register holds the same
  // sample of four blocks.
  for (; b + 8 <= blocks; b += 8) {
    const float* x = samples + b * kBlock;
    __m128d acc[4] = {_mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd()};
    for (std::size_t j = 0; j < kBlock; j += 4) {
      for (std::size_t h = 0; h < 2; ++h) {
        const float* y = x + 4 * h * kBlock + j;
        __m128 c0 = _mm_loadu_ps(y), c1 = _mm_loadu_ps(y + kBlock), c2 = _mm_loadu_ps(y + 2 * kBlock),
               c3 = _mm_loadu_ps(y + 3 * kBlock);
        _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
        for (const __m128 c : {c0, c1, c2, c3}) {
          const __m128 a = abs_ps(c);
          acc[2 * h] = _mm_add_pd(acc[2 * h], low_pd(a));
          acc[2 * h + 1] = _mm_add_pd(acc[2 * h + 1], high_pd(a));
        }
      }
    }
    alignas(16) double sums[8];
    for (std::size_t q = 0; q < 4; ++q) _mm_store_pd(sums + 2 * q, acc[q]);
    for (const double s : sums) {
      if (!std::isfinite(s)) return -1;
    }
    for (std::size_t q = 0; q < 4; ++q) {
      const __m128 means = _mm_cvtpd_ps(_mm_div_pd(acc[q], scale));
      _mm_storel_pi(reinterpret_cast<__m64*>(out + b + 2 * q), means);
    }
  }
  for (; b + 2 <= blocks; b += 2) {
    const float* x0 = samples + b * kBlock;
    const float* x1 = x0 + kBlock;
    __m128d acc = _mm_setzero_pd();
    for (std::size_t j = 0; j < kBlock; j += 4) {
      const __m128 a0 = abs_ps(_mm_loadu_ps(x0 + j)), a1 = abs_ps(_mm_loadu_ps(x1 + j));
      const __m128 lo = _mm_unpacklo_ps(a0, a1);  // j of both blocks, then j + 1
      const __m128 hi = _mm_unpackhi_ps(a0, a1);
      acc = _mm_add_pd(acc, low_pd(lo));
      acc = _mm_add_pd(acc, high_pd(lo));
      acc = _mm_add_pd(acc, low_pd(hi));
      acc = _mm_add_pd(acc, high_pd(hi));
    }
    alignas(16) double sums[2];
    _mm_store_pd(sums, acc);
    if (!std::isfinite(sums[0]) || !std::isfinite(sums[1])) return -1;
    _mm_storel_pi(reinterpret_cast<__m64*>(out + b), _mm_cvtpd_ps(_mm_div_pd(acc, scale)));
  }
  return static_cast<std::int64_t>(b);
}

void envelope_autocorrelation_sse2(const float* envelope, std::size_t n, double* out) {
  constexpr std::size_t kGroup = 16;
  // Lane i of a group starting at lag l0 holds lag l0 + 15 - i, so the factors e[k - lag] of one k
  // are one contiguous load. Before k reaches the group's last lag, some lags have not started: their
  // factors come from zeros in front of the first envelope values and their products are masked off.
  alignas(16) float head[2 * kGroup] = {};
  std::memcpy(head + kGroup, envelope, std::min(n, kGroup) * sizeof(float));
  alignas(16) double lane_index[kGroup];
  for (std::size_t i = 0; i < kGroup; ++i) lane_index[i] = static_cast<double>(i);
  const std::size_t end = std::min(n, kEnvelopeLagEnd);
  for (std::size_t l0 = kEnvelopeFirstLag; l0 < end; l0 += kGroup) {
    __m128d acc[kGroup / 2];
    for (auto& a : acc) a = _mm_setzero_pd();
    const std::size_t full = l0 + kGroup - 1;  // first k at which every lag of the group runs
    for (std::size_t k = l0; k < std::min(full, n); ++k) {
      const __m128d ek = _mm_set1_pd(envelope[k]);
      const float* base = head + (k - l0 + 1);
      const __m128d first_active = _mm_set1_pd(static_cast<double>(full - k));
      for (std::size_t q = 0; q < kGroup / 4; ++q) {
        const __m128 v = _mm_loadu_ps(base + 4 * q);
        const __m128d lo =
            _mm_and_pd(_mm_mul_pd(low_pd(v), ek), _mm_cmpge_pd(_mm_load_pd(lane_index + 4 * q), first_active));
        const __m128d hi =
            _mm_and_pd(_mm_mul_pd(high_pd(v), ek), _mm_cmpge_pd(_mm_load_pd(lane_index + 4 * q + 2), first_active));
        acc[2 * q] = _mm_add_pd(acc[2 * q], lo);
        acc[2 * q + 1] = _mm_add_pd(acc[2 * q + 1], hi);
      }
    }
    for (std::size_t k = full; k < n; ++k) {
      const __m128d ek = _mm_set1_pd(envelope[k]);
      const float* base = envelope + (k - full);
      for (std::size_t q = 0; q < kGroup / 4; ++q) {
        const __m128 v = _mm_loadu_ps(base + 4 * q);
        acc[2 * q] = _mm_add_pd(acc[2 * q], _mm_mul_pd(low_pd(v), ek));
        acc[2 * q + 1] = _mm_add_pd(acc[2 * q + 1], _mm_mul_pd(high_pd(v), ek));
      }
    }
    alignas(16) double sums[kGroup];
    for (std::size_t q = 0; q < kGroup / 2; ++q) _mm_store_pd(sums + 2 * q, acc[q]);
    for (std::size_t i = 0; i < kGroup; ++i) out[l0 - kEnvelopeFirstLag + (kGroup - 1 - i)] = sums[i];
  }
}

void envelope_comb_sums_sse2(const float* envelope, std::size_t n, std::size_t period, std::size_t first_phase,
                             std::size_t count, double* out) {
  for (std::size_t k = 0; k < count; k += 4) {
    const std::size_t q0 = first_phase + k;
    double sums[4] = {0.0, 0.0, 0.0, 0.0};
    if (period > 0 && q0 >= first_phase) {
      // All four phases run together while all four indices lie inside the envelope.
      __m128d s01 = _mm_setzero_pd(), s23 = _mm_setzero_pd();
      std::size_t idx = q0;
      bool more = true;
      while (n >= 4 && idx <= n - 4) {
        const __m128 v = _mm_loadu_ps(envelope + idx);
        s01 = _mm_add_pd(s01, low_pd(v));
        s23 = _mm_add_pd(s23, high_pd(v));
        if (n - idx <= period) {
          more = false;
          break;
        }
        idx += period;
      }
      _mm_storeu_pd(sums, s01);
      _mm_storeu_pd(sums + 2, s23);
      // Then each phase on its own, in the same order.
      for (std::size_t l = 0; more && l < 4; ++l) {
        const std::size_t start = idx + l;
        if (start < idx) break;  // past the end of size_t, so past the envelope
        for (std::size_t i = start; i < n; i += period) {
          sums[l] += envelope[i];
          if (n - i <= period) break;
        }
      }
    }
    std::memcpy(out + k, sums, sizeof sums);
  }
}

PcmPeakEnergy pcm_peak_energy_sse2(const float* samples, std::size_t n) {
  if (n >= kSimdSampleLimit) return pcm_peak_energy_scalar(samples, n);
  const __m128i magnitude = _mm_set1_epi32(0x7FFFFFFF);
  __m128i best = _mm_setzero_si128(), best_index = _mm_setzero_si128();
  __m128i index = _mm_setr_epi32(0, 1, 2, 3);
  const __m128i four = _mm_set1_epi32(4);
  __m128d partial[4] = {_mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd()};
  std::size_t s = 0;
  for (; s + 16 <= n; s += 16) {
    for (std::size_t v = 0; v < 4; ++v) {
      const __m128 x = _mm_loadu_ps(samples + s + 4 * v);
      // Magnitudes have the sign bit clear, so a signed compare orders them as unsigned.
      const __m128i bits = _mm_and_si128(_mm_castps_si128(x), magnitude);
      const __m128i greater = _mm_cmpgt_epi32(bits, best);
      best = select_epi32(greater, bits, best);
      best_index = select_epi32(greater, index, best_index);
      index = _mm_add_epi32(index, four);
      partial[v] = _mm_add_pd(partial[v], _mm_add_pd(square(low_pd(x)), square(high_pd(x))));
    }
  }
  const __m128d total = _mm_add_pd(_mm_add_pd(partial[0], partial[1]), _mm_add_pd(partial[2], partial[3]));
  alignas(16) double lanes[2];
  _mm_store_pd(lanes, total);
  alignas(16) std::uint32_t lane_bits[4], lane_index[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lane_bits), best);
  _mm_store_si128(reinterpret_cast<__m128i*>(lane_index), best_index);
  PcmPeakEnergy result;
  result.peak_bits = lane_bits[0];
  result.peak_index = lane_index[0];
  for (std::size_t l = 1; l < 4; ++l) {
    if (lane_bits[l] > result.peak_bits || (lane_bits[l] == result.peak_bits && lane_index[l] < result.peak_index)) {
      result.peak_bits = lane_bits[l];
      result.peak_index = lane_index[l];
    }
  }
  result.energy = lanes[0] + lanes[1];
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

std::uint64_t pcm_count_at_or_above_sse2(const float* samples, std::size_t n, float level) {
  if (n >= kSimdSampleLimit) return pcm_count_at_or_above_scalar(samples, n, level);
  const __m128 threshold = _mm_set1_ps(level);
  __m128i counts = _mm_setzero_si128();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128 a = _mm_cmple_ps(threshold, abs_ps(_mm_loadu_ps(samples + i)));
    const __m128 b = _mm_cmple_ps(threshold, abs_ps(_mm_loadu_ps(samples + i + 4)));
    counts = _mm_sub_epi32(counts, _mm_castps_si128(a));
    counts = _mm_sub_epi32(counts, _mm_castps_si128(b));
  }
  alignas(16) std::uint32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), counts);
  std::uint64_t count = std::uint64_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
  for (; i < n; ++i) count += level <= std::fabs(samples[i]) ? 1 : 0;
  return count;
}

void pcm16_to_float_sse2(const std::int16_t* in, float* out, std::size_t n) {
  const __m128 scale = _mm_set1_ps(0x1p-15f);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    // Each 16-bit value into the top half of a 32-bit lane, then an arithmetic shift sign-extends it.
    const __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
    const __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);
    _mm_storeu_ps(out + i, _mm_mul_ps(_mm_cvtepi32_ps(lo), scale));
    _mm_storeu_ps(out + i + 4, _mm_mul_ps(_mm_cvtepi32_ps(hi), scale));
  }
  for (; i < n; ++i) out[i] = static_cast<float>(in[i]) * 0x1p-15f;
}

}  // namespace pimlet::audio
