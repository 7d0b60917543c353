// The sound-event classifier on one 15,600-sample window of the full-width test model (the
// published network's channel widths, 32 to 1,024, with random weights): the whole classify, the
// front end and the network timed apart, as windows per second. The kernels follow the process SIMD
// level, which is fixed per process: run without PIMLET_SIMD, the program runs itself once per level
// ("scalar", "sse2", "avx2"). A session asks for a window at most every 300 ms.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "audio/simd_level.h"
#include "audio/yamnet/model.h"
#include "tests/support/sound_tflite_model.h"

namespace pimlet::yamnet {
namespace {

Model& full_width_model() {
  static const ModelSpec spec = parse_model_spec(test::serialize(test::sound_test_model(test::full_sound_widths(), 7)));
  static Model model(spec);
  return model;
}

std::vector<float> window_samples() {
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> d(-0.3f, 0.3f);
  std::vector<float> v(kWindowSamples);
  for (auto& x : v) x = d(rng);
  return v;
}

void report(benchmark::State& state) {
  state.counters["windows_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["level"] = static_cast<double>(simd_level());
  state.SetLabel(simd_level() == SimdLevel::avx2 ? "avx2" : simd_level() == SimdLevel::sse2 ? "sse2" : "scalar");
}

void BM_yamnet_classify(benchmark::State& state) {
  Model& model = full_width_model();
  const auto x = window_samples();
  for (auto _ : state) benchmark::DoNotOptimize(model.classify({x.data(), x.size()}).data);
  report(state);
}

void BM_yamnet_front_end(benchmark::State& state) {
  Model& model = full_width_model();
  const auto x = window_samples();
  model.classify({x.data(), x.size()});
  for (auto _ : state) {
    model.front_end();
    benchmark::ClobberMemory();
  }
  report(state);
}

void BM_yamnet_network(benchmark::State& state) {
  Model& model = full_width_model();
  const auto x = window_samples();
  model.classify({x.data(), x.size()});
  for (auto _ : state) {
    model.network();
    benchmark::ClobberMemory();
  }
  report(state);
}

BENCHMARK(BM_yamnet_classify)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_yamnet_front_end)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_yamnet_network)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pimlet::yamnet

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
  return 0;
}
