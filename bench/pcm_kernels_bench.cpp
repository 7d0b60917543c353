// The PCM measurement kernels at each SIMD build (argument "level": 0 scalar, 1 SSE2, 2 AVX2) on the
// shapes their callers use: 16 frames of 320 samples (speech evidence), one 320-sample frame
// (periodicity, RMS, packet conversion), 500 envelope values (tempo), 15,600 samples (transient
// finder). Each run also times the scalar build of the same work and reports "vs_scalar". The packet
// decoder is timed per packet, and a 480,320-sample pool snapshot against a plain memcpy of as many
// samples ("vs_memcpy": memcpy time / snapshot time).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "audio/simd_level.h"
#include "bench/simd_level_run.h"
#include "ear/pcm/audio_buffer_pool.h"
#include "ear/pcm/browser_pcm_packet.h"
#include "ear/pcm/pcm_kernels.h"

namespace pimlet::audio {
namespace {

std::vector<float> random_pcm(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// The larger shapes take long enough that four calls make a batch.
constexpr int kBatch = 4;

double seconds_per_call(const std::function<void()>& work) { return bench::seconds_per_call(work, kBatch); }

void run_at_level(benchmark::State& state, const std::function<void(int level)>& work) {
  bench::run_at_level(state, work, kBatch);
}

template <class F>
F at(int level, F scalar, F sse2, F avx2) {
  return level == 1 ? sse2 : level == 2 ? avx2 : scalar;
}

void BM_pcm_frame_energy_16x320(benchmark::State& state) {
  const auto x = random_pcm(16 * 320, 1);
  double energy[16];
  std::uint64_t crossings[16];
  run_at_level(state, [&](int level) {
    const auto f = at(level, pcm_frame_energy_scalar, pcm_frame_energy_sse2, pcm_frame_energy_avx2);
    benchmark::DoNotOptimize(f(x.data(), 320, 16, true, energy, crossings));
  });
}

void BM_pcm_frame_periodicity_320(benchmark::State& state) {
  const auto x = random_pcm(320, 2);
  const double e = rms(x.data(), 320) * rms(x.data(), 320) * 320;
  run_at_level(state, [&](int level) {
    const auto f = at(level, pcm_frame_periodicity_scalar, pcm_frame_periodicity_sse2, pcm_frame_periodicity_avx2);
    benchmark::DoNotOptimize(f(x.data(), 320, e));
  });
}

// The tempo window: 500 blocks of 256 samples; the SIMD builds leave their tail to the scalar build.
void BM_pcm_block_mean_abs_500x256(benchmark::State& state) {
  const auto x = random_pcm(500 * 256, 3);
  std::vector<float> out(500);
  run_at_level(state, [&](int level) {
    std::int64_t done = 0;
    if (level == 1) done = pcm_block_mean_abs_sse2(x.data(), 500, out.data());
    if (level == 2) done = pcm_block_mean_abs_avx2(x.data(), 500, out.data());
    benchmark::DoNotOptimize(pcm_block_mean_abs_scalar(x.data() + done * 256, 500 - done, out.data() + done));
  });
}

void BM_envelope_autocorrelation_500(benchmark::State& state) {
  auto e = random_pcm(500, 4);
  for (auto& v : e) v = std::fabs(v);
  std::vector<double> out(kEnvelopeAutocorrelationValues);
  run_at_level(state, [&](int level) {
    at(level, envelope_autocorrelation_scalar, envelope_autocorrelation_sse2, envelope_autocorrelation_avx2)(
        e.data(), 500, out.data());
    benchmark::DoNotOptimize(out.data());
  });
}

// Every phase of one candidate period.
void BM_envelope_comb_sums_500(benchmark::State& state) {
  auto e = random_pcm(500, 5);
  for (auto& v : e) v = std::fabs(v);
  std::vector<double> out(64);
  run_at_level(state, [&](int level) {
    at(level, envelope_comb_sums_scalar, envelope_comb_sums_sse2, envelope_comb_sums_avx2)(e.data(), 500, 43, 0, 43,
                                                                                           out.data());
    benchmark::DoNotOptimize(out.data());
  });
}

void BM_pcm_peak_energy_15600(benchmark::State& state) {
  const auto x = random_pcm(15'600, 6);
  run_at_level(state, [&](int level) {
    benchmark::DoNotOptimize(
        at(level, pcm_peak_energy_scalar, pcm_peak_energy_sse2, pcm_peak_energy_avx2)(x.data(), 15'600));
  });
}

void BM_pcm_count_at_or_above_15600(benchmark::State& state) {
  const auto x = random_pcm(15'600, 7);
  run_at_level(state, [&](int level) {
    benchmark::DoNotOptimize(at(level, pcm_count_at_or_above_scalar, pcm_count_at_or_above_sse2,
                                pcm_count_at_or_above_avx2)(x.data(), 15'600, 0.125f));
  });
}

void BM_pcm16_to_float_320(benchmark::State& state) {
  std::vector<std::int16_t> in(320);
  std::mt19937 rng(8);
  for (auto& v : in) v = static_cast<std::int16_t>(rng());
  std::vector<float> out(320);
  run_at_level(state, [&](int level) {
    at(level, pcm16_to_float_scalar, pcm16_to_float_sse2, pcm16_to_float_avx2)(in.data(), out.data(), 320);
    benchmark::DoNotOptimize(out.data());
  });
}

void BM_rms_320(benchmark::State& state) {
  const auto x = random_pcm(320, 9);
  for (auto _ : state) benchmark::DoNotOptimize(rms(x.data(), 320));
}

void BM_decode_browser_pcm_packet(benchmark::State& state) {
  std::vector<std::uint8_t> packet(kBrowserPcmPacketBytes);
  std::mt19937 rng(10);
  for (auto& b : packet) b = static_cast<std::uint8_t>(rng());
  packet[12] = 0x40;
  packet[13] = 0x01;
  packet[14] = packet[15] = 0;
  for (auto _ : state) benchmark::DoNotOptimize(decode_browser_pcm_packet(packet.data(), packet.size()));
  state.SetItemsProcessed(state.iterations());
}

// The ear's turn audio: the whole 30 s main ring plus 320 samples of quiet-ring padding into one slot,
// released again at once, against copying as many samples with memcpy.
void BM_snapshot_480320(benchmark::State& state) {
  PcmRingBuffer main(480'000), quiet(32'000);
  const auto a = random_pcm(480'000 + 1'234, 11), b = random_pcm(32'000, 12);
  main.append(a.data(), a.size());  // wrapped, so the copy has two pieces
  quiet.append(b.data(), b.size());
  AudioBufferPool pool(6, 480'320);
  const double end = static_cast<double>(main.total());
  auto snapshot = [&] {
    auto block = pool.snapshot(main, end - 480'000, end, 320, &quiet);
    benchmark::DoNotOptimize(block->data());
  };
  for (auto _ : state) snapshot();
  std::vector<float> from(480'320), to(480'320);
  const double memcpy_s = seconds_per_call([&] {
    std::memcpy(to.data(), from.data(), to.size() * sizeof(float));
    benchmark::ClobberMemory();
  });
  state.counters["vs_memcpy"] = memcpy_s / seconds_per_call(snapshot);
  state.SetBytesProcessed(state.iterations() * 480'320 * static_cast<std::int64_t>(sizeof(float)));
}

void BM_memcpy_480320(benchmark::State& state) {
  std::vector<float> from = random_pcm(480'320, 13), to(480'320);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), to.size() * sizeof(float));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * 480'320 * static_cast<std::int64_t>(sizeof(float)));
}

void levels(benchmark::internal::Benchmark* b) {
  b->ArgName("level");
  for (int level = 0; level <= 2; ++level) b->Arg(level);
}

BENCHMARK(BM_pcm_frame_energy_16x320)->Apply(levels);
BENCHMARK(BM_pcm_frame_periodicity_320)->Apply(levels);
BENCHMARK(BM_pcm_block_mean_abs_500x256)->Apply(levels);
BENCHMARK(BM_envelope_autocorrelation_500)->Apply(levels);
BENCHMARK(BM_envelope_comb_sums_500)->Apply(levels);
BENCHMARK(BM_pcm_peak_energy_15600)->Apply(levels);
BENCHMARK(BM_pcm_count_at_or_above_15600)->Apply(levels);
BENCHMARK(BM_pcm16_to_float_320)->Apply(levels);
BENCHMARK(BM_rms_320);
BENCHMARK(BM_decode_browser_pcm_packet);
BENCHMARK(BM_snapshot_480320);
BENCHMARK(BM_memcpy_480320);

}  // namespace
}  // namespace pimlet::audio
