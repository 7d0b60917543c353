/*
 * Tests the PCM kernels, each built as scalar, SSE2 and AVX2 variants. Every variant the support
 * helpers return runs on the same inputs, and its results are compared bit for bit with the scalar
 * variant or with a reference sum. Output buffers are pre-filled with sentinels and given spare
 * slots, so a variant that writes past what it owns shows up as a changed sentinel. Two seeded
 * generators feed the tests: pcm spreads magnitudes so that summation order changes rounding, and
 * coarse repeats a few values so that peaks tie and signed zeros appear. The last test checks that
 * the dispatching entry points agree with scalar.
 */
#include "ear/pcm/pcm_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/support/bit_compare.h"

namespace pimlet::audio {
namespace {

using test::bits;
using test::from_bits;
using test::kSentinel;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// The float sentinel twice over: a double no kernel writes.
const double kDoubleSentinel = [] {
  // The float sentinel fills both 32-bit halves, and memcpy reinterprets the 64 bits as a double
  // without breaking aliasing rules.
  const std::uint64_t u = (std::uint64_t{kSentinel} << 32) | kSentinel;
  double d;
  std::memcpy(&d, &u, sizeof d);
  return d;
}();

// Microphone-like samples: mostly within [-1, 1], a few far larger or tiny, so that sums round.
std::vector<float> pcm(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-30, 12);
  std::vector<float> v(n);
  // One sample in eight is scaled by 2^e with e in [-30, 12], giving magnitudes just under 4096
  // and down near 1e-9 beside ordinary ones, so sums in a different order round differently.
  for (auto& x : v) x = rng() % 8 == 0 ? std::ldexp(unit(rng), exponent(rng)) : unit(rng);
  return v;
}

// Samples drawn from a few values, so that peaks tie across lanes and signs flip at zeros.
std::vector<float> coarse(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  const float pool[] = {0.0f, -0.0f, 0.5f, -0.5f, 0.25f, -0.75f, 0.75f};
  std::vector<float> v(n);
  // The pool has seven entries. Equal magnitudes create ties for peak searches, and the +0/−0 pair
  // tests how signed zeros count as crossings.
  for (auto& x : v) x = pool[rng() % std::size(pool)];
  return v;
}

// ---- pcm_frame_energy ----

using FrameEnergy = bool (*)(const float*, std::size_t, std::size_t, bool, double*, std::uint64_t*);

std::vector<test::SimdBuild<FrameEnergy>> frame_energy_builds() {
  // The variants of the frame-energy kernel, each with its name, for the loops below.
  return test::all_builds_of<FrameEnergy>(pcm_frame_energy_scalar, pcm_frame_energy_sse2, pcm_frame_energy_avx2);
}

struct FrameEnergyResult {
  bool ok;
  std::vector<double> energy;
  std::vector<std::uint64_t> crossings;
};

FrameEnergyResult run_frame_energy(FrameEnergy build, const std::vector<float>& x, std::size_t frame_len,
                                   std::size_t frames, bool count) {
  // Both outputs get one slot beyond the frame count, filled with sentinels. That slot is compared
  // too, so a variant that writes an extra frame is caught.
  FrameEnergyResult r{false, std::vector<double>(frames + 1, kDoubleSentinel),
                      std::vector<std::uint64_t>(frames + 1, kSentinel)};
  r.ok = build(x.data(), frame_len, frames, count, r.energy.data(), r.crossings.data());
  return r;
}

TEST(PcmFrameEnergy, EveryBuildMatchesScalar) {
  struct Shape {
    std::size_t frame_len, frames;
  };
  std::vector<Shape> shapes;
  // Lengths straddle the 4- and 8-lane boundaries and include 0 and 320, each with one to three
  // frames.
  for (std::size_t len : {0, 1, 3, 4, 5, 7, 8, 9, 17, 33, 160, 319, 320}) {
    for (std::size_t frames : {1, 2, 3}) shapes.push_back({len, frames});
  }
  // Whole 320-sample frames from 4 up to 16 in one call.
  for (std::size_t frames = 4; frames <= 16; ++frames) shapes.push_back({320, frames});
  // Callers pass 4 or more frames only as whole 320-sample frames; other lengths must still be safe.
  for (const Shape s : {Shape{7, 4}, Shape{12, 5}, Shape{16, 6}, Shape{0, 4}}) shapes.push_back(s);
  // Each input takes a fresh seed, so no two shapes or kinds share samples.
  std::uint32_t seed = 1;
  for (const auto& shape : shapes) {
    for (const bool count : {true, false}) {
      for (int kind = 0; kind < 2; ++kind) {
        const std::size_t n = shape.frame_len * shape.frames;
        const auto x = kind == 0 ? pcm(n, ++seed) : coarse(n, ++seed);
        // The scalar variant is the reference, and it must accept these inputs, which hold no
        // nonfinite samples.
        const auto want = run_frame_energy(pcm_frame_energy_scalar, x, shape.frame_len, shape.frames, count);
        ASSERT_TRUE(want.ok);
        for (const auto& build : frame_energy_builds()) {
          SCOPED_TRACE(build.name + " len " + std::to_string(shape.frame_len) + " frames " +
                       std::to_string(shape.frames) + (count ? " counting" : ""));
          const auto got = run_frame_energy(build.impl, x, shape.frame_len, shape.frames, count);
          EXPECT_TRUE(got.ok);
          // f reaches frames, the sentinel slot, which must match the scalar run's untouched slot.
          for (std::size_t f = 0; f <= shape.frames; ++f) {
            EXPECT_EQ(bits(got.energy[f]), bits(want.energy[f])) << "frame " << f;
            EXPECT_EQ(got.crossings[f], want.crossings[f]) << "frame " << f;
          }
          if (!count) {
            // Without counting, the first frame's crossings come back as 0 rather than as the
            // sentinel.
            EXPECT_EQ(got.crossings[0], 0u);
          }
        }
      }
    }
  }
}

TEST(PcmFrameEnergy, KnownFrameAndNonFiniteSamples) {
  const std::vector<float> frame = {1, -1, 0, -0.0f, 2};
  for (const auto& build : frame_energy_builds()) {
    SCOPED_TRACE(build.name);
    const auto counted = run_frame_energy(build.impl, frame, 5, 1, true);
    EXPECT_TRUE(counted.ok);
    // Energy is the sum of squares: 1 + 1 + 0 + 0 + 4 = 6.
    EXPECT_EQ(counted.energy[0], 6.0);
    EXPECT_EQ(counted.crossings[0], 2u);  // 1 -> -1 and -1 -> 0; -0 counts as non-negative
    EXPECT_EQ(run_frame_energy(build.impl, frame, 5, 1, false).crossings[0], 0u);
  }

  struct Case {
    std::size_t frame_len, frames, at;
    float value;
  };
  // Each case plants one nonfinite value: at the first or last sample of a 16-frame batch, inside
  // a middle frame of 4 or 5, in a 7-sample frame, or at the end of a single frame.
  const Case cases[] = {
      {320, 16, 0, kNaN},
      {320, 16, 16 * 320 - 1, kNaN},
      {320, 5, 320 + 7, kInf},  // frame 1 is done twice
      {320, 5, 4 * 320 + 319, -kInf},
      {320, 4, 2 * 320 + 100, kNaN},
      {7, 3, 20, kNaN},
      {320, 1, 319, from_bits(0x7F800001u)},
  };
  for (const auto& c : cases) {
    // Seed 99 for every case, so only the planted value differs between runs.
    auto x = pcm(c.frame_len * c.frames, 99);
    x[c.at] = c.value;
    for (const auto& build : frame_energy_builds()) {
      SCOPED_TRACE(build.name + " frames " + std::to_string(c.frames) + " at " + std::to_string(c.at));
      // One bad sample anywhere makes the whole call report failure, in every variant.
      EXPECT_FALSE(run_frame_energy(build.impl, x, c.frame_len, c.frames, true).ok);
    }
  }
}

// ---- pcm_frame_periodicity ----

using Periodicity = double (*)(const float*, std::size_t, double);

std::vector<test::SimdBuild<Periodicity>> periodicity_builds() {
  return test::all_builds_of<Periodicity>(pcm_frame_periodicity_scalar, pcm_frame_periodicity_sse2,
                                          pcm_frame_periodicity_avx2);
}

double frame_energy_of(const std::vector<float>& x) {
  // Scalar energy of the whole vector taken as one frame, without crossings; the periodicity
  // kernels take it as their normaliser.
  double e = 0.0;
  std::uint64_t c = 0;
  pcm_frame_energy_scalar(x.data(), x.size(), 1, false, &e, &c);
  return e;
}

std::vector<float> sine(std::size_t n, double period, double amplitude = 0.5) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * i / period));
  return x;
}

