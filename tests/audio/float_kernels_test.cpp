/*
 * Checks the scalar, SSE2 and AVX2 tables of float kernels against each other and against fixed
 * expected values. kernel_cases gives every kernel the same runner shape, which writes one output
 * vector from up to three inputs. make_input supplies three kinds of input. The main test runs
 * each SIMD build and the scalar build on identical inputs over many lengths, compares the outputs
 * bit for bit and checks the sentinels after n. Further tests cover in-place calls, how max_f32
 * treats NaN and signed zeros, single special values, the transpose and deinterleave layouts, and
 * that the free call sites dispatch to the table of the process SIMD level.
 */
#include "audio/float_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "audio/simd_level.h"
#include "tests/support/bit_compare.h"

namespace pimlet {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kMax = std::numeric_limits<float>::max();
// Zero, one, and lengths just below, at and just above multiples of 8, 16, 32 and 64, so each
// vector width meets full blocks, ragged tails and the empty case.
const std::uint64_t kLengths[] = {0, 1, 7, 8, 15, 16, 31, 32, 33, 63, 64, 65, 129};

using test::bits;
using test::from_bits;
using test::kSentinel;

using Build = test::SimdBuild<const FloatKernels*>;

// Only the SIMD tables are listed here, because the main test takes the scalar table as the
// reference they must reproduce.
std::vector<Build> simd_builds() { return test::simd_builds_of(&float_kernels_sse2, &float_kernels_avx2); }

// Includes the scalar table, for the tests that compare every build with fixed expected values
// rather than with scalar output.
std::vector<Build> all_builds() {
  return test::all_builds_of(&float_kernels_scalar, &float_kernels_sse2, &float_kernels_avx2);
}

// Inputs of three kinds: ordinary values over a wide range; values dense in special cases (NaN with
// payloads, infinities, signed zeros, subnormals, the largest float); and zeros of both signs among
// negatives and NaN, where maxima and thresholds decide by sign.
std::vector<float> make_input(int kind, std::size_t count, std::uint32_t seed) {
  // A fixed seed makes each input identical for every build and every run, so a failure reported
  // with kind, n and index can be reproduced.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-40, 40);
  const float specials[] = {
      0.0f, -0.0f, kInf, -kInf, from_bits(0x7FC00000u), from_bits(0xFFC01234u), from_bits(0x7F812345u), 1e-45f, -3e-39f,
      kMax, -kMax, 1.0f, -1.0f};
  std::vector<float> v(count);
  for (auto& x : v) {
    if (kind == 0) {
      // unit in [-1, 1) scaled by 2^-40..2^40 gives ordinary values whose sums and products round
      // but stay far from overflow.
      x = std::ldexp(unit(rng), exponent(rng));
    } else if (kind == 1) {
      // One draw in three takes a special. Otherwise the exponent is tripled to -120..120, so
      // products of two inputs can overflow or reach subnormals.
      x = rng() % 3 == 0 ? specials[rng() % std::size(specials)] : std::ldexp(unit(rng), exponent(rng) * 3);
    } else {
      const float pool[] = {0.0f, -0.0f, -1.5f, -kInf, from_bits(0x7FC00000u), -1e-40f};
      // Only six values are drawn, so ties, -0 beside +0 and NaN beside negatives occur often
      // enough to decide sign and ordering rules.
      x = pool[rng() % std::size(pool)];
    }
  }
  return v;
}

// One kernel run: fills out (pre-set to sentinels) from the inputs for length n.
struct KernelCase {
  const char* name;
  bool nan_payload_may_differ;  // arithmetic kernels; copies and selects must match NaN bits too
  // Zero means the runner sizes out itself; the main test then skips its check that the sentinels
  // after n are untouched.
  std::size_t out_size_per_n;   // output floats per element (transpose uses its own shape)
  std::function<void(const FloatKernels&, std::uint64_t n, const std::vector<float>& a, const std::vector<float>& b,
                     const std::vector<float>& c, std::vector<float>& out)>
      run;
};

std::vector<KernelCase> kernel_cases() {
  return {
      {"deinterleave_f32", false, 2,
       [](const FloatKernels& k, std::uint64_t n, auto& a, auto&, auto&, auto& out) {
         // Even elements go to out[0, n) and odd ones to out[n, 2n), which reads 2n floats of a.
         k.deinterleave_f32(a.data(), out.data(), out.data() + n, n);
       }},
      {"complex_magnitude_f32", true, 1,
       [](const FloatKernels& k, std::uint64_t n, auto& a, auto& b, auto&, auto& out) {
         k.complex_magnitude_f32(a.data(), b.data(), out.data(), n);
       }},
      {"mul_f32", true, 1,
       [](const FloatKernels& k, std::uint64_t n, auto& a, auto& b, auto&, auto& out) {
         k.mul_f32(a.data(), b.data(), out.data(), n);
       }},
      {"add_f32", true, 1,
       [](const FloatKernels& k, std::uint64_t n, auto& a, auto& b, auto&, auto& out) {
         k.add_f32(a.data(), b.data(), out.data(), n);
       }},
      {"scale_f32", true, 3,
       [](const FloatKernels& k, std::uint64_t n, auto& a, auto&, auto&, auto& out) {
         // Three factors, each into its own n-slice: -1 flips only the sign, 0.37 rounds, and a
         // NaN factor turns every result into NaN.
         k.scale_f32(a.data(), -1.0f, out.data(), n);
         k.scale_f32(a.data(), 0.37f, out.data() + n, n);
         k.scale_f32(a.data(), from_bits(0x7FC00000u), out.data() + 2 * n, n);
       }},
      {"add_scalar_f32", true, 2,
       [](const FloatKernels& k, std::uint64_t n, auto& a, auto&, auto&, auto& out) {
         k.add_scalar_f32(a.data(), 1.0f, out.data(), n);
         // Adding -inf turns each finite input into -inf and +inf into NaN.
         k.add_scalar_f32(a.data(), -kInf, out.data() + n, n);
       }},
      {"mul_add_f32", true, 1,
       [](const FloatKernels& k, std::uint64_t n, auto& a, auto& b, auto& c, auto& out) {
         k.mul_add_f32(a.data(), b.data(), c.data(), out.data(), n);
       }},
      {"affine_f32", true, 2,
       [](const FloatKernels& k, std::uint64_t n, auto& a, auto&, auto&, auto& out) {
         k.affine_f32(a.data(), 0.25f, 1.0f, out.data(), n);
         // Neither 3.1 nor -7e-3 is exact in float, so a build that rounded the product and the
         // sum separately would differ from one that rounded once.
         k.affine_f32(a.data(), 3.1f, -7e-3f, out.data() + n, n);
       }},
      {"threshold_f32", false, 2,
       [](const FloatKernels& k, std::uint64_t n, auto& a, auto&, auto&, auto& out) {
         k.threshold_f32(a.data(), 0.0f, out.data(), n);
         // Threshold 0 decides the signed zeros; -0.25 puts the cut among the negative inputs.
         k.threshold_f32(a.data(), -0.25f, out.data() + n, n);
       }},
      {"clamp_f32", false, 2,
       [](const FloatKernels& k, std::uint64_t n, auto& a, auto&, auto&, auto& out) {
         k.clamp_f32(a.data(), 1e-10f, kMax, out.data(), n);
         // The first range lifts zeros and negatives and pins +inf at the float maximum; the
         // second clips on both sides.
         k.clamp_f32(a.data(), -0.5f, 0.5f, out.data() + n, n);
       }},
      {"max_f32", false, 0,
       [](const FloatKernels& k, std::uint64_t n, auto& a, auto&, auto&, auto& out) {
         // The result is a single float, so out shrinks to one element in both want and got.
         out.assign(1, k.max_f32(a.data(), n));
       }},
      {"transpose_f32", false, 0,
       [](const FloatKernels& k, std::uint64_t n, auto& a, auto&, auto&, auto& out) {
         // n columns by 9 rows, then 9 columns by n rows: both ragged edges of the tiles.
         out.assign(18 * n + 16, from_bits(kSentinel));
         // Both shapes read 9n floats of a, which holds 9n + 16. The 16 trailing sentinels are
         // compared too, so neither build may write there.
         k.transpose_f32(a.data(), out.data(), n, 9);
         k.transpose_f32(a.data(), out.data() + 9 * n, 9, n);
       }},
      {"reciprocal_f32", true, 1,
       [](const FloatKernels& k, std::uint64_t n, auto& a, auto&, auto&, auto& out) {
         k.reciprocal_f32(a.data(), out.data(), n);
       }},
  };
}

// Only arithmetic kernels may yield NaNs with different payloads; otherwise bits must match, so +0
// and -0 count as different.
bool same(float got, float want, bool nan_payload_may_differ) {
  if (nan_payload_may_differ && std::isnan(got) && std::isnan(want)) return true;
  return bits(got) == bits(want);
}

TEST(FloatKernels, EveryBuildMatchesTheScalarBitForBit) {
  const auto cases = kernel_cases();
  for (const auto& build : simd_builds()) {
    for (const auto& kc : cases) {
      for (int kind = 0; kind < 3; ++kind) {
        for (std::uint64_t n : kLengths) {
          // a holds 9n + 16 floats because the transpose runner reads 9n. The seeds depend only on
          // kind, so the scalar run and the SIMD run read the same data.
          const auto a = make_input(kind, 9 * n + 16, 11 + kind), b = make_input(kind, n + 16, 23 + kind),
                     c = make_input(kind, n + 16, 37 + kind);
          // Sentinels past the end catch a write beyond n.
          std::vector<float> want(kc.out_size_per_n * n + 16, from_bits(kSentinel)), got = want;
          // The scalar table is the reference for every SIMD build.
          kc.run(float_kernels_scalar, n, a, b, c, want);
          kc.run(*build.impl, n, a, b, c, got);
          // Runners that reshape out (max, transpose) must reshape it the same way in both builds.
          ASSERT_EQ(got.size(), want.size());
          for (std::size_t i = 0; i < want.size(); ++i) {
            ASSERT_TRUE(same(got[i], want[i], kc.nan_payload_may_differ))
                << build.name << " " << kc.name << " kind " << kind << " n " << n << " at " << i << ": " << std::hex
                << bits(got[i]) << " vs " << bits(want[i]);
          }
          // Skipped when the runner set its own shape, because then nothing after n is left as a
          // sentinel.
          if (kc.out_size_per_n != 0) {
            for (std::size_t i = kc.out_size_per_n * n; i < want.size(); ++i) {
              ASSERT_EQ(bits(want[i]), kSentinel) << kc.name << " wrote past n = " << n;
            }
          }
        }
      }
    }
  }
}

// Elementwise kernels may write over one of their inputs.
TEST(FloatKernels, InPlaceGivesTheSameResult) {
  struct Case {
    const char* name;
    std::function<void(const FloatKernels&, const float* a, const float* b, float* out, std::uint64_t n)> run;
  };
  const Case cases[] = {
      {"mul_f32",
       [](const FloatKernels& k, const float* a, const float* b, float* o, std::uint64_t n) { k.mul_f32(a, b, o, n); }},
      {"add_f32",
       [](const FloatKernels& k, const float* a, const float* b, float* o, std::uint64_t n) { k.add_f32(a, b, o, n); }},
      {"mul_add_f32", [](const FloatKernels& k, const float* a, const float* b, float* o,
                         std::uint64_t n) { k.mul_add_f32(a, b, a, o, n); }},
      {"affine_f32", [](const FloatKernels& k, const float* a, const float*, float* o,
                        std::uint64_t n) { k.affine_f32(a, 0.25f, 1.0f, o, n); }},
      {"clamp_f32", [](const FloatKernels& k, const float* a, const float*, float* o,
                       std::uint64_t n) { k.clamp_f32(a, -0.5f, 0.5f, o, n); }},
      {"threshold_f32", [](const FloatKernels& k, const float* a, const float*, float* o,
                           std::uint64_t n) { k.threshold_f32(a, 0.0f, o, n); }},
      {"reciprocal_f32", [](const FloatKernels& k, const float* a, const float*, float* o,
                            std::uint64_t n) { k.reciprocal_f32(a, o, n); }},
      {"complex_magnitude_f32", [](const FloatKernels& k, const float* a, const float* b, float* o,
                                   std::uint64_t n) { k.complex_magnitude_f32(a, b, o, n); }},
  };
  // 77 is no multiple of 8, so each build also runs its tail path in place.
  const std::uint64_t n = 77;
  // Kind 0 holds no NaN or infinity, so exact bit comparison applies to every kernel here.
  const auto a = make_input(0, n, 5), b = make_input(0, n, 6);
  for (const auto& build : all_builds()) {
    for (const auto& c : cases) {
      std::vector<float> apart(n);
      c.run(*build.impl, a.data(), b.data(), apart.data(), n);
      // The separate run above still reads the untouched a; this copy is overwritten by the
      // in-place run.
      std::vector<float> in_place = a;
      // The same pointer is passed as input and output; for mul_add_f32 the addend and the first
      // factor alias the output too.
      c.run(*build.impl, in_place.data(), b.data(), in_place.data(), n);
      for (std::uint64_t i = 0; i < n; ++i) {
        ASSERT_EQ(bits(in_place[i]), bits(apart[i])) << build.name << " " << c.name << " at " << i;
      }
    }
  }
}

TEST(FloatKernels, MaximumIgnoresNaNAndKeepsTheFirstZero) {
  const float nan = from_bits(0x7FC00000u);
  struct Case {
    std::vector<float> x;
    float want;
  };
  // An empty array and an all-NaN array both give -inf. {-0, 0} gives -0 and {0, -0} gives +0,
  // because the first zero met is kept.
  std::vector<Case> cases = {
      {{}, -kInf},         {{-0.0f, 0.0f}, -0.0f},   {{0.0f, -0.0f}, 0.0f},
      {{nan, 2.0f}, 2.0f}, {{nan, nan, nan}, -kInf}, {{-3.0f, -kInf, -1e-40f}, -1e-40f},
  };
  // Long arrays: the first zero lies in another SIMD block than later zeros of the other sign.
  for (std::size_t first : {0, 3, 17, 40}) {
    for (float sign : {1.0f, -1.0f}) {
      // -2.5 fills the rest, so the zeros are the maximum.
      std::vector<float> x(70, -2.5f);
      // The NaN at index 5 must be skipped, whether it comes before or after the first zero.
      x[5] = nan;
      x[first] = std::copysign(0.0f, sign);
      // Zeros of the other sign every 9 places after the first: for first 3 and sign +1, +0 sits
      // at 3 and -0 at 4, 13, 22, and so on; the expected result is +0.
      for (std::size_t i = first + 1; i < x.size(); i += 9) x[i] = std::copysign(0.0f, -sign);
      cases.push_back({x, std::copysign(0.0f, sign)});
    }
  }
  for (const auto& build : all_builds()) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(bits(build.impl->max_f32(cases[i].x.data(), cases[i].x.size())), bits(cases[i].want))
          << build.name << " case " << i;
    }
  }
}

