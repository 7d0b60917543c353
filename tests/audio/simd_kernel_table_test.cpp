/*
 * Checks that every instance of the SIMD kernel table returns the same bits as the scalar
 * instance, and that each slot matches its definition written out in the test. `slot_cases` gives
 * each slot a runner that takes a table and a seed, builds fixed inputs from that seed and returns
 * the outputs as bit patterns, with sentinel tails; the first test runs every runner on the scalar
 * table and on each SIMD build and compares the results. The remaining tests check single
 * properties: compositions of the scalar float kernels, the pairwise summation order, ReLU signs,
 * the convolution and spectrum layouts, the window, PCM and log-mel slots, and the radix-5 power.
 * The last test re-runs the binary with `PIMLET_SIMD` set at each level and reads which instances
 * the selectors chose.
 */
#include "audio/simd_kernel_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "audio/exp_log_kernels.h"
#include "audio/float_kernels.h"
#include "audio/simd_level.h"
#include "tests/support/bit_compare.h"
#include "tests/support/subprocess.h"

namespace pimlet {
namespace {

// Used both in the special-value pool and as a PCM sample that must be rejected.
constexpr float kInf = std::numeric_limits<float>::infinity();
using test::bits;
using test::from_bits;
using test::kSentinel;

using Build = test::SimdBuild<const SimdKernelTable*>;

// Only the vector instances; the scalar instance is the reference they are compared against in the
// first test.
std::vector<Build> simd_builds() { return test::simd_builds_of(&simd_kernel_table_sse2, &simd_kernel_table_avx2); }

// Every instance, including the scalar one, for the tests that check slots against definitions
// instead of against each other.
std::vector<Build> all_builds() {
  return test::all_builds_of(&simd_kernel_table_scalar, &simd_kernel_table_sse2, &simd_kernel_table_avx2);
}

// Floats of mixed magnitude with special values (NaN payloads, infinities, signed zeros, subnormals)
// mixed in when `specials`.
std::vector<float> floats(std::size_t count, std::uint32_t seed, bool specials, int spread = 20) {
  // The generator is seeded per call, so two calls with the same arguments give the same vector;
  // this is what lets the scalar and the SIMD run of a slot see identical inputs.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  // With `spread` 0, `ldexp(unit, 0)` is `unit` itself, so every value lies in [-1, 1]; the PCM
  // slot depends on this.
  std::uniform_int_distribution<int> exponent(-spread, spread);
  // Signed zeros, infinities, two NaN bit patterns and two subnormals; roughly one element in four
  // is drawn from here when `specials` is set.
  const float pool[] = {0.0f, -0.0f, kInf, -kInf, from_bits(0x7FC00000u), from_bits(0xFFC01234u), 1e-45f, -2e-39f};
  std::vector<float> v(count);
  for (auto& x : v)
    x = specials && rng() % 4 == 0 ? pool[rng() % std::size(pool)] : std::ldexp(unit(rng), exponent(rng));
  return v;
}

// Plain doubles in [-1, 1], with no special values, for the slots that take double inputs.
std::vector<double> doubles(std::size_t count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::vector<double> v(count);
  for (auto& x : v) x = unit(rng);
  return v;
}

// A slot run on its own shape: the outputs as raw bit patterns (floats and doubles alike), with
// sentinels after each output to catch a write past its end.
struct SlotCase {
  // Name printed in failure messages.
  const char* name;
  // Tells the NaN check whether each pattern is 32- or 64-bit wide.
  bool double_outputs;
  // Returns every output of one run, concatenated in a fixed order, so that two builds can be
  // compared element by element.
  std::function<std::vector<std::uint64_t>(const SimdKernelTable&, std::uint32_t seed)> run;
};

template <class T>
void append(std::vector<std::uint64_t>& out, const std::vector<T>& v) {
  // Each value becomes its `test::bits` pattern, so that signed zeros and NaN payloads are
  // compared exactly rather than by `==`.
  for (T x : v) out.push_back(bits(x));
}

// n outputs followed by 8 sentinel floats. The tail is compared like any other output, so a build
// that writes past n where the scalar instance does not shows up as a mismatch.
std::vector<float> with_tail(std::size_t n) { return std::vector<float>(n + 8, from_bits(kSentinel)); }

// Lengths on both sides of 8-element vectors and of the 128 boundary used by the pairwise sum,
// together with 0 for the empty input and 1000 for a long irregular length.
const std::uint64_t kLengths[] = {0, 1, 7, 8, 15, 16, 31, 32, 33, 63, 64, 65, 129, 255, 256, 257, 1000};

std::vector<SlotCase> slot_cases() {
  return {
      {"window_deinterleave", false,
       [](const SimdKernelTable& t, std::uint32_t seed) {
         std::vector<std::uint64_t> out;
         // Each pair is {windowed count, output length}. The layout test shows that outputs at and
         // beyond the count are zeroed; {0, 5} therefore produces zeros only.
         const std::uint64_t shapes[][2] = {{128, 128}, {200, 256}, {0, 5}, {13, 16}, {33, 40}};
         for (const auto& s : shapes) {
           // Only the frame carries special values; the window is ordinary.
           const auto frame = floats(2 * s[1], seed, true), window = floats(2 * s[1], seed + 1, false);
           auto re = with_tail(s[1]), im = with_tail(s[1]);
           t.window_deinterleave(frame.data(), window.data(), re.data(), im.data(), s[0], s[1]);
           append(out, re);
           append(out, im);
         }
         return out;
       }},
      {"vad_conv1_columns", false,
       [](const SimdKernelTable& t, std::uint32_t seed) {
         const auto mag = floats(512, seed, true), nyquist = floats(4, seed + 1, true);
         // 129 bins (128 magnitudes plus Nyquist) × 3 taps = 387 columns of 4 frames each.
         auto out = with_tail(387 * 4);
         t.vad_conv1_columns(mag.data(), nyquist.data(), out.data());
         std::vector<std::uint64_t> r;
         append(r, out);
         return r;
       }},
      {"vad_conv2_columns", false,
       [](const SimdKernelTable& t, std::uint32_t seed) {
         const auto y = floats(512, seed, true), bias = floats(128, seed + 1, true);
         // 128 channels × 3 taps = 384 columns of 2 frames each.
         auto out = with_tail(384 * 2);
         t.vad_conv2_columns(y.data(), bias.data(), out.data());
         std::vector<std::uint64_t> r;
         append(r, out);
         return r;
       }},
      {"vad_conv3_columns", false,
       [](const SimdKernelTable& t, std::uint32_t seed) {
         const auto y = floats(128, seed, true), bias = floats(64, seed + 1, true);
         // 64 channels × 3 taps.
         auto out = with_tail(192);
         t.vad_conv3_columns(y.data(), bias.data(), out.data());
         std::vector<std::uint64_t> r;
         append(r, out);
         return r;
       }},
      {"vad_conv4_columns", false,
       [](const SimdKernelTable& t, std::uint32_t seed) {
         const auto y = floats(64, seed, true), bias = floats(64, seed + 1, true);
         auto out = with_tail(192);
         t.vad_conv4_columns(y.data(), bias.data(), out.data());
         std::vector<std::uint64_t> r;
         append(r, out);
         return r;
       }},
      {"vad_lstm_input", false,
       [](const SimdKernelTable& t, std::uint32_t seed) {
         const auto y = floats(128, seed, true), bias = floats(128, seed + 1, true);
         auto out = with_tail(128);
         t.vad_lstm_input(y.data(), bias.data(), out.data());
         std::vector<std::uint64_t> r;
         append(r, out);
         return r;
       }},
      {"lstm_negate_gates", false,
       [](const SimdKernelTable& t, std::uint32_t seed) {
         const auto gates = floats(512, seed, true);
         // Reads 512 gates but writes 384: the layout test below takes gates [0, 256) and [384,
         // 512).
         auto out = with_tail(384);
         t.lstm_negate_gates(gates.data(), out.data());
         std::vector<std::uint64_t> r;
         append(r, out);
         return r;
       }},
      {"lstm_sigmoid_gates", false,
       [](const SimdKernelTable& t, std::uint32_t seed) {
         const auto e = floats(384, seed, true);
         auto gates = floats(512, seed + 1, true);
         // The slot works in place on `gates`, so the 8 sentinels are appended to the input
         // itself.
         gates.resize(520, from_bits(kSentinel));
         t.lstm_sigmoid_gates(e.data(), gates.data());
         std::vector<std::uint64_t> r;
         append(r, gates);
         return r;
       }},
      {"lstm_cell_update", false,
       [](const SimdKernelTable& t, std::uint32_t seed) {
         const auto gates = floats(512, seed, true);
         auto cell = floats(128, seed + 1, true);
         // The cell state is updated in place, with a sentinel tail appended the same way.
         cell.resize(136, from_bits(kSentinel));
         t.lstm_cell_update(gates.data(), cell.data());
         std::vector<std::uint64_t> r;
         append(r, cell);
         return r;
       }},
      {"lstm_hidden_update", false,
       [](const SimdKernelTable& t, std::uint32_t seed) {
         const auto o = floats(128, seed, true), c = floats(128, seed + 1, true);
         auto h = with_tail(128), relu = with_tail(128);
         t.lstm_hidden_update(o.data(), c.data(), h.data(), relu.data());
         std::vector<std::uint64_t> r;
         append(r, h);
         append(r, relu);
         return r;
       }},
      {"power_spectrum_257", false,
       [](const SimdKernelTable& t, std::uint32_t seed) {
         const auto re = floats(256, seed, true), im = floats(256, seed + 1, true);
         // 256 complex inputs give 257 powers, because the Nyquist value is packed into `im[0]`
         // (see the layout test).
         auto power = with_tail(257);
         t.power_spectrum_257(re.data(), im.data(), power.data());
         std::vector<std::uint64_t> r;
         append(r, power);
         return r;
       }},
      {"pcm_within_unit", false,
       [](const SimdKernelTable& t, std::uint32_t seed) {
         std::vector<std::uint64_t> r;
         for (std::uint64_t n : kLengths) {
           // Allocated with n+1 elements so that even n = 0 hands over a valid pointer; only the
           // first n elements are checked.
           auto x = floats(n + 1, seed, false, 0);  // all within [-1, 1]
           r.push_back(t.pcm_within_unit(x.data(), n));
           if (n == 0) continue;
           // Just past +1, -inf and NaN, each placed at the first, middle and last checked
           // position. For n = 1 all three positions are 0, which only repeats the same case.
           for (float bad : {1.0000001f, -kInf, from_bits(0x7FC00000u)}) {
             for (std::uint64_t at : {std::uint64_t{0}, n / 2, n - 1}) {
               auto y = x;
               y[at] = bad;
               r.push_back(t.pcm_within_unit(y.data(), n));
             }
           }
         }
         return r;
       }},
      {"sum_pairwise", false,
       [](const SimdKernelTable& t, std::uint32_t seed) {
         std::vector<std::uint64_t> r;
         for (std::uint64_t n : kLengths) {
           // The seed changes with n, so every length sees different values.
           const auto x = floats(n, seed + static_cast<std::uint32_t>(n), false);
           r.push_back(bits(t.sum_pairwise(x.data(), n)));
         }
         // 128000 elements force many levels of the recursive split above 128.
         const auto big = floats(128000, seed, false);
         r.push_back(bits(t.sum_pairwise(big.data(), big.size())));
         return r;
       }},
      {"center_sum_squares", false,
       [](const SimdKernelTable& t, std::uint32_t seed) {
         std::vector<std::uint64_t> r;
         for (std::uint64_t n : kLengths) {
           auto x = floats(n, seed + static_cast<std::uint32_t>(n), false);
           // The slot returns a sum and also rewrites `x` in place (the centred values), so both
           // are recorded.
           r.push_back(bits(t.center_sum_squares(x.data(), n, 0.125f)));
           append(r, x);
         }
         return r;
       }},
      {"divide_by", false,
       [](const SimdKernelTable& t, std::uint32_t seed) {
         std::vector<std::uint64_t> r;
         for (std::uint64_t n : kLengths) {
           auto x = floats(n, seed, true);
           x.resize(n + 8, from_bits(kSentinel));
           // In place, with a sentinel tail appended after the n elements.
           t.divide_by(x.data(), n, 0.3f);
           append(r, x);
         }
         return r;
       }},
      {"window_five_phases", true,
       [](const SimdKernelTable& t, std::uint32_t seed) {
         const auto frame = floats(400, seed, true);
         const auto window = doubles(400, seed + 1);
         // Double outputs: 400 values plus 8 extra slots preset to -7.0. That value is not a NaN,
         // so these slots are compared exactly.
         std::vector<double> out(408, -7.0);
         t.window_five_phases(frame.data(), window.data(), out.data());
         std::vector<std::uint64_t> r;
         append(r, out);
         return r;
       }},
      {"radix5_power", true,
       [](const SimdKernelTable& t, std::uint32_t seed) {
         const auto re = doubles(400, seed), im = doubles(400, seed + 1), c = doubles(1005, seed + 2),
                    s = doubles(1005, seed + 3);
         // 200 bins plus 8 sentinel slots; the five-phase test shows that bin 200 is left
         // untouched.
         std::vector<double> power(208, -7.0);
         t.radix5_power(re.data(), im.data(), c.data(), s.data(), power.data());
         std::vector<std::uint64_t> r;
         append(r, power);
         return r;
       }},
      {"log_mel_finish", false,
       [](const SimdKernelTable& t, std::uint32_t seed) {
         std::vector<std::uint64_t> r;
         for (std::uint64_t n : kLengths) {
           auto x = floats(n, seed, true);
           x.resize(n + 8, from_bits(kSentinel));
           // Works in place over n elements, with -7.25 as the floor value (see the log-mel check
           // below).
           t.log_mel_finish(x.data(), n, -7.25);
           append(r, x);
         }
         return r;
       }},
  };
}

bool is_nan_bits(std::uint64_t u, bool is_double) {
  // IEEE NaN: every exponent bit set and a non-zero mantissa. The float case reads only the low 32
  // bits.
  if (!is_double) return (u & 0x7F800000u) == 0x7F800000u && (u & 0x7FFFFFu) != 0;
  return (u & 0x7FF0000000000000ull) == 0x7FF0000000000000ull && (u & 0xFFFFFFFFFFFFFull) != 0;
}

TEST(SimdKernelTable, EverySlotMatchesTheScalarInstanceBitForBit) {
  for (const auto& build : simd_builds()) {
    for (const auto& slot : slot_cases()) {
      for (std::uint32_t seed : {1u, 2u, 3u}) {
        // Reference run on the scalar instance with the same seed, so both runs get identical
        // inputs.
        const auto want = slot.run(simd_kernel_table_scalar, seed);
        const auto got = slot.run(*build.impl, seed);
        // A different length means a runner produced a different number of outputs, and the
        // element loop would run out of bounds.
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
          // NaN results are compared as NaN: their payload may come from either operand.
          if (is_nan_bits(got[i], slot.double_outputs) && is_nan_bits(want[i], slot.double_outputs) &&
              got[i] != kSentinel && want[i] != kSentinel) {
            continue;
          }
          ASSERT_EQ(got[i], want[i]) << build.name << " " << slot.name << " seed " << seed << " at " << i;
        }
      }
    }
  }
}

// Where the table replaces the level-0 steps (the generic kernels and plain loops), it returns the
// same bits as those steps.
TEST(SimdKernelTable, SlotsEqualTheScalarSteps) {
  // The scalar generic kernels serve as the reference here. Each block rebuilds one slot from them
  // and compares with `same`, which treats any two NaNs as equal.
  const FloatKernels& k = float_kernels_scalar;
  const auto gates = floats(512, 7, true);
  const auto y = floats(128, 8, true), bias = floats(128, 9, true);
  auto same = [](const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (std::isnan(got[i]) && std::isnan(want[i])) continue;
      ASSERT_EQ(bits(got[i]), bits(want[i])) << what << " at " << i;
    }
  };
  for (const auto& build : all_builds()) {
    const SimdKernelTable& t = *build.impl;
    {
      std::vector<float> got(384), want(384);
      t.lstm_negate_gates(gates.data(), got.data());
      // Negation is `scale_f32` by -1 over gates [0, 256) into out [0, 256), and over gates [384,
      // 512) into out [256, 384).
      k.scale_f32(gates.data(), -1.0f, want.data(), 256);
      k.scale_f32(gates.data() + 384, -1.0f, want.data() + 256, 128);
      same(got, want, build.name + " negate gates");
      // The sign of a negated NaN is kept, as a multiplication by -1 keeps it.
      for (std::size_t i = 0; i < 256; ++i) {
        // Checked on the first block only. Multiplying by -1 flips a NaN's sign on scalar code, so
        // the slot's NaN signs must follow the same rule.
        if (std::isnan(gates[i])) {
          ASSERT_EQ(std::signbit(got[i]), std::signbit(gates[i])) << build.name;
        }
      }
    }
    {
      const auto e = floats(384, 10, true);
      // Both copies start from the full gate vector, so gates [256, 384), which the slot must
      // leave alone, are compared as well.
      std::vector<float> got = gates, want = gates;
      t.lstm_sigmoid_gates(e.data(), got.data());
      // Sigmoid finish: 1 / (1 + e) written into gates [0, 256) and [384, 512), taking `e` [0,
      // 256) and `e` [256, 384) respectively.
      k.add_scalar_f32(e.data(), 1.0f, want.data(), 256);
      k.reciprocal_f32(want.data(), want.data(), 256);
      k.add_scalar_f32(e.data() + 256, 1.0f, want.data() + 384, 128);
      k.reciprocal_f32(want.data() + 384, want.data() + 384, 128);
      same(got, want, build.name + " sigmoid gates");
    }
    {
      std::vector<float> got = floats(128, 11, true), want = got, kept(128);
      t.lstm_cell_update(gates.data(), got.data());
      // `kept` is gates [128, 256) times the old cell; `mul_add_f32` then combines gates [256,
      // 384), gates [0, 128) and `kept` into the new cell, in that argument order.
      k.mul_f32(gates.data() + 128, want.data(), kept.data(), 128);
      k.mul_add_f32(gates.data() + 256, gates.data(), kept.data(), want.data(), 128);
      same(got, want, build.name + " cell update");
    }
    {
      std::vector<float> got(128), want(128);
      t.vad_lstm_input(y.data(), bias.data(), got.data());
      // LSTM input: `y + bias` followed by `threshold_f32` at 0, as two separately rounded passes.
      k.add_f32(y.data(), bias.data(), want.data(), 128);
      k.threshold_f32(want.data(), 0.0f, want.data(), 128);
      same(got, want, build.name + " lstm input");
    }
    {
      std::vector<float> h(128), relu(128), want_h(128), want_relu(128);
      t.lstm_hidden_update(y.data(), bias.data(), h.data(), relu.data());
      // Hidden update: h = o · tanh_c, and `relu` = `threshold_f32` of h at 0.
      k.mul_f32(y.data(), bias.data(), want_h.data(), 128);
      k.threshold_f32(want_h.data(), 0.0f, want_relu.data(), 128);
      same(h, want_h, build.name + " hidden");
      same(relu, want_relu, build.name + " hidden relu");
    }
    {
      // SmartTurn's level-0 normalisation: mean, centring and the sum of squares as separate passes.
      for (std::uint64_t n : {5ull, 100ull, 129ull, 4000ull}) {
        auto got = floats(n, 12, false);
        std::vector<float> want = got, squares(n);
        // The mean comes from the table's own pairwise sum, so both sides centre by the same
        // float.
        const float mean = t.sum_pairwise(got.data(), n) / static_cast<float>(n);
        const float got_sum = t.center_sum_squares(got.data(), n, mean);
        k.add_scalar_f32(want.data(), -mean, want.data(), n);
        k.mul_f32(want.data(), want.data(), squares.data(), n);
        same(got, want, build.name + " centred");
        // The returned sum must equal the scalar pairwise sum of the separately squared centred
        // values. The slot therefore has to round each square before summing, and sum in the same
        // order.
        EXPECT_EQ(bits(got_sum), bits(simd_kernel_table_scalar.sum_pairwise(squares.data(), n))) << build.name;
      }
    }
  }
}

