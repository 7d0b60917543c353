// The music-beat analysis on 8 s (128,000 samples) of click tracks at 90 and 120 BPM and of a
// synthetic drum loop at 110 BPM, side by side with aubio's tempo tracker on the same audio in the
// same run: time per analysis and the BPM each finds ("bpm"). The tempo kernels follow the process
// SIMD level, fixed per process: run without PIMLET_SIMD, the program runs itself once per level.
#include <aubio/aubio.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "audio/simd_level.h"
#include "voice/sound/tempo.h"

namespace pimlet {
namespace {

constexpr std::size_t kSamples = 128'000;

std::vector<float> click_track(double bpm) {
  std::vector<float> x(kSamples, 0.0f);
  const double period = 60.0 / bpm * 16'000;
  for (double t = 480; t < kSamples; t += period)
    for (std::size_t i = 0; i < 400 && static_cast<std::size_t>(t) + i < kSamples; ++i)
      x[static_cast<std::size_t>(t) + i] +=
          0.6f * std::exp(-static_cast<float>(i) / 80.0f) * (i % 2 == 0 ? 1.0f : -1.0f);
  return x;
}

// Kick on beats 1 and 3, snare on 2 and 4, closed hi-hat on every eighth, at 110 BPM.
std::vector<float> drum_loop() {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  std::vector<float> x(kSamples, 0.0f);
  const double beat = 60.0 / 110 * 16'000;
  for (int eighth = 0; eighth * beat / 2 < kSamples; ++eighth) {
    const auto start = static_cast<std::size_t>(eighth * beat / 2);
    const int b = eighth / 2;
    for (std::size_t i = 0; i < 3'000 && start + i < kSamples; ++i) {
      const float t = static_cast<float>(i) / 16'000.0f;
      float v = 0.1f * noise(rng) * std::exp(-t * 120.0f);  // hi-hat
      if (eighth % 2 == 0 && b % 2 == 0) v += 0.7f * std::sin(2.0f * 3.14159265f * 55.0f * t) * std::exp(-t * 18.0f);
      if (eighth % 2 == 0 && b % 2 == 1) v += 0.4f * noise(rng) * std::exp(-t * 30.0f);
      x[start + i] += v;
    }
  }
  return x;
}

const std::vector<float>& signal(int which) {
  static const std::vector<float> signals[3] = {click_track(90), click_track(120), drum_loop()};
  return signals[which];
}

const char* signal_name(int which) { return which == 0 ? "clicks 90" : which == 1 ? "clicks 120" : "drums 110"; }

const char* level_name() {
  return simd_level() == SimdLevel::avx2 ? "avx2" : simd_level() == SimdLevel::sse2 ? "sse2" : "scalar";
}

void BM_tempo_analyse(benchmark::State& state) {
  const auto& x = signal(static_cast<int>(state.range(0)));
  Tempo tempo(kSamples);
  TempoResult r;
  for (auto _ : state) {
    r = tempo.analyse(x.data(), x.size());
    benchmark::DoNotOptimize(r);
  }
  state.counters["bpm"] = r.ok ? r.bpm : 0.0;
  state.counters["confidence"] = r.confidence;
  state.SetLabel(std::string(signal_name(static_cast<int>(state.range(0)))) + ", " + level_name());
}

// aubio's beat tracker over the whole signal in hops of 128 samples (window 256): at 16 kHz its usual
// hop of 512 gives too few frames per second for its tempo range and halves the tempo.
double aubio_bpm(const std::vector<float>& x) {
  constexpr uint_t hop = 128;
  aubio_tempo_t* tracker = new_aubio_tempo("default", 2 * hop, hop, 16'000);
  fvec_t* in = new_fvec(hop);
  fvec_t* out = new_fvec(1);
  for (std::size_t at = 0; at + hop <= x.size(); at += hop) {
    for (uint_t i = 0; i < hop; ++i) in->data[i] = x[at + i];
    aubio_tempo_do(tracker, in, out);
  }
  const double bpm = aubio_tempo_get_bpm(tracker);
  del_fvec(out);
  del_fvec(in);
  del_aubio_tempo(tracker);
  return bpm;
}

void BM_aubio_tempo(benchmark::State& state) {
  const auto& x = signal(static_cast<int>(state.range(0)));
  double bpm = 0;
  for (auto _ : state) benchmark::DoNotOptimize(bpm = aubio_bpm(x));
  state.counters["bpm"] = bpm;
  state.SetLabel(signal_name(static_cast<int>(state.range(0))));
}

BENCHMARK(BM_tempo_analyse)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_aubio_tempo)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pimlet

int main(int argc, char** argv) {
  if (std::getenv("PIMLET_SIMD") == nullptr) {
    std::string args;
    for (int i = 1; i < argc; ++i) args += " '" + std::string(argv[i]) + "'";
    int status = 0;
    for (const char* level : {"scalar", "sse2", "avx2"}) {
      std::printf("--- PIMLET_SIMD=%s\n", level);
      std::fflush(stdout);
      status |= std::system(("PIMLET_SIMD=" + std::string(level) + " '" + argv[0] + "'" + args).c_str());
    }
    return status == 0 ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  aubio_cleanup();
  return 0;
}