TEST(PcmFramePeriodicity, EveryBuildMatchesScalar) {
  std::uint32_t seed = 10;
  // Frames hold at most 320 samples; longer ones must not overrun the SIMD builds' fixed buffers.
  for (std::size_t n : {0, 1, 32, 33, 34, 40, 100, 199, 200, 201, 216, 217, 250, 319, 320, 321, 640}) {
    // Four frames per length: random samples, a tone whose period of 57.3 is not a whole number, a
    // tone so faint that its products are tiny, and coarse ties.
    const std::vector<std::vector<float>> frames = {pcm(n, ++seed), sine(n, 57.3), sine(n, 40.0, 1e-20),
                                                    coarse(n, ++seed)};
    for (const auto& x : frames) {
      const double energy = frame_energy_of(x);
      const double want = pcm_frame_periodicity_scalar(x.data(), n, energy);
      // The scalar result must not be negative for any of these frames.
      EXPECT_GE(want, 0.0);
      for (const auto& build : periodicity_builds()) {
        SCOPED_TRACE(build.name + " n " + std::to_string(n));
        // Every variant must match scalar bit for bit, not just within rounding.
        EXPECT_EQ(bits(build.impl(x.data(), n, energy)), bits(want));
      }
    }
  }
}

TEST(PcmFramePeriodicity, KnownFrames) {
  const auto tone = sine(320, 40.0);
  const std::vector<float> zeros(320, 0.0f);
  const auto short_tone = sine(32, 8.0);
  for (const auto& build : periodicity_builds()) {
    SCOPED_TRACE(build.name);
    // Best lag 40; the whole frame's energy normalises it: sqrt(280 / 320).
    EXPECT_NEAR(build.impl(tone.data(), 320, frame_energy_of(tone)), std::sqrt(140.0 / 160.0), 1e-6);
    // An all-zero frame with zero energy must give +0.0 bit for bit, so neither NaN nor −0.0.
    EXPECT_EQ(bits(build.impl(zeros.data(), 320, 0.0)), bits(0.0));
    // At 32 samples every variant returns exactly +0.0, even for a clean tone; the length list
    // above also probes 33 and 34 around this point.
    EXPECT_EQ(bits(build.impl(short_tone.data(), 32, frame_energy_of(short_tone))), bits(0.0));
  }
}

