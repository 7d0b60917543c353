// Gemma sampler: nanoseconds per token over a 262,144-entry logits row at each SIMD build
// (argument: 0 scalar, 1 SSE2, 2 AVX2), with the policy's ban mask as the bias row. The peer is
// llama.cpp's own temperature + distribution sampler chain on the same row and mask, so the
// figures read as a ratio.
#include <benchmark/benchmark.h>

#include <llama.h>

#include <cstdint>
#include <random>
#include <vector>

#include "audio/simd_level.h"
#include "brain/sampling/gemma_policy.h"
#include "brain/sampling/gemma_sampler.h"

namespace pimlet {
namespace {

constexpr std::size_t width = GemmaSampler::width;

struct Rows {
  std::vector<float> logits = std::vector<float>(width);
  std::vector<float> mask = std::vector<float>(width, 0.0f);
  std::vector<std::int32_t> tones;
  Rows() {
    std::mt19937 rng(1);
    std::normal_distribution<float> normal(0.0f, 3.0f);
    for (float& v : logits) v = normal(rng);
    for (std::size_t i = 0; i < width; i += 7) mask[i] = GemmaPolicy::blocked;  // a ban mask
    for (std::int32_t id = 1000; id < 1008; ++id) tones.push_back(id * 13);
  }
};

const Rows& rows() {
  static const Rows r;
  return r;
}

bool usable(benchmark::State& state, SimdLevel level) {
  if (level == SimdLevel::avx2 && cpu_simd_level() != SimdLevel::avx2) {
    state.SkipWithError("no AVX2 on this processor");
    return false;
  }
  state.SetLabel(level == SimdLevel::avx2 ? "avx2" : level == SimdLevel::sse2 ? "sse2" : "scalar");
  return true;
}

void BM_Sample(benchmark::State& state) {
  const auto level = static_cast<SimdLevel>(state.range(0));
  if (!usable(state, level)) return;
  GemmaSampler sampler;
  const Rows& r = rows();
  double draw = 0.0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(sampler.sample(r.logits.data(), r.mask.data(), 0.8, draw, level));
    draw += 0.618033988749895;
    if (draw >= 1.0) draw -= 1.0;
  }
}
BENCHMARK(BM_Sample)->Arg(0)->Arg(1)->Arg(2);

void BM_Greedy(benchmark::State& state) {
  const auto level = static_cast<SimdLevel>(state.range(0));
  if (!usable(state, level)) return;
  GemmaSampler sampler;
  const Rows& r = rows();
  for (auto _ : state) benchmark::DoNotOptimize(sampler.greedy(r.logits.data(), r.mask.data(), level));
}
BENCHMARK(BM_Greedy)->Arg(0)->Arg(1)->Arg(2);

// The first token of a delivered reply: a draw among a few tones (the same at every level).
void BM_SampleAmongTones(benchmark::State& state) {
  GemmaSampler sampler;
  const Rows& r = rows();
  double draw = 0.0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(sampler.sample_among(r.logits.data(), r.tones, 0.95, draw));
    draw += 0.618033988749895;
    if (draw >= 1.0) draw -= 1.0;
  }
}
BENCHMARK(BM_SampleAmongTones);

// llama.cpp's temperature + distribution chain; filling its candidate array is part of its cost.
void BM_LlamaTempDist(benchmark::State& state) {
  llama_sampler* chain = llama_sampler_chain_init(llama_sampler_chain_default_params());
  llama_sampler_chain_add(chain, llama_sampler_init_temp(0.8f));
  llama_sampler_chain_add(chain, llama_sampler_init_dist(1234));
  const Rows& r = rows();
  std::vector<llama_token_data> candidates(width);
  for (auto _ : state) {
    for (std::size_t i = 0; i < width; ++i)
      candidates[i] = {static_cast<llama_token>(i), r.logits[i] + r.mask[i], 0.0f};
    llama_token_data_array array{candidates.data(), width, -1, false};
    llama_sampler_apply(chain, &array);
    benchmark::DoNotOptimize(array.selected);
  }
  llama_sampler_free(chain);
}
BENCHMARK(BM_LlamaTempDist);

}  // namespace
}  // namespace pimlet
