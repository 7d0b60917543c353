/*
 * Tests that yamnet::Model matches, bit for bit, ReferenceNetwork, a plain-loop interpreter of the
 * same ModelSpec. Every SIMD level is compared by running this binary again as a child with
 * PIMLET_SIMD set and reading its hex-encoded float bits. Other tests cover how waveforms of any
 * length are cut or padded, and that the mel-sum kernels round like one fused multiply-add. They
 * also check that the kernels' logarithms give the same bits as natural_log, and that natural_log
 * tracks std::log.
 */
#include "audio/yamnet/model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/real_fft.h"
#include "audio/simd_level.h"
#include "audio/yamnet/network_kernels.h"
#include "tests/support/bit_compare.h"
#include "tests/support/sound_tflite_model.h"
#include "tests/support/subprocess.h"
#include "tests/support/wav_file.h"

namespace pimlet {
namespace {

using test::bits;

// Parsed once and shared; the Model and ReferenceNetwork instances keep using it.
const yamnet::ModelSpec& small_spec() {
  static const yamnet::ModelSpec spec =
      yamnet::parse_model_spec(test::serialize(test::sound_test_model(test::small_sound_widths(), 11)));
  return spec;
}

// A plain interpreter of the spec: tensors in their natural layout, values minus zero points, SAME
// padding by bounds tests, the rounding rules of the network written out once more.
class ReferenceNetwork {
 public:
  // Keeps a reference, so the spec must outlive the network.
  explicit ReferenceNetwork(const yamnet::ModelSpec& s) : s_(s) {}

  // Inputs longer than 15600 samples keep their last 15600, and shorter ones get zeros in front.
  // Then come the front end, every layer, a mean over positions, the classifier and the logistic
  // function.
  std::vector<float> classify(std::vector<float> wave) const {
    if (wave.size() > 15600) wave.erase(wave.begin(), wave.end() - 15600);
    wave.insert(wave.begin(), 15600 - wave.size(), 0.0f);
    Tensor x = front_end(wave);
    for (const yamnet::LayerSpec& l : s_.layers) x = layer(l, x);
    const yamnet::LayerSpec& last = s_.layers.back();
    const float n = static_cast<float>(last.output_height * last.output_width);
    // One multiplier averages the integer sum over the n positions and moves it to the output
    // scale in the same step.
    const float mean_m = s_.mean_input_scale / (n * s_.mean_output_scale);
    const auto [mlo, mhi] = yamnet::activation_range(0, s_.mean_output_scale, s_.mean_output_zero_point);
    const std::size_t f = last.output_channels;
    std::vector<std::int32_t> pooled(f);
    for (std::size_t k = 0; k < f; ++k) {
      std::int32_t sum = 0;
      // Values are stored position by position with channels innermost, so channel k of position p
      // is at p * f + k.
      for (std::size_t p = 0; p < x.h * x.w; ++p) sum += x.v[p * f + k];
      pooled[k] = quantize(sum, mean_m, mlo, mhi);
    }
    const float cm = s_.classifier_weight_scale * s_.classifier_input_scale / s_.classifier_output_scale;
    std::vector<float> scores(521);
    for (int o = 0; o < 521; ++o) {
      std::int32_t acc = s_.classifier_bias[o];
      for (std::size_t k = 0; k < f; ++k) acc += s_.classifier_weights[o * f + k] * pooled[k];
      // Clamps the value minus the zero point to the int8 range, then adds the zero point back to
      // get the stored int8 value.
      const std::int32_t q =
          quantize(acc, cm, -128.0f - s_.classifier_output_zero_point, 127.0f - s_.classifier_output_zero_point) +
          s_.classifier_output_zero_point;
      const float xq = static_cast<float>(q - s_.logistic_input_zero_point) * s_.logistic_input_scale;
      // The logistic function runs in double. Its result is divided by the output scale, rounded
      // half to even, clamped to int8 and turned back into a float score.
      const double v = 1.0 / (std::exp(-static_cast<double>(xq)) + 1.0) / s_.logistic_output_scale;
      const double r = std::clamp(std::nearbyint(v) + s_.logistic_output_zero_point, -128.0, 127.0);
      scores[o] =
          static_cast<float>(static_cast<std::int32_t>(r) - s_.logistic_output_zero_point) * s_.logistic_output_scale;
    }
    return scores;
  }