// ---- pcm_block_mean_abs ----

using BlockMeanAbsSimd = std::int64_t (*)(const float*, std::size_t, float*);

std::vector<test::SimdBuild<BlockMeanAbsSimd>> block_mean_abs_simd_builds() {
  // Only the SIMD variants: they return how many blocks they finished, which the scalar variant
  // does not.
  return test::simd_builds_of<BlockMeanAbsSimd>(pcm_block_mean_abs_sse2, pcm_block_mean_abs_avx2);
}

// SSE2 does 8 blocks at a time, then 2; AVX2 16, then 4.
std::size_t leading_run(const std::string& build, std::size_t blocks) {
  // For 19 blocks, SSE2 does 16 in eights and then 2 of the remaining 3 in a pair, 18 in all. AVX2
  // does 16 and, with only 3 left, no group of 4.
  const std::size_t wide = build == "sse2" ? 8 : 16, narrow = build == "sse2" ? 2 : 4;
  return blocks / wide * wide + blocks % wide / narrow * narrow;
}

TEST(PcmBlockMeanAbs, SimdBuildsDoALeadingRunTheScalarBuildFinishes) {
  for (std::size_t blocks : {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 19, 20, 33, 125}) {
    // A block is 256 samples, and the seed follows the block count.
    const auto x = pcm(blocks * 256, 300 + static_cast<std::uint32_t>(blocks));
    std::vector<float> want(blocks + 1, from_bits(kSentinel));
    ASSERT_TRUE(pcm_block_mean_abs_scalar(x.data(), blocks, want.data()));
    for (const auto& build : block_mean_abs_simd_builds()) {
      SCOPED_TRACE(build.name + " blocks " + std::to_string(blocks));
      const std::size_t expected_done = leading_run(build.name, blocks);
      std::vector<float> got(blocks + 1, from_bits(kSentinel));
      const std::int64_t done = build.impl(x.data(), blocks, got.data());
      ASSERT_EQ(done, static_cast<std::int64_t>(expected_done));
      // Blocks from done onward, and the spare slot, must still hold the sentinel: the variant
      // leaves its tail untouched.
      for (std::size_t i = done; i <= blocks; ++i) EXPECT_EQ(bits(got[i]), kSentinel) << i;
      // The scalar variant finishes the tail at the offset, and the joined result must equal one
      // scalar run over everything.
      ASSERT_TRUE(pcm_block_mean_abs_scalar(x.data() + done * 256, blocks - done, got.data() + done));
      for (std::size_t i = 0; i <= blocks; ++i) EXPECT_EQ(bits(got[i]), bits(want[i])) << i;
    }
    std::vector<float> dispatched(blocks + 1, from_bits(kSentinel));
    // The dispatching entry completes every block itself and must match scalar.
    ASSERT_TRUE(pcm_block_mean_abs(x.data(), blocks, dispatched.data()));
    for (std::size_t i = 0; i <= blocks; ++i) EXPECT_EQ(bits(dispatched[i]), bits(want[i])) << i;
  }
  // Five blocks: both SIMD builds do four and leave block 4 to the caller.
  for (const auto& build : block_mean_abs_simd_builds()) {
    const auto x = pcm(5 * 256, 5);
    std::vector<float> out(5);
    EXPECT_EQ(build.impl(x.data(), 5, out.data()), 4) << build.name;
  }
}

