// Lane bodies of the SSE2 and AVX2 exponential and logarithm builds, written once over a lanes policy
// L (2 or 4 doubles per register) that each build defines. Every lane runs the scalar build's double
// operations in the same order, with the scalar branches turned into selects, so the builds agree bit
// for bit. Include only from a build's own source file, after its target options: the anonymous
// namespace gives each build its own copy compiled for its own instruction set. A build whose
// registers need its target options completes Vd<its lanes> while those options hold.
#pragma once

#include <cstdint>

namespace pimlet {
namespace {

template <class L>
struct Vd {
  typename L::D v;
};

template <class L>
inline Vd<L> splat(double x) {
  return {L::set(x)};
}
template <class L>
inline Vd<L> operator+(Vd<L> a, Vd<L> b) {
  return {L::add(a.v, b.v)};
}
template <class L>
inline Vd<L> operator-(Vd<L> a, Vd<L> b) {
  return {L::sub(a.v, b.v)};
}
template <class L>
inline Vd<L> operator*(Vd<L> a, Vd<L> b) {
  return {L::mul(a.v, b.v)};
}
template <class L>
inline Vd<L> operator/(Vd<L> a, Vd<L> b) {
  return {L::div(a.v, b.v)};
}
template <class L>
inline Vd<L> operator+(Vd<L> a, double b) {
  return a + splat<L>(b);
}
template <class L>
inline Vd<L> operator-(Vd<L> a, double b) {
  return a - splat<L>(b);
}
template <class L>
inline Vd<L> operator*(Vd<L> a, double b) {
  return a * splat<L>(b);
}
template <class L>
inline Vd<L> operator+(double a, Vd<L> b) {
  return splat<L>(a) + b;
}
template <class L>
inline Vd<L> operator-(double a, Vd<L> b) {
  return splat<L>(a) - b;
}
template <class L>
inline Vd<L> operator/(double a, Vd<L> b) {
  return splat<L>(a) / b;
}

// Lanes of mask (all ones or all zeros) take a, the others b.
template <class L>
inline Vd<L> select(Vd<L> mask, Vd<L> a, Vd<L> b) {
  return {L::select(mask.v, a.v, b.v)};
}

template <class L>
inline Vd<L> exp_lanes(Vd<L> x) {
  constexpr double shift = 6755399441055744.0;
  const Vd<L> t = x * 1.4426950408889634 + shift;
  const Vd<L> kd = t - shift;
  const Vd<L> scale{L::pow2_from_shifted(t.v)};
  const Vd<L> hi = x - kd * 0.6931471803691238;
  const Vd<L> lo = kd * 1.9082149292705877e-10;
  const Vd<L> r = hi - lo;
  const Vd<L> z = r * r;
  const Vd<L> q = ((6.613756321437934e-05 - z * 1.6533902205465252e-06) + (z * z) * 4.1381367970572385e-08) * (z * z) +
                  (0.16666666666666602 - z * 0.0027777777777015593);
  const Vd<L> p = r - q * z;
  const Vd<L> y = 1.0 - ((lo - (r * p) / (2.0 - p)) - hi);
  return y * scale;
}

template <class L>
inline Vd<L> exp_clamped_lanes(Vd<L> v) {
  // maxpd(c, v) is c > v ? c : v and minpd(c, v) is c < v ? c : v, the scalar clamps.
  const Vd<L> x{L::min(L::set(89.0), L::max(L::set(-104.5), v.v))};
  return select(Vd<L>{L::unordered(v.v)}, v, exp_lanes(x));
}

template <class L>
inline Vd<L> tanh_lanes(Vd<L> v) {
  const Vd<L> sign{L::bit_and(v.v, L::bits(0x8000000000000000ull))};
  const Vd<L> a{L::bit_andnot(L::bits(0x8000000000000000ull), v.v)};
  const Vd<L> b{L::min(L::set(22.0), a.v)};
  const Vd<L> z = b * b, u = z * z, w = u * u, s = w * w;
  const Vd<L> g1 = z * 0.003592110378689024 - 0.008863234397814355;
  const Vd<L> g2 = z * 0.0005889360520074057 - 0.001455661830100716;
  const Vd<L> g3 = z * 0.021869488493666944 - 0.053968253967434016;
  const Vd<L> g4 = z * 0.13333333333332714 - 0.3333333333333333;
  const Vd<L> g5 = z * 8.511313685577671e-05 - 0.0002346347410887237;
  const Vd<L> sum = ((g2 * u + g1) * w + (g3 * u + g4)) + (g5 - u * 2.060276537636634e-05) * s;
  const Vd<L> series = (sum * z) * b + b;
  const Vd<L> rational = 1.0 - 2.0 / (exp_lanes(b + b) + 1.0);
  const Vd<L> t = select(Vd<L>{L::less(b.v, L::set(0.55))}, series, rational);
  return select(Vd<L>{L::unordered(v.v)}, v, Vd<L>{L::bit_or(t.v, sign.v)});
}

// log10 of m·2^k for the reduced m in [√½, √2).
template <class L>
inline Vd<L> log10_core_lanes(Vd<L> m, Vd<L> k) {
  const Vd<L> f = m - 1.0;
  const Vd<L> hfsq = (f * 0.5) * f;
  const Vd<L> s = f / (m + 1.0);
  const Vd<L> z = s * s;
  const Vd<L> w = z * z;
  const Vd<L> r = ((z * 0.15313837699209373 + 0.1818357216161805) + w * 0.14798198605116586) * (w * w) +
                  ((z * 0.22222198432149784 + 0.2857142874366239) * w + (z * 0.3999999999940942 + 0.6666666666666735));
  const Vd<L> hi{L::bit_and((f - hfsq).v, L::bits(0xFFFFFFFF00000000ull))};
  const Vd<L> lo_part = ((r * (z * s) + hfsq * s) + ((f - hi) - hfsq)) * 0.4342944819032518;
  const Vd<L> y = k * 0.30102999566361177;
  const Vd<L> val_hi = hi * 0.4342944818781689;
  const Vd<L> w2 = val_hi + y;
  const Vd<L> corr = (hi * 2.5082946711645275e-11 + k * 3.694239077158931e-13) + ((y - w2) + val_hi);
  return (lo_part + corr) + w2;
}

// The special results of log10 for the lanes of v outside (0, +inf): ±0 -> -inf, negative -> +qNaN,
// +inf and NaN -> v.
template <class L>
inline Vd<L> log10_specials(Vd<L> v, Vd<L> ordinary) {
  const typename L::D zero = L::set(0.0);
  const typename L::D inf = L::bits(0x7FF0000000000000ull);
  const Vd<L> regular{L::bit_and(L::less(zero, v.v), L::less(v.v, inf))};
  const Vd<L> is_zero{L::equal(v.v, zero)};
  const Vd<L> negative{L::less(v.v, zero)};
  const Vd<L> other = select(negative, Vd<L>{L::bits(0x7FF8000000000000ull)}, v);
  return select(regular, ordinary, select(is_zero, Vd<L>{L::bits(0xFFF0000000000000ull)}, other));
}

// Runs Block over src in blocks of L::block floats; a final partial block is processed whole in a
// buffer padded with 1.0 and only its valid results are copied out.
template <class L, void (*Block)(const float*, float*)>
void run_blocks(const float* src, float* dst, std::uint64_t n) {
  std::uint64_t i = 0;
  for (; i + L::block <= n; i += L::block) Block(src + i, dst + i);
  if (i == n) return;
  alignas(32) float buffer[L::block];
  const std::uint64_t rest = n - i;
  for (std::uint64_t j = 0; j < L::block; ++j) buffer[j] = j < rest ? src[i + j] : 1.0f;
  Block(buffer, buffer);
  for (std::uint64_t j = 0; j < rest; ++j) dst[i + j] = buffer[j];
}

template <class L>
void exp_block(const float* src, float* dst) {
  for (int g = 0; g < L::block; g += L::group) {
    const typename L::F x = L::load_floats(src + g);
    const Vd<L> lo = exp_clamped_lanes(Vd<L>{L::low_doubles(x)});
    const Vd<L> hi = exp_clamped_lanes(Vd<L>{L::high_doubles(x)});
    L::store_floats(dst + g, L::join(lo.v, hi.v));
  }
}

template <class L>
void tanh_block(const float* src, float* dst) {
  for (int g = 0; g < L::block; g += L::group) {
    const typename L::F x = L::load_floats(src + g);
    const Vd<L> lo = tanh_lanes(Vd<L>{L::low_doubles(x)});
    const Vd<L> hi = tanh_lanes(Vd<L>{L::high_doubles(x)});
    L::store_floats(dst + g, L::join(lo.v, hi.v));
  }
}

template <class L>
void log10_block(const float* src, float* dst) {
  // Most blocks hold only normal positive finite values: they skip the subnormal scaling and the
  // special-value selects, which give the same result for such values.
  bool ordinary = true;
  for (int g = 0; g < L::block; g += L::group) ordinary = ordinary && L::all_normal_positive(L::load_floats(src + g));
  for (int g = 0; g < L::block; g += L::group) {
    const typename L::F x = L::load_floats(src + g);
    typename L::D m[2], k[2];
    L::reduce_floats(x, !ordinary, m, k);
    Vd<L> lo = log10_core_lanes(Vd<L>{m[0]}, Vd<L>{k[0]});
    Vd<L> hi = log10_core_lanes(Vd<L>{m[1]}, Vd<L>{k[1]});
    if (!ordinary) {
      lo = log10_specials(Vd<L>{L::low_doubles(x)}, lo);
      hi = log10_specials(Vd<L>{L::high_doubles(x)}, hi);
    }
    L::store_floats(dst + g, L::join(lo.v, hi.v));
  }
}

// log10 of max(v, floor) in every lane; maxpd(v, floor) is v > floor ? v : floor, so a NaN value
// takes the floor.
template <class L>
inline typename L::D log10_floor_lanes(typename L::D values, typename L::D floor) {
  const Vd<L> v{L::max(values, floor)};
  typename L::D m, k;
  L::reduce_doubles(v.v, m, k);
  return log10_specials(v, log10_core_lanes(Vd<L>{m}, Vd<L>{k})).v;
}

template <class L>
double log10_floor_strided_lanes(const double* values, double floor, float* out, std::uint64_t stride, std::uint64_t n,
                                 double running_max) {
  const typename L::D floor_v = L::set(floor);
  typename L::D lane_max = L::set(running_max);
  alignas(32) double result[L::width];
  // Chunks of 96 values in whole groups of L::width; only the last chunk can end in a partial group.
  constexpr std::uint64_t chunk = 96;
  for (std::uint64_t c = 0; c < n; c += chunk) {
    const std::uint64_t end = n - c < chunk ? n : c + chunk;
    std::uint64_t i = c;
    for (; i + L::width <= end; i += L::width) {
      const typename L::D l = log10_floor_lanes<L>(L::load_doubles(values + i), floor_v);
      L::store_doubles(result, l);
      for (std::uint64_t j = 0; j < L::width; ++j) out[(i + j) * stride] = static_cast<float>(result[j]);
      lane_max = L::max(l, lane_max);  // l > max ? l : max
    }
    if (i < end) {
      // The padding lanes hold 1.0; their results are neither written nor counted.
      const std::uint64_t valid = end - i;
      alignas(32) double padded[L::width];
      for (std::uint64_t j = 0; j < L::width; ++j) padded[j] = j < valid ? values[i + j] : 1.0;
      const typename L::D l = log10_floor_lanes<L>(L::load_doubles(padded), floor_v);
      L::store_doubles(result, l);
      for (std::uint64_t j = 0; j < valid; ++j) out[(i + j) * stride] = static_cast<float>(result[j]);
      lane_max = L::select(L::first_lanes(valid), L::max(l, lane_max), lane_max);
    }
  }
  alignas(32) double lanes[L::width];
  L::store_doubles(lanes, lane_max);
  for (double v : lanes) {
    if (v > running_max) running_max = v;
  }
  return running_max;
}

}  // namespace
}  // namespace pimlet
