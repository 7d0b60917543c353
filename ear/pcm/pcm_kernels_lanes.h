// Lane bodies of the SSE2 and AVX2 PCM kernels, written once over a lanes policy L that each build
// defines: W floats (F) or W/2 doubles (D, in two halves) per register. Lanes run across independent
// outputs (frames, lags, blocks, phases), so each output is summed by the scalar build's additions
// in the scalar build's order. Include only from a build's own source file, after its target
// options: the anonymous namespace gives each build its own copy compiled for its own instruction
// set.
#pragma once

#include <emmintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ear/pcm/pcm_kernels.h"

namespace pimlet::audio {
namespace {

constexpr std::size_t kBlock = 256;
constexpr std::size_t kSimdSampleLimit = std::size_t{1} << 31;

inline __m128 abs_ps(__m128 v) { return _mm_and_ps(v, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF))); }

template <class L>
inline typename L::D square(typename L::D v) {
  return L::mul_d(v, v);
}

// Four frames side by side, W samples of each at a time: L::columns gives, per sample, the four
// frames' values in one 4-float register, and L::FrameEnergy sums their squares per frame.
template <class L>
bool pcm_frame_energy_lanes(const float* samples, std::size_t frame_len, std::size_t frames, bool count_crossings,
                            double* energy_out, std::uint64_t* crossings_out) {
  constexpr std::size_t w = L::width;
  if (frames < 4 || frame_len == 0 || frame_len % w != 0) {
    return pcm_frame_energy_scalar(samples, frame_len, frames, count_crossings, energy_out, crossings_out);
  }
  const __m128 zero = _mm_setzero_ps();
  bool all_finite = true;
  // A last group that would run past the frames starts at frames - 4 and redoes frames of the group
  // before it, to the same values.
  for (std::size_t g = 0; g < frames; g += 4) {
    const std::size_t f0 = g + 4 <= frames ? g : frames - 4;
    const float* x0 = samples + f0 * frame_len;
    const float* x1 = x0 + frame_len;
    const float* x2 = x1 + frame_len;
    const float* x3 = x2 + frame_len;
    typename L::FrameEnergy energy{};
    __m128i crossings = _mm_setzero_si128();
    __m128 previous = _mm_cmpge_ps(_mm_setr_ps(x0[0], x1[0], x2[0], x3[0]), zero);
    for (std::size_t j = 0; j < frame_len; j += w) {
      __m128 column[w];
      L::columns(x0 + j, x1 + j, x2 + j, x3 + j, column);
      // Unrolled so the columns stay in registers instead of going through the stack.
#pragma GCC unroll 8
      for (const __m128 c : column) {
        L::add_squares(energy, c);
        if (count_crossings) {
          const __m128 nonneg = _mm_cmpge_ps(c, zero);
          crossings = _mm_sub_epi32(crossings, _mm_castps_si128(_mm_xor_ps(nonneg, previous)));
          previous = nonneg;
        }
      }
    }
    L::store_energy(energy_out + f0, energy);
    alignas(16) std::uint32_t counts[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(counts), crossings);
    for (std::size_t f = 0; f < 4; ++f) {
      crossings_out[f0 + f] = counts[f];
      if (!std::isfinite(energy_out[f0 + f])) all_finite = false;
    }
  }
  return all_finite;
}

template <class L>
double pcm_frame_periodicity_lanes(const float* frame, std::size_t n, double frame_energy) {
  constexpr std::size_t kLags = 24, kUsed = 22, kRows = 68, dw = L::width / 2, regs = kLags / dw;
  if (n > 320) return pcm_frame_periodicity_scalar(frame, n, frame_energy);
  if (n <= 32) return 0.0;
  // The frame widened and split by index mod 8: rows[r][a] = x[8a + r], zero past n. The 24 lags
  // (32 to 216, step 8) of sample j are then the contiguous rows[j % 8][j / 8 + 4 ...]; the zeros
  // past n add nothing to any sum, so every lag gets its reference sum over a common j range.
  alignas(32) double rows[8][kRows] = {};
  for (std::size_t i = 0; i < n; ++i) rows[i % 8][i / 8] = frame[i];
  typename L::D r[regs], e[regs];
  for (std::size_t p = 0; p < regs; ++p) r[p] = e[p] = L::zero_d();
  for (std::size_t j = 0; j + 32 < n; ++j) {
    const typename L::D xj = L::set_d(frame[j]);
    const double* lagged = rows[j % 8] + j / 8 + 4;
    for (std::size_t p = 0; p < regs; ++p) {
      const typename L::D v = L::load_d(lagged + dw * p);
      r[p] = L::add_d(r[p], L::mul_d(xj, v));
      e[p] = L::add_d(e[p], square<L>(v));
    }
  }
  alignas(32) double rs[kLags], es[kLags];
  for (std::size_t p = 0; p < regs; ++p) {
    L::store_d(rs + dw * p, r[p]);
    L::store_d(es + dw * p, e[p]);
  }
  double best = 0.0;
  for (std::size_t i = 0; i < kUsed; ++i) {
    const double den = std::sqrt(es[i] * frame_energy);
    if (den > 0.0 && rs[i] / den > best) best = rs[i] / den;
  }
  return best;
}

