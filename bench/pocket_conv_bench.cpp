// The convolution operators of the "pockettts" domain at decoder streaming shapes (blocks of 1 and 15
// frames) against ONNX Runtime's own ConvTranspose and Conv followed by Elu on the same shapes and
// intra-op threads. The build level is fixed per process, so the program runs the peers itself and
// then runs itself again once per level (0, 1, 2).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "speech/engine/config.h"
#include "speech/engine/engine_settings.h"
#include "speech/engine/model_session.h"
#include "speech/engine/session_options.h"
#include "speech/ops/pocket_ops.h"

namespace {

using namespace pimlet::pocket_tts;

// Intra-op thread count given to every session in this file, for the custom operators and the ONNX
// Runtime peers alike, so both sides are timed on the same number of threads.
constexpr int kThreads = 4;
// A decoder upsampling layer (stride 8) and a convolution of kernel 3 between two of them.
constexpr std::int64_t kC = 512, kO = 256, kS = 8, kCin = 256, kCout = 256, kK = 3;

// Looks in PIMLET_TEST_MODELS when it is set and non-empty, otherwise in
// HOME/.cache/pimlet/models. If neither is set, the folder stays empty and the result is the
// relative path "speech-onnx-r5/<name>.onnx". For example, with HOME=H and name
// "conv_elu_standard", the result is H/.cache/pimlet/models/speech-onnx-r5/conv_elu_standard.onnx.
std::string model_path(const std::string& name) {
  std::filesystem::path dir;
  if (const char* models = std::getenv("PIMLET_TEST_MODELS"); models != nullptr && *models != '\0') {
    dir = models;
  } else if (const char* home = std::getenv("HOME"); home != nullptr) {
    dir = std::filesystem::path(home) / ".cache" / "pimlet" / "models";
  }
  return (dir / "speech-onnx-r5" / (name + ".onnx")).string();
}

// The pocket operators are registered into the options before create_model_session reads them. The
// peers pass custom=false, so they load with stock operators only.
std::unique_ptr<ModelSession> load(const std::string& name, bool custom) {
  auto options = make_session_options(Config{}, kThreads, name);
  if (custom) register_pocket_ops(options);
  return create_model_session(ort_environment(), model_path(name), options, name);
}

// The memory info is built once, on first use, inside a function-local static; the lambda calls
// ort_api() before it creates the CPU arena memory info.
const OrtMemoryInfo* memory() {
  static const Ort::MemoryInfo info = [] {
    ort_api();
    return Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  }();
  return info;
}

// The tensor wraps the caller's vector without copying it, so each benchmark below keeps its
// vectors alive until run_model has returned.
Ort::Value tensor(std::vector<float>& data, std::vector<std::int64_t> shape) {
  return Ort::Value::CreateTensor<float>(memory(), data.data(), data.size(), shape.data(), shape.size());
}

// Gives the same values for the same n on every call, spread between -0.025 and 0.02495. For
// example, i=0 gives 0/20000-0.025 = -0.025, and i=1 gives 761/20000-0.025 = 0.01305.
std::vector<float> filled(std::int64_t n) {
  std::vector<float> v(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>((i * 2654435761u) % 1000) / 20000.0f - 0.025f;
  return v;
}

// Each timed iteration is one full model run on the same input list, and its outputs are handed to
// DoNotOptimize.
void run_model(benchmark::State& state, ModelSession& model, std::vector<Ort::Value>& inputs) {
  for (auto _ : state) benchmark::DoNotOptimize(model.run(inputs));
}

// range(0) is the block length T. With T=15, x holds 512*15 = 7680 floats, and each of the two
// weight halves holds 8*512*256 = 1048576 floats.
void BM_ConvTransposeOverlap(benchmark::State& state) {
  const std::int64_t T = state.range(0);
  auto model = load("op_conv_transpose_overlap", true);
  auto x = filled(kC * T), w1 = filled(kS * kC * kO), w2 = filled(kS * kC * kO), b = filled(kO), st = filled(kO * kS);
  std::vector<Ort::Value> in;
  in.push_back(tensor(x, {1, kC, T}));
  in.push_back(tensor(w1, {kS, kC, kO}));
  in.push_back(tensor(w2, {kS, kC, kO}));
  in.push_back(tensor(b, {kO}));
  in.push_back(tensor(st, {1, kO, kS}));
  run_model(state, *model, in);
}

// range(1) selects the Elu graph when it is non-zero. The input carries T+kK-1 frames so that a
// kernel-3 convolution without padding yields T frames; T=15 feeds 17. The weight here is laid out
// [K, Cout, Cin].
void BM_AccelConv(benchmark::State& state) {
  const std::int64_t T = state.range(0);
  auto model = load(state.range(1) != 0 ? "op_accel_conv_elu" : "op_accel_conv", true);
  auto x = filled(kCin * (T + kK - 1)), w = filled(kK * kCout * kCin), b = filled(kCout);
  std::vector<Ort::Value> in;
  in.push_back(tensor(x, {1, kCin, T + kK - 1}));
  in.push_back(tensor(w, {kK, kCout, kCin}));
  in.push_back(tensor(b, {kCout}));
  run_model(state, *model, in);
}

// The peer's single weight has a kernel of 2*kS = 16, so it holds 512*256*16 floats, exactly the
// element count of the custom operator's w1 and w2 together.
void BM_OrtConvTranspose(benchmark::State& state) {
  const std::int64_t T = state.range(0);
  auto model = load("conv_transpose_standard", false);
  auto x = filled(kC * T), w = filled(kC * kO * 2 * kS), b = filled(kO);
  std::vector<Ort::Value> in;
  in.push_back(tensor(x, {1, kC, T}));
  in.push_back(tensor(w, {kC, kO, 2 * kS}));
  in.push_back(tensor(b, {kO}));
  run_model(state, *model, in);
}

// Same sizes as the AccelConv case, but the weight uses the standard Conv layout [Cout, Cin, K].
void BM_OrtConvElu(benchmark::State& state) {
  const std::int64_t T = state.range(0);
  auto model = load("conv_elu_standard", false);
  auto x = filled(kCin * (T + kK - 1)), w = filled(kCout * kCin * kK), b = filled(kCout);
  std::vector<Ort::Value> in;
  in.push_back(tensor(x, {1, kCin, T + kK - 1}));
  in.push_back(tensor(w, {kCout, kCin, kK}));
  in.push_back(tensor(b, {kCout}));
  run_model(state, *model, in);
}

}  // namespace

// The parent process registers and runs only the level-independent peers, then re-executes itself
// once per level. A child process registers the level-named custom benchmarks, runs them and
// returns.
int main(int argc, char** argv) {
  // Only the presence of the variable counts; its value is ignored.
  const bool child = std::getenv("PIMLET_POCKET_BENCH_CHILD") != nullptr;
  if (!child) {
    benchmark::RegisterBenchmark("OrtConvTranspose", BM_OrtConvTranspose)->Arg(1)->Arg(15)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("OrtConvElu", BM_OrtConvElu)->Arg(1)->Arg(15)->Unit(benchmark::kMicrosecond);
  } else {
    // The label comes from simd_level(), so each child names its results by the level that process
    // reports.
    const std::string level = "level" + std::to_string(simd_level());
    benchmark::RegisterBenchmark(("DecoderConvTransposeOverlap/" + level).c_str(), BM_ConvTransposeOverlap)
        ->Arg(1)->Arg(15)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("AccelConv/" + level).c_str(), BM_AccelConv)
        ->Args({1, 0})->Args({15, 0})->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("AccelConvElu/" + level).c_str(), BM_AccelConv)
        ->Args({1, 1})->Args({15, 1})->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (child) return 0;
  // Resolves the running binary through /proc, which is specific to Linux, so each child runs the
  // same build as the parent.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string args;
  // Each argument is wrapped in single quotes so that spaces survive the shell.
  for (int i = 1; i < argc; ++i) args += std::string(" '") + argv[i] + "'";
  // The environment prefix sets both variables for that one command only, so the parent's own
  // environment is left unchanged.
  for (const char* level : {"0", "1", "2"}) {
    const std::string command =
        std::string("PIMLET_POCKET_BENCH_CHILD=1 PIMLET_POCKET_SIMD=") + level + " '" + self + "'" + args;
    // Flushing first makes the parent's buffered results appear before the child's output in the
    // same stream.
    std::fflush(stdout);
    // A non-zero status from the child or from the shell stops the remaining levels and makes the
    // parent return 1.
    if (std::system(command.c_str()) != 0) return 1;
  }
  return 0;
}
