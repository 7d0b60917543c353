/*
 * Tests the mel feature front end: frame counts and the silent floor, refused input, closeness to
 * a double-precision reference, and bit-identical output at every SIMD level. The reference is
 * checked on a burst, on noise and on a spoken clip. The level check runs this binary again as a
 * child under each PIMLET_SIMD value and compares the printed frame counts and hashes of every
 * clip.
 */
#include "ear/engine/mel_front_end.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/bit_compare.h"
#include "tests/support/subprocess.h"
#include "tests/support/wav_file.h"

namespace pimlet::ear {
namespace {

// The front end spelt out in double precision: reflected frames, a plain DFT of the windowed
// frame, Slaney mel triangles, log10 with the floor 8 below the loudest of all F + 1 frames.
std::vector<double> naive_features(const std::vector<float>& x) {
  // One frame per 160 samples, rounded down; with 1000 samples that is 6, and frames 0 to 6 are
  // computed because the floor uses one extra.
  const auto n = static_cast<std::int64_t>(x.size());
  const std::int64_t frames = n / 160;
  // Slaney scale: linear below 1000 Hz at 3 mels per 200 Hz, and logarithmic above with 27 mels
  // per factor 6.4; hz inverts it.
  const auto mel = [](double f) { return f < 1000.0 ? 3.0 * f / 200.0 : 15.0 + 27.0 * std::log(f / 1000.0) / std::log(6.4); };
  const auto hz = [](double m) { return m < 15.0 ? m * 200.0 / 3.0 : 1000.0 * std::exp(std::log(6.4) / 27.0 * (m - 15.0)); };
  double edges[130];
  // 130 edges spaced evenly in mel from 0 Hz to 8000 Hz give 128 overlapping triangles, with
  // filter m spanning edges m to m + 2.
  for (int i = 0; i < 130; ++i) edges[i] = hz(i * mel(8000.0) / 129.0);
  // The 400-sample frame is zero-padded to a 512-point DFT, so bin k sits at k × 16000 / 512 Hz,
  // 31.25 Hz apart, with 257 bins up to 8000 Hz.
  std::vector<double> cos_table(512), sin_table(512);
  for (int k = 0; k < 512; ++k) {
    cos_table[k] = std::cos(2.0 * std::numbers::pi * k / 512.0);
    sin_table[k] = std::sin(2.0 * std::numbers::pi * k / 512.0);
  }
  std::vector<double> logs((frames + 1) * 128);
  double loudest = -INFINITY;
  for (std::int64_t t = 0; t <= frames; ++t) {
    double frame[400];
    for (int i = 0; i < 400; ++i) {
      // Frame t is centred on sample 160 t and starts 200 earlier. Outside the clip it reflects
      // without repeating the edge: with n = 1000, p = -3 reads 3 and p = 1002 reads 996. The
      // clamps keep very short clips in range.
      std::int64_t p = 160 * t - 200 + i;
      if (p < 0) p = std::min(-p, n - 1);
      if (p >= n) p = std::max<std::int64_t>(2 * (n - 1) - p, 0);
      // Periodic Hann window over 400 samples.
      frame[i] = x[p] * 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * i / 400.0));
    }
    double power[257];
    for (int k = 0; k < 257; ++k) {
      double re = 0.0, im = 0.0;
      for (int i = 0; i < 400; ++i) {
        re += frame[i] * cos_table[(k * i) % 512];
        im -= frame[i] * sin_table[(k * i) % 512];
      }
      power[k] = 4.0 * (re * re + im * im);  // the transform returns twice the DFT
    }
    for (int m = 0; m < 128; ++m) {
      double e = 0.0;
      for (int k = 0; k < 257; ++k) {
        const double f = k * 16000.0 / 512.0;
        const double w = std::max(0.0, std::min((f - edges[m]) / (edges[m + 1] - edges[m]),
                                                (edges[m + 2] - f) / (edges[m + 2] - edges[m + 1])));
        // Each triangle is scaled by 2 / (its width in Hz), so all filters have equal area.
        e += power[k] * w * 2.0 / (edges[m + 2] - edges[m]);
      }
      const double v = std::log10(std::max(e, 1e-10));
      logs[t * 128 + m] = v;
      loudest = std::max(loudest, v);
    }
  }
  std::vector<double> out(frames * 128);
  for (std::int64_t t = 0; t < frames; ++t) {
    // Values are floored at 8 below the loudest log of all frames, mapped to (v + 4) / 4 and
    // stored mel-major, row m and column t.
    for (int m = 0; m < 128; ++m) out[m * frames + t] = (std::max(logs[t * 128 + m], loudest - 8.0) + 4.0) / 4.0;
  }
  return out;
}

TEST(MelFrontEnd, FrameCountsAndSilence) {
  // Capacity 1000 samples at 160 per frame: 159 samples give no frame, and 1000 give 6.
  MelFrontEnd front_end(1000);
  const struct {
    std::uint64_t samples, frames;
  } cases[] = {{1, 0}, {159, 0}, {160, 1}, {319, 1}, {320, 2}, {1000, 6}};
  const std::vector<float> silence(1000, 0.0F);
  for (const auto& c : cases) {
    const auto features = front_end.compute(silence.data(), c.samples);
    ASSERT_EQ(features.frames, c.frames) << c.samples;
    // Silence hits the 1e-10 power floor in every bin, so log10 is -10 everywhere and (−10 + 4) /
    // 4 must be exactly -1.5.
    for (std::uint64_t i = 0; i < features.frames * 128; ++i) ASSERT_EQ(features.data[i], -1.5F) << c.samples;
  }
}