TEST(PcmBlockMeanAbs, NonFiniteBlocksFail) {
  struct Case {
    std::size_t blocks, at;
    float value;
  };
  const Case cases[] = {
      {20, 0, kNaN}, {20, 17 * 256 + 3, kInf}, {20, 19 * 256 + 255, -kInf}, {3, 2 * 256, kNaN}, {21, 20 * 256, kNaN}};
  for (const auto& c : cases) {
    SCOPED_TRACE("blocks " + std::to_string(c.blocks) + " at " + std::to_string(c.at));
    auto x = pcm(c.blocks * 256, 7);
    x[c.at] = c.value;
    // No spare slot here, since only the return values are compared.
    std::vector<float> out(c.blocks);
    EXPECT_FALSE(pcm_block_mean_abs_scalar(x.data(), c.blocks, out.data()));
    EXPECT_FALSE(pcm_block_mean_abs(x.data(), c.blocks, out.data()));
    const std::size_t block = c.at / 256;
    for (const auto& build : block_mean_abs_simd_builds()) {
      // Either the bad block lies in the leading run, or it is left to the scalar build.
      const std::size_t run = leading_run(build.name, c.blocks);
      // With 3 blocks and a NaN in block 2, SSE2's run is 2, so the bad block is left to the
      // scalar tail and the variant returns 2; AVX2's run is 0, so it returns 0. With 20 blocks
      // and the bad value in block 17, both runs are 20, so both variants return −1.
      EXPECT_EQ(build.impl(x.data(), c.blocks, out.data()), block < run ? -1 : static_cast<std::int64_t>(run))
          << build.name;
    }
  }
}

// ---- envelope_autocorrelation ----

using Autocorrelation = void (*)(const float*, std::size_t, double*);

