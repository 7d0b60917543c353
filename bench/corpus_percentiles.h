#pragma once

// Runs a per-utterance benchmark over a corpus, timing each call on its own, so the counters give the
// spread over the corpus ("p50_us", "p99_us"), not only the mean.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace pimlet::bench {

// call(text) returns a number that is summed and kept, so the optimiser cannot drop the call.
template <typename Call>
void run_with_percentiles(benchmark::State& state, const std::vector<std::u16string>& corpus, Call call) {
  std::vector<double> nanos;
  std::int64_t sink = 0;
  for (auto _ : state) {
    for (const auto& text : corpus) {
      const auto start = std::chrono::steady_clock::now();
      sink += call(text);
      nanos.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
    }
  }
  benchmark::DoNotOptimize(sink);
  std::sort(nanos.begin(), nanos.end());
  if (!nanos.empty()) {
    state.counters["p50_us"] = nanos[nanos.size() / 2] / 1000.0;
    state.counters["p99_us"] = nanos[std::min(nanos.size() - 1, nanos.size() * 99 / 100)] / 1000.0;
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(corpus.size()));
}

}  // namespace pimlet::bench