// 481 samples exceed capacity 480 and throw length_error. A null pointer with samples, or a
// pointer with zero samples, throws invalid_argument.
TEST(MelFrontEnd, RefusedInput) {
  MelFrontEnd front_end(480);
  const std::vector<float> audio(481, 0.1F);
  EXPECT_THROW(
      {
        try {
          front_end.compute(audio.data(), 481);
        } catch (const std::length_error& e) {
          EXPECT_STREQ(e.what(), "Feature input exceeds capacity");
          throw;
        }
      },
      std::length_error);
  for (const float* samples : {audio.data(), static_cast<const float*>(nullptr)}) {
    const std::uint64_t count = samples == nullptr ? 10 : 0;
    try {
      front_end.compute(samples, count);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Missing feature audio");
    }
  }
  // Refusals leave the front end usable.
  EXPECT_EQ(front_end.compute(audio.data(), 480).frames, 3U);
}

// Within 1e-4 of the double-precision reference: the float pipeline (single-precision window, filter
// bank and transform) moves a log10 by a few 1e-5 at most; a wrong reflection, bin or floor moves it
// by far more.
TEST(MelFrontEnd, AgreesWithNaiveDoubleReference) {
  // The burst reaches frame 6, which is not returned but can set the floor, so the reference must
  // compute that frame too.
  std::vector<float> burst(1000, 0.0F);  // loud only in the frame past the last one returned
  for (int i = 900; i < 1000; ++i) burst[i] = 0.8F * std::sin(0.3F * static_cast<float>(i));
  std::vector<float> noise(4567);
  std::uint32_t state = 1;
  for (float& v : noise) {
    // A fixed linear congruential generator gives the same noise on each run, scaled to about
    // ±0.3.
    state = state * 1664525U + 1013904223U;
    v = static_cast<float>(static_cast<std::int32_t>(state)) / 2147483648.0F * 0.3F;
  }
  std::vector<std::vector<float>> inputs = {burst, noise};
  const auto clips = test::speech_clips();
  ASSERT_FALSE(clips.empty()) << "the set-up speaks its test sentences into the models folder";
  inputs.push_back(clips.front().samples);
  for (const auto& x : inputs) {
    MelFrontEnd front_end(x.size());
    const auto features = front_end.compute(x.data(), x.size());
    const auto want = naive_features(x);
    ASSERT_EQ(features.frames * 128, want.size());
    double worst = 0.0;
    // Largest absolute difference between float features and the double reference, over all
    // values.
    for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(features.data[i] - want[i]));
    EXPECT_LT(worst, 1e-4) << x.size() << " samples";
  }
}

// 64-bit FNV-1a that takes each float's whole 32-bit pattern as one step, so any bit change in the
// features almost surely changes the hash.
std::uint64_t fnv1a(const float* x, std::uint64_t n) {
  std::uint64_t h = 1469598103934665603ULL;
  for (std::uint64_t i = 0; i < n; ++i) {
    h ^= test::bits(x[i]);
    h *= 1099511628211ULL;
  }
  return h;
}

// Runs in the child: the features of every spoken clip at the level "PIMLET_SIMD" chose.
TEST(MelFrontEndChild, Report) {
  // Skipped unless started as a child; the parent sets PIMLET_SIMD before starting it.
  if (!test::in_child()) GTEST_SKIP() << "runs only as a child of MelFrontEnd.SameBitsAtEveryLevel";
  for (const auto& clip : test::speech_clips()) {
    MelFrontEnd front_end(clip.samples.size());
    const auto features = front_end.compute(clip.samples.data(), clip.samples.size());
    std::printf("%s frames=%llu hash=%016llx\n", clip.name.c_str(), static_cast<unsigned long long>(features.frames),
                static_cast<unsigned long long>(fnv1a(features.data, features.frames * 128)));
  }
}

TEST(MelFrontEnd, SameBitsAtEveryLevel) {
  std::vector<std::string> reports;
  for (const char* level : {"scalar", "sse2", "avx2"}) {
    const auto r = test::run_self({"--gtest_filter=MelFrontEndChild.Report"}, {{"PIMLET_SIMD", level}});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    std::string lines;
    // Keeps each line starting speech-en- up to its newline and drops the rest of gtest's output,
    // which includes timings.
    for (std::size_t at = r.output.find("speech-en-"); at != std::string::npos; at = r.output.find("speech-en-", at + 1)) {
      lines += r.output.substr(at, r.output.find('\n', at) - at) + "\n";
    }
    ASSERT_FALSE(lines.empty()) << r.output;
    reports.push_back(lines);
  }
  // Scalar output is the baseline; SSE2 and AVX2 must print the same frame counts and hashes.
  EXPECT_EQ(reports[0], reports[1]);
  EXPECT_EQ(reports[0], reports[2]);
}

}  // namespace
}  // namespace pimlet::ear
