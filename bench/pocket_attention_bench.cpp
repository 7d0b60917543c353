// The two attention operators of the "pockettts" domain at streaming shapes (H 16, D 64, a cache or
// ring of 1000, one query and a block of 15) against the same attention built from ONNX Runtime's
// MatMul, Mul, Add and Softmax, with the same intra-op threads. The build level and the attention mode
// are fixed per process, so the program runs the peer itself and then runs itself again once per
// level (0, 1, 2) and, for AttentionTail, per mode (1 to 3).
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

// The same intra-op thread count goes to the custom-op sessions and the peer session.
constexpr int kThreads = 4;
// H heads of width D, a cache or ring of C slots, and P positions already cached before the new
// queries.
constexpr std::int64_t H = 16, D = 64, C = 1000, P = 600;

// Operator models are read from speech-onnx-r5 under PIMLET_TEST_MODELS, or under
// HOME/.cache/pimlet/models when that variable is unset or empty.
std::string model_path(const std::string& name) {
  std::filesystem::path dir;
  if (const char* models = std::getenv("PIMLET_TEST_MODELS"); models != nullptr && *models != '\0') {
    dir = models;
  } else if (const char* home = std::getenv("HOME"); home != nullptr) {
    dir = std::filesystem::path(home) / ".cache" / "pimlet" / "models";
  }
  return (dir / "speech-onnx-r5" / (name + ".onnx")).string();
}

// The pocket operators must be registered on the options before the session is created for models
// that use them. The peer model is loaded without them.
std::unique_ptr<ModelSession> load(const std::string& name, bool custom) {
  auto options = make_session_options(Config{}, kThreads, name);
  if (custom) register_pocket_ops(options);
  return create_model_session(ort_environment(), model_path(name), options, name);
}

const OrtMemoryInfo* memory() {
  static const Ort::MemoryInfo info = [] {
    ort_api();
    return Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  }();
  return info;
}

// The tensor is built over the vector's own buffer, so each vector must outlive the inputs that
// refer to it; here both live until the benchmark function returns.
template <class T>
Ort::Value tensor(std::vector<T>& data, std::vector<std::int64_t> shape) {
  return Ort::Value::CreateTensor<T>(memory(), data.data(), data.size(), shape.data(), shape.size());
}

// Values are deterministic and lie in [-0.5, 0.499].
std::vector<float> filled(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>((i * 2654435761u) % 1000) / 1000.0f - 0.5f;
  return v;
}

// Each iteration times one full session run over the prepared inputs.
void run_model(benchmark::State& state, ModelSession& model, std::vector<Ort::Value>& inputs) {
  for (auto _ : state) benchmark::DoNotOptimize(model.run(inputs));
}

void BM_AttentionTail(benchmark::State& state) {
  // T counts cached plus new positions; for example, Q = 15 gives T = 615.
  const std::int64_t Q = state.range(0), T = P + Q;
  auto model = load("op_attention_tail", true);
  auto q = filled(H * Q * D), st = filled(2 * C * H * D), k = filled(Q * H * D), v = filled(Q * H * D),
       scale = std::vector<float>{0.125f}, mask = std::vector<float>(static_cast<std::size_t>(T), 0.0f);
  std::vector<std::int64_t> offset{P};
  std::vector<Ort::Value> inputs;
  inputs.push_back(tensor(q, {1, H, Q, D}));
  // The state tensor carries both halves of the cache, C slots of H × D each.
  inputs.push_back(tensor(st, {2, 1, C, H, D}));
  inputs.push_back(tensor(k, {1, 1, Q, H, D}));
  inputs.push_back(tensor(v, {1, 1, Q, H, D}));
  // The offset places the Q new keys and values after the P cached positions.
  inputs.push_back(tensor(offset, {1}));
  inputs.push_back(tensor(scale, {1}));
  inputs.push_back(tensor(mask, {1, T}));
  run_model(state, *model, inputs);
}