 private:
  // Holds values minus their zero point. at returns 0 outside the tensor, which acts as SAME
  // padding with the zero point.
  struct Tensor {
    std::size_t h = 0, w = 0, c = 0;
    std::vector<std::int32_t> v;
    std::int32_t at(std::int64_t r, std::int64_t col, std::size_t k) const {
      if (r < 0 || col < 0 || r >= static_cast<std::int64_t>(h) || col >= static_cast<std::int64_t>(w)) return 0;
      return v[(r * w + col) * c + k];
    }
  };

  // Clamps before rounding. nearbyint uses the current rounding mode, which by default sends
  // halves to even: 2.5 gives 2.
  static std::int32_t quantize(std::int32_t acc, float m, float lo, float hi) {
    return static_cast<std::int32_t>(std::nearbyint(std::clamp(static_cast<float>(acc) * m, lo, hi)));
  }

  Tensor front_end(const std::vector<float>& x) const {
    RealFft fft(9);
    std::vector<std::vector<float>> spec(96, std::vector<float>(257));
    for (int t = 0; t < 96; ++t) {
      float re[256] = {}, im[256] = {};
      // Even samples go into re and odd samples into im: 200 pairs, zero-filled up to 256. Frames
      // are 400 samples apart by 160, so frame 95 ends at 160 × 95 + 400 = 15600.
      for (int j = 0; j < 200; ++j) {
        re[j] = s_.window[2 * j] * x[160 * t + 2 * j];
        im[j] = s_.window[2 * j + 1] * x[160 * t + 2 * j + 1];
      }
      fft.forward(re, im);
      // Slot 0 carries two bins: re[0] gives bin 0 and im[0] gives bin 256.
      spec[t][0] = static_cast<float>(std::sqrt(static_cast<double>(re[0]) * re[0]));
      spec[t][256] = static_cast<float>(std::sqrt(static_cast<double>(im[0]) * im[0]));
      for (int j = 1; j < 256; ++j)
        spec[t][j] =
            static_cast<float>(std::sqrt(static_cast<double>(re[j]) * re[j] + static_cast<double>(im[j]) * im[j]));
    }
    Tensor patch{96, 64, 1, std::vector<std::int32_t>(96 * 64)};
    const float inv = 1.0f / s_.feature_scale;
    const auto [lo, hi] = yamnet::activation_range(0, s_.feature_scale, s_.feature_zero_point);
    for (int b = 0; b < 64; ++b) {
      const float* row = s_.mel_weights.get() + b * 257;
      // Each sum covers only the span from the first to the last nonzero weight. An all-zero band
      // would make these loops run off the row, and the Model refuses such bands when it compiles.
      int first = 0, last = 256;
      while (row[first] == 0.0f) ++first;
      while (row[last] == 0.0f) --last;
      for (int t = 0; t < 96; ++t) {
        float acc = s_.mel_bias[b];
        // Adds bins in increasing order, starting from the bias, with one fused multiply-add per
        // bin, so rounding matches the kernels.
        for (int j = first; j <= last; ++j) acc = std::fmaf(spec[t][j], row[j] * 0.5f, acc);
        // A negative sum gives NaN, which becomes 0. A zero sum gives negative infinity, which the
        // clamp raises to lo.
        float v = static_cast<float>(std::log(static_cast<double>(acc))) * inv;
        if (std::isnan(v)) v = 0.0f;
        patch.v[t * 64 + b] = static_cast<std::int32_t>(std::nearbyint(std::clamp(v, lo, hi)));
      }
    }
    return patch;
  }