// The pairwise order: below 8 elements left to right from -0; 8 to 128 in eight lanes combined as a
// fixed tree; above 128 split at 8·floor(n/16). Written out here independently of the kernels.
float reference_pairwise(const float* x, std::uint64_t n) {
  // Starting from -0 keeps an empty sum, and a sum of only -0 values, at -0; a +0 start would turn
  // both into +0.
  if (n < 8) {
    float s = -0.0f;
    for (std::uint64_t i = 0; i < n; ++i) s = s + x[i];
    return s;
  }
  // The left part is always a multiple of 8. For n = 300: 300 / 16 * 8 = 144 goes left and 156
  // right, and 144 splits again into 72 + 72.
  if (n > 128) return reference_pairwise(x, n / 16 * 8) + reference_pairwise(x + n / 16 * 8, n - n / 16 * 8);
  // Lane j accumulates x[j], x[j+8], x[j+16], … over whole blocks of 8.
  float lane[8];
  for (int j = 0; j < 8; ++j) lane[j] = x[j];
  std::uint64_t i = 8;
  for (; i + 8 <= n; i += 8) {
    for (int j = 0; j < 8; ++j) lane[j] = lane[j] + x[i + j];
  }
  // The lanes are reduced in this fixed tree shape whatever the length.
  float s = ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
  // The n mod 8 leftover elements are added to the reduced sum one at a time. For n = 9: the tree
  // over x[0..7], then + x[8].
  for (; i < n; ++i) s = s + x[i];
  return s;
}