TEST(EnvelopeAutocorrelation, EveryBuildFillsItsLagsWithTheReferenceSums) {
  struct Build {
    std::string name;
    Autocorrelation impl;
    std::size_t group;  // lags per group; 0 for exactly the lags below min(n, 190)
  };
  std::vector<Build> builds = {{"scalar", envelope_autocorrelation_scalar, 0},
                               {"sse2", envelope_autocorrelation_sse2, 16}};
  // The AVX2 variant is added only when the CPU reports AVX2, since running its instructions
  // elsewhere would fault.
  if (cpu_simd_level() == SimdLevel::avx2) builds.push_back({"avx2", envelope_autocorrelation_avx2, 32});

  std::uint32_t seed = 40;
  // Lengths sit around where the lags start, around whole groups of 16 or 32 lags, and around the
  // lag end.
  for (std::size_t n : {21, 22, 31, 32, 33, 36, 37, 52, 53, 100, 189, 190, 191, 196, 197, 250, 500}) {
    std::vector<float> envelope = pcm(n, ++seed);
    // The envelope is made of magnitudes, so no value is negative.
    for (auto& e : envelope) e = std::fabs(e);
    const std::size_t needed = std::min<std::size_t>(n, kEnvelopeLagEnd) - kEnvelopeFirstLag;
    for (const auto& build : builds) {
      SCOPED_TRACE(build.name + " n " + std::to_string(n));
      // Four slots past the full lag table catch writes beyond it.
      std::vector<double> out(kEnvelopeAutocorrelationValues + 4, kDoubleSentinel);
      build.impl(envelope.data(), n, out.data());
      std::size_t written = needed;
      if (build.group > 0) {
        // SIMD variants write whole groups, rounding up. If 79 lags are needed, SSE2 writes
        // ceil(79/16) = 5 groups, 80 values, and AVX2 3 groups, 96. Each extra value must still
        // equal the reference sum for its lag.
        const std::size_t groups = (needed + build.group - 1) / build.group;
        written = groups * build.group;
      }
      // The rounded-up count must still fit in the lag table.
      ASSERT_LE(written, kEnvelopeAutocorrelationValues);
      for (std::size_t i = 0; i < out.size(); ++i) {
        if (i < written) {
          // Each written value is compared bit for bit with envelope_lag_sum for the same lag;
          // unwritten slots must keep the sentinel.
          EXPECT_EQ(bits(out[i]), bits(envelope_lag_sum(envelope.data(), n, kEnvelopeFirstLag + i)))
              << "lag " << i + 21;
        } else {
          EXPECT_EQ(bits(out[i]), bits(kDoubleSentinel)) << "value " << i;
        }
      }
    }
  }
}

TEST(EnvelopeAutocorrelation, NonFiniteValuesStayInTheirOwnLags) {
  // An infinity early in the envelope must not leak into lags that never multiply it.
  std::vector<float> envelope = pcm(200, 77);
  for (auto& e : envelope) e = std::fabs(e);
  // One infinity at index 30 among finite magnitudes.
  envelope[30] = kInf;
  // Reference sums come straight from envelope_lag_sum, with the infinity included wherever it is
  // multiplied.
  std::vector<double> want(kEnvelopeAutocorrelationValues, 0.0);
  for (std::size_t lag = kEnvelopeFirstLag; lag < kEnvelopeLagEnd; ++lag) {
    want[lag - kEnvelopeFirstLag] = envelope_lag_sum(envelope.data(), 200, lag);
  }
  // Without AVX2 the second entry repeats SSE2, which keeps the array's size fixed.
  const Autocorrelation builds[] = {envelope_autocorrelation_sse2, cpu_simd_level() == SimdLevel::avx2
                                                                       ? envelope_autocorrelation_avx2
                                                                       : envelope_autocorrelation_sse2};
  for (const auto build : builds) {
    std::vector<double> out(kEnvelopeAutocorrelationValues, kDoubleSentinel);
    build(envelope.data(), 200, out.data());
    // Only real lags are compared here, not the group tail past kEnvelopeLagEnd.
    for (std::size_t i = 0; i < kEnvelopeLagEnd - kEnvelopeFirstLag; ++i) {
      EXPECT_EQ(bits(out[i]), bits(want[i])) << "lag " << i + 21;
    }
  }
}

// ---- envelope_comb_sums ----

using CombSums = void (*)(const float*, std::size_t, std::size_t, std::size_t, std::size_t, double*);

std::vector<test::SimdBuild<CombSums>> comb_builds() {
  return test::all_builds_of<CombSums>(envelope_comb_sums_scalar, envelope_comb_sums_sse2, envelope_comb_sums_avx2);
}

