// The voice input's own networks at the process SIMD level: run once per "PIMLET_SIMD" value (scalar,
// sse2, avx2) to compare the builds.
//  - the Silero probe's work per 20 ms frame (two streams, about 1.25 chunks per frame) beside ONNX
//    Runtime running silero_vad_v5.onnx on one 512-sample chunk with one thread; "vs_onnxruntime" is
//    ONNX Runtime's time per chunk over ours;
//  - SmartTurnFeatures::compute on 8 s of audio.
// The weights are the set-up's blob (silero_vad_v5.bin in $PIMLET_TEST_MODELS or ~/.cache/pimlet/models).
#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "audio/simd_level.h"
#include "voice/smart_turn/smart_turn_features.h"
#include "voice/vad/native_voice_probe.h"
#include "voice/vad/silero_model.h"

namespace pimlet {
namespace {

std::filesystem::path models_dir() {
  // A set but empty PIMLET_TEST_MODELS is ignored.
  if (const char* dir = std::getenv("PIMLET_TEST_MODELS"); dir != nullptr && *dir != '\0') return dir;
  const char* home = std::getenv("HOME");
  // If HOME is unset, the cache path is resolved relative to the current directory.
  return std::filesystem::path(home ? home : ".") / ".cache" / "pimlet" / "models";
}

std::vector<float> blob() {
  // Reads exactly float_count raw floats in host byte order. A missing or short file leaves the
  // stream failed and throws; extra trailing bytes are ignored.
  std::ifstream in(models_dir() / "silero_vad_v5.bin", std::ios::binary);
  std::vector<float> v(SileroWeights::float_count);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  if (!in) throw std::runtime_error("silero_vad_v5.bin missing: run scripts/setup");
  return v;
}

// Input is a 0.3-amplitude sine at 0.07 rad per sample plus Gaussian noise (σ 0.05). The fixed
// seed means the probe and ONNX Runtime see the same samples on every run.
std::vector<float> speechlike(std::size_t n) {
  std::mt19937 rng(4);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = 0.3f * std::sin(0.07f * static_cast<float>(i)) + noise(rng);
  return v;
}

double ort_seconds_per_chunk() {
  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "bench");
  Ort::SessionOptions options;
  // Both thread counts are pinned to 1 so the comparison is single-threaded on both sides.
  options.SetIntraOpNumThreads(1);
  options.SetInterOpNumThreads(1);
  Ort::Session session(env, (models_dir() / "silero_vad_v5.onnx").c_str(), options);
  const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<float> input = speechlike(576);
  // The recurrent state is 2×1×128 = 256 zeroed floats. The output stateN is never copied back, so
  // every call starts from the same zero state.
  std::array<float, 256> state{};
  std::int64_t rate = 16'000;
  const std::array<std::int64_t, 2> input_shape{1, 576};
  const std::array<std::int64_t, 3> state_shape{2, 1, 128};
  const char* in_names[] = {"input", "state", "sr"};
  const char* out_names[] = {"output", "stateN"};
  auto run = [&] {
    // The tensors wrap the existing input, state and rate buffers rather than owning copies.
    // Passing shape nullptr with 0 dimensions makes the rate a scalar.
    std::array<Ort::Value, 3> in{Ort::Value::CreateTensor<float>(memory, input.data(), 576, input_shape.data(), 2),
                                 Ort::Value::CreateTensor<float>(memory, state.data(), 256, state_shape.data(), 3),
                                 Ort::Value::CreateTensor<std::int64_t>(memory, &rate, 1, nullptr, 0)};
    auto out = session.Run(Ort::RunOptions{nullptr}, in_names, in.data(), 3, out_names, 2);
    benchmark::DoNotOptimize(out[0].GetTensorData<float>()[0]);
  };
  // Twenty warm-up calls come first, then calls repeat until 200 ms of wall time have passed; the
  // result is mean seconds per call.
  for (int i = 0; i < 20; ++i) run();
  const auto start = std::chrono::steady_clock::now();
  int calls = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(200)) run(), ++calls;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
}

void BM_silero_probe_frame(benchmark::State& state) {
  const auto model = std::make_shared<const SileroModel>(blob());
  NativeVoiceProbe probe(model);
  const auto audio = speechlike(16'000 * 4);
  // Samples are 16 kHz, so a frame of 320 samples is 20 ms and time advances 20 per frame. The 4 s
  // buffer holds exactly 200 frames before `at` wraps to 0.
  std::size_t at = 0;
  double time = 0.0;
  std::int64_t frames = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (at + 320 > audio.size()) at = 0;
    time += 20.0;
    probe.update(audio.data() + at, 320, time);
    at += 320;
    ++frames;
  }
  // Time per chunk is wall time over frames × 1.25 chunks. For example, 1000 frames in 50 ms gives
  // 50 ms / 1250 = 40 µs. The benchmark loop's own overhead is included.
  const double ours_per_chunk =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / (frames * 1.25);
  state.counters["simd_level"] = static_cast<double>(simd_level());
  // A value above 1 means ONNX Runtime took longer per chunk than the native probe.
  state.counters["vs_onnxruntime"] = ort_seconds_per_chunk() / ours_per_chunk;
}
BENCHMARK(BM_silero_probe_frame);

void BM_smart_turn_features_8s(benchmark::State& state) {
  auto features = std::make_unique<SmartTurnFeatures>();
  // 128,000 samples at 16 kHz is the 8 s of audio being measured.
  const auto audio = speechlike(128'000);
  for (auto _ : state) benchmark::DoNotOptimize(features->compute(audio.data(), audio.size()));
  // Records the active SIMD level so that rows from separate PIMLET_SIMD runs can be told apart.
  state.counters["simd_level"] = static_cast<double>(simd_level());
}
BENCHMARK(BM_smart_turn_features_8s)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pimlet
