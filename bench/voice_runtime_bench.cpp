// The voice runtime on the transport thread: push_frame per 20 ms frame with the Silero probe on, in
// espeak-ng speech (turns open, pause, probe and commit through a fixed-text transcription) and in
// silence, and poll taking four finished ASR completions. Reported as p50/p99 in microseconds.
// Budget: p99 under 1 ms for either call (a tick over 100 ms is a stall; a frame arrives every 20 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/voice_loop_rig.h"
#include "tests/support/wav_file.h"
#include "voice/turn/voice_runtime.h"

namespace pimlet {
namespace {

using Clock = std::chrono::steady_clock;

AsrProcessor fixed_text() {
  return [](const QwenJob&, const std::atomic<bool>*) {
    QwenTranscription t;
    t.text = "The quick brown fox jumps over the lazy dog.";
    return t;
  };
}

SmartTurnWorker::Predictor sure_end() {
  return [](const audio::AudioBlock&, const std::atomic<bool>*) { return std::optional<float>(0.99F); };
}

void percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

void BM_PushFrame(benchmark::State& state) {
  const bool speech = state.range(0) == 1;
  std::vector<float> audio;
  if (speech) {
    for (const auto& clip : test::speech_clips()) {
      audio.insert(audio.end(), clip.samples.begin(), clip.samples.end());
      audio.resize(audio.size() / 320 * 320 + 16'000, 0.0F);  // a second of silence closes each turn
    }
  } else {
    audio.assign(16'000 * 10, 0.0F);
  }
  test::VoiceLoopRig rig(true);
  VoiceRuntime runtime(rig.queue, rig.worker, rig.host, *rig.loop, fixed_text(), sure_end(), false, {});
  std::vector<double> micros;
  std::size_t at = 0;
  for (auto _ : state) {
    if (at + 320 > audio.size()) at = 0;
    rig.now += 20;
    const auto start = Clock::now();
    runtime.push_frame(audio.data() + at, 320, rig.now);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    at += 320;
    state.PauseTiming();
    runtime.poll(rig.now);
    rig.lines.clear();
    rig.opens.clear();
    state.ResumeTiming();
  }
  percentiles(state, micros);
}
BENCHMARK(BM_PushFrame)->Arg(1)->ArgName("speech")->Iterations(3'000);
BENCHMARK(BM_PushFrame)->Arg(0)->ArgName("speech")->Iterations(3'000);

void BM_PollFourCompletions(benchmark::State& state) {
  test::VoiceLoopRig rig(false, 4);
  std::mutex m;
  std::condition_variable cv;
  int finished = 0;
  rig.queue.set_wake([&] {
    std::lock_guard lock(m);
    ++finished;
    cv.notify_all();
  });
  VoiceRuntime runtime(rig.queue, rig.worker, rig.host, *rig.loop, fixed_text(), sure_end(), false, {});
  const audio::AudioBlock block = rig.pool.snapshot(rig.ring, 0, 0, 320, nullptr).value();
  std::vector<double> micros;
  for (auto _ : state) {
    state.PauseTiming();
    {
      std::lock_guard lock(m);
      finished = 0;
    }
    for (int i = 0; i < 4; ++i) {
      QwenJob job;
      job.turn_id = "elsewhere-turn-1";
      job.identity = 1;
      job.audio = block;
      rig.queue.submit(job);
    }
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return finished >= 4; });
    }
    rig.now += 20;
    state.ResumeTiming();
    const auto start = Clock::now();
    benchmark::DoNotOptimize(runtime.poll(rig.now));
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  percentiles(state, micros);
}
BENCHMARK(BM_PollFourCompletions)->Iterations(2'000);

}  // namespace
}  // namespace pimlet
