// One occlusion recomputation of the jar over a full stack of 256 windows: the walk the visibility
// watch runs after each coalesced burst of window events.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "app/visibility_watch.h"

namespace {

using pimlet::win::OcclusionTest;
using pimlet::win::Rect;
using pimlet::win::StackedWindow;
using pimlet::win::StackSnapshot;

// Windows scattered over two monitors from a fixed seed; each overlaps part of the jar without
// covering all of it, so the walk examines every one and the region keeps splitting.
StackSnapshot scattered_stack(int windows) {
  StackSnapshot stack;
  stack.jar_visible = true;
  stack.jar_frame = {628, 12, 1908, 812};
  std::uint32_t seed = 12345;
  const auto next = [&seed](int range) {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<int>((seed >> 8) % static_cast<std::uint32_t>(range));
  };
  for (int i = 0; i < windows; ++i) {
    StackedWindow window;
    const int left = 500 + next(1500), top = next(900);
    window.bounds = {left, top, left + 40 + next(300), top + 30 + next(200)};
    window.frame = window.bounds;
    window.minimized = i % 17 == 0;
    stack.above.push_back(window);
  }
  return stack;
}

void BM_OcclusionOver256Windows(benchmark::State& state) {
  const StackSnapshot stack = scattered_stack(256);
  const std::vector<Rect> monitors = {{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}};
  OcclusionTest test;
  for (auto _ : state) {
    benchmark::DoNotOptimize(test.covered(stack, monitors));
  }
  state.counters["walked"] = test.last_walked;
}
BENCHMARK(BM_OcclusionOver256Windows);

}  // namespace
