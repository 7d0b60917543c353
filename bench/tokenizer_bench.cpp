// Gemma tokenizer: encode and decode throughput (bytes of text per second) on about 300 KB of
// mixed text (English prose, other scripts, emoji, turn markers, code, whitespace runs), with the
// real 262,144-token vocabulary of the set-up cache. The peer is llama.cpp's tokenizer of the
// same vocabulary, in the same process, so the figures read as a ratio.
#include <benchmark/benchmark.h>

#include <llama.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "brain/sampling/gemma_tokenizer.h"
#include "tests/support/gemma_vocab_json.h"

namespace pimlet {
namespace {

// Holds both tokenizers over one vocabulary, plus the shared text and its ids. When the vocabulary
// is missing, tokenizer and vocab stay null and every benchmark skips.
struct Setup {
  std::unique_ptr<GemmaTokenizer> tokenizer;
  llama_model* model = nullptr;
  const llama_vocab* vocab = nullptr;
  std::string text;
  std::vector<std::int32_t> ids;

  Setup() {
    const auto gguf = test::gemma_vocab_gguf();
    // An empty path leaves every member unset, and ready() then reports the skip.
    if (gguf.empty()) return;
    // GemmaTokenizer loads from a JSON file, so the vocabulary is written to a temporary file,
    // loaded, and the file removed.
    const auto json = std::filesystem::temp_directory_path() / "pimlet-tokenizer-bench.json";
    std::ofstream(json, std::ios::binary) << test::gemma_vocab_json(gguf);
    tokenizer = std::make_unique<GemmaTokenizer>(GemmaTokenizer::load(json.string()));
    std::filesystem::remove(json);

    // A callback that does nothing keeps llama.cpp's log lines out of the benchmark output.
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    llama_backend_init();
    llama_model_params params = llama_model_default_params();
    // vocab_only loads just the vocabulary from the same GGUF file, without model weights.
    params.vocab_only = true;
    model = llama_model_load_from_file(gguf.c_str(), params);
    // If the load fails, vocab stays null. ready() needs both tokenizers, so this alone skips
    // every benchmark.
    vocab = model ? llama_model_get_vocab(model) : nullptr;

    const std::vector<std::string> parts = {"The little dog wagged its tail and asked for a walk. ",
                                            "Woof! ",
                                            "  ",
                                            "\n",
                                            "\n\n",
                                            "\t",
                                            "Le chien a mangé toute la pâtée, évidemment. ",
                                            "犬は公園で遊ぶのが大好きです。",
                                            "🐶🐾 ",
                                            "<|turn>user\n",
                                            "<turn|>\n",
                                            "<|turn>model\n",
                                            "if (bowl.empty()) { refill(bowl, 2); }\n",
                                            "Größe, naïve, façade, Ωmega; ",
                                            "12,345.67 ",
                                            "\"quoted\" ",
                                            "https://example.org/path?q=1 "};
    // The fixed seed gives the same text on every run. Pieces are appended until the text reaches
    // at least 300,000 bytes, so the last piece can take it slightly past that.
    std::mt19937 rng(17);
    std::uniform_int_distribution<std::size_t> pick(0, parts.size() - 1);
    while (text.size() < 300000) text += parts[pick(rng)];
    // Encoded once here and reused as decode input, and for the token count reported by BM_Encode.
    ids = tokenizer->encode(text);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

bool ready(benchmark::State& state) {
  // Both sides must be present, so neither tokenizer's figures are reported without its peer's.
  if (setup().tokenizer && setup().vocab) return true;
  state.SkipWithError("ggml-vocab-gemma-4.gguf is not in the set-up cache");
  return false;
}

void BM_Encode(benchmark::State& state) {
  if (!ready(state)) return;
  const Setup& s = setup();
  for (auto _ : state) benchmark::DoNotOptimize(s.tokenizer->encode(s.text));
  // Counts text size per iteration, so the reported rate is bytes of text per second, the same
  // unit for every benchmark here.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.text.size()));
  state.counters["tokens"] = static_cast<double>(s.ids.size());
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

void BM_LlamaTokenize(benchmark::State& state) {
  if (!ready(state)) return;
  const Setup& s = setup();
  // One output slot per input byte plus 16 more, allocated once outside the loop.
  std::vector<llama_token> out(s.text.size() + 16);
  for (auto _ : state)
    benchmark::DoNotOptimize(llama_tokenize(s.vocab, s.text.data(), static_cast<std::int32_t>(s.text.size()),
                                            out.data(), static_cast<std::int32_t>(out.size()), false, true));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.text.size()));
}
BENCHMARK(BM_LlamaTokenize)->Unit(benchmark::kMillisecond);

void BM_Decode(benchmark::State& state) {
  if (!ready(state)) return;
  const Setup& s = setup();
  // Decodes the ids made at set-up, and still credits the original text's byte count so the rate
  // compares with encoding.
  for (auto _ : state) benchmark::DoNotOptimize(s.tokenizer->decode(s.ids, false));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.text.size()));
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

void BM_LlamaDetokenize(benchmark::State& state) {
  if (!ready(state)) return;
  const Setup& s = setup();
  // The output string is allocated once at twice the text's size, so the loop never allocates.
  std::string out(s.text.size() * 2, '\0');
  for (auto _ : state)
    benchmark::DoNotOptimize(llama_detokenize(s.vocab, s.ids.data(), static_cast<std::int32_t>(s.ids.size()),
                                              out.data(), static_cast<std::int32_t>(out.size()), false, true));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.text.size()));
}
BENCHMARK(BM_LlamaDetokenize)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pimlet