TEST(EnvelopeCombSums, EveryBuildMatchesScalar) {
  std::uint32_t seed = 60;
  for (std::size_t n : {0, 3, 4, 10, 37, 500}) {
    const auto envelope = pcm(n, ++seed);
    // A period above n, and phases near or past the end of the envelope, leave some sums with few
    // or no terms.
    for (std::size_t period : {1, 3, 4, 5, 21, 63, 600}) {
      for (std::size_t first_phase : {0, 1, 5, 498}) {
        for (std::size_t count : {1, 3, 4, 5, 64}) {
          // SIMD variants may fill outputs in fours, so count 5 rounds to 8. Slots from count up
          // to the rounded size may be written, but those from the rounded size onward may not.
          const std::size_t rounded = (count + 3) / 4 * 4;
          std::vector<double> want(rounded + 4, kDoubleSentinel);
          envelope_comb_sums_scalar(envelope.data(), n, period, first_phase, count, want.data());
          // The scalar variant writes exactly count outputs and nothing after them.
          for (std::size_t i = count; i < want.size(); ++i) ASSERT_EQ(bits(want[i]), bits(kDoubleSentinel));
          for (const auto& build : comb_builds()) {
            SCOPED_TRACE(build.name + " n " + std::to_string(n) + " period " + std::to_string(period) + " phase " +
                         std::to_string(first_phase) + " count " + std::to_string(count));
            std::vector<double> got(rounded + 4, kDoubleSentinel);
            build.impl(envelope.data(), n, period, first_phase, count, got.data());
            for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(bits(got[i]), bits(want[i])) << i;
            for (std::size_t i = rounded; i < got.size(); ++i) EXPECT_EQ(bits(got[i]), bits(kDoubleSentinel)) << i;
          }
        }
      }
    }
  }
}

TEST(EnvelopeCombSums, PeriodZeroGivesZeros) {
  const auto envelope = pcm(40, 9);
  for (const auto& build : comb_builds()) {
    std::vector<double> out(8, kDoubleSentinel);
    // Period 0, phase 2, five outputs: each must be +0.0 bit for bit.
    build.impl(envelope.data(), 40, 0, 2, 5, out.data());
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(bits(out[i]), bits(0.0)) << build.name << " " << i;
  }
}

TEST(EnvelopeCombSums, PhasesSumEveryPeriodthValue) {
  std::vector<float> e(10);
  for (std::size_t i = 0; i < e.size(); ++i) e[i] = 0.1f * static_cast<float>(i + 1) + 1e-3f;
  auto d = [&](std::size_t i) { return static_cast<double>(e[i]); };
  // Period 4 over 10 values: phases 0 and 1 take three values each, while phase 2 takes only
  // indices 2 and 6, since 10 is past the end.
  const double want[3] = {d(0) + d(4) + d(8), d(1) + d(5) + d(9), d(2) + d(6)};
  for (const auto& build : comb_builds()) {
    SCOPED_TRACE(build.name);
    std::vector<double> out(8, kDoubleSentinel);  // 3 rounded up to 4, then guards
    build.impl(e.data(), 10, 4, 0, 3, out.data());
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(bits(out[i]), bits(want[i])) << i;
    for (std::size_t i = 4; i < 8; ++i) EXPECT_EQ(bits(out[i]), bits(kDoubleSentinel)) << i;
  }
}

// ---- pcm_peak_energy ----

using PeakEnergy = PcmPeakEnergy (*)(const float*, std::size_t);

std::vector<test::SimdBuild<PeakEnergy>> peak_builds() {
  return test::all_builds_of<PeakEnergy>(pcm_peak_energy_scalar, pcm_peak_energy_sse2, pcm_peak_energy_avx2);
}

