/*
 * Scalar builds of the exponential, tanh and log10 array kernels, each evaluated in double and
 * rounded once to float, and the dispatch that picks a kernel table by the process SIMD level.
 * exp_f64 serves both exp and tanh; log10_double splits v into m·2^k and passes them to
 * log10_core, whose operations the lane builds repeat in the same order. The public call sites
 * read simd_level at every call and forward through the chosen table's function pointers.
 */
#include "audio/exp_log_kernels.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "audio/simd_level.h"

namespace pimlet {
namespace {

inline std::uint64_t bits_of(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

inline double from_bits(std::uint64_t u) {
  double v;
  std::memcpy(&v, &u, sizeof v);
  return v;
}

// A NaN input comes out as itself, quieted, as its round trip through double would leave it; the
// explicit bit keeps the compiler from folding that round trip away.
inline float quieted(float v) {
  std::uint32_t u;
  std::memcpy(&u, &v, sizeof u);
  // Sets the float quiet bit: a signalling NaN becomes quiet and keeps its payload, a quiet one is
  // unchanged.
  u |= 0x00400000u;
  std::memcpy(&v, &u, sizeof v);
  return v;
}

// Used by exp_f64: t - kShift is round(x·log2 e); for x = 1, x·log2 e ≈ 1.4427 gives 1.0.
constexpr double kShift = 6755399441055744.0;  // 1.5·2^52: adding it rounds to an integer, ties to even

// log10 of 0 < v < +inf, from v = m·2^k with m in [√½, √2) (both builds' reductions give these m and k).
double log10_core(double m, double k) {
  const double f = m - 1.0;
  const double hfsq = (f * 0.5) * f;
  const double s = f / (m + 1.0);
  const double z = s * s;
  const double w = z * z;
  const double r = ((z * 0.15313837699209373 + 0.1818357216161805) + w * 0.14798198605116586) * (w * w) +
                   ((z * 0.22222198432149784 + 0.2857142874366239) * w + (z * 0.3999999999940942 + 0.6666666666666735));
  // hi keeps only the high 32 bits of f - hfsq; the dropped low bits come back in lo_part through
  // (f - hi) - hfsq.
  const double hi = from_bits(bits_of(f - hfsq) & 0xFFFFFFFF00000000ull);
  const double lo_part = ((r * (z * s) + hfsq * s) + ((f - hi) - hfsq)) * 0.4342944819032518;
  const double y = k * 0.30102999566361177;
  const double val_hi = hi * 0.4342944818781689;
  const double w2 = val_hi + y;
  const double corr = (hi * 2.5082946711645275e-11 + k * 3.694239077158931e-13) + ((y - w2) + val_hi);
  return (lo_part + corr) + w2;
}

// log10 of a double with the special values: ±0 -> -inf, negative -> +qNaN, +inf and NaN -> themselves.
double log10_double(double v) {
  if (v > 0.0 && v < std::numeric_limits<double>::infinity()) {
    int correction = 0;
    // The smallest normal double; below it the exponent field cannot give k, so v is scaled by
    // 2^52 and 52 is taken back off k.
    if (v < 2.2250738585072014e-308) {  // subnormal: make it normal first
      v *= 4503599627370496.0;          // 2^52
      correction = 52;
    }
    const std::uint64_t u = bits_of(v);
    // Subtracting a pattern just below √½ makes d's top bits the exponent k that puts m in [√½,
    // √2). For v = 2, d >> 52 is 1 and m = 1.0; for v = 1, k is 0 and m stays 1.0.
    const std::int64_t d = static_cast<std::int64_t>(u - 0x3FE6A09E60000000ull);
    const std::int64_t k = (d >> 52) - correction;
    const double m = from_bits(u - (static_cast<std::uint64_t>(d) & 0xFFF0000000000000ull));
    return log10_core(m, static_cast<double>(k));
  }
  if (v == 0.0) return -std::numeric_limits<double>::infinity();
  // A negative input gives the positive quiet NaN pattern.
  if (v < 0.0) return from_bits(0x7FF8000000000000ull);
  // Only +inf and NaN reach here, and they come back as they are.
  return v;
}

void exp_scalar(const float* src, float* dst, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) {
    const double v = src[i];
    // Only a NaN compares unequal to itself.
    if (v != v) {
      dst[i] = quieted(src[i]);
      continue;
    }
    // The clamps keep k = round(x·log2 e) inside exp_f64's normal-scale range; their comparison
    // order matches the maxpd and minpd clamps of the lane builds.
    double x = -104.5 > v ? -104.5 : v;
    x = 89.0 < x ? 89.0 : x;
    dst[i] = static_cast<float>(exp_f64(x));
  }
}

void tanh_scalar(const float* src, float* dst, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) {
    const double v = src[i];
    if (v != v) {
      dst[i] = quieted(src[i]);
      continue;
    }
    const double a = std::fabs(v);
    // Clamping at 22 keeps exp_f64's argument 2b at most 44.
    const double b = 22.0 < a ? 22.0 : a;
    double t;
    // Small magnitudes use the odd series; larger ones use 1 - 2/(e^2b + 1).
    if (b < 0.55) {
      // Odd series b + b³·P(b²) with P of degree 10.
      const double z = b * b, u = z * z, w = u * u, s = w * w;
      const double g1 = z * 0.003592110378689024 - 0.008863234397814355;
      const double g2 = z * 0.0005889360520074057 - 0.001455661830100716;
      const double g3 = z * 0.021869488493666944 - 0.053968253967434016;
      const double g4 = z * 0.13333333333332714 - 0.3333333333333333;
      const double g5 = z * 8.511313685577671e-05 - 0.0002346347410887237;
      const double sum = ((g2 * u + g1) * w + (g3 * u + g4)) + (g5 - u * 2.060276537636634e-05) * s;
      t = (sum * z) * b + b;
    } else {
      t = 1.0 - 2.0 / (exp_f64(b + b) + 1.0);
    }
    // t is non-negative, so OR-ing in v's sign bit gives tanh's odd symmetry and keeps -0 as -0.
    dst[i] = static_cast<float>(from_bits(bits_of(t) | (bits_of(v) & 0x8000000000000000ull)));
  }
}

void log10_scalar(const float* src, float* dst, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) {
    dst[i] = src[i] != src[i] ? quieted(src[i]) : static_cast<float>(log10_double(src[i]));
  }
}

