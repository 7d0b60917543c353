// A turn's worst case on the transport thread: the acoustic measurement of 30 s of speech-like audio
// in detailed mode, and a whole result apply on a 30 s turn, against the 100 ms stall limit
// ("stall_share": time per call / 100 ms). The kernels follow the process SIMD level: run with
// PIMLET_SIMD=0, 1 and 2 for the scalar, SSE2 and AVX2 builds.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "audio/simd_level.h"
#include "ear/pcm/pcm_evidence.h"
#include "ear/pcm/pcm_ring_buffer.h"
#include "ear/turn/asr_result_state.h"

namespace pimlet {
namespace {

constexpr std::size_t kThirtySeconds = 480'000;

// A voiced tone under noise, every frame active.
std::vector<float> speechlike(std::size_t n) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> d(-0.05F, 0.05F);
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = 0.3F * static_cast<float>(std::sin(2.0 * std::numbers::pi * static_cast<double>(i) / 72.0)) + d(rng);
  }
  return v;
}

void report(benchmark::State& state) {
  state.counters["level"] = static_cast<double>(simd_level());
  state.counters["stall_share"] = benchmark::Counter(static_cast<double>(state.iterations()) * 0.1,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_PcmEvidenceDetailed(benchmark::State& state) {
  audio::PcmRingBuffer ring(kThirtySeconds + 1000);
  const auto pcm = speechlike(kThirtySeconds + 1000);
  ring.append(pcm.data(), 1000);
  ring.append(pcm.data(), pcm.size());  // wraps: the view has two segments
  const audio::RingView v = ring.clamp_range(2000.0, 2000.0 + kThirtySeconds);
  for (auto _ : state) {
    benchmark::DoNotOptimize(audio::pcm_evidence(v.first, v.first_size, v.second, v.second_size, 0.02, 0.001, true));
  }
  report(state);
}
BENCHMARK(BM_PcmEvidenceDetailed)->Unit(benchmark::kMillisecond);

void BM_AsrResultApplyThirtySeconds(benchmark::State& state) {
  audio::PcmRingBuffer ring(kThirtySeconds);
  const auto pcm = speechlike(kThirtySeconds);
  ring.append(pcm.data(), pcm.size());
  AsrResultState s;
  s.reset("bench");
  for (auto _ : state) {
    state.PauseTiming();
    s.reset("bench");
    s.pending = AsrPendingRequest{1, 0, kAsrEndpointTail, 0, kThirtySeconds, 10.0, false, s.turn_counter};
    s.has_pending = true;
    AsrResultInput in;
    in.turn_id = s.turn_id;
    in.text = "turn the kitchen lights on and play something quiet please";
    in.identity = 1;
    in.commit_requested = true;
    in.ring = &ring;
    in.evidence_threshold = 0.02;
    in.evidence_floor = 0.001;
    in.t0 = 150;  // short speech asks for the detailed measurement
    in.t1 = in.t2 = 31'000;
    in.t3 = 900;
    state.ResumeTiming();
    benchmark::DoNotOptimize(s.apply(in));
  }
  report(state);
}
BENCHMARK(BM_AsrResultApplyThirtySeconds)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pimlet