TEST(PcmPeakEnergy, PeakAndIndexMatchScalarAndEnergyDiffersOnlyByAssociation) {
  std::uint32_t seed = 80;
  for (std::size_t n : {0, 1, 3, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 100, 1000, 15'600}) {
    auto specials = pcm(n, ++seed);
    // The third input carries an infinity in the middle and a special bit pattern near the end, so
    // its energy is not finite.
    if (n > 0) specials[n / 2] = kInf;
    if (n > 2) specials[n - 2] = from_bits(0xFFC00001u);
    for (const auto& x : {pcm(n, ++seed), coarse(n, ++seed), specials, std::vector<float>(n, -0.0f)}) {
      const PcmPeakEnergy want = pcm_peak_energy_scalar(x.data(), n);
      for (const auto& build : peak_builds()) {
        SCOPED_TRACE(build.name + " n " + std::to_string(n));
        const PcmPeakEnergy got = build.impl(x.data(), n);
        // The peak and its index do not depend on summation order, so they must match scalar
        // exactly.
        EXPECT_EQ(got.peak_bits, want.peak_bits);
        EXPECT_EQ(got.peak_index, want.peak_index);
        // SSE2 sums energy in blocks of 16 and AVX2 in blocks of 32. Below one block the result is
        // held to exact equality; above it, only to a relative 1e-11.
        const std::size_t block = build.name == "sse2" ? 16 : build.name == "avx2" ? 32 : 1;
        if (!std::isfinite(want.energy)) {
          EXPECT_EQ(std::isnan(got.energy), std::isnan(want.energy));  // NaN payloads may differ
          EXPECT_EQ(std::isinf(got.energy), std::isinf(want.energy));
        } else if (n < block || build.name == "scalar") {
          EXPECT_EQ(bits(got.energy), bits(want.energy));
        } else {
          EXPECT_NEAR(got.energy, want.energy, want.energy * 1e-11);
        }
      }
    }
  }
}

TEST(PcmPeakEnergy, KnownScans) {
  struct Case {
    std::vector<float> x;
    float peak;
    std::uint64_t index;
  };
  std::vector<float> late_peak(40, 0.25f);
  late_peak[37] = -0.5f;
  std::vector<float> tie_across_lanes(64, 0.0f);
  tie_across_lanes[35] = 0.75f;
  tie_across_lanes[9] = -0.75f;
  tie_across_lanes[50] = 0.75f;
  std::vector<float> lower_lane_later(64, 0.0f);  // lane 3 holds the first peak, lane 0 a later one
  lower_lane_later[3] = 0.5f;
  lower_lane_later[4] = -0.5f;
  // The peak is reported as a magnitude, and the earliest index wins a tie: |−0.75| at index 1
  // ties 0.75 at index 2 and wins. Empty and all −0.0 inputs give +0.0 at index 0. Across lanes,
  // index 9 beats 35 and 50, and in lower_lane_later index 3 beats index 4.
  const Case cases[] = {
      {{0.5f, -0.75f, 0.75f}, 0.75f, 1},
      {{}, 0.0f, 0},
      {std::vector<float>(40, -0.0f), 0.0f, 0},
      {late_peak, 0.5f, 37},
      {tie_across_lanes, 0.75f, 9},
      {lower_lane_later, 0.5f, 3},
  };
  for (const auto& c : cases) {
    for (const auto& build : peak_builds()) {
      SCOPED_TRACE(build.name + " n " + std::to_string(c.x.size()));
      const PcmPeakEnergy got = build.impl(c.x.data(), c.x.size());
      EXPECT_EQ(got.peak_bits, bits(c.peak));
      EXPECT_EQ(got.peak_index, c.index);
    }
  }
}

// ---- pcm_count_at_or_above ----

using CountAtOrAbove = std::uint64_t (*)(const float*, std::size_t, float);

TEST(PcmCountAtOrAbove, EveryBuildCountsTheSame) {
  const auto builds = test::all_builds_of<CountAtOrAbove>(pcm_count_at_or_above_scalar, pcm_count_at_or_above_sse2,
                                                          pcm_count_at_or_above_avx2);
  std::uint32_t seed = 120;
  for (std::size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 31, 33, 1000}) {
    auto x = coarse(n, ++seed);
    // One NaN sample and one −infinity are planted, where the length allows.
    if (n > 3) x[3] = kNaN;
    if (n > 5) x[n - 1] = -kInf;
    for (const float level : {0.0f, 0.25f, 0.5f, 0.75f, kInf, kNaN}) {
      std::uint64_t want = 0;
      // A NaN sample never counts, and at a NaN level every comparison is false, so nothing
      // counts. At an infinite level only the −infinity sample qualifies, and at level 0 every
      // non-NaN sample counts, ±0 included.
      for (const float v : x) want += !std::isnan(v) && level <= std::fabs(v);
      for (const auto& build : builds) {
        SCOPED_TRACE(build.name + " n " + std::to_string(n) + " level " + std::to_string(level));
        EXPECT_EQ(build.impl(x.data(), n, level), want);
      }
    }
  }
}

// ---- pcm16_to_float ----

using Pcm16ToFloat = void (*)(const std::int16_t*, float*, std::size_t);