  // Only layers that are not depthwise and have more than one input channel are 1 × 1. The stem
  // has one input channel and keeps a 3 × 3 kernel.
  Tensor layer(const yamnet::LayerSpec& l, const Tensor& in) const {
    Tensor out{l.output_height, l.output_width, l.output_channels, {}};
    out.v.resize(out.h * out.w * out.c);
    const auto s = static_cast<std::int64_t>(l.stride);
    const bool pointwise = !l.depthwise && l.input_channels > 1;
    const std::int64_t k = pointwise ? 1 : 3;
    const auto pad = [&](std::size_t i, std::size_t o) {
      // Total padding is max(0, (o - 1) · s + k - i), and the top or left side gets half of it,
      // rounded down. For i = 96, o = 48, s = 2, k = 3 the total is 1, so the top gets 0 and the
      // extra row falls at the bottom.
      return std::max<std::int64_t>(0, (static_cast<std::int64_t>(o) - 1) * s + k - static_cast<std::int64_t>(i)) / 2;
    };
    const std::int64_t pt = pad(in.h, out.h), pl = pad(in.w, out.w);
    const auto [lo, hi] = yamnet::activation_range(l.activation, l.output_scale, l.output_zero_point);
    for (std::size_t r = 0; r < out.h; ++r)
      for (std::size_t c = 0; c < out.w; ++c)
        for (std::size_t o = 0; o < out.c; ++o) {
          std::int32_t acc = l.bias[o];
          for (std::int64_t ky = 0; ky < k; ++ky)
            for (std::int64_t kx = 0; kx < k; ++kx) {
              const std::int64_t y = static_cast<std::int64_t>(r) * s + ky - pt;
              const std::int64_t xx = static_cast<std::int64_t>(c) * s + kx - pl;
              if (l.depthwise) {
                // Depthwise weights are laid out as [ky][kx][channel]. Other layers use
                // [output][ky][kx][input].
                acc += l.weights[(ky * 3 + kx) * in.c + o] * in.at(y, xx, o);
              } else {
                for (std::size_t i = 0; i < in.c; ++i)
                  acc += l.weights[((o * k + ky) * k + kx) * in.c + i] * in.at(y, xx, i);
              }
            }
          // Each output channel has its own multiplier, from its own weight scale.
          const float m = l.weight_scales[o] * l.input_scale / l.output_scale;
          out.v[(r * out.w + c) * out.c + o] = quantize(acc, m, lo, hi);
        }
    return out;
  }

  const yamnet::ModelSpec& s_;
};

// A fixed seed gives the same samples on every run and in every process.
std::vector<float> noise(std::size_t n, std::uint32_t seed, float amplitude) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-amplitude, amplitude);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// The inputs every SIMD level classifies: noise at two loudnesses, a tone, the spoken clips, silence.
std::vector<std::vector<float>> level_inputs() {
  // The 20000-sample input tests the cut to the last 15600 samples.
  std::vector<std::vector<float>> inputs{noise(15600, 1, 0.3f), noise(20000, 2, 0.02f)};
  std::vector<float> tone(15600);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.4f * std::sin(0.11f * static_cast<float>(i));
  inputs.push_back(tone);
  for (const auto& clip : test::speech_clips()) inputs.push_back(clip.samples);
  // An empty input stands for silence and must come last; the child's log-mel line depends on
  // that.
  inputs.emplace_back();
  return inputs;
}

// Prints each float as its 32 raw bits in hex, so comparisons are exact and tell 0 from -0 and
// NaNs apart. A 12-character buffer holds 8 digits and the terminator.
std::string hex_line(const float* v, std::size_t n) {
  std::string line;
  char buf[12];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%08x", bits(v[i]));
    line += buf;
  }
  return line;
}

