// The ear's per-transcription front end and its per-token kernels. MelFrontEnd::compute follows the
// process SIMD level: run with PIMLET_SIMD=scalar, sse2 and avx2 (the "level" counter shows which
// ran). The arg-max and the bf16 rounding run each build directly over one vocabulary row, with
// std::max_element and a plain rounding loop as the peers ("vs_peer": peer time / build time).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

#include "audio/simd_level.h"
#include "bench/simd_level_run.h"
#include "ear/engine/ear_kernels.h"
#include "ear/engine/mel_front_end.h"

namespace pimlet {
namespace {

// At the 16 kHz rate speechlike assumes, 480,320 samples are a little over 30 seconds of audio.
constexpr std::uint64_t kThirtySeconds = 480'320;
// This is one row's length; each arg-max and rounding call spans the whole row.
constexpr std::uint64_t kVocabulary = 151'936;

std::vector<float> speechlike(std::uint64_t n) {
  // The fixed seed gives every run and every SIMD level identical input.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> noise(-0.05F, 0.05F);
  std::vector<float> v(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    // A 0.3-amplitude 180 Hz tone whose envelope swings between 0.2 and 1.0 at 3 Hz, plus uniform
    // noise of ±0.05, so |v| stays at or below 0.35.
    v[i] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 180.0 * t) *
                              (0.6 + 0.4 * std::sin(2.0 * std::numbers::pi * 3.0 * t))) + noise(rng);
  }
  return v;
}

std::vector<float> logits_row() {
  // Seed 5 with a standard deviation of 3 makes the row reproducible, with values mostly within
  // about ±9.
  std::mt19937 rng(5);
  std::normal_distribution<float> d(0.0F, 3.0F);
  std::vector<float> v(kVocabulary);
  for (float& x : v) x = d(rng);
  return v;
}

void BM_MelFrontEndThirtySeconds(benchmark::State& state) {
  const auto audio = speechlike(kThirtySeconds);
  // The front end is sized for exactly this clip length.
  ear::MelFrontEnd front_end(kThirtySeconds);
  for (auto _ : state) benchmark::DoNotOptimize(front_end.compute(audio.data(), audio.size()).data);
  state.counters["level"] = static_cast<double>(simd_level());
  // kIsRate divides iterations × 30.024 by elapsed seconds, and kInvert flips that into wall
  // seconds per audio second. For example, 30 iterations in 3 s gives about 300 audio seconds per
  // second, reported as about 0.0033.
  state.counters["real_time_factor"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 30.024, benchmark::Counter::kIsRate |
                                                                              benchmark::Counter::kInvert);
}
BENCHMARK(BM_MelFrontEndThirtySeconds)->Unit(benchmark::kMillisecond);

// Level 2 selects AVX2, 1 selects SSE2, and any other value falls back to scalar.
std::uint32_t argmax_at(int level, const float* x) {
  return level == 2 ? ear::argmax_f32_avx2(x, kVocabulary)
         : level == 1 ? ear::argmax_f32_sse2(x, kVocabulary)
                      : ear::argmax_f32_scalar(x, kVocabulary);
}

void BM_ArgmaxVocabulary(benchmark::State& state) {
  const auto row = logits_row();
  const int level = static_cast<int>(state.range(0));
  // If run_at_level returns false, the benchmark returns before any vs_peer ratio is computed.
  if (!bench::run_at_level(state, [&](int l) { benchmark::DoNotOptimize(argmax_at(l, row.data())); })) return;
  const double own = bench::seconds_per_call([&] { benchmark::DoNotOptimize(argmax_at(level, row.data())); });
  const double peer = bench::seconds_per_call([&] { benchmark::DoNotOptimize(std::max_element(row.begin(), row.end())); });
  // A ratio above 1 means the build's kernel beat std::max_element.
  state.counters["vs_peer"] = peer / own;
}
BENCHMARK(BM_ArgmaxVocabulary)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void round_at(int level, const float* x, float* y) {
  if (level == 2) return ear::round_to_bf16_avx2(x, y, kVocabulary);
  if (level == 1) return ear::round_to_bf16_sse2(x, y, kVocabulary);
  ear::round_to_bf16_scalar(x, y, kVocabulary);
}

// The peer: the compiler's own vectorisation of the plain rounding expression.
void plain_round(const float* x, float* y) {
  for (std::uint64_t i = 0; i < kVocabulary; ++i) {
    std::uint32_t b;
    // memcpy reads the float's bits without type-punning through a pointer.
    std::memcpy(&b, x + i, 4);
    // Rounds to nearest even. With low half 0x8000 and bit 16 clear, adding 0x7FFF carries nothing
    // and the value truncates down; with bit 16 set, the extra 1 carries it up to the even
    // neighbour.
    b = (b + 0x7FFFU + ((b >> 16) & 1U)) & 0xFFFF0000U;
    std::memcpy(y + i, &b, 4);
  }
}

void BM_RoundToBf16Vocabulary(benchmark::State& state) {
  const auto row = logits_row();
  std::vector<float> out(kVocabulary);
  const int level = static_cast<int>(state.range(0));
  if (!bench::run_at_level(state, [&](int l) { round_at(l, row.data(), out.data()); })) return;
  const double own = bench::seconds_per_call([&] { round_at(level, row.data(), out.data()); });
  const double peer = bench::seconds_per_call([&] { plain_round(row.data(), out.data()); });
  // This keeps the written output observable so the rounding loops are not discarded.
  benchmark::DoNotOptimize(out.data());
  state.counters["vs_peer"] = peer / own;
}
BENCHMARK(BM_RoundToBf16Vocabulary)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace pimlet