TEST(SimdKernelTable, PairwiseSumOrder) {
  // 2^24 is where the spacing between floats reaches 2, so 2^24 + 1 rounds back to 2^24.
  const float big = 16777216.0f;  // 2^24: adding 1 to it is lost
  struct Case {
    std::vector<float> x;
    float want;
  };
  const Case cases[] = {
      {{}, -0.0f},
      {{-0.0f, -0.0f, -0.0f}, -0.0f},
      // Left to right: 1 + 2^24 loses the 1, the second 1 is lost too, then -2^24 leaves 0.
      {{1.0f, big, 1.0f, -big, 0.0f, 0.0f, 0.0f}, 0.0f},
      // Eight: (1 + 2^24) + (1 - 2^24) keeps one of the ones.
      {{1.0f, big, 1.0f, -big, 0.0f, 0.0f, 0.0f, 0.0f}, 1.0f},
      // Eight: the right half (1 + 1) is formed before it meets 2^24, so both ones survive.
      {{big, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f}, big + 2.0f},
      // Nine: the ninth element joins after the tree, not the first lane (which would keep 1 + 1) ...
      {{1.0f, 0.0f, 0.0f, 0.0f, big, 0.0f, 0.0f, 0.0f, 1.0f}, big},
  };
  for (const auto& build : all_builds()) {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const auto& c = cases[i];
      // Compared as bits, so a +0 in place of -0 fails.
      EXPECT_EQ(bits(build.impl->sum_pairwise(c.x.data(), c.x.size())), bits(c.want)) << build.name << " case " << i;
    }
    // ... and every length against the written-out order, on values whose sums round differently
    // under any other association.
    for (std::uint64_t n = 0; n <= 300; ++n) {
      // A spread of 30 gives magnitudes around 2^±30, so a different association almost always
      // rounds to a different result.
      const auto x = floats(n, 100 + static_cast<std::uint32_t>(n), false, 30);
      ASSERT_EQ(bits(build.impl->sum_pairwise(x.data(), n)), bits(reference_pairwise(x.data(), n)))
          << build.name << " n " << n;
    }
    // A long input that goes through the recursive split many levels deep.
    const auto x = floats(128000, 5, false, 30);
    EXPECT_EQ(bits(build.impl->sum_pairwise(x.data(), x.size())), bits(reference_pairwise(x.data(), x.size())))
        << build.name;
  }
}