double log10_floor_strided_scalar(const double* values, double floor, float* out, std::uint64_t stride, std::uint64_t n,
                                  double running_max) {
  for (std::uint64_t i = 0; i < n; ++i) {
    // A NaN value fails the comparison and takes the floor.
    const double a = values[i] > floor ? values[i] : floor;
    const double l = log10_double(a);
    out[i * stride] = static_cast<float>(l);
    // The maximum is compared in double before the float rounding, as the lane builds do.
    if (l > running_max) running_max = l;
  }
  return running_max;
}

}  // namespace

double exp_f64(double x) {
  const double t = x * 1.4426950408889634 + kShift;
  const double kd = t - kShift;
  // The low bits of t hold k; k + 1023 shifted into the exponent field is 2^k.
  const double scale = from_bits((bits_of(t) + 1023) << 52);
  const double hi = x - kd * 0.6931471803691238;
  const double lo = kd * 1.9082149292705877e-10;
  const double r = hi - lo;
  const double z = r * r;
  const double q = ((6.613756321437934e-05 - z * 1.6533902205465252e-06) + (z * z) * 4.1381367970572385e-08) * (z * z) +
                   (0.16666666666666602 - z * 0.0027777777777015593);
  const double p = r - q * z;
  const double y = 1.0 - ((lo - (r * p) / (2.0 - p)) - hi);
  return y * scale;
}

// Initialiser order follows the ExpLogKernels fields: exp, tanh, log10, strided log10.
const ExpLogKernels exp_log_kernels_scalar = {exp_scalar, tanh_scalar, log10_scalar, log10_floor_strided_scalar};

const ExpLogKernels& exp_log_kernels() {
  const SimdLevel level = simd_level();
  if (level == SimdLevel::sse2) return exp_log_kernels_sse2;
  if (level == SimdLevel::avx2) return exp_log_kernels_avx2;
  // Any level other than SSE2 or AVX2 falls back to the scalar table.
  return exp_log_kernels_scalar;
}

void exp_f32(const float* src, float* dst, std::uint64_t n) { exp_log_kernels().exp_f32(src, dst, n); }
void tanh_f32(const float* src, float* dst, std::uint64_t n) { exp_log_kernels().tanh_f32(src, dst, n); }
void log10_f32(const float* src, float* dst, std::uint64_t n) { exp_log_kernels().log10_f32(src, dst, n); }
double log10_floor_strided(const double* values, double floor, float* out, std::uint64_t stride, std::uint64_t n,
                           double running_max) {
  return exp_log_kernels().log10_floor_strided(values, floor, out, stride, n, running_max);
}

}  // namespace pimlet