// Single values through the kernels whose special cases are fixed: signed zeros, NaN, infinities,
// and the double intermediates that a float computation would round differently.
TEST(FloatKernels, SpecialValues) {
  const float nan = from_bits(0x7FC00000u);
  // third squared is 1 + 2^-11 + 2^-24. Rounding it to float first gives 1 + 2^-11 on the tie, so
  // subtracting 1 leaves 2^-11; rounding only once keeps 2^-11 + 2^-24, the expected value.
  const float third = 1.0f + std::ldexp(1.0f, -12);  // its square needs 25 bits
  struct Case {
    const char* what;
    std::function<float(const FloatKernels&)> run;
    float want;
  };
  // Each kernel writes one float into a slot that starts as a sentinel, so a kernel that writes
  // nothing fails the comparison.
  auto one = [](auto kernel) {
    return [kernel](const FloatKernels& k) {
      float out = from_bits(kSentinel);
      kernel(k, &out);
      return out;
    };
  };
  const Case cases[] = {
      {"threshold keeps -0 at 0", one([](const FloatKernels& k, float* o) {
         float x = -0.0f;
         // -0 is not below the threshold 0, so it passes through with its sign.
         k.threshold_f32(&x, 0.0f, o, 1);
       }),
       -0.0f},
      {"threshold maps NaN to +0", one([&](const FloatKernels& k, float* o) { k.threshold_f32(&nan, 0.0f, o, 1); }),
       0.0f},
      {"threshold maps below to +0", one([](const FloatKernels& k, float* o) {
         float x = -5.0f;
         // Values below the threshold and NaN both become +0; a value equal to the threshold is
         // kept.
         k.threshold_f32(&x, -1.0f, o, 1);
       }),
       0.0f},
      {"threshold keeps equal", one([](const FloatKernels& k, float* o) {
         float x = 2.0f;
         k.threshold_f32(&x, 2.0f, o, 1);
       }),
       2.0f},
      {"clamp keeps NaN", one([&](const FloatKernels& k, float* o) { k.clamp_f32(&nan, 1e-10f, kMax, o, 1); }), nan},
      {"clamp of +inf", one([](const FloatKernels& k, float* o) {
         float x = kInf;
         // Clamping to [1e-10, max] maps +inf to the float maximum and 0 to the lower bound, while
         // NaN passes through.
         k.clamp_f32(&x, 1e-10f, kMax, o, 1);
       }),
       kMax},
      {"clamp of 0", one([](const FloatKernels& k, float* o) {
         float x = 0.0f;
         k.clamp_f32(&x, 1e-10f, kMax, o, 1);
       }),
       1e-10f},
      {"magnitude overflows only on rounding", one([](const FloatKernels& k, float* o) {
         float r = 3e38f, i = 3e38f;
         // 3e38 squared twice is about 1.8e77; its root, about 4.24e38, is finite in double and
         // becomes infinity only when rounded to float.
         k.complex_magnitude_f32(&r, &i, o, 1);
       }),
       kInf},
      {"magnitude does not underflow", one([](const FloatKernels& k, float* o) {
         float r = 1e-30f, i = 1e-30f;
         // 1e-30 squared is 1e-60, below the float range, so squaring in float would give 0; the
         // double result is about 1.414e-30.
         k.complex_magnitude_f32(&r, &i, o, 1);
       }),
       static_cast<float>(std::sqrt(2.0 * double(1e-30f) * double(1e-30f)))},
      {"magnitude 3 4 5", one([](const FloatKernels& k, float* o) {
         float r = 3.0f, i = -4.0f;
         k.complex_magnitude_f32(&r, &i, o, 1);
       }),
       5.0f},
      {"mul_add rounds once", one([&](const FloatKernels& k, float* o) {
         float c = -1.0f;
         k.mul_add_f32(&third, &third, &c, o, 1);
       }),
       std::ldexp(1.0f, -11) + std::ldexp(1.0f, -24)},
      {"affine rounds once", one([&](const FloatKernels& k, float* o) { k.affine_f32(&third, third, -1.0f, o, 1); }),
       std::ldexp(1.0f, -11) + std::ldexp(1.0f, -24)},
      {"reciprocal of -0", one([](const FloatKernels& k, float* o) {
         float x = -0.0f;
         k.reciprocal_f32(&x, o, 1);
       }),
       -kInf},
      {"reciprocal is a true division", one([](const FloatKernels& k, float* o) {
         float x = 3.0f;
         // The expected value is the correctly rounded quotient, so a reciprocal estimate would
         // fail here.
         k.reciprocal_f32(&x, o, 1);
       }),
       1.0f / 3.0f},
  };
  for (const auto& build : all_builds()) {
    for (const auto& c : cases) {
      const float got = c.run(*build.impl);
      EXPECT_EQ(bits(got), bits(c.want)) << build.name << ": " << c.what << " gave " << got;
    }
  }
}