TEST(SimdKernelTable, ReluSignsAndSpecialValues) {
  const float nan = from_bits(0x7FC00000u);
  // y + bias for the values -0 (from -0 + -0), NaN, a negative and a positive.
  const float ys[] = {-0.0f, nan, -3.0f, 2.5f};
  const float biases[] = {-0.0f, 1.0f, 1.0f, 0.5f};
  // In every layout `r[0]` is (-3 + 1) → +0 for the third value and 2.5 + 0.5 = 3 for the last.
  const float cleared[] = {0.0f, 0.0f, 0.0f, 3.0f};  // slots 2 to 4: -0 and NaN become +0
  const float kept[] = {-0.0f, 0.0f, 0.0f, 3.0f};    // slots 5 and 9: -0 is kept
  for (const auto& build : all_builds()) {
    const SimdKernelTable& t = *build.impl;
    for (int v = 0; v < 4; ++v) {
      // `y4` and `bias` are constant, so every output of a slot sees the same sum; one index per
      // slot is enough.
      std::vector<float> y4(512, ys[v]), bias(128, biases[v]), out2(768), out3(192), out4(192), out5(128);
      t.vad_conv2_columns(y4.data(), bias.data(), out2.data());
      t.vad_conv3_columns(y4.data(), bias.data(), out3.data());
      t.vad_conv4_columns(y4.data(), bias.data(), out4.data());
      t.vad_lstm_input(y4.data(), bias.data(), out5.data());
      // Index (3c + k)·2 + tt with c = 0, k = 1, tt = 0 is 2: the centre tap of the first frame,
      // which reads r(0).
      EXPECT_EQ(bits(out2[2 * 1 + 0]), bits(cleared[v])) << build.name << " conv2 value " << v;  // r[0]
      // Index 3c + k with c = 0, k = 1 is the first value from `y`, not a padding slot.
      EXPECT_EQ(bits(out3[1]), bits(cleared[v])) << build.name << " conv3 value " << v;
      EXPECT_EQ(bits(out4[1]), bits(cleared[v])) << build.name << " conv4 value " << v;
      EXPECT_EQ(bits(out5[0]), bits(kept[v])) << build.name << " lstm input value " << v;
      // Slot 9 forms h = o·tanh_c first; -0 comes from -1·0, NaN from NaN·1.
      const float o_values[] = {-1.0f, nan, -3.0f, 1.5f}, tanh_values[] = {0.0f, 1.0f, 1.0f, 2.0f};
      std::vector<float> o(128, o_values[v]), tc(128, tanh_values[v]), h(128), relu(128);
      t.lstm_hidden_update(o.data(), tc.data(), h.data(), relu.data());
      // The last element, so the end of the 128-element loop is covered as well.
      EXPECT_EQ(bits(relu[127]), bits(kept[v])) << build.name << " hidden relu value " << v;
    }
    // The padding frames of the convolution inputs are exact +0.
    std::vector<float> y(512, -0.5f), bias(128, 1.0f), out(768);
    t.vad_conv2_columns(y.data(), bias.data(), out.data());
    EXPECT_EQ(bits(out[0]), bits(0.0f)) << build.name;
  }
}

