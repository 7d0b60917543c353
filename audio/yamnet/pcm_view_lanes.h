// Lane bodies of the SSE2 and AVX2 sums of squares and peaks, written once over a lanes policy L
// that each build defines: W doubles (D) or 2W floats (F) per register. Include only from a build's
// own source file, after its target options: the anonymous namespace gives each build its own copy
// compiled for its own instruction set.
#pragma once

#include <cmath>
#include <cstdint>

namespace pimlet::yamnet {
namespace {

// Four accumulators over blocks of 4W floats, widened to double, then the rest in order.
template <class L>
double sum_squares_lanes(const float* x, std::uint64_t n) {
  constexpr std::uint64_t w = L::double_lanes;
  typename L::D acc[4] = {L::zero(), L::zero(), L::zero(), L::zero()};
  std::uint64_t i = 0;
  for (; i + 4 * w <= n; i += 4 * w) {
    for (std::uint64_t k = 0; k < 4; ++k) {
      const typename L::D v = L::widen(x + i + w * k);
      acc[k] = L::add(acc[k], L::mul(v, v));
    }
  }
  double s = L::sum(L::add(L::add(acc[0], acc[1]), L::add(acc[2], acc[3])));
  for (; i < n; ++i) s += static_cast<double>(x[i]) * x[i];
  return s;
}

template <class L>
float peak_abs_lanes(const float* x, std::uint64_t n) {
  constexpr std::uint64_t w = 2 * L::double_lanes;
  typename L::F peak = L::zero_floats();
  std::uint64_t i = 0;
  for (; i + w <= n; i += w) peak = L::max_abs(peak, L::load_floats(x + i));
  alignas(32) float lanes[w];
  L::store_floats(lanes, peak);
  float p = 0;
  for (const float l : lanes) p = l > p ? l : p;
  for (; i < n; ++i) p = std::fabs(x[i]) > p ? std::fabs(x[i]) : p;
  return p;
}

}  // namespace
}  // namespace pimlet::yamnet