TEST(FloatKernels, TransposeAndDeinterleaveMoveEveryElement) {
  // A single element, a square, tall and wide shapes with 128 and an odd shape, so tiles meet both
  // full and ragged edges.
  const std::uint64_t shapes[][2] = {{1, 1}, {8, 8}, {128, 11}, {13, 128}, {17, 9}};
  for (const auto& build : all_builds()) {
    for (const auto& s : shapes) {
      const std::uint64_t a = s[0], b = s[1];
      const auto src = make_input(1, a * b, 3);
      std::vector<float> dst(a * b);
      build.impl->transpose_f32(src.data(), dst.data(), a, b);
      for (std::uint64_t i = 0; i < a; ++i) {
        for (std::uint64_t j = 0; j < b; ++j) {
          // The source has b rows of a columns and the destination a rows of b columns.
          ASSERT_EQ(bits(dst[i * b + j]), bits(src[j * a + i])) << build.name << " " << a << "x" << b;
        }
      }
      // a*b/2 pairs. For the odd products 1x1 and 17x9 the last source element is left out, and
      // 1x1 makes a zero-length call.
      std::vector<float> even(a * b / 2), odd(a * b / 2);
      build.impl->deinterleave_f32(src.data(), even.data(), odd.data(), a * b / 2);
      for (std::uint64_t i = 0; i < a * b / 2; ++i) {
        ASSERT_EQ(bits(even[i]), bits(src[2 * i])) << build.name;
        ASSERT_EQ(bits(odd[i]), bits(src[2 * i + 1])) << build.name;
      }
    }
  }
}

// The call sites run the build of the process level, whatever it is in this run.
TEST(FloatKernels, CallSitesRunTheBuildOfTheLevel) {
  const SimdLevel level = simd_level();
  // Any level other than sse2 or avx2 maps to the scalar table.
  const FloatKernels* want = level == SimdLevel::sse2   ? &float_kernels_sse2
                             : level == SimdLevel::avx2 ? &float_kernels_avx2
                                                        : &float_kernels_scalar;
  EXPECT_EQ(&float_kernels(), want);
  const std::vector<float> a = {0.0f, -0.0f, 1.0f, 3.0f}, b = {2.0f, 5.0f, -1.0f, 4.0f};
  std::vector<float> out(4);
  // Pair (3, 4) gives exactly 5 in every build.
  complex_magnitude_f32(a.data(), b.data(), out.data(), 4);
  EXPECT_EQ(out[3], 5.0f);
  // Over {0, -0} the first zero is kept, so the result must have the bits of +0.
  EXPECT_EQ(bits(max_f32(a.data(), 2)), bits(0.0f));
}

}  // namespace
}  // namespace pimlet