void BM_DecoderAttentionTail(benchmark::State& state) {
  const std::int64_t Q = state.range(0);
  auto model = load("op_decoder_attention_tail", true);
  auto q = filled(H * Q * D), ring = filled(2 * H * C * D), k = filled(H * Q * D), v = filled(H * Q * D),
       scale = std::vector<float>{0.125f}, mask = std::vector<float>(static_cast<std::size_t>(Q * C), 0.0f);
  std::vector<std::int64_t> index(static_cast<std::size_t>(H * Q * D));
  // For flat index i in the [1, H, Q, D] layout, i / D % Q is the query row q, so every head and
  // every element of that row gets ring slot (P + q) % C; for example, q = 14 gives slot 614.
  for (std::size_t i = 0; i < index.size(); ++i) index[i] = static_cast<std::int64_t>((P + i / D % Q) % C);
  std::vector<Ort::Value> inputs;
  inputs.push_back(tensor(q, {1, H, Q, D}));
  inputs.push_back(tensor(ring, {2, 1, H, C, D}));
  inputs.push_back(tensor(k, {1, H, Q, D}));
  inputs.push_back(tensor(v, {1, H, Q, D}));
  inputs.push_back(tensor(index, {1, H, Q, D}));
  inputs.push_back(tensor(scale, {1}));
  // The mask covers every ring slot for each query.
  inputs.push_back(tensor(mask, {Q, C}));
  run_model(state, *model, inputs);
}

// The peer: scale * q k^T + mask, softmax, times v, over the P cached and Q new positions at once
// (for the decoder ring, T = C).
void BM_StandardAttention(benchmark::State& state) {
  // range(0) is the number of queries and range(1) the number of key positions; keys arrive
  // already transposed as H × D × T.
  const std::int64_t Q = state.range(0), T = state.range(1);
  auto model = load("attention_standard", false);
  auto q = filled(H * Q * D), kt = filled(H * D * T), v = filled(H * T * D), scale = std::vector<float>{0.125f},
       mask = std::vector<float>(static_cast<std::size_t>(Q * T), 0.0f);
  std::vector<Ort::Value> inputs;
  inputs.push_back(tensor(q, {1, H, Q, D}));
  inputs.push_back(tensor(kt, {1, H, D, T}));
  inputs.push_back(tensor(v, {1, H, T, D}));
  inputs.push_back(tensor(scale, {1}));
  inputs.push_back(tensor(mask, {1, 1, Q, T}));
  run_model(state, *model, inputs);
}

}  // namespace

// Without PIMLET_POCKET_BENCH_CHILD, the program registers and runs only the peer, then starts
// itself nine times with each SIMD level and attention mode set in the environment. A child
// registers AttentionTail, plus DecoderAttentionTail when the variable is "decoder", and returns
// after its own run.
int main(int argc, char** argv) {
  const char* child = std::getenv("PIMLET_POCKET_BENCH_CHILD");
  // The label shows the level and mode the child was started with; for example, "level1/mode2".
  const std::string label = child == nullptr ? std::string()
                                             : "level" + std::to_string(simd_level()) + "/mode" +
                                                   std::to_string(attention_mode());
  if (child == nullptr) {
    benchmark::RegisterBenchmark("StandardAttention(T=P+Q)", BM_StandardAttention)
        ->Args({1, P + 1})->Args({15, P + 15})->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("StandardAttention(T=C)", BM_StandardAttention)
        ->Args({1, C})->Args({15, C})->Unit(benchmark::kMicrosecond);
  } else {
    benchmark::RegisterBenchmark(("AttentionTail/" + label).c_str(), BM_AttentionTail)
        ->Arg(1)->Arg(15)->Unit(benchmark::kMicrosecond);
    if (std::string(child) == "decoder") {
      benchmark::RegisterBenchmark(("DecoderAttentionTail/" + label).c_str(), BM_DecoderAttentionTail)
          ->Arg(1)->Arg(15)->Unit(benchmark::kMicrosecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A child stops here, so it never starts children of its own.
  if (child != nullptr) return 0;
  // The path of the running binary comes from /proc/self/exe, which exists only on Linux.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string args;
  // The original arguments, such as filters, are passed on to every child, each one single-quoted.
  for (int i = 1; i < argc; ++i) args += std::string(" '") + argv[i] + "'";
  for (const char* level : {"0", "1", "2"}) {
    for (const char* mode : {"1", "2", "3"}) {
      // The decoder operator ignores the mode: it runs once per level, beside mode 2.
      const std::string what = std::string(mode) == "2" ? "decoder" : "tail";
      const std::string command = std::string("PIMLET_POCKET_BENCH_CHILD=") + what + " PIMLET_POCKET_SIMD=" + level +
                                  " PIMLET_POCKET_ATTN=" + mode + " '" + self + "'" + args;
      // Flushing first keeps the parent's buffered output ahead of the child's in the combined
      // stream.
      std::fflush(stdout);
      // The first child that fails ends the parent with status 1; later levels and modes are not
      // run.
      if (std::system(command.c_str()) != 0) return 1;
    }
  }
  return 0;
}