// The three convolution-input layouts and the power spectrum, against their definitions.
TEST(SimdKernelTable, LayoutsFollowTheirDefinitions) {
  for (const auto& build : all_builds()) {
    const SimdKernelTable& t = *build.impl;
    {
      // Every magnitude is distinct and positive and every Nyquist value negative, so any
      // misplaced source shows up.
      std::vector<float> mag(512), nyquist(4), out(387 * 4);
      for (int i = 0; i < 512; ++i) mag[i] = static_cast<float>(i + 1);
      for (int i = 0; i < 4; ++i) nyquist[i] = static_cast<float>(-(i + 1));
      t.vad_conv1_columns(mag.data(), nyquist.data(), out.data());
      // Bin b at frame tau: bins 0–127 come from `mag[tau·128 + b]`, bin 128 from `nyquist[tau]`,
      // and frames outside 0–3 are 0.
      auto x = [&](int b, int tau) -> float {
        if (tau < 0 || tau > 3) return 0.0f;
        return b < 128 ? mag[tau * 128 + b] : nyquist[tau];
      };
      for (int b = 0; b <= 128; ++b) {
        for (int k = 0; k < 3; ++k) {
          for (int tt = 0; tt < 4; ++tt) {
            // Column 3b + k, frame tt holds x(b, tt + k - 1). For example, b = 0, k = 0, tt = 0
            // reads frame -1, which is 0.
            ASSERT_EQ(bits(out[(3 * b + k) * 4 + tt]), bits(x(b, tt + k - 1))) << build.name << " b " << b;
          }
        }
      }
    }
    {
      std::vector<float> y(512), bias(128), out(768);
      // Values from -2 to 4, with biases from 0 to 1, so the sums include negatives, zeros and
      // positives.
      for (int i = 0; i < 512; ++i) y[i] = static_cast<float>(i % 7) - 2.0f;
      for (int c = 0; c < 128; ++c) bias[c] = 0.25f * static_cast<float>(c % 5);
      t.vad_conv2_columns(y.data(), bias.data(), out.data());
      for (int c = 0; c < 128; ++c) {
        auto r = [&](int tau) {
          if (tau < 0) return 0.0f;
          // Four frames per channel. Output frame tt, tap k reads frame 2·tt + k - 1, a stride of
          // 2 with padding at -1.
          const float s = y[c * 4 + tau] + bias[c];
          return s > 0.0f ? s : 0.0f;
        };
        for (int k = 0; k < 3; ++k) {
          for (int tt = 0; tt < 2; ++tt) {
            ASSERT_EQ(bits(out[(3 * c + k) * 2 + tt]), bits(r(2 * tt + k - 1))) << build.name << " c " << c;
          }
        }
      }
      std::vector<float> out3(192), out4(192);
      t.vad_conv3_columns(y.data(), bias.data(), out3.data());
      t.vad_conv4_columns(y.data(), bias.data(), out4.data());
      for (int c = 0; c < 64; ++c) {
        auto relu = [&](float v) {
          const float s = v + bias[c];
          return s > 0.0f ? s : 0.0f;
        };
        // Conv3 has two input frames per channel: tap 0 is padding and taps 1 and 2 are the ReLU'd
        // sums.
        const float want3[] = {0.0f, relu(y[2 * c]), relu(y[2 * c + 1])};
        // Conv4 has one frame per channel: only the centre tap is filled.
        const float want4[] = {0.0f, relu(y[c]), 0.0f};
        for (int k = 0; k < 3; ++k) {
          ASSERT_EQ(bits(out3[3 * c + k]), bits(want3[k])) << build.name << " conv3 c " << c;
          ASSERT_EQ(bits(out4[3 * c + k]), bits(want4[k])) << build.name << " conv4 c " << c;
        }
      }
    }
    {
      const auto re = floats(256, 4, false), im = floats(256, 5, false);
      std::vector<float> power(257);
      t.power_spectrum_257(re.data(), im.data(), power.data());
      // DC is `re[0]` squared and Nyquist is `im[0]` squared, the packed layout of the real FFT.
      EXPECT_EQ(bits(power[0]), bits(re[0] * re[0])) << build.name;
      EXPECT_EQ(bits(power[256]), bits(im[0] * im[0])) << build.name;
      for (int k = 1; k < 256; ++k) {
        // Both squares are rounded before the add, so a fused multiply-add would give different
        // bits.
        const float r2 = re[k] * re[k], i2 = im[k] * im[k];
        ASSERT_EQ(bits(power[k]), bits(r2 + i2)) << build.name << " bin " << k;
      }
    }
  }
}

