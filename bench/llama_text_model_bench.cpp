// Prompt prefill and single-token decode through LlamaTextModel against a minimal llama_decode
// loop on the same context (same GGUF, cache layout and thread counts). Each text-model benchmark
// reports "vs_direct", its token rate over the direct loop's, which runs first.
//
// The model is $PIMLET_BENCH_GGUF, else the set-up's tiny-gemma4.gguf.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "brain/model/llama_model.h"
#include "brain/model/llama_text_model.h"
#include "llama.h"

namespace {

using pimlet::llama::LlamaModel;
using pimlet::llama::LlamaTextModel;
using pimlet::llama::LogitsMode;
using Clock = std::chrono::steady_clock;

// The prefill prompt is sent as four batches of kChunk tokens, at positions 0, 512, 1024 and 1536.
constexpr int kPrompt = 2048;
constexpr int kChunk = 512;
constexpr int kDecodeSteps = 128;
constexpr int kDecodeContext = 64;

// The path comes from PIMLET_BENCH_GGUF when it is set and non-empty. Otherwise it is
// tiny-gemma4.gguf under PIMLET_TEST_MODELS, or under HOME/.cache/pimlet/models. With neither
// variable set the directory stays empty and the result is the bare relative name.
std::string model_path() {
  if (const char* path = std::getenv("PIMLET_BENCH_GGUF"); path != nullptr && *path != '\0') return path;
  std::filesystem::path dir;
  if (const char* models = std::getenv("PIMLET_TEST_MODELS"); models != nullptr && *models != '\0') {
    dir = models;
  } else if (const char* home = std::getenv("HOME"); home != nullptr) {
    dir = std::filesystem::path(home) / ".cache" / "pimlet" / "models";
  }
  return (dir / "tiny-gemma4.gguf").string();
}

// The model is loaded once, on first use, and every benchmark here shares it. That includes the
// same llama context, so each benchmark clears sequence 0 before it works.
LlamaModel& model() {
  static std::unique_ptr<LlamaModel> loaded = [] {
    pimlet::llama::LoadSettings settings;
    settings.model_path = model_path();
    // Capacity 2048 + 512 = 2560 tokens covers the prefill prompt and the 64 + 128 = 192 decode
    // tokens.
    settings.capacity = kPrompt + kChunk;
    // The sink drops every log line so loading prints nothing into the benchmark output.
    settings.log_sink = [](std::string_view) {};
    return LlamaModel::load(settings);
  }();
  return *loaded;
}

std::vector<std::int32_t> prompt_tokens(int count) {
  std::vector<std::int32_t> ids(static_cast<std::size_t>(count));
  // Ids are deterministic and lie in [1000, 200999]; for example, i = 2 gives 1000 + 209458 %
  // 200000 = 10458.
  for (int i = 0; i < count; ++i) ids[static_cast<std::size_t>(i)] = 1000 + (i * 104729) % 200000;
  return ids;
}

// Tokens per second of the direct loops, for the ratio.
double direct_prefill_rate = 0;
// These are written at the end of each direct benchmark and read by the text-model one. They stay
// 0 when the direct run was filtered out, and then no vs_direct counter is set.
double direct_decode_rate = 0;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The peer: one batch, filled and handed to llama_decode, as a plain llama.cpp program does.
struct DirectLoop {
  // The batch holds kChunk token ids (embedding size 0) with one sequence id each, so step must
  // never get more than 512 ids.
  llama_context* context = model().context;
  llama_batch batch = llama_batch_init(kChunk, 0, 1);
  ~DirectLoop() { llama_batch_free(batch); }

  // Every token goes to sequence 0 at consecutive positions from `position`. Logits are requested
  // only for the last token, and only when last_logits is set. A failed decode aborts the whole
  // program.
  void step(std::span<const std::int32_t> ids, int position, bool last_logits) {
    const int n = static_cast<int>(ids.size());
    for (int i = 0; i < n; ++i) {
      batch.token[i] = ids[static_cast<std::size_t>(i)];
      batch.pos[i] = position + i;
      batch.n_seq_id[i] = 1;
      batch.seq_id[i][0] = 0;
      batch.logits[i] = last_logits && i == n - 1;
    }
    batch.n_tokens = n;
    if (llama_decode(context, batch) != 0) std::abort();
    // Reading the last token's logits inside step keeps that cost in the timed region, matching
    // the text model's logits(-1) call.
    if (last_logits) benchmark::DoNotOptimize(llama_get_logits_ith(context, -1));
  }
  // Removing every position of sequence 0 empties the cache, so the next pass can start again at
  // position 0.
  void clear() { llama_memory_seq_rm(llama_get_memory(context), 0, -1, -1); }
};

// Only the chunk loop is timed: clearing happens before `start`, and UseManualTime reports the
// SetIterationTime values.
void BM_DirectPrefill(benchmark::State& state) {
  DirectLoop loop;
  const auto ids = prompt_tokens(kPrompt);
  double seconds = 0;
  for (auto _ : state) {
    loop.clear();
    const auto start = Clock::now();
    // The last-logits flag is true only for at = 1536, because only there does 1536 + 512 reach
    // 2048.
    for (int at = 0; at < kPrompt; at += kChunk)
      loop.step(std::span<const std::int32_t>(ids).subspan(static_cast<std::size_t>(at), kChunk), at,
                at + kChunk == kPrompt);
    const double elapsed = seconds_since(start);
    seconds += elapsed;
    state.SetIterationTime(elapsed);
  }
  // Leaves the shared context empty for whichever benchmark runs next.
  loop.clear();
  // For example, 10 iterations taking 4 s in all give 10 × 2048 / 4 = 5120 tokens per second.
  direct_prefill_rate = static_cast<double>(state.iterations()) * kPrompt / seconds;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kPrompt);
}