// Sums Groups groups of four blocks from block b, one block per lane, in sample order; writes the
// means, or returns false on a non-finite sum.
template <class L, std::size_t Groups>
inline bool block_means(const float* samples, std::size_t b, float* out) {
  constexpr std::size_t w = L::width;
  typename L::BlockSums acc[Groups]{};
  for (std::size_t j = 0; j < kBlock; j += w) {
    // Unrolled, as the columns below, so the sums stay in registers.
#pragma GCC unroll 4
    for (std::size_t q = 0; q < Groups; ++q) {
      const float* y = samples + (b + 4 * q) * kBlock + j;
      __m128 column[w];
      L::columns(y, y + kBlock, y + 2 * kBlock, y + 3 * kBlock, column);
#pragma GCC unroll 8
      for (const __m128 c : column) L::add_block_sums(acc[q], abs_ps(c));
    }
  }
  for (std::size_t q = 0; q < Groups; ++q) {
    alignas(32) double sums[4];
    L::store_block_sums(sums, acc[q]);
    for (const double s : sums) {
      if (!std::isfinite(s)) return false;
    }
    L::store_means(out + b + 4 * q, acc[q], static_cast<double>(kBlock));
  }
  return true;
}

// Whole groups of four blocks (L::group_runs at a time while possible); L::more_blocks may take
// what is left in smaller steps. Returns the number of blocks done, or -1 on a non-finite sum.
template <class L>
std::int64_t pcm_block_mean_abs_lanes(const float* samples, std::size_t blocks, float* out) {
  constexpr std::size_t runs = L::group_runs;
  std::size_t b = 0;
  for (; b + 4 * runs <= blocks; b += 4 * runs) {
    if (!block_means<L, runs>(samples, b, out)) return -1;
  }
  for (; b + 4 <= blocks; b += 4) {
    if (!block_means<L, 1>(samples, b, out)) return -1;
  }
  return L::more_blocks(samples, blocks, b, out);
}

template <class L>
void envelope_autocorrelation_lanes(const float* envelope, std::size_t n, double* out) {
  constexpr std::size_t w = L::width, kGroup = 4 * w;
  // Lane i of a group starting at lag l0 holds lag l0 + kGroup - 1 - i, so the factors e[k - lag] of
  // one k are one contiguous load. Before k reaches the group's last lag, some lags have not started:
  // their factors come from zeros in front of the first envelope values and their products are
  // masked off.
  alignas(32) float head[2 * kGroup] = {};
  std::memcpy(head + kGroup, envelope, (n < kGroup ? n : kGroup) * sizeof(float));
  alignas(32) double lane_index[kGroup];
  for (std::size_t i = 0; i < kGroup; ++i) lane_index[i] = static_cast<double>(i);
  const std::size_t end = n < kEnvelopeLagEnd ? n : kEnvelopeLagEnd;
  for (std::size_t l0 = kEnvelopeFirstLag; l0 < end; l0 += kGroup) {
    typename L::D acc[kGroup / (w / 2)];
    for (auto& a : acc) a = L::zero_d();
    const std::size_t full = l0 + kGroup - 1;  // first k at which every lag of the group runs
    for (std::size_t k = l0; k < (full < n ? full : n); ++k) {
      const typename L::D ek = L::set_d(envelope[k]);
      const float* base = head + (k - l0 + 1);
      const typename L::D first_active = L::set_d(static_cast<double>(full - k));
      for (std::size_t q = 0; q < 4; ++q) {
        const typename L::F v = L::load(base + w * q);
        const typename L::D lo =
            L::and_d(L::mul_d(L::low(v), ek), L::greater_equal_d(L::load_d(lane_index + w * q), first_active));
        const typename L::D hi =
            L::and_d(L::mul_d(L::high(v), ek), L::greater_equal_d(L::load_d(lane_index + w * q + w / 2), first_active));
        acc[2 * q] = L::add_d(acc[2 * q], lo);
        acc[2 * q + 1] = L::add_d(acc[2 * q + 1], hi);
      }
    }
    for (std::size_t k = full; k < n; ++k) {
      const typename L::D ek = L::set_d(envelope[k]);
      const float* base = envelope + (k - full);
      for (std::size_t q = 0; q < 4; ++q) {
        const typename L::F v = L::load(base + w * q);
        acc[2 * q] = L::add_d(acc[2 * q], L::mul_d(L::low(v), ek));
        acc[2 * q + 1] = L::add_d(acc[2 * q + 1], L::mul_d(L::high(v), ek));
      }
    }
    alignas(32) double sums[kGroup];
    for (std::size_t q = 0; q < 8; ++q) L::store_d(sums + (w / 2) * q, acc[q]);
    for (std::size_t i = 0; i < kGroup; ++i) out[l0 - kEnvelopeFirstLag + (kGroup - 1 - i)] = sums[i];
  }
}