// Prints the level line, one scores line per input, and finally the log-mel of the last input.
TEST(YamnetModelChild, Report) {
  if (!test::in_child()) GTEST_SKIP() << "runs only as a child of YamnetModel.EveryLevelMatchesTheReference";
  yamnet::ModelPtr model(new yamnet::Model(small_spec()));
  std::printf("level=%d\n", static_cast<int>(simd_level()));
  for (const auto& input : level_inputs()) {
    const yamnet::View scores = model->classify({input.data(), input.size()});
    std::printf("scores=%s\n", hex_line(scores.data, scores.count).c_str());
  }
  // The last input was silence.
  std::printf("logmel=%s\n", hex_line(model->log_mel().data(), model->log_mel().size()).c_str());
}

TEST(YamnetModel, EveryLevelMatchesTheReference) {
  const yamnet::ModelSpec& spec = small_spec();
  const ReferenceNetwork reference(spec);
  std::vector<std::string> expected;
  for (const auto& input : level_inputs()) {
    auto scores = reference.classify(input);
    expected.push_back(hex_line(scores.data(), scores.size()));
    // The test model spreads its scores: a broken layer would show as one value everywhere.
    std::sort(scores.begin(), scores.end());
    // At least 31 distinct values among the 521 scores.
    EXPECT_GT(std::unique(scores.begin(), scores.end()) - scores.begin(), 30);
  }
  std::vector<float> silence_log(64 * 96);
  // With no input, every spectrum bin is 0, so each band sum is just its bias. The log-mel holds
  // log(bias) in all 96 frames of that band, band by band.
  for (int b = 0; b < 64; ++b)
    std::fill_n(silence_log.begin() + b * 96, 96, static_cast<float>(std::log(static_cast<double>(spec.mel_bias[b]))));
  const std::string silence_line = hex_line(silence_log.data(), silence_log.size());

  std::vector<std::pair<std::string, int>> levels = {{"scalar", 0}, {"sse2", 1}};
  // Scalar and SSE2 always run. AVX2 runs only when the processor supports it.
  if (cpu_simd_level() == SimdLevel::avx2) levels.push_back({"avx2", 2});
  for (const auto& [name, number] : levels) {
    const auto r = test::run_self({"--gtest_filter=YamnetModelChild.Report"}, {{"PIMLET_SIMD", name}});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    std::istringstream lines(r.output);
    std::vector<std::string> scores;
    std::string line, log_mel;
    int level = -1;
    while (std::getline(lines, line)) {
      // Lines are told apart by their prefix, and anything else printed is ignored.
      if (line.rfind("scores=", 0) == 0) scores.push_back(line.substr(7));
      if (line.rfind("logmel=", 0) == 0) log_mel = line.substr(7);
      if (line.rfind("level=", 0) == 0) level = std::stoi(line.substr(6));
    }
    EXPECT_EQ(level, number);
    ASSERT_EQ(scores.size(), expected.size()) << name;
    // Each level must reproduce the reference's bits for every input.
    for (std::size_t i = 0; i < scores.size(); ++i) EXPECT_EQ(scores[i], expected[i]) << name << " input " << i;
    EXPECT_EQ(log_mel, silence_line) << name;
  }
  // The scores are not a constant: the inputs tell apart.
  EXPECT_NE(expected[0], expected[2]);
  EXPECT_NE(expected[0], expected.back());
}

