// Transcript alignment and join normalisation: the worst case of two texts at the 64 KiB limit, which
// runs on the transport thread and must stay well under its 100 ms stall limit, and a typical pair of
// 20-word transcripts.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "ear/turn/transcript_alignment.h"
#include "ear/turn/transcript_normalization.h"

namespace {

using namespace pimlet;

constexpr std::size_t kLimit = 64 * 1024;

std::string spoken_text(std::size_t bytes, unsigned seed) {
  static const std::string_view words[] = {"so",    "we",   "went", "to",    "the",    "harbour", "and",
                                           "gonna", "look", "at",   "boats", "I",      "think",   "it",
                                           "was",   "nice", "no,",  "yes.",  "really", "wanted",  "dont"};
  std::mt19937 rng(seed);
  std::string text;
  while (text.size() < bytes) {
    if (!text.empty()) text += ' ';
    text += words[rng() % std::size(words)];
  }
  return text;
}

// Old and new overlap on their middle words so that the overlap searches run to their limits.
struct Pair {
  std::string old_text, new_text;
};

Pair limit_pair() {
  const std::string base = spoken_text(kLimit + kLimit / 2, 3);
  return {base.substr(0, kLimit), base.substr(kLimit / 2, kLimit)};
}

Pair typical_pair() {
  return {"so we went down to the harbour and I think we were gonna look at the old boats with",
          "gonna look at the old boats with my brother and then we had some lunch by the water"};
}

// A single word at the limit on each side, differing in one byte.
Pair long_word_pair() {
  std::string a(kLimit, 'a');
  std::string b = a;
  b[kLimit / 2] = 'b';
  return {"so the " + a, b + " now"};
}

void BM_AlignLimit(benchmark::State& state) {
  const Pair pair = limit_pair();
  const int mode = static_cast<int>(state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(align_transcripts(pair.old_text, pair.new_text, mode, kAlignInside | kAlignExtendedRules));
}
BENCHMARK(BM_AlignLimit)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

void BM_AlignLongWord(benchmark::State& state) {
  const Pair pair = long_word_pair();
  const int mode = static_cast<int>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(align_transcripts(pair.old_text, pair.new_text, mode, kAlignInside));
}
BENCHMARK(BM_AlignLongWord)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// A short new text that nearly occurs many times over inside the old one.
void BM_AlignNearContainment(benchmark::State& state) {
  const std::string old_text(kLimit, 'a');
  const std::string run(kLimit / 2, 'a');
  const std::string new_text = state.range(0) == 0 ? run + "b" : "b" + run;
  for (auto _ : state) benchmark::DoNotOptimize(align_transcripts(old_text, new_text, 0, 0));
}
BENCHMARK(BM_AlignNearContainment)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

void BM_AlignTypical(benchmark::State& state) {
  const Pair pair = typical_pair();
  const int mode = static_cast<int>(state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(align_transcripts(pair.old_text, pair.new_text, mode, kAlignInside | kAlignExtendedRules));
}
BENCHMARK(BM_AlignTypical)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

void BM_JoinNormalizeLimit(benchmark::State& state) {
  const Pair pair = limit_pair();
  for (auto _ : state) benchmark::DoNotOptimize(join_normalize(pair.old_text + " " + pair.new_text));
}
BENCHMARK(BM_JoinNormalizeLimit)->Unit(benchmark::kMillisecond);

// Repetitions halve on each round of the repeated-word pass.
void BM_JoinNormalizeRepeats(benchmark::State& state) {
  std::string text;
  while (text.size() < 2 * kLimit) text += "no, ";
  for (auto _ : state) benchmark::DoNotOptimize(join_normalize(text));
}
BENCHMARK(BM_JoinNormalizeRepeats)->Unit(benchmark::kMillisecond);

void BM_JoinNormalizeTypical(benchmark::State& state) {
  const Pair pair = typical_pair();
  for (auto _ : state) benchmark::DoNotOptimize(join_normalize(pair.old_text + " " + pair.new_text));
}
BENCHMARK(BM_JoinNormalizeTypical)->Unit(benchmark::kMicrosecond);

}  // namespace
