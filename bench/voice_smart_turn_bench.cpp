// One SmartTurn probe (features of 8 s and the network) through the ggml network on the CPU with 4
// threads, and through ONNX Runtime with its own thread count, on the set-up's random-weight model
// (smart-turn/random.onnx in $PIMLET_TEST_MODELS or ~/.cache/pimlet/models), in the same run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "voice/smart_turn/smart_turn_ggml.h"
#include "voice/smart_turn/smart_turn_onnx.h"

namespace pimlet {
namespace {

std::string model_path() {
  std::filesystem::path dir;
  if (const char* models = std::getenv("PIMLET_TEST_MODELS"); models != nullptr && *models != '\0') {
    dir = models;
  } else {
    const char* home = std::getenv("HOME");
    dir = std::filesystem::path(home ? home : ".") / ".cache" / "pimlet" / "models";
  }
  return (dir / "smart-turn" / "random.onnx").string();
}

std::vector<float> turn_audio() {
  std::vector<float> v(128'000);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  return v;
}

void BM_smart_turn_probe_ggml_cpu(benchmark::State& state) {
  auto model = SmartTurnGgml::load(model_path(), "CPU", 4);
  const auto audio = turn_audio();
  for (auto _ : state) benchmark::DoNotOptimize(model->score(audio.data(), audio.size(), nullptr));
  state.counters["threads"] = 4;
}
BENCHMARK(BM_smart_turn_probe_ggml_cpu)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_smart_turn_probe_onnxruntime(benchmark::State& state) {
  const unsigned threads = smart_turn_onnx_threads();
  auto model = SmartTurnOnnx::create(model_path(), threads);
  const auto audio = turn_audio();
  for (auto _ : state) benchmark::DoNotOptimize(model->score(audio.data(), audio.size(), nullptr));
  state.counters["threads"] = threads;
}
BENCHMARK(BM_smart_turn_probe_onnxruntime)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace pimlet
