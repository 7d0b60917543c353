/*
 * Tests SmartTurnFeatures, which turns mono PCM into a fixed bands by frames log-mel buffer whose
 * address stays the same across calls. compute checks the extent and the kept samples before
 * touching any state. It then normalizes the last 128,000 samples, zero-padded at the front, into
 * work(), frames them and maps their power spectra through filter_bank() to clamped, scaled log
 * values. A child test recomputes all of this in double from the plain definitions. The parent
 * reruns that child at each SIMD level and requires a bit-identical normalized buffer.
 */
#include "voice/smart_turn/smart_turn_features.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/subprocess.h"

namespace pimlet {
namespace {

// The tests below index the buffer as band * 800 + frame, so it is band-major with 80 bands of 800
// frames.
constexpr std::size_t kCells = SmartTurnFeatures::bands * SmartTurnFeatures::frames;

// A voiced tone with a glide and some noise, like a short utterance.
std::vector<float> utterance(std::size_t count, std::uint32_t seed) {
  // Fixed seed, so the same count and seed always give the same samples.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> noise(-0.02f, 0.02f);
  std::vector<float> x(count);
  const double pi = std::acos(-1.0);
  for (std::size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / 16'000.0;
    // At a 16 kHz rate the fundamental glides up from 180 Hz by 60 Hz per second, with a weaker
    // partial at 3.1 times it. The amplitudes 0.4, 0.15 and 0.02 sum to 0.57, so every sample
    // stays inside [-1, 1].
    const double f = 180.0 + 60.0 * t;
    x[i] = static_cast<float>(0.4 * std::sin(2 * pi * f * t) + 0.15 * std::sin(2 * pi * 3.1 * f * t)) + noise(rng);
  }
  return x;
}

// Byte-wise hash that xors each byte in and then multiplies. The child prints it as 16 hex digits
// so the parent can compare whole buffers across processes.
std::uint64_t fnv(const void* data, std::size_t bytes) {
  std::uint64_t h = 1469598103934665603ull;
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

void expect_all(const float* features, float value, const char* name) {
  std::size_t wrong = 0;
  // Exact comparison: the floor value must come out bit-equal, not merely close.
  for (std::size_t i = 0; i < kCells; ++i) wrong += features[i] != value;
  EXPECT_EQ(wrong, 0u) << name;
}

TEST(SmartTurnFeatures, SilenceAndConstantInputsFloorEverywhere) {
  auto features = std::make_unique<SmartTurnFeatures>();
  // With no samples every mel energy hits the 1e-10 floor and log10 gives -10 everywhere. The
  // largest is then -10, the clamp to largest - 8 changes nothing, and (-10 + 4) * 0.25 = -1.5.
  const float* out = features->compute(nullptr, 0);
  expect_all(out, -1.5f, "no samples");
  // 0.5 everywhere is centred to exact zeros by the pairwise sum.
  const std::vector<float> half(128'000, 0.5f);
  EXPECT_EQ(features->compute(half.data(), half.size()), out) << "the address never changes";
  expect_all(out, -1.5f, "128,000 samples of 0.5");
  // After the mean is subtracted every normalized sample is exactly zero, which is why every power
  // vanishes.
  for (std::size_t i = 0; i < 128'000; ++i) ASSERT_EQ(features->work()[i], 0.0f) << i;
}

TEST(SmartTurnFeatures, RefusesBadExtentsAndSamples) {
  auto features = std::make_unique<SmartTurnFeatures>();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const auto speech = utterance(20'000, 1);
  const float* out = features->compute(speech.data(), speech.size());
  // Snapshots of the output and of the normalized buffer for good speech; each refusal below must
  // leave both untouched.
  const std::vector<float> before(out, out + kCells);
  const std::vector<float> work_before(features->work(), features->work() + 128'000);

  // One sample over the limit. Offsetting the pointer by one gives a maximal extent that ends on
  // the 0.5 sample.
  std::vector<float> longest(SmartTurnFeatures::max_samples + 1, 0.25f);
  longest.back() = 0.5f;
  const struct {
    const char* name;
    const float* pcm;
    std::size_t count;
    const char* message;  // null: accepted
  } extents[] = {
      {"20 minutes", longest.data() + 1, SmartTurnFeatures::max_samples, nullptr},
      {"one sample more", longest.data(), SmartTurnFeatures::max_samples + 1, "Invalid SmartTurn PCM extent"},
      {"a null pointer with one sample", nullptr, 1, "Invalid SmartTurn PCM extent"},
  };
  for (const auto& c : extents) {
    if (!c.message) {
      EXPECT_NO_THROW(features->compute(c.pcm, c.count)) << c.name;
      continue;
    }
    // The accepted maximal case overwrote the output, so the speech features are recomputed before
    // each refusal to compare against a known state.
    features->compute(speech.data(), speech.size());
    try {
      features->compute(c.pcm, c.count);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
    EXPECT_TRUE(std::equal(before.begin(), before.end(), out)) << c.name << ": features changed";
  }
  // Frees the large buffer before the sample cases.
  longest = {};

  // Because at counts from the end, at = 128,000 hits the first of the last 128,000 samples and at
  // = 128,001 the sample just before them. Only those kept samples are checked, and 1.0 and -1.0
  // pass while 1.0000001 does not.
  const struct {
    const char* name;
    std::size_t count, at;  // `at` counts from the end
    float value;
    bool accepted;
  } samples[] = {
      {"1.0 at the end", 130'000, 1, 1.0f, true},
      {"-1.0 first of the kept", 130'000, 128'000, -1.0f, true},
      {"1.0000001", 130'000, 5, 1.0000001f, false},
      {"-1.0000001 first of the kept", 130'000, 128'000, -1.0000001f, false},
      {"an infinity", 1'000, 500, inf, false},
      {"a NaN", 128'000, 128'000, nan, false},
      {"a NaN just before the kept samples", 128'001, 128'001, nan, true},
      {"an infinity long before", 300'000, 250'000, -inf, true},
  };
  for (const auto& c : samples) {
    auto pcm = utterance(c.count, 2);
    pcm[c.count - c.at] = c.value;
    features->compute(speech.data(), speech.size());
    if (c.accepted) {
      EXPECT_NO_THROW(features->compute(pcm.data(), pcm.size())) << c.name;
      continue;
    }
    try {
      features->compute(pcm.data(), pcm.size());
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "SmartTurn PCM must be finite and normalized") << c.name;
    }
    EXPECT_TRUE(std::equal(before.begin(), before.end(), out)) << c.name << ": features changed";
    // The normalized buffer is also unchanged, so the sample check runs before anything is written
    // into work().
    EXPECT_TRUE(std::equal(work_before.begin(), work_before.end(), features->work())) << c.name;
  }
}

// The plain definitions in double: direct 400-point DFT of each mirrored, windowed frame.
std::vector<double> direct_power(const float* frame) {
  // roots[m] = e^(-2πi m/400), computed once. Its real part also gives the periodic Hann window
  // 0.5 - 0.5 cos(2πn/400).
  static const auto roots = [] {
    std::vector<std::complex<double>> r(400);
    const double pi = std::acos(-1.0);
    for (int m = 0; m < 400; ++m) r[m] = std::polar(1.0, -2 * pi * m / 400.0);
    return r;
  }();
  std::vector<double> y(400);
  for (int n = 0; n < 400; ++n) y[n] = static_cast<double>(frame[n]) * (0.5 - 0.5 * roots[n].real());
  std::vector<double> power(201);
  // Bins 0 through 200 are the 201 non-redundant bins of a real 400-point transform.
  for (int k = 0; k <= 200; ++k) {
    std::complex<double> sum = 0.0;
    // (n * k) % 400 relies on the period of the roots; the largest product, 399 * 200, fits in an
    // int.
    for (int n = 0; n < 400; ++n) sum += y[n] * roots[(n * k) % 400];
    power[k] = std::norm(sum);
  }
  return power;
}

constexpr double kPowerTolerance = 1e-9;  // of the frame's largest bin
constexpr double kFeatureTolerance = 2e-6;

// Every check at the level the child runs at; prints the hash of the normalised buffer.
TEST(SmartTurnFeaturesChild, MatchesThePlainDefinitions) {
  // Skipped in a normal run; SameAtEveryLevel launches this test in a child process with
  // PIMLET_SIMD set.
  if (!test::in_child()) GTEST_SKIP() << "runs as a child of SmartTurnFeatures.SameAtEveryLevel";
  auto features = std::make_unique<SmartTurnFeatures>();

  std::mt19937 rng(5);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (int trial = 0; trial < 8; ++trial) {
    std::vector<float> frame(400);
    // Amplitudes reach 8, beyond the PCM range, since frame_power is checked on its own here.
    for (float& v : frame) v = unit(rng) * (trial + 1);
    std::vector<double> got(201);
    features->frame_power(frame.data(), got.data());
    const auto want = direct_power(frame.data());
    const double largest = *std::max_element(want.begin(), want.end());
    for (int k = 0; k <= 200; ++k) ASSERT_NEAR(got[k], want[k], kPowerTolerance * largest) << "bin " << k;
  }

  // 3 s of audio: right-aligned behind 5 s of zeros that count in the mean and the variance.
  const auto pcm = utterance(48'000, 9);
  const float* out = features->compute(pcm.data(), pcm.size());
  const float* work = features->work();
  double mean = 0.0, var = 0.0;
  for (float v : pcm) mean += v;
  // The mean divides by 128,000, not by the 48,000 samples, because the 80,000 leading zeros are
  // part of the buffer.
  mean /= 128'000.0;
  for (std::size_t i = 0; i < 128'000; ++i) {
    const double x = (i < 80'000 ? 0.0 : pcm[i - 80'000]) - mean;
    var += x * x;
  }
  // Population variance plus 1e-7, which keeps the divisor positive for silent input.
  var = var / 128'000.0 + 1e-7;
  for (std::size_t i = 0; i < 128'000; i += 7) {
    const double x = (i < 80'000 ? 0.0 : pcm[i - 80'000]) - mean;
    ASSERT_NEAR(work[i], x / std::sqrt(var), 1e-5) << i;
  }

  std::vector<double> logs(kCells);
  double largest = -1e100;
  std::vector<float> frame(400);
  for (int t = 0; t < 800; ++t) {
    for (int k = 0; k < 400; ++k) {
      // Frame t starts 200 samples before sample 160 t and spans 400 samples.
      int i = 160 * t - 200 + k;
      if (i < 0) i = -i;
      // Both edges reflect without repeating the edge sample: index -3 reads 3, and 128,000 reads
      // 255,998 - 128,000 = 127,998.
      if (i >= 128'000) i = 255'998 - i;
      frame[k] = work[i];
    }
    const auto power = direct_power(frame.data());
    for (int m = 0; m < 80; ++m) {
      double mel = 0.0;
      // filter_bank() is bin-major with 80 columns, so bin j of band m sits at j * 80 + m.
      for (int j = 0; j <= 200; ++j) mel += power[j] * features->filter_bank()[j * 80 + m];
      logs[m * 800 + t] = std::log10(std::max(mel, 1e-10));
      largest = std::max(largest, logs[m * 800 + t]);
    }
  }
  double worst = 0.0;
  for (std::size_t i = 0; i < kCells; ++i) {
    // Logs more than 8 below the largest are raised to that floor, then shifted by 4 and scaled by
    // 0.25.
    const double want = (std::max(logs[i], largest - 8.0) + 4.0) * 0.25;
    worst = std::max(worst, std::fabs(out[i] - want));
    ASSERT_NEAR(out[i], want, kFeatureTolerance) << "band " << i / 800 << " frame " << i % 800;
  }
  const std::vector<float> first(out, out + kCells);
  features->compute(pcm.data(), pcm.size());
  // A second call must give the same bits, so no state carries over from one compute to the next.
  EXPECT_EQ(std::memcmp(first.data(), out, kCells * sizeof(float)), 0) << "a second call differs";
  // The parent parses the 16 hex digits that follow "work hash ".
  std::printf("work hash %016llx, largest feature difference %.3g\n",
              static_cast<unsigned long long>(fnv(work, 128'000 * sizeof(float))), worst);
}

TEST(SmartTurnFeatures, SameAtEveryLevel) {
  std::string first_hash;
  // Each level runs the child in a fresh process with PIMLET_SIMD set to it. The first hash, from
  // the scalar run, becomes the reference.
  for (const char* level : {"scalar", "sse2", "avx2"}) {
    const auto r =
        test::run_self({"--gtest_filter=SmartTurnFeaturesChild.MatchesThePlainDefinitions"}, {{"PIMLET_SIMD", level}});
    EXPECT_EQ(r.exit_code, 0) << level << ":\n" << r.output;
    const auto at = r.output.find("work hash ");
    ASSERT_NE(at, std::string::npos) << level << ":\n" << r.output;
    // at + 10 skips the ten characters of "work hash ".
    const std::string hash = r.output.substr(at + 10, 16);
    if (first_hash.empty()) first_hash = hash;
    EXPECT_EQ(hash, first_hash) << level << ": the normalised buffer differs from the scalar one";
  }
}

// A filter bank row is a triangle: each band rises to one peak and falls, and bands widen upwards.
TEST(SmartTurnFeatures, FilterBankIsTriangular) {
  auto features = std::make_unique<SmartTurnFeatures>();
  const double* w = features->filter_bank();
  int previous_peak = -1;
  for (int m = 0; m < 80; ++m) {
    int peak = 0;
    // The strict > keeps the first of equal maxima as the peak.
    for (int j = 1; j <= 200; ++j) peak = w[j * 80 + m] > w[peak * 80 + m] ? j : peak;
    EXPECT_GT(w[peak * 80 + m], 0.0) << m;
    // Peaks never move down from one band to the next.
    EXPECT_GE(peak, previous_peak) << m;
    for (int j = 1; j <= peak; ++j) EXPECT_GE(w[j * 80 + m], w[(j - 1) * 80 + m]) << m << " " << j;
    for (int j = peak + 1; j <= 200; ++j) EXPECT_LE(w[j * 80 + m], w[(j - 1) * 80 + m]) << m << " " << j;
    previous_peak = peak;
  }
  EXPECT_EQ(w[0 * 80 + 0], 0.0);  // a band starts at zero weight on its lower edge
}

}  // namespace
}  // namespace pimlet