void BM_TextModelPrefill(benchmark::State& state) {
  // The wrapper is built over the same loaded model, so it uses the same context, cache layout and
  // threads as the direct loop.
  LlamaTextModel text(model());
  const auto ids = prompt_tokens(kPrompt);
  double seconds = 0;
  for (auto _ : state) {
    text.clear();
    const auto start = Clock::now();
    for (int at = 0; at < kPrompt; at += kChunk)
      text.forward(std::span<const std::int32_t>(ids).subspan(static_cast<std::size_t>(at), kChunk),
                   at + kChunk == kPrompt ? LogitsMode::last : LogitsMode::none);
    benchmark::DoNotOptimize(text.logits(-1));
    const double elapsed = seconds_since(start);
    seconds += elapsed;
    state.SetIterationTime(elapsed);
  }
  const double rate = static_cast<double>(state.iterations()) * kPrompt / seconds;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kPrompt);
  // For example, 4800 tokens/s against a direct 5120 gives vs_direct 0.9375.
  if (direct_prefill_rate > 0) state.counters["vs_direct"] = rate / direct_prefill_rate;
}

void BM_DirectDecode(benchmark::State& state) {
  DirectLoop loop;
  // There are 64 context ids plus 128 decode ids, so 192 in all.
  const auto ids = prompt_tokens(kDecodeContext + kDecodeSteps);
  double seconds = 0;
  for (auto _ : state) {
    loop.clear();
    // The 64-token context is prefilled before `start`, so only single-token steps are timed.
    loop.step(std::span<const std::int32_t>(ids).first(kDecodeContext), 0, true);
    const auto start = Clock::now();
    for (int i = 0; i < kDecodeSteps; ++i)
      loop.step(std::span<const std::int32_t>(ids).subspan(static_cast<std::size_t>(kDecodeContext + i), 1),
                kDecodeContext + i, true);
    const double elapsed = seconds_since(start);
    seconds += elapsed;
    state.SetIterationTime(elapsed);
  }
  loop.clear();
  direct_decode_rate = static_cast<double>(state.iterations()) * kDecodeSteps / seconds;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kDecodeSteps);
}

void BM_TextModelDecode(benchmark::State& state) {
  LlamaTextModel text(model());
  const auto ids = prompt_tokens(kDecodeContext + kDecodeSteps);
  double seconds = 0;
  for (auto _ : state) {
    text.clear();
    // The same untimed 64-token context as the direct decode loop, with logits for its last token.
    text.forward(std::span<const std::int32_t>(ids).first(kDecodeContext), LogitsMode::last);
    const auto start = Clock::now();
    for (int i = 0; i < kDecodeSteps; ++i) {
      text.forward(std::span<const std::int32_t>(ids).subspan(static_cast<std::size_t>(kDecodeContext + i), 1),
                   LogitsMode::last);
      // Logits are read after every step, as the direct loop does for every single-token batch.
      benchmark::DoNotOptimize(text.logits(-1));
    }
    const double elapsed = seconds_since(start);
    seconds += elapsed;
    state.SetIterationTime(elapsed);
  }
  const double rate = static_cast<double>(state.iterations()) * kDecodeSteps / seconds;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kDecodeSteps);
  if (direct_decode_rate > 0) state.counters["vs_direct"] = rate / direct_decode_rate;
}

// Registration order is run order: each direct loop runs before the text model it is compared with.
BENCHMARK(BM_DirectPrefill)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextModelPrefill)->UseManualTime()->Unit(benchmark::kMillisecond);
// MinTime(2.0) keeps each decode benchmark running for at least two seconds of measured time.
BENCHMARK(BM_DirectDecode)->UseManualTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextModelDecode)->UseManualTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);

}  // namespace
