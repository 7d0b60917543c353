// One step of a model with six key/value caches of [2, 1, 1000, 16, 64] (49 MB of state): the engine's
// stateful runner, which binds the states in place and writes only the new rows, against a plain ONNX
// Runtime Run that copies the states into its inputs and the outputs back into the states.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "speech/engine/config.h"
#include "speech/engine/model_session.h"
#include "speech/engine/session_options.h"
#include "speech/engine/stateful_session.h"

namespace {

using namespace pimlet::pocket_tts;

constexpr int kThreads = 1;
// A row is 16 × 64 = 1024 floats, and a cache holds 2 blocks of 1000 rows. That is 2,048,000
// floats, about 8.2 MB, so six caches come to about 49 MB.
constexpr std::size_t kCaches = 6;
constexpr std::size_t kRow = 16 * 64;
constexpr std::size_t kCache = 2 * 1000 * kRow;

std::string model_path() {
  std::filesystem::path dir;
  // The model folder comes from PIMLET_TEST_MODELS when it is set and non-empty, otherwise from
  // .cache/pimlet/models under HOME. With neither variable set, the relative path
  // speech-onnx-r5/bench_six_caches.onnx is returned.
  if (const char* models = std::getenv("PIMLET_TEST_MODELS"); models != nullptr && *models != '\0') {
    dir = models;
  } else if (const char* home = std::getenv("HOME"); home != nullptr) {
    dir = std::filesystem::path(home) / ".cache" / "pimlet" / "models";
  }
  return (dir / "speech-onnx-r5" / "bench_six_caches.onnx").string();
}

std::unique_ptr<ModelSession> load() {
  auto options = make_session_options(Config{}, kThreads, "bench_six_caches");
  return create_model_session(ort_environment(), model_path(), options, "bench_six_caches");
}

void BM_StatefulSessionStep(benchmark::State& state) {
  auto model = load();
  // The runner is given only one input, the fresh rows of shape [2, 1, 1, 16, 64]. Unlike the
  // plain run below, no cache, x or step tensors are passed.
  StatefulSession runner(*model, true, false);
  std::vector<float> fresh(2 * kRow, 0.25f);
  const std::int64_t shape[5] = {2, 1, 1, 16, 64};
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<Ort::Value> inputs;
  // The tensor wraps `fresh`'s buffer, so `fresh` has to outlive `inputs`, which it does within
  // this function.
  inputs.push_back(Ort::Value::CreateTensor<float>(memory, fresh.data(), fresh.size(), shape, 5));
  for (auto _ : state) {
    auto out = runner.run(inputs);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_StatefulSessionStep)->Unit(benchmark::kMicrosecond);

void BM_PlainRunCopyingStates(benchmark::State& state) {
  auto model = load();
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<float> fresh(2 * kRow, 0.25f);
  const std::int64_t new_shape[5] = {2, 1, 1, 16, 64};
  const std::int64_t cache_shape[5] = {2, 1, 1000, 16, 64};
  const std::int64_t one[1] = {1};
  // The states as the caller keeps them, and the run's input buffers they are copied into.
  std::vector<std::vector<float>> caches(kCaches, std::vector<float>(kCache)), cache_in(kCaches, std::vector<float>(kCache));
  // Each cache also carries one float x and one int64 step, each passed as a one-element tensor.
  std::vector<float> xs(kCaches), xs_in(kCaches);
  std::vector<std::int64_t> steps(kCaches), steps_in(kCaches);
  for (auto _ : state) {
    // Inputs are rebuilt every step: the fresh rows first, then each cache's tensor, x and step, 1
    // + 3 × 6 = 19 tensors.
    std::vector<Ort::Value> inputs;
    inputs.push_back(Ort::Value::CreateTensor<float>(memory, fresh.data(), fresh.size(), new_shape, 5));
    for (std::size_t i = 0; i < kCaches; ++i) {
      // This full 8.2 MB copy per cache is the cost being compared against the runner's in-place
      // binding.
      std::memcpy(cache_in[i].data(), caches[i].data(), kCache * sizeof(float));
      xs_in[i] = xs[i];
      steps_in[i] = steps[i];
      inputs.push_back(Ort::Value::CreateTensor<float>(memory, cache_in[i].data(), kCache, cache_shape, 5));
      inputs.push_back(Ort::Value::CreateTensor<float>(memory, &xs_in[i], 1, one, 1));
      inputs.push_back(Ort::Value::CreateTensor<std::int64_t>(memory, &steps_in[i], 1, one, 1));
    }
    auto out = model->run(inputs);
    for (std::size_t i = 0; i < kCaches; ++i) {
      // Outputs come in threes per cache (new rows, x, step), so cache i's outputs sit at 3i, 3i +
      // 1 and 3i + 2.
      const float* rows = out[3 * i].GetTensorData<float>();
      // New rows go to slot step % 1000 in both 1000-row blocks. For example, step 1003 writes row
      // 3 of block 0 and row 1003 of the flat cache, which is row 3 of block 1.
      const std::size_t at = static_cast<std::size_t>(steps[i] % 1000);
      for (std::size_t block = 0; block < 2; ++block) {
        std::memcpy(caches[i].data() + (block * 1000 + at) * kRow, rows + block * kRow, kRow * sizeof(float));
      }
      xs[i] = out[3 * i + 1].GetTensorData<float>()[0];
      // The returned step is kept for the next iteration, both as its input and as its write slot.
      steps[i] = out[3 * i + 2].GetTensorData<std::int64_t>()[0];
    }
    benchmark::DoNotOptimize(caches);
  }
}
BENCHMARK(BM_PlainRunCopyingStates)->Unit(benchmark::kMicrosecond);

}  // namespace
