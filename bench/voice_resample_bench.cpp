// The voice prompt resampler on 30 s of 48 kHz audio to 24 kHz against libsoxr (high quality) in the
// same run; the counters report the largest and the RMS difference between the two outputs.
#include <benchmark/benchmark.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "speech/engine/voice_audio.h"

namespace {

std::vector<float> prompt() {
  std::vector<float> x(30 * 48000);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    x[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t) + 0.2 * std::sin(2 * M_PI * 3100 * t) +
                              0.05 * std::sin(2 * M_PI * 9000 * t));
  }
  return x;
}

std::vector<float> soxr_resample(const std::vector<float>& x) {
  std::vector<float> y(x.size() / 2 + 64);
  std::size_t done = 0;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_oneshot(48000, 24000, 1, x.data(), x.size(), nullptr, y.data(), y.size(), &done, &io, &quality, nullptr);
  y.resize(done);
  return y;
}

void BM_PocketResample(benchmark::State& state) {
  const auto x = prompt();
  std::vector<float> y;
  for (auto _ : state) {
    y = pimlet::pocket_tts::resample(x, 48000.0);
    benchmark::DoNotOptimize(y.data());
  }
  // Compared away from the ends, where the two treat the missing neighbours differently.
  const auto peer = soxr_resample(x);
  double worst = 0, sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 1000; i + 1000 < std::min(y.size(), peer.size()); ++i, ++n) {
    const double d = static_cast<double>(y[i]) - peer[i];
    worst = std::max(worst, std::fabs(d));
    sum += d * d;
  }
  state.counters["max_diff"] = worst;
  state.counters["rms_diff"] = std::sqrt(sum / static_cast<double>(n));
}
BENCHMARK(BM_PocketResample)->Unit(benchmark::kMillisecond);

void BM_SoxrResample(benchmark::State& state) {
  const auto x = prompt();
  for (auto _ : state) benchmark::DoNotOptimize(soxr_resample(x));
}
BENCHMARK(BM_SoxrResample)->Unit(benchmark::kMillisecond);

}  // namespace