TEST(YamnetModel, WaveformWindow) {
  yamnet::ModelPtr model(new yamnet::Model(small_spec()));
  const auto run = [&](const std::vector<float>& w) {
    // An empty vector is passed as a null pointer with count 0, which must be accepted.
    const yamnet::View v = model->classify({w.empty() ? nullptr : w.data(), w.size()});
    return std::vector<float>(v.data, v.data + v.count);
  };
  const std::vector<float> long_input = noise(20000, 9, 0.25f);
  // Only the last 15600 samples count.
  EXPECT_EQ(run(long_input), run(std::vector<float>(long_input.end() - 15600, long_input.end())));

  const std::vector<float> short_input = noise(100, 10, 0.25f);
  std::vector<float> padded(15500, 0.0f);
  padded.insert(padded.end(), short_input.begin(), short_input.end());
  // A short input scores like the same samples with zeros in front: 15500 + 100 = 15600.
  EXPECT_EQ(run(short_input), run(padded));

  const std::vector<float> silence = run({});
  EXPECT_EQ(silence, run(std::vector<float>(15600, 0.0f)));
  // Scores after a loud input do not leak into the silence that follows.
  run(noise(15600, 12, 0.9f));
  EXPECT_EQ(silence, run({}));
  ASSERT_EQ(silence.size(), 521u);

  try {
    // A null pointer with a nonzero count is refused.
    model->classify({nullptr, 5});
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "invalid waveform");
  }
  // Non-finite samples give scores, not a fault (NaN log-mel values quantize to 0).
  std::vector<float> hostile = noise(15600, 13, 0.5f);
  hostile[4000] = std::numeric_limits<float>::infinity();
  hostile[9000] = std::numeric_limits<float>::quiet_NaN();
  for (const float s : run(hostile)) EXPECT_TRUE(std::isfinite(s));
}

