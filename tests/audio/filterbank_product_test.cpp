#include "audio/filterbank_product.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "audio/simd_level.h"

namespace pimlet {
namespace {

template <class T>
using ProductFn = void (*)(const T*, const T*, T*, std::uint64_t, std::uint64_t, std::uint64_t);

template <class T>
struct Member {
  std::string name;
  ProductFn<T> run;
};

// Every build called directly, plus the level-dispatched entry; AVX2 only where it can run.
template <class T>
std::vector<Member<T>> members() {
  std::vector<Member<T>> list;
  if constexpr (std::is_same_v<T, float>) {
    list = {{"f32 scalar", filterbank_product_f32_scalar},
            {"f32 sse2", filterbank_product_f32_sse2},
            {"f32 dispatched", filterbank_product_f32}};
    if (cpu_simd_level() == SimdLevel::avx2) {
      list.push_back({"f32 avx2", filterbank_product_f32_avx2});
    }
  } else {
    list = {{"f64 scalar", filterbank_product_f64_scalar},
            {"f64 sse2", filterbank_product_f64_sse2},
            {"f64 dispatched", filterbank_product_f64}};
    if (cpu_simd_level() == SimdLevel::avx2) {
      list.push_back({"f64 avx2", filterbank_product_f64_avx2});
    }
  }
  return list;
}

struct Shape {
  std::uint64_t frames, bands, bins;
};

template <class T>
struct Inputs {
  Shape shape;
  std::vector<T> a;  // frames x bins
  std::vector<T> b;  // bins x bands
};

// The plain product: the sum over k in increasing order in double from +0.0, then rounded once.
template <class T>
std::vector<T> plain_product(const Inputs<T>& in) {
  const auto [frames, bands, bins] = in.shape;
  std::vector<T> y(frames * bands);
  for (std::uint64_t f = 0; f < frames; ++f) {
    for (std::uint64_t n = 0; n < bands; ++n) {
      double acc = 0.0;
      for (std::uint64_t k = 0; k < bins; ++k) {
        acc += static_cast<double>(in.a[f * bins + k]) * static_cast<double>(in.b[k * bands + n]);
      }
      y[f * bands + n] = static_cast<T>(acc);
    }
  }
  return y;
}

template <class T>
bool same_value(T x, T y) {
  if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
  using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
  return std::bit_cast<Bits>(x) == std::bit_cast<Bits>(y);
}

// Spectra with some exact zeros and negative values, and a mel-like bank: each band a short run of
// positive weights, the rest zeros of both signs, one band in seven empty throughout and band 1
// spread thinly over the whole range (so a column pair's spans differ widely).
template <class T>
Inputs<T> mel_like(Shape shape, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> power(0.0, 10.0);
  std::uniform_real_distribution<double> weight(0.01, 1.0);
  Inputs<T> in{shape, std::vector<T>(shape.frames * shape.bins), std::vector<T>(shape.bins * shape.bands)};
  for (std::size_t i = 0; i < in.a.size(); ++i) {
    const double v = power(rng);
    in.a[i] = static_cast<T>(i % 11 == 0 ? 0.0 : i % 13 == 0 ? -v : v);
  }
  for (std::uint64_t k = 0; k < shape.bins; ++k) {
    for (std::uint64_t n = 0; n < shape.bands; ++n) {
      const std::uint64_t start = n * shape.bins / (shape.bands + 1);
      const std::uint64_t width = 2 + 2 * shape.bins / (shape.bands + 1);
      const bool in_band = k >= start && k < start + width;
      const bool spread = n == 1 && k % 17 == 0;
      T value = static_cast<T>((in_band || spread) ? weight(rng) : (k % 2 == 0 ? 0.0 : -0.0));
      if (n % 7 == 3) value = static_cast<T>(k % 3 == 0 ? -0.0 : 0.0);
      in.b[k * shape.bands + n] = value;
    }
  }
  return in;
}

// Runs every member on the inputs and compares with the plain product; Y is pre-filled with a
// marker and followed by guard elements that must stay untouched.
template <class T>
std::vector<T> expect_all_members_match(const Inputs<T>& in, const std::string& label) {
  const std::vector<T> expected = plain_product(in);
  const std::size_t size = in.shape.frames * in.shape.bands;
  constexpr std::size_t guard = 64;
  const T marker = static_cast<T>(-12345.5);
  for (const Member<T>& member : members<T>()) {
    SCOPED_TRACE(label + " " + member.name);
    std::vector<T> y(size + guard, marker);
    member.run(in.a.data(), in.b.data(), y.data(), in.shape.frames, in.shape.bands, in.shape.bins);
    for (std::size_t i = 0; i < size; ++i) {
      if (!same_value(y[i], expected[i])) {
        ADD_FAILURE() << "Y(" << i / in.shape.bands << ", " << i % in.shape.bands << ") = " << y[i] << ", plain sum "
                      << expected[i];
        break;
      }
    }
    for (std::size_t i = size; i < size + guard; ++i) {
      EXPECT_TRUE(same_value(y[i], marker)) << "written past Y at " << i - size;
    }
  }
  return expected;
}

const Shape shapes[] = {
    {0, 5, 4},    {3, 0, 4},     {4, 3, 0},      {1, 1, 1},     {5, 80, 201}, {13, 127, 257}, {8, 128, 64},
    {9, 129, 33}, {3, 257, 512}, {32, 128, 257}, {32, 80, 201}, {7, 2, 511},  {2, 5, 600},    {1, 3, 1100},
};

TEST(FilterbankProduct, EveryBuildEqualsThePlainSumBitForBit) {
  for (const Shape& shape : shapes) {
    const std::string label =
        std::to_string(shape.frames) + "x" + std::to_string(shape.bands) + "x" + std::to_string(shape.bins);
    const auto seed = static_cast<std::uint32_t>(shape.frames * 1000 + shape.bands + shape.bins);
    expect_all_members_match(mel_like<float>(shape, seed), label);
    expect_all_members_match(mel_like<double>(shape, seed), label);
  }
}

TEST(FilterbankProduct, NoBinsGivesPositiveZero) {
  const Inputs<double> in{{3, 4, 0}, {}, {}};
  const std::vector<double> y = expect_all_members_match(in, "no bins");
  for (double v : y) {
    EXPECT_EQ(v, 0.0);
    EXPECT_FALSE(std::signbit(v));
  }
}

// Zero weights are skipped only while the spectra they meet are finite: 0 * inf and 0 * NaN
// still reach Y as NaN, the rows sharing a block with them keep their values, and a NaN weight
// counts as nonzero.
template <class T>
void check_non_finite_cases() {
  constexpr T inf = std::numeric_limits<T>::infinity();
  constexpr T nan = std::numeric_limits<T>::quiet_NaN();
  const Shape shape{13, 21, 40};
  const Inputs<T> base = mel_like<T>(shape, 99);
  const std::uint64_t empty_band = 3;  // zero throughout
  const std::uint64_t far_band = 20;   // zero at bin 2

  const struct {
    const char* name;
    std::uint64_t a_row, a_bin;  // the spectrum value changed, if any
    T a_value;
    std::uint64_t b_bin, b_band;  // the weight changed, if any
    T b_value;
    bool change_a, change_b;
  } cases[] = {
      {"infinity under zero weights", 2, 2, inf, 0, 0, T(0), true, false},
      {"negative infinity", 9, 0, -inf, 0, 0, T(0), true, false},
      {"NaN spectrum value", 12, 39, nan, 0, 0, T(0), true, false},
      {"NaN weight", 0, 0, T(0), 7, 4, nan, false, true},
      {"infinite weight", 0, 0, T(0), 0, 6, inf, false, true},
      {"infinity and NaN weight", 5, 2, inf, 7, 4, nan, true, true},
  };
  for (const auto& c : cases) {
    Inputs<T> in = base;
    if (c.change_a) in.a[c.a_row * shape.bins + c.a_bin] = c.a_value;
    if (c.change_b) in.b[c.b_bin * shape.bands + c.b_band] = c.b_value;
    const std::vector<T> y = expect_all_members_match(in, c.name);
    const std::vector<T> finite_y = plain_product(base);
    for (std::uint64_t f = 0; f < shape.frames; ++f) {
      const bool bad_row = c.change_a && f == c.a_row;
      const T at_empty = y[f * shape.bands + empty_band];
      if (bad_row) {
        EXPECT_TRUE(std::isnan(at_empty)) << c.name << " row " << f;
      } else {
        EXPECT_TRUE(at_empty == 0 && !std::signbit(at_empty)) << c.name << " row " << f;
      }
      if (c.change_b && std::isnan(c.b_value)) {
        EXPECT_TRUE(std::isnan(y[f * shape.bands + c.b_band])) << c.name << " row " << f;
      }
      if (!c.change_b && !bad_row) {
        for (std::uint64_t n = 0; n < shape.bands; ++n) {
          ASSERT_TRUE(same_value(y[f * shape.bands + n], finite_y[f * shape.bands + n]))
              << c.name << " row " << f << " band " << n;
        }
      }
    }
    if (c.change_a && c.a_bin == 2) {
      ASSERT_EQ(in.b[2 * shape.bands + far_band], T(0));
      EXPECT_TRUE(std::isnan(y[c.a_row * shape.bands + far_band])) << c.name;
    }
  }
}

TEST(FilterbankProduct, NonFiniteValuesReachYAsInThePlainProduct) {
  check_non_finite_cases<float>();
  check_non_finite_cases<double>();
}

}  // namespace
}  // namespace pimlet