TEST(SimdKernelTable, WindowAndPcmChecks) {
  for (const auto& build : all_builds()) {
    const SimdKernelTable& t = *build.impl;
    {
      const auto frame = floats(512, 6, false), window = floats(512, 7, false);
      // Prefilled with 9 so that zeroing outputs from 200 onward is actually checked.
      std::vector<float> re(256, 9.0f), im(256, 9.0f);
      t.window_deinterleave(frame.data(), window.data(), re.data(), im.data(), 200, 256);
      for (int k = 0; k < 256; ++k) {
        const float want_re = k < 200 ? frame[2 * k] * window[2 * k] : 0.0f;
        const float want_im = k < 200 ? frame[2 * k + 1] * window[2 * k + 1] : 0.0f;
        ASSERT_EQ(bits(re[k]), bits(want_re)) << build.name << " " << k;
        ASSERT_EQ(bits(im[k]), bits(want_im)) << build.name << " " << k;
      }
    }
    struct Pcm {
      std::vector<float> x;
      bool want;
    };
    const Pcm cases[] = {
        {{}, true},
        {{1.0f, -1.0f, 0.0f, -0.0f}, true},
        {{-1.0000001f}, false},
        {{1.0000001f}, false},
        {{0.5f, from_bits(0x7FC00000u)}, false},
        {{-kInf}, false},
        {std::vector<float>(129, 1.0f), true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      EXPECT_EQ(t.pcm_within_unit(cases[i].x.data(), cases[i].x.size()), cases[i].want) << build.name << " case " << i;
    }
    // One bad sample at each position of a 129-sample block, past every vector and block edge.
    for (std::size_t at = 0; at < 129; ++at) {
      // Every other sample sits on the allowed bound -1, so only the single bad sample can fail
      // the check.
      std::vector<float> x(129, -1.0f);
      x[at] = -1.0000001f;
      ASSERT_FALSE(t.pcm_within_unit(x.data(), x.size())) << build.name << " at " << at;
    }
    {
      std::vector<float> x = {from_bits(0x7FC00000u), -9.0f, 0.0f, 100.0f, -kInf};
      // From the results: values are clamped up to the floor -3.5, then (x + 4) / 4 is applied. So
      // -9 and -inf become 0.125, 0 becomes 1, 100 becomes 26, and NaN stays NaN.
      t.log_mel_finish(x.data(), x.size(), -3.5);
      EXPECT_TRUE(std::isnan(x[0])) << build.name;
      EXPECT_EQ(x[1], 0.125f) << build.name;  // (-3.5 + 4) / 4
      EXPECT_EQ(x[2], 1.0f) << build.name;
      EXPECT_EQ(x[3], 26.0f) << build.name;
      EXPECT_EQ(x[4], 0.125f) << build.name;
    }
  }
}

// Five phases of a 400-point frame, their 80-point DFTs and the radix-5 combination give the power
// of the 400-point DFT.
TEST(SimdKernelTable, FivePhasesCombineIntoThe400PointPower) {
  const double pi = std::acos(-1.0);
  const auto frame = floats(400, 8, false, 0);
  std::vector<double> window(400), window_phases(400);
  // A Hann window over 400 points.
  for (int i = 0; i < 400; ++i) window[i] = 0.5 - 0.5 * std::cos(2.0 * pi * i / 400.0);
  for (int j = 0; j < 5; ++j) {
    // Polyphase order: phase j holds the window at positions 5m + j, m = 0..79.
    for (int m = 0; m < 80; ++m) window_phases[80 * j + m] = window[5 * m + j];
  }
  std::vector<double> cos_t(5 * 201), sin_t(5 * 201);
  for (int j = 0; j < 5; ++j) {
    for (int k = 0; k < 201; ++k) {
      // Twiddles for phase j and bin k, laid out as 201 per phase.
      cos_t[j * 201 + k] = std::cos(2.0 * pi * j * k / 400.0);
      sin_t[j * 201 + k] = std::sin(2.0 * pi * j * k / 400.0);
    }
  }
  for (const auto& build : all_builds()) {
    std::vector<double> phases(400);
    // Phase j of the output must hold the frame's positions 5m + j times `window_phases`, or the
    // final 400-point check fails.
    build.impl->window_five_phases(frame.data(), window_phases.data(), phases.data());
    std::vector<double> re(400), im(400);
    for (int j = 0; j < 5; ++j) {
      for (int k = 0; k < 80; ++k) {
        // A direct 80-point DFT of each phase in long double, so the slot's rounding dominates the
        // error.
        long double sr = 0, si = 0;
        for (int m = 0; m < 80; ++m) {
          const long double a = -2.0L * 3.141592653589793238462643383279L * k * m / 80.0L;
          sr += phases[80 * j + m] * std::cos(a);
          si += phases[80 * j + m] * std::sin(a);
        }
        re[80 * j + k] = static_cast<double>(sr);
        im[80 * j + k] = static_cast<double>(si);
      }
    }
    std::vector<double> power(201, -1.0);
    // The slot combines the five 80-point spectra with the twiddles into powers of bins 0–199.
    build.impl->radix5_power(re.data(), im.data(), cos_t.data(), sin_t.data(), power.data());
    // Preset to -1.0, the last bin must come back unchanged.
    EXPECT_EQ(power[200], -1.0) << build.name << ": bin 200 is the caller's";
    for (int k = 0; k < 200; ++k) {
      long double sr = 0, si = 0;
      for (int i = 0; i < 400; ++i) {
        const long double a = -2.0L * 3.141592653589793238462643383279L * k * i / 400.0L;
        sr += frame[i] * window[i] * std::cos(a);
        si += frame[i] * window[i] * std::sin(a);
      }
      const double want = static_cast<double>(sr * sr + si * si);
      // The tolerance is relative to the bin's own power, plus an absolute 1e-9 for bins near
      // zero.
      ASSERT_NEAR(power[k], want, 1e-9 * (1.0 + want)) << build.name << " bin " << k;
    }
  }
}

// Runs in the child: reports which instance the selector returns at the forced level.
TEST(SimdKernelTableChild, Report) {
  // Skipped in a normal run; it only runs inside the process started by `run_self`, with the level
  // forced through the environment.
  if (!test::in_child()) GTEST_SKIP() << "runs only as a child of SimdKernelTable.SelectorFollowsTheLevel";
  const SimdKernelTable* t = simd_kernel_table();
  // At the scalar level the selector returns no table at all; the parent expects "none".
  const char* name = t == nullptr                   ? "none"
                     : t == &simd_kernel_table_sse2 ? "sse2"
                     : t == &simd_kernel_table_avx2 ? "avx2"
                                                    : "other";
  const char* floats_name = &float_kernels() == &float_kernels_scalar ? "scalar"
                            : &float_kernels() == &float_kernels_sse2 ? "sse2"
                                                                      : "avx2";
  const char* exp_name = &exp_log_kernels() == &exp_log_kernels_scalar ? "scalar"
                         : &exp_log_kernels() == &exp_log_kernels_sse2 ? "sse2"
                                                                       : "avx2";
  // The parent searches its captured output for this line.
  std::printf("table=%s floats=%s exp=%s\n", name, floats_name, exp_name);
}

TEST(SimdKernelTable, SelectorFollowsTheLevel) {
  // Forcing "avx2" on a CPU without AVX2 is expected to fall back to every SSE2 instance.
  const bool avx2 = cpu_simd_level() == SimdLevel::avx2;
  const struct {
    const char* level;
    std::string want;
  } cases[] = {
      {"scalar", "table=none floats=scalar exp=scalar"},
      {"sse2", "table=sse2 floats=sse2 exp=sse2"},
      {"avx2", avx2 ? "table=avx2 floats=avx2 exp=avx2" : "table=sse2 floats=sse2 exp=sse2"},
  };
  for (const auto& c : cases) {
    // Each case starts a child process limited to the report test, with `PIMLET_SIMD` set to the
    // level under test.
    const auto r = test::run_self({"--gtest_filter=SimdKernelTableChild.Report"}, {{"PIMLET_SIMD", c.level}});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find(c.want), std::string::npos) << c.level << ": " << r.output;
  }
}

}  // namespace
}  // namespace pimlet