template <class L>
void envelope_comb_sums_lanes(const float* envelope, std::size_t n, std::size_t period, std::size_t first_phase,
                              std::size_t count, double* out) {
  for (std::size_t k = 0; k < count; k += 4) {
    const std::size_t q0 = first_phase + k;
    double sums[4] = {0.0, 0.0, 0.0, 0.0};
    if (period > 0 && q0 >= first_phase) {
      // All four phases run together while all four indices lie inside the envelope.
      typename L::PhaseSums acc{};
      std::size_t idx = q0;
      bool more = true;
      while (n >= 4 && idx <= n - 4) {
        L::add_phases(acc, envelope + idx);
        if (n - idx <= period) {
          more = false;
          break;
        }
        idx += period;
      }
      L::store_phases(sums, acc);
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

template <class L>
PcmPeakEnergy pcm_peak_energy_lanes(const float* samples, std::size_t n) {
  constexpr std::size_t w = L::width;
  if (n >= kSimdSampleLimit) return pcm_peak_energy_scalar(samples, n);
  const typename L::I magnitude = L::set_i(0x7FFFFFFF);
  typename L::I best = L::set_i(0), best_index = L::set_i(0);
  typename L::I index = L::lane_numbers();
  const typename L::I step = L::set_i(static_cast<int>(w));
  typename L::D partial[4] = {L::zero_d(), L::zero_d(), L::zero_d(), L::zero_d()};
  std::size_t s = 0;
  for (; s + 4 * w <= n; s += 4 * w) {
    for (std::size_t v = 0; v < 4; ++v) {
      const typename L::F x = L::load(samples + s + w * v);
      // Magnitudes have the sign bit clear, so a signed compare orders them as unsigned.
      const typename L::I bits = L::and_i(L::float_bits(x), magnitude);
      const typename L::I greater = L::greater_i(bits, best);
      best = L::select_i(greater, bits, best);
      best_index = L::select_i(greater, index, best_index);
      index = L::add_i(index, step);
      partial[v] = L::add_d(partial[v], L::add_d(square<L>(L::low(x)), square<L>(L::high(x))));
    }
  }
  const typename L::D total = L::add_d(L::add_d(partial[0], partial[1]), L::add_d(partial[2], partial[3]));
  alignas(32) std::uint32_t lane_bits[w], lane_index[w];
  L::store_i(lane_bits, best);
  L::store_i(lane_index, best_index);
  PcmPeakEnergy result;
  result.peak_bits = lane_bits[0];
  result.peak_index = lane_index[0];
  for (std::size_t l = 1; l < w; ++l) {
    if (lane_bits[l] > result.peak_bits || (lane_bits[l] == result.peak_bits && lane_index[l] < result.peak_index)) {
      result.peak_bits = lane_bits[l];
      result.peak_index = lane_index[l];
    }
  }
  result.energy = L::sum_d(total);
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

// Eight samples a step, in 8 / W registers; each lane counts its hits.
template <class L>
std::uint64_t pcm_count_at_or_above_lanes(const float* samples, std::size_t n, float level) {
  constexpr std::size_t w = L::width;
  if (n >= kSimdSampleLimit) return pcm_count_at_or_above_scalar(samples, n, level);
  const typename L::F threshold = L::set(level);
  typename L::I counts = L::set_i(0);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (std::size_t h = 0; h < 8; h += w) {
      const typename L::F a = L::abs(L::load(samples + i + h));
      counts = L::sub_i(counts, L::mask_bits(L::less_equal(threshold, a)));
    }
  }
  alignas(32) std::uint32_t lanes[w];
  L::store_i(lanes, counts);
  std::uint64_t count = 0;
  for (const std::uint32_t c : lanes) count += c;
  for (; i < n; ++i) count += level <= std::fabs(samples[i]) ? 1 : 0;
  return count;
}

template <class L>
void pcm16_to_float_lanes(const std::int16_t* in, float* out, std::size_t n) {
  constexpr std::size_t w = L::width;
  const typename L::F scale = L::set(0x1p-15f);
  std::size_t i = 0;
  for (; i + 2 * w <= n; i += 2 * w) {
    typename L::I lo, hi;
    L::widen16(in + i, lo, hi);
    L::store(out + i, L::mul(L::to_float(lo), scale));
    L::store(out + i + w, L::mul(L::to_float(hi), scale));
  }
  for (; i < n; ++i) out[i] = static_cast<float>(in[i]) * 0x1p-15f;
}

}  // namespace
}  // namespace pimlet::audio
