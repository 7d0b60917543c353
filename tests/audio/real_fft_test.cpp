#include "audio/real_fft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/simd_level.h"

namespace pimlet {
namespace {

using ForwardFn = std::function<void(const RealFft&, float*, float*)>;

struct Build {
  std::string name;
  ForwardFn run;
};

std::vector<Build> builds() {
  std::vector<Build> list = {
      {"scalar", [](const RealFft& fft, float* re, float* im) { real_fft_forward_scalar(fft, re, im); }},
      {"sse2",
       [](const RealFft& fft, float* re, float* im) {
         real_fft_forward_sse2(fft.plan().stage_table(), fft.plan().stage_twiddles().data(),
                               fft.post_twiddles_split().data(), re, im);
       }},
      {"dispatched", [](const RealFft& fft, float* re, float* im) { fft.forward(re, im); }},
  };
  if (cpu_simd_level() == SimdLevel::avx2) {
    list.push_back({"avx2", [](const RealFft& fft, float* re, float* im) {
                      real_fft_forward_avx2(fft.plan().stage_table(), fft.plan().stage_twiddles().data(),
                                            fft.post_twiddles_split().data(), re, im);
                    }});
  }
  return list;
}

bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

// A frame split the way callers hand it over: re[j] = x[2j], im[j] = x[2j+1].
struct Split {
  std::vector<float> re;
  std::vector<float> im;
};

Split split(const std::vector<float>& frame) {
  Split s;
  for (std::size_t t = 0; t < frame.size(); t += 2) {
    s.re.push_back(frame[t]);
    s.im.push_back(frame[t + 1]);
  }
  return s;
}

Split forward(const Build& build, const RealFft& fft, const std::vector<float>& frame) {
  Split s = split(frame);
  build.run(fft, s.re.data(), s.im.data());
  return s;
}

// 2*X[k] of the real frame by the definition, k = 0..n (n = half the frame), in long double.
struct Bins {
  std::vector<double> re;
  std::vector<double> im;
};

Bins doubled_dft(const std::vector<float>& frame) {
  const std::size_t size = frame.size();
  Bins bins;
  for (std::size_t k = 0; k <= size / 2; ++k) {
    long double re = 0, im = 0;
    for (std::size_t t = 0; t < size; ++t) {
      const long double angle = -2 * std::numbers::pi_v<long double> * static_cast<long double>((t * k) % size) / size;
      re += frame[t] * std::cos(angle);
      im += frame[t] * std::sin(angle);
    }
    bins.re.push_back(static_cast<double>(2 * re));
    bins.im.push_back(static_cast<double>(2 * im));
  }
  return bins;
}

std::vector<float> random_frame(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<float> frame(size);
  for (float& x : frame) x = value(rng);
  return frame;
}

// At every k the builds agree bit for bit and hold twice the DFT in the packed layout, within
// 1e-6 of the spectrum's norm (the outputs are floats: their own rounding is about 6e-8).
TEST(RealFft, BuildsAgreeBitForBitAndMatchTheDftInThePackedLayout) {
  const std::vector<Build> all = builds();
  for (std::uint32_t k = 1; k <= 10; ++k) {
    SCOPED_TRACE("k=" + std::to_string(k));
    const RealFft fft(k);
    const std::size_t n = std::size_t{1} << (k - 1);
    ASSERT_EQ(fft.plan().n(), n);
    const std::vector<float> frame = random_frame(2 * n, 100 + k);
    const Bins exact = doubled_dft(frame);
    double norm = 0;
    for (std::size_t j = 0; j <= n; ++j) {
      norm += exact.re[j] * exact.re[j] + exact.im[j] * exact.im[j];
    }
    norm = std::sqrt(norm);

    const Split first = forward(all[0], fft, frame);
    EXPECT_NEAR(first.re[0], exact.re[0], 1e-6 * norm) << "DC";
    EXPECT_NEAR(first.im[0], exact.re[n], 1e-6 * norm) << "Nyquist";
    EXPECT_NEAR(exact.im[0], 0.0, 1e-9 * norm);
    EXPECT_NEAR(exact.im[n], 0.0, 1e-9 * norm);
    for (std::size_t j = 1; j < n; ++j) {
      ASSERT_NEAR(first.re[j], exact.re[j], 1e-6 * norm) << j;
      ASSERT_NEAR(first.im[j], exact.im[j], 1e-6 * norm) << j;
    }
    for (std::size_t b = 1; b < all.size(); ++b) {
      const Split other = forward(all[b], fft, frame);
      for (std::size_t j = 0; j < n; ++j) {
        ASSERT_TRUE(same_bits(other.re[j], first.re[j]) && same_bits(other.im[j], first.im[j]))
            << all[b].name << " differs at " << j;
      }
    }
  }
}

TEST(RealFft, RefusesOrdersOutsideOneToTen) {
  for (std::uint32_t k : {0u, 11u, 32u, 64u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(k);
    try {
      RealFft fft(k);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Unsupported FFT length");
    }
  }
}

TEST(RealFft, KnownFramesGiveTheirSpectra) {
  for (const Build& build : builds()) {
    SCOPED_TRACE(build.name);
    // Two samples: the sum and the difference, doubled.
    {
      const RealFft fft(1);
      const Split out = forward(build, fft, {3.0f, 5.0f});
      EXPECT_EQ(out.re[0], 16.0f);
      EXPECT_EQ(out.im[0], -4.0f);
    }
    for (std::uint32_t k : {1u, 2u, 3u, 6u, 9u, 10u}) {
      SCOPED_TRACE(k);
      const RealFft fft(k);
      const std::size_t n = fft.plan().n();
      // A unit impulse at sample 0 is flat: 2 in every real part and at Nyquist, zero elsewhere.
      std::vector<float> impulse(2 * n, 0.0f);
      impulse[0] = 1.0f;
      const Split flat = forward(build, fft, impulse);
      EXPECT_EQ(flat.im[0], 2.0f);
      for (std::size_t j = 0; j < n; ++j) {
        ASSERT_EQ(flat.re[j], 2.0f) << j;
        if (j > 0) {
          ASSERT_EQ(flat.im[j], 0.0f) << j;
        }
      }
      // +1, -1, +1, ... has all its energy at Nyquist.
      std::vector<float> alternating(2 * n);
      for (std::size_t t = 0; t < 2 * n; ++t) alternating[t] = t % 2 == 0 ? 1.0f : -1.0f;
      const Split top = forward(build, fft, alternating);
      EXPECT_EQ(top.re[0], 0.0f);
      EXPECT_EQ(top.im[0], static_cast<float>(4 * n));
      for (std::size_t j = 1; j < n; ++j) {
        ASSERT_NEAR(top.re[j], 0.0f, 1e-9 * n) << j;
        ASSERT_NEAR(top.im[j], 0.0f, 1e-9 * n) << j;
      }
    }
  }
}

// At j = n/2 the post-step pairs Z[n/2] with itself and its twiddle is exactly (-0, -1), so the
// bin is exactly (2 Re Z, -2 Im Z) of the half-length complex transform of the split frame.
TEST(RealFft, MiddleBinIsTheHalfLengthBinExactly) {
  for (const Build& build : builds()) {
    for (std::uint32_t k : {2u, 5u, 9u, 10u}) {
      SCOPED_TRACE(build.name + " k=" + std::to_string(k));
      const RealFft fft(k);
      const std::size_t n = fft.plan().n();
      const std::vector<float> frame = random_frame(2 * n, 7 * k);
      const Split input = split(frame);
      std::vector<double> z_re(input.re.begin(), input.re.end());
      std::vector<double> z_im(input.im.begin(), input.im.end());
      fft_transform_scalar(fft.plan(), z_re.data(), z_im.data(), z_re.data(), z_im.data());
      const Split out = forward(build, fft, frame);
      EXPECT_TRUE(same_bits(out.re[n / 2], static_cast<float>(2 * z_re[n / 2])));
      EXPECT_TRUE(same_bits(out.im[n / 2], static_cast<float>(-2 * z_im[n / 2])));
    }
  }
}

}  // namespace
}  // namespace pimlet
