#pragma once

// Runs a kernel benchmark at one SIMD build (argument "level": 0 scalar, 1 SSE2, 2 AVX2) and reports
// how much faster it is than the scalar build ("vs_scalar").

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <functional>

#include "audio/simd_level.h"

namespace pimlet::bench {

// Seconds per call of work, timed over at least 20 ms in batches of `batch` calls.
inline double seconds_per_call(const std::function<void()>& work, int batch = 16) {
  using clock = std::chrono::steady_clock;
  std::int64_t calls = 0;
  const auto start = clock::now();
  auto now = start;
  while (now - start < std::chrono::milliseconds(20)) {
    for (int i = 0; i < batch; ++i) work();
    calls += batch;
    now = clock::now();
  }
  return std::chrono::duration<double>(now - start).count() / static_cast<double>(calls);
}

// Runs work(level) under the benchmark loop, then reports the scalar/this-level time ratio. False
// when the level cannot run here (the benchmark is then skipped).
inline bool run_at_level(benchmark::State& state, const std::function<void(int level)>& work, int batch = 16) {
  const int level = static_cast<int>(state.range(0));
  if (level == 2 && cpu_simd_level() != SimdLevel::avx2) {
    state.SkipWithError("this processor has no usable AVX2");
    return false;
  }
  for (auto _ : state) {
    work(level);
    benchmark::ClobberMemory();
  }
  const double own = seconds_per_call([&] { work(level); }, batch);
  const double scalar = seconds_per_call([&] { work(0); }, batch);
  state.counters["vs_scalar"] = scalar / own;
  return true;
}

}  // namespace pimlet::bench