TEST(Pcm16ToFloat, EveryBuildConvertsExactly) {
  const auto builds =
      test::all_builds_of<Pcm16ToFloat>(pcm16_to_float_scalar, pcm16_to_float_sse2, pcm16_to_float_avx2);
  std::mt19937 rng(5);
  for (std::size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 33, 320}) {
    std::vector<std::int16_t> in(n);
    for (auto& v : in) v = static_cast<std::int16_t>(rng());
    const std::int16_t edges[] = {-32768, 32767, 0, 1, -1};
    // The five edge values fill the last slots in reverse, so the final sample is −32768.
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 5); ++i) in[n - 1 - i] = edges[i];
    for (const auto& build : builds) {
      SCOPED_TRACE(build.name + " n " + std::to_string(n));
      std::vector<float> out(n + 1, from_bits(kSentinel));
      build.impl(in.data(), out.data(), n);
      // Each output must equal the exact quotient by 32768, rounded once to float, and out[n] must
      // keep its sentinel.
      for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(bits(out[i]), bits(static_cast<float>(in[i] / 32768.0))) << i;
      EXPECT_EQ(bits(out[n]), kSentinel);
    }
  }
  const std::int16_t known[] = {-32768, 0, 32767};
  float out[3];
  pcm16_to_float(known, out, 3);
  EXPECT_EQ(out[0], -1.0f);
  EXPECT_EQ(bits(out[1]), bits(0.0f));
  // 32767/32768 is exactly representable in float.
  EXPECT_EQ(out[2], 0.999969482421875f);
}

// ---- audio::rms ----

TEST(PcmRms, SquaresInDouble) {
  const float three_four[] = {3.0f, 4.0f};
  const float with_nan[] = {1.0f, kNaN};
  const float big[] = {3e38f, 3e38f};  // squares past the float range stay finite in double
  EXPECT_EQ(rms(nullptr, 0), 0.0);
  // sqrt((9 + 16) / 2).
  EXPECT_EQ(rms(three_four, 2), std::sqrt(12.5));
  EXPECT_FALSE(std::isfinite(rms(with_nan, 2)));
  // Each square, about 9e76, overflows float but not double; the mean of two equal squares,
  // rooted, gives the sample back.
  EXPECT_EQ(rms(big, 2), static_cast<double>(3e38f));
}

// The dispatching entries run some build of the process level; all must agree with scalar.
TEST(PcmKernels, EntriesAgreeWithScalar) {
  // Sixteen 320-sample frames, the largest batch the energy tests above use.
  const auto x = pcm(16 * 320, 3);
  double energy[16], want_energy[16];
  std::uint64_t crossings[16], want_crossings[16];
  ASSERT_TRUE(pcm_frame_energy(x.data(), 320, 16, true, energy, crossings));
  ASSERT_TRUE(pcm_frame_energy_scalar(x.data(), 320, 16, true, want_energy, want_crossings));
  for (int f = 0; f < 16; ++f) {
    EXPECT_EQ(bits(energy[f]), bits(want_energy[f]));
    EXPECT_EQ(crossings[f], want_crossings[f]);
  }
  EXPECT_EQ(bits(pcm_frame_periodicity(x.data(), 320, energy[0])),
            bits(pcm_frame_periodicity_scalar(x.data(), 320, energy[0])));
  std::vector<double> lags(kEnvelopeAutocorrelationValues), want_lags(kEnvelopeAutocorrelationValues);
  // The raw samples serve as the envelope here; only agreement with scalar is checked.
  envelope_autocorrelation(x.data(), 500, lags.data());
  envelope_autocorrelation_scalar(x.data(), 500, want_lags.data());
  for (std::size_t i = 0; i < kEnvelopeLagEnd - kEnvelopeFirstLag; ++i) EXPECT_EQ(bits(lags[i]), bits(want_lags[i]));
  double comb[64], want_comb[64];
  envelope_comb_sums(x.data(), 500, 37, 0, 64, comb);
  envelope_comb_sums_scalar(x.data(), 500, 37, 0, 64, want_comb);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(bits(comb[i]), bits(want_comb[i]));
  // A 15,600-sample window, the longest length the peak tests above cover.
  const auto window = pcm(15'600, 4);
  EXPECT_EQ(pcm_peak_energy(window.data(), window.size()).peak_index,
            pcm_peak_energy_scalar(window.data(), window.size()).peak_index);
  EXPECT_EQ(pcm_count_at_or_above(window.data(), window.size(), 0.5f),
            pcm_count_at_or_above_scalar(window.data(), window.size(), 0.5f));
  std::vector<std::int16_t> packet(320);
  for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::int16_t>(i * 211 - 32768);
  std::vector<float> converted(320), want_converted(320);
  pcm16_to_float(packet.data(), converted.data(), 320);
  pcm16_to_float_scalar(packet.data(), want_converted.data(), 320);
  EXPECT_EQ(converted, want_converted);
}

}  // namespace
}  // namespace pimlet::audio
