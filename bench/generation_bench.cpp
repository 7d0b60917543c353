// Reply generation on the fake model: tokens per second of the target-only and the speculative
// generator, and the per-token overhead of the generators (output stream, reply rules, draws,
// statistics) beyond the model, the drafter and the sampler, with the model holding a context of 160 or 4,096
// tokens (argument). The peer is a bare loop of the same forwards and samples without a generator,
// so "vs_bare" reads as the cost of everything the generator adds. Replies are 64 tokens; the
// stream decodes with the real Gemma vocabulary when the set-up cache holds it ("gemma-4" label),
// else with a small byte-level table ("bytes" label).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "brain/generation/mtp_generation.h"
#include "brain/generation/target_generation.h"
#include "brain/model/fake_text_model.h"
#include "brain/sampling/gemma_policy.h"
#include "brain/sampling/gemma_tokenizer.h"
#include "tests/support/gemma_vocab_json.h"

namespace pimlet {
namespace {

using llama::LogitsMode;

constexpr std::int32_t reply_tokens = 64;
constexpr double temperature = 0.8;
const std::int32_t end_tokens[] = {1};

// "<pad>" "<eos>" "<bos>", the 256 byte tokens, then the printable ASCII characters and "▁".
GemmaTokenizer byte_tokenizer() {
  auto tables = std::make_shared<GemmaTokenizer::Tables>();
  const auto add = [&](std::string piece, std::int32_t byte, bool special) {
    const auto id = static_cast<std::int32_t>(tables->pieces.size());
    tables->piece_ids.emplace(piece, id);
    tables->pieces.push_back(std::move(piece));
    tables->byte_values.push_back(byte);
    tables->special.push_back(special);
    if (special) tables->specials.push_back(id);
    if (byte >= 0) tables->byte_tokens[static_cast<std::size_t>(byte)] = id;
  };
  for (const char* s : {"<pad>", "<eos>", "<bos>"}) add(s, -1, true);
  for (int b = 0; b < 256; ++b) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    add(name, b, false);
  }
  for (char c = 0x21; c < 0x7F; ++c) add(std::string(1, c), -1, false);
  add("▁", -1, false);
  return GemmaTokenizer(std::move(tables));
}

struct Setup {
  std::unique_ptr<GemmaTokenizer> tokenizer;
  std::unique_ptr<GemmaPolicy> policy;
  std::string label;
  Setup() {
    const auto gguf = test::gemma_vocab_gguf();
    if (!gguf.empty()) {
      const auto json = std::filesystem::temp_directory_path() / "pimlet-generation-bench.json";
      std::ofstream(json, std::ios::binary) << test::gemma_vocab_json(gguf);
      tokenizer = std::make_unique<GemmaTokenizer>(GemmaTokenizer::load(json.string()));
      std::filesystem::remove(json);
      label = "gemma-4";
    } else {
      tokenizer = std::make_unique<GemmaTokenizer>(byte_tokenizer());
      label = "bytes";
    }
    std::vector<std::int32_t> rows;
    for (std::int32_t id = 0; id < tokenizer->size(); ++id) rows.push_back(id);
    std::vector<std::int32_t> tones(rows.begin() + 40, rows.begin() + 48);
    policy = std::make_unique<GemmaPolicy>(0.15, std::move(rows), std::vector<std::int32_t>{}, std::move(tones));
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

std::vector<std::int32_t> context_of(std::int64_t n) {
  std::vector<std::int32_t> ids(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = 300 + static_cast<std::int32_t>(i * 7 % 500);
  return ids;
}

// Time spent inside the model and the sampler, so that what is left is the generator's own work.
class TimedModel final : public llama::TextModel {
 public:
  explicit TimedModel(std::int32_t capacity) : inner_(capacity) {}
  std::int32_t size() const override { return inner_.size(); }
  std::int32_t capacity() const override { return inner_.capacity(); }
  std::int32_t sliding_window() const override { return inner_.sliding_window(); }
  void forward(std::span<const std::int32_t> tokens, LogitsMode mode) override {
    const auto begin = clock::now();
    inner_.forward(tokens, mode);
    spent += clock::now() - begin;
  }
  const float* logits(std::int32_t row) override { return inner_.logits(row); }
  void truncate(std::int32_t n) override { inner_.truncate(n); }
  std::shared_ptr<const llama::Snapshot::Entry> save() override { return inner_.save(); }
  void restore(std::shared_ptr<const llama::Snapshot::Entry> entry) override { inner_.restore(std::move(entry)); }
  void clear() override { inner_.clear(); }
  void prefill_image(std::span<const std::int32_t> tokens, const llama::ImageInput& image) override {
    inner_.prefill_image(tokens, image);
  }
  void maintain(const std::function<bool()>& stop) override { inner_.maintain(stop); }
  llama::MemoryReport memory() override { return inner_.memory(); }

  using clock = std::chrono::steady_clock;
  clock::duration spent{};

 private:
  llama::FakeTextModel inner_;
};

// A perfect drafter at temperature 0: it replays the fake model's logits after the proposal's
// context (prompt, the reply so far, the pending token) on a model of its own. Its time counts as
// model time.
class ReplayDrafter final : public llama::MtpDrafter {
 public:
  ReplayDrafter(const std::vector<std::int32_t>& prompt, TimedModel& timing)
      : shadow_(8192), prompt_(prompt), timing_(timing) {}
  void follow(const llama::GemmaStream& stream) { stream_ = &stream; }
  const float* draft(std::int32_t token, std::int32_t, std::int32_t position) override {
    const auto begin = TimedModel::clock::now();
    context_ = prompt_;
    const auto& reply = stream_->tokens();
    context_.insert(context_.end(), reply.begin(), reply.end());
    context_.resize(static_cast<std::size_t>(position));
    context_.push_back(token);
    shadow_.clear();
    const std::size_t tail = std::min<std::size_t>(context_.size(), 8);
    for (std::size_t left = context_.size() - tail; left > 0;) {
      const std::size_t n = std::min<std::size_t>(left, 512);
      shadow_.forward(std::span(filler_).first(n), LogitsMode::none);
      left -= n;
    }
    shadow_.forward(std::span(context_).last(tail), LogitsMode::last);
    const float* row = shadow_.logits(-1);
    timing_.spent += TimedModel::clock::now() - begin;
    return row;
  }

 private:
  llama::FakeTextModel shadow_;
  const std::vector<std::int32_t>& prompt_;
  TimedModel& timing_;
  const llama::GemmaStream* stream_ = nullptr;
  std::vector<std::int32_t> context_;
  std::vector<std::int32_t> filler_ = std::vector<std::int32_t>(512, 0);
};

llama::GenerationAdmission admission(llama::TextModel& model, std::uint64_t seed, double temp) {
  Setup& s = setup();
  return llama::GenerationAdmission{.model = &model,
                                    .policy = s.policy.get(),
                                    .tokenizer = *s.tokenizer,
                                    .end_tokens = end_tokens,
                                    .token_limit = reply_tokens,
                                    .temperature = temp,
                                    .seed = seed};
}

// Overhead: the time per token outside the model (and drafter) and the sampler.
void report(benchmark::State& state, std::uint64_t tokens, double inside_ns, double total_ns) {
  state.counters["tok_per_s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
  state.counters["overhead_us_per_tok"] =
      tokens == 0 ? 0.0 : (total_ns - inside_ns) / 1000.0 / static_cast<double>(tokens);
  state.SetLabel(setup().label);
}

// Generates one reply per iteration; the prompt is decoded outside the timing.
template <typename Make>
void run_generator(benchmark::State& state, Make make) {
  const auto prompt = context_of(state.range(0));
  TimedModel model(8192);
  std::uint64_t tokens = 0;
  double model_ns = 0;
  double total_ns = 0;
  std::uint64_t seed = 0;
  std::atomic<bool> stop{false};
  for (auto _ : state) {
    state.PauseTiming();
    auto generator = make(model, prompt, ++seed);
    generator->start(nullptr, prompt);
    model.spent = {};
    state.ResumeTiming();
    const auto begin = TimedModel::clock::now();
    while (!generator->stream().finished()) benchmark::DoNotOptimize(generator->step(&stop));
    generator->finish();
    total_ns += std::chrono::duration<double, std::nano>(TimedModel::clock::now() - begin).count();
    model_ns += std::chrono::duration<double, std::nano>(model.spent).count();
    model_ns += generator->stats().sample_us * 1000.0;
    tokens += generator->stream().tokens().size();
  }
  report(state, tokens, model_ns, total_ns);
}

void BM_TargetGeneration(benchmark::State& state) {
  run_generator(state, [](TimedModel& model, const std::vector<std::int32_t>&, std::uint64_t seed) {
    return std::make_unique<llama::TargetGeneration>(admission(model, seed, temperature));
  });
}

// With a perfect drafter every second token comes without a target decode, but each verify decode
// asks for two rows, so on the fake model (whose cost is per row) it saves no model time.
void BM_MtpGeneration(benchmark::State& state) {
  std::unique_ptr<ReplayDrafter> drafter;
  run_generator(state, [&](TimedModel& model, const std::vector<std::int32_t>& prompt, std::uint64_t seed) {
    drafter = std::make_unique<ReplayDrafter>(prompt, model);
    auto generator = std::make_unique<llama::MtpGeneration>(admission(model, seed, 0.0), *drafter);
    drafter->follow(generator->stream());
    return generator;
  });
}

// The peer: the same forwards and samples with nothing else around them.
void BM_BareLoop(benchmark::State& state) {
  const auto prompt = context_of(state.range(0));
  TimedModel model(8192);
  GemmaPolicy& policy = *setup().policy;
  std::uint64_t tokens = 0;
  double model_ns = 0;
  double total_ns = 0;
  std::uint64_t seed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    model.clear();
    for (std::size_t at = 0; at < prompt.size(); at += 512) {
      const std::size_t n = std::min<std::size_t>(512, prompt.size() - at);
      model.forward(std::span(prompt).subspan(at, n), at + n == prompt.size() ? LogitsMode::last : LogitsMode::none);
    }
    model.spent = {};
    ++seed;
    state.ResumeTiming();
    const auto begin = TimedModel::clock::now();
    auto sampling = TimedModel::clock::duration{};
    auto sample_begin = TimedModel::clock::now();
    std::int32_t token =
        policy.sample_first(model.logits(-1), false, false, temperature, llama::counter_uniform(seed, 0, 0));
    sampling += TimedModel::clock::now() - sample_begin;
    for (std::uint64_t n = 1; n < reply_tokens; ++n) {
      model.forward(std::span(&token, 1), LogitsMode::last);
      sample_begin = TimedModel::clock::now();
      token = policy.sampler().sample(model.logits(-1), policy.rows_mask(), temperature,
                                      llama::counter_uniform(seed, 0, n));
      sampling += TimedModel::clock::now() - sample_begin;
    }
    model_ns += std::chrono::duration<double, std::nano>(sampling).count();
    benchmark::DoNotOptimize(token);
    total_ns += std::chrono::duration<double, std::nano>(TimedModel::clock::now() - begin).count();
    model_ns += std::chrono::duration<double, std::nano>(model.spent).count();
    tokens += reply_tokens;
  }
  report(state, tokens, model_ns, total_ns);
}

BENCHMARK(BM_BareLoop)->ArgName("context")->Arg(160)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TargetGeneration)->ArgName("context")->Arg(160)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MtpGeneration)->ArgName("context")->Arg(160)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pimlet
