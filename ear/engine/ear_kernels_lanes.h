// Lane bodies of the SSE2 and AVX2 bf16 rounding and arg-max, written once over a lanes policy L
// that each build defines: W floats (F) or 32-bit integers (I) per register. Include only from a
// build's own source file, after its target options: the anonymous namespace gives each build its
// own copy compiled for its own instruction set.
#pragma once

#include <cstdint>
#include <limits>

#include "ear/engine/ear_kernels.h"

namespace pimlet::ear {
namespace {

template <class L>
inline typename L::I round_lanes(typename L::I b) {
  const auto abs = L::bit_and(b, L::set(0x7FFFFFFF));
  const auto is_nan = L::greater(abs, L::set(0x7F800000));
  const auto high = L::set(static_cast<int>(0xFFFF0000U));
  const auto quiet = L::bit_and(L::bit_or(b, L::set(0x00400000)), high);
  const auto odd = L::bit_and(L::shift_right(b, 16), L::set(1));
  const auto rounded = L::bit_and(L::add(L::add(b, L::set(0x7FFF)), odd), high);
  return L::select(is_nan, quiet, rounded);
}

template <class L>
inline void round_step(const float* src, float* dst) {
  L::store(dst, round_lanes<L>(L::load(src)));
}

// Blocks of four registers, then single registers, then the scalar tail.
template <class L>
void round_to_bf16_lanes(const float* src, float* dst, std::uint64_t n) {
  constexpr std::uint64_t w = L::width;
  std::uint64_t i = 0;
  for (; i + 4 * w <= n; i += 4 * w) {
    // Unrolled: -O2 keeps a four-step loop, which runs the blocks slower.
#pragma GCC unroll 4
    for (std::uint64_t u = 0; u < 4; ++u) round_step<L>(src + i + u * w, dst + i + u * w);
  }
  for (; i + w <= n; i += w) round_step<L>(src + i, dst + i);
  round_to_bf16_scalar(src + i, dst + i, n - i);
}

// Four (maximum, index) accumulators over blocks of 4W values, merged with the tail in order.
template <class L>
std::uint32_t argmax_f32_lanes(const float* x, std::uint64_t n) {
  constexpr std::uint64_t w = L::width;
  typename L::F best[4];
  typename L::I index[4];
  for (int a = 0; a < 4; ++a) {
    best[a] = L::set_floats(-std::numeric_limits<float>::infinity());
    index[a] = L::set(-1);  // untouched
  }
  const typename L::I step = L::lane_numbers();
  std::uint64_t i = 0;
  for (; i + 4 * w <= n; i += 4 * w) {
    for (std::uint64_t a = 0; a < 4; ++a) {
      const typename L::F v = L::load_floats(x + i + w * a);
      const typename L::F greater = L::greater_floats(v, best[a]);  // false for NaN
      const typename L::I at = L::add(L::set(static_cast<int>(i + w * a)), step);
      best[a] = L::select_floats(greater, v, best[a]);
      index[a] = L::select(L::float_mask(greater), at, index[a]);
    }
  }
  alignas(32) float lane_max[4 * w];
  alignas(32) std::uint32_t lane_index[4 * w];
  for (std::uint64_t a = 0; a < 4; ++a) {
    L::store_floats(lane_max + w * a, best[a]);
    L::store(reinterpret_cast<float*>(lane_index + w * a), index[a]);
  }
  return argmax_merge_lanes(lane_max, lane_index, static_cast<int>(4 * w), x, i, n);
}

}  // namespace
}  // namespace pimlet::ear
