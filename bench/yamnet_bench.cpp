// The sound-event classifier on one 15,600-sample window of the full-width test model (the
// published network's channel widths, 32 to 1,024, with random weights): the whole classify, the
// front end and the network timed apart, as windows per second. Then the session's side: the feed's
// work per 20 ms frame on the transport thread (p50 and p99), and requests per second through a
// worker classifying with that model (classify, pool, detect). The kernels follow the process SIMD
// level, which is fixed per process: run without PIMLET_SIMD, the program runs itself once per level
// ("scalar", "sse2", "avx2"). A session asks for a window at most every 300 ms.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <algorithm>
#include <chrono>
#include <memory>

#include "audio/simd_level.h"
#include "audio/yamnet/model.h"
#include "audio/yamnet/worker.h"
#include "audio/yamnet/yamnet_feed.h"
#include "tests/support/sound_tflite_model.h"

namespace pimlet::yamnet {
namespace {

Model& full_width_model() {
  static const ModelSpec spec = parse_model_spec(test::serialize(test::sound_test_model(test::full_sound_widths(), 7)));
  static Model model(spec);
  return model;
}

std::vector<float> window_samples() {
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> d(-0.3f, 0.3f);
  std::vector<float> v(kWindowSamples);
  for (auto& x : v) x = d(rng);
  return v;
}

void report(benchmark::State& state) {
  state.counters["per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["level"] = static_cast<double>(simd_level());
  state.SetLabel(simd_level() == SimdLevel::avx2 ? "avx2" : simd_level() == SimdLevel::sse2 ? "sse2" : "scalar");
}

void BM_yamnet_classify(benchmark::State& state) {
  Model& model = full_width_model();
  const auto x = window_samples();
  for (auto _ : state) benchmark::DoNotOptimize(model.classify({x.data(), x.size()}).data);
  report(state);
}

void BM_yamnet_front_end(benchmark::State& state) {
  Model& model = full_width_model();
  const auto x = window_samples();
  model.classify({x.data(), x.size()});
  for (auto _ : state) {
    model.front_end();
    benchmark::ClobberMemory();
  }
  report(state);
}

void BM_yamnet_network(benchmark::State& state) {
  Model& model = full_width_model();
  const auto x = window_samples();
  model.classify({x.data(), x.size()});
  for (auto _ : state) {
    model.network();
    benchmark::ClobberMemory();
  }
  report(state);
}

// The session's class map: six vocal groups, then the named events by class index.
ClassMap session_map() {
  std::vector<std::string> names;
  for (int i = 0; i < kClasses; ++i) names.push_back("Class " + std::to_string(i));
  ClassMap map(std::move(names));
  map.set_gate(GateSettings{0.0012, 0.02, 6.0});
  std::vector<EventSpec> events;
  for (int i = 0; i < 16; ++i) events.push_back({"event " + std::to_string(i), {double(i * 30), double(i * 30 + 7)}});
  map.add_events(events);
  map.set_thresholds({{"event 3", 0.5}, {"event 9", 0.2}});
  return map;
}

void BM_yamnet_feed_frame(benchmark::State& state) {
  const std::vector<float> scores(kClasses, 0.1f);
  YamnetFeed feed(std::make_unique<Worker>(session_map(), [&](View) { return View{scores.data(), scores.size()}; }));
  const auto x = window_samples();
  double now = 0;
  std::uint64_t received = 0;
  std::size_t at = 0;
  std::vector<double> micros;
  micros.reserve(1 << 20);
  for (auto _ : state) {
    received += 320;
    now += 20;
    const auto start = std::chrono::steady_clock::now();
    feed.feed_frame(x.data() + at, 320, now, received);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    at = (at + 320) % (x.size() - 320);
    state.PauseTiming();
    feed.take_result();  // the session's tick
    state.ResumeTiming();
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.SetLabel(simd_level() == SimdLevel::avx2 ? "avx2" : simd_level() == SimdLevel::sse2 ? "sse2" : "scalar");
}

void BM_yamnet_worker_requests(benchmark::State& state) {
  Model& model = full_width_model();
  YamnetFeed feed(std::make_unique<Worker>(session_map(), [&](View w) { return model.classify(w); }));
  const auto x = window_samples();
  double now = 0;
  std::uint64_t received = 0;
  for (std::size_t at = 0; at + 320 <= x.size(); at += 320) {
    received += 320;
    feed.feed_frame(x.data() + at, 320, now += 20, received);  // fills the ring
  }
  for (auto _ : state) {
    // Each frame is a request interval later, so each stores a request once the last is collected.
    received += 320;
    feed.feed_frame(x.data(), 320, now += 300, received);
    feed.worker().wait_done(std::chrono::seconds(10));
    benchmark::DoNotOptimize(feed.take_result());
  }
  report(state);
}

BENCHMARK(BM_yamnet_feed_frame);
BENCHMARK(BM_yamnet_worker_requests)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_yamnet_classify)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_yamnet_front_end)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_yamnet_network)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pimlet::yamnet

int main(int argc, char** argv) {
  if (std::getenv("PIMLET_SIMD") == nullptr) {
    std::string args;
    for (int i = 1; i < argc; ++i) args += " '" + std::string(argv[i]) + "'";
    int status = 0;
    for (const char* level : {"scalar", "sse2", "avx2"}) {
      std::printf("--- PIMLET_SIMD=%s\n", level);
      std::fflush(stdout);
      status |= std::system(("PIMLET_SIMD=" + std::string(level) + " '" + argv[0] + "'" + args).c_str());
    }
    return status == 0 ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