// The fused multiply-add of the mel sums, emulated by the scalar and SSE2 builds, against the
// correctly rounded std::fmaf (the AVX2 build uses the processor's instruction). Sums kept in [1, 2)
// so that one unit of the sum shows in its logarithm.
TEST(YamnetModel, MelSumsRoundLikeFusedMultiplyAdd) {
  // Seed 21 makes the random bands and the tie counts below the same on every run.
  std::mt19937 rng(21);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> spectrum(257 * 96, 0.0f), weights, bias(64);
  std::vector<std::uint16_t> first(64), length(64), offset(64);
  int halfway = 0, corrected = 0;
  for (int b = 0; b < 64; ++b) {
    // Bands start 4 bins apart and span at most 4 bins, so they never overlap. The spectrum here
    // is stored bin by bin, with 96 frames per bin.
    first[b] = static_cast<std::uint16_t>(4 * b);
    // Each band's weights sit one after another in a shared vector, from offset[b].
    offset[b] = static_cast<std::uint16_t>(weights.size());
    // 1 + k · 2^-23 with k < 2^22 puts the bias in [1, 1.5) on the float grid.
    bias[b] = 1.0f + std::ldexp(static_cast<float>(rng() % (1u << 22)), -23);
    if (b % 2 == 0) {
      // Random spans of 1 to 4 bins.
      length[b] = static_cast<std::uint16_t>(1 + rng() % 4);
      for (int j = 0; j < length[b]; ++j) {
        weights.push_back(0.05f * unit(rng));
        for (int t = 0; t < 96; ++t) spectrum[(first[b] + j) * 96 + t] = 4.0f * unit(rng);
      }
      continue;
    }
    // Two bins: the first leaves a different sum in each frame, the second adds a product that is
    // within a quarter of a double's unit of an odd multiple of 2^-24, which puts the double sum exactly
    // halfway between two floats; the part lost to the double sum then decides the rounding.
    // Every fourth band has an exact tie instead, which rounds to even.
    length[b] = 2;
    const float w1 = 0.05f * unit(rng);
    float w2 = 0.0f, s2 = 0.0f;
    while (true) {
      // An odd multiple of 2^-24, from 1 · 2^-24 to 15 · 2^-24. Added to a float in [1, 2), whose
      // spacing is 2^-23, it lands halfway between two floats.
      const double target = std::ldexp(2.0 * (rng() % 8) + 1.0, -24);
      if (b % 4 == 3) {
        // With w2 = 2^-10, s2 · w2 equals the target exactly, so the tie is exact.
        w2 = std::ldexp(1.0f, -10);
        s2 = static_cast<float>(target / w2);
        break;
      }
      w2 = std::ldexp(1.0f + unit(rng), -10);
      s2 = static_cast<float>(target / w2);
      // A product of two floats is exact in double, so r is the exact distance of the product from
      // the target.
      const double r = static_cast<double>(s2) * w2 - target;
      // Keeps only products that are off by a nonzero amount under 2^-54. The double sum loses
      // that part and sits exactly halfway. A correctly rounded fma uses the sign of r, while
      // rounding the double again goes to even.
      if (r != 0 && std::fabs(r) < 0x1p-54) break;
    }
    weights.push_back(w1);
    weights.push_back(w2);
    for (int t = 0; t < 96; ++t) {
      spectrum[first[b] * 96 + t] = 4.0f * unit(rng);
      spectrum[(first[b] + 1) * 96 + t] = s2;
      const float acc1 = std::fmaf(spectrum[first[b] * 96 + t], w1, bias[b]);
      const double sum = static_cast<double>(s2) * w2 + acc1;
      const float f = static_cast<float>(sum);
      // g is the float next to f on the side where the sum lies.
      const float g = std::nextafter(f, sum > f ? 4.0f : 0.0f);
      if (sum != f && (static_cast<double>(f) + g) * 0.5 == sum) {
        ++halfway;
        if (f != std::fmaf(s2, w2, acc1)) ++corrected;
      }
    }
  }
  // The counts show that the data really reaches halfway sums, and cases where rounding twice
  // would go wrong.
  ASSERT_GT(halfway, 2500);
  ASSERT_GT(corrected, 300);  // cases where rounding the double sum once more would be wrong

  std::vector<float> expected(64 * 96);
  for (int b = 0; b < 64; ++b)
    for (int t = 0; t < 96; ++t) {
      float acc = bias[b];
      for (int j = 0; j < length[b]; ++j)
        acc = std::fmaf(spectrum[(first[b] + j) * 96 + t], weights[offset[b] + j], acc);
      // The expected values use std::fmaf in bin order and then natural_log.
      expected[b * 96 + t] = static_cast<float>(yamnet::natural_log(acc));
    }

  using MelFn = void (*)(const yamnet::MelArgs&);
  std::vector<test::SimdBuild<MelFn>> builds{{"scalar", yamnet::mel_log_scalar}, {"sse2", yamnet::mel_log_sse2}};
  // The fma build needs both AVX2 and the processor's FMA support.
  if (cpu_simd_level() == SimdLevel::avx2 && (__builtin_cpu_supports("fma") != 0))
    builds.push_back({"fma", yamnet::mel_log_fma});
  for (const auto& build : builds) {
    // Filled with -1 so that any entry the kernel skips shows up as a mismatch.
    std::vector<float> log_mel(64 * 96, -1.0f);
    // Holds 96 frames × 64 bands with a one-element zero border: 98 × 66 entries, frame-major, so
    // frame t and band b sit at (t + 1) · 66 + b + 1.
    std::vector<std::int16_t> patch(98 * 66, 0);
    const yamnet::MelArgs args{spectrum.data(), weights.data(), first.data(), length.data(),
                               offset.data(),   bias.data(),    20.0f,        -128.0f,
                               127.0f,          log_mel.data(), patch.data()};
    build.impl(args);
    int mismatches = 0;
    for (int i = 0; i < 64 * 96; ++i)
      if (bits(log_mel[i]) != bits(expected[i]) && ++mismatches < 5)
        ADD_FAILURE() << build.name << " band " << i / 96 << " frame " << i % 96;
    EXPECT_EQ(mismatches, 0) << build.name;
    // The quantized patch: log x 20, rounded half to even, inside a zero border.
    EXPECT_EQ(patch[(5 + 1) * 66 + 7 + 1], static_cast<std::int16_t>(std::nearbyint(expected[7 * 96 + 5] * 20.0f)));
    EXPECT_EQ(patch[0], 0);
  }
}

// Band sums straight from the bias: the vector logarithms against natural_log on the values that
// pick each of its paths, and on those the vector builds hand back to it.
TEST(YamnetModel, MelLogarithmLanes) {
  const float inf = std::numeric_limits<float>::infinity();
  // Values at and next to 1, on either side of √2 and √½, powers of two, subnormals, zeros, a
  // negative value, infinities and NaN.
  std::vector<float> bias = {1.0f,
                             std::nextafter(1.0f, 2.0f),
                             std::nextafter(1.0f, 0.0f),
                             1.0f + 0x1p-21f,
                             1.0f - 0x1p-22f,
                             1.41421354f,
                             1.41421366f,
                             0.70710677f,
                             0.7071068f,
                             2.0f,
                             0.5f,
                             1e-40f,
                             1.4e-45f,
                             3.4e38f,
                             1e-30f,
                             0.0f,
                             -0.0f,
                             -1.0f,
                             inf,
                             -inf,
                             std::numeric_limits<float>::quiet_NaN(),
                             1.5f,
                             0.75f,
                             1.2f};
  std::mt19937 rng(3);
  // Fills the rest with values in [1, 2) scaled by 2^e, where e runs from -30 to 29.
  while (bias.size() < 64)
    bias.push_back(
        std::ldexp(std::uniform_real_distribution<float>(1.0f, 2.0f)(rng), static_cast<int>(rng() % 60) - 30));
  std::vector<float> spectrum(257 * 96, 0.0f), weights(64, 0.0f);
  // Every band reads bin 0 with its own zero weight and length 1, so each band sum is its bias.
  std::vector<std::uint16_t> first(64, 0), length(64, 1), offset(64);
  for (int b = 0; b < 64; ++b) offset[b] = static_cast<std::uint16_t>(b);
  using MelFn = void (*)(const yamnet::MelArgs&);
  std::vector<test::SimdBuild<MelFn>> builds{{"scalar", yamnet::mel_log_scalar}, {"sse2", yamnet::mel_log_sse2}};
  if (cpu_simd_level() == SimdLevel::avx2 && (__builtin_cpu_supports("fma") != 0))
    builds.push_back({"fma", yamnet::mel_log_fma});
  for (const auto& build : builds) {
    std::vector<float> log_mel(64 * 96);
    std::vector<std::int16_t> patch(98 * 66, 0);
    build.impl({spectrum.data(), weights.data(), first.data(), length.data(), offset.data(), bias.data(), 1.0f, -128.0f,
                127.0f, log_mel.data(), patch.data()});
    for (int b = 0; b < 64; ++b) {
      const float expected = static_cast<float>(yamnet::natural_log(bias[b]));
      // Checks every 13th frame: 0, 13, … 91.
      for (int t = 0; t < 96; t += 13) {
        const float y = log_mel[b * 96 + t];
        // NaN results are compared by isnan, not by bits, and a NaN must give 0 in the patch.
        if (std::isnan(expected)) {
          EXPECT_TRUE(std::isnan(y)) << build.name << " " << bias[b];
          EXPECT_EQ(patch[(t + 1) * 66 + b + 1], 0) << build.name << " " << bias[b];
        } else {
          EXPECT_EQ(bits(y), bits(expected)) << build.name << " " << bias[b];
        }
      }
    }
  }
}

TEST(YamnetModel, NaturalLog) {
  const double cases[] = {1.0, 2.0, 0.5, 1e-30, 3.4e38, 1.0 + 1e-7, 0.999999, 1.4e-45, 12345.678};
  for (const double x : cases) {
    const double y = yamnet::natural_log(x);
    // Relative error within 1e-15, and the result rounds to the same float as std::log.
    EXPECT_NEAR(y, std::log(x), std::fabs(std::log(x)) * 1e-15 + 1e-300) << x;
    EXPECT_EQ(static_cast<float>(y), static_cast<float>(std::log(x))) << x;
  }
  // Zero, negative values, NaN and infinity give the same special results as std::log.
  EXPECT_EQ(yamnet::natural_log(0.0), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(yamnet::natural_log(-1.0)));
  EXPECT_TRUE(std::isnan(yamnet::natural_log(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_EQ(yamnet::natural_log(std::numeric_limits<double>::infinity()), std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace pimlet
