// The voice endpoint per 20 ms packet with Silero and the sound-classifier feed on: on_audio and on_tick
// over espeak-ng speech with silences between the sentences, p50/p99 in microseconds. Goal: p99 under
// 1 ms (a frame arrives every 20 ms; a tick over 100 ms is a stall).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "audio/yamnet/model.h"
#include "audio/yamnet/model_spec.h"
#include "tests/support/sound_tflite_model.h"
#include "tests/support/voice_loop_rig.h"
#include "tests/support/wav_file.h"
#include "voice/session/native_voice_endpoint.h"
#include "voice/stack/voice_stack.h"

namespace pimlet {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::vector<std::uint8_t>> packets() {
  std::vector<float> audio;
  for (const auto& clip : test::speech_clips()) {
    audio.insert(audio.end(), clip.samples.begin(), clip.samples.end());
    // After each clip, the length is rounded down to a multiple of 320 and one second of silence
    // is added. A 33,000-sample clip becomes 32,960 + 16,000 = 48,960 samples; up to 319 clip
    // samples are dropped.
    audio.resize(audio.size() / 320 * 320 + 16'000, 0.0F);
  }
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t at = 0; at + 320 <= audio.size(); at += 320) {
    // Each packet is 656 bytes: a zeroed header whose bytes 12–13 hold the sample count 320
    // little-endian, followed by 320 little-endian int16 samples starting at byte 16 (16 + 640 =
    // 656).
    std::vector<std::uint8_t> p(656, 0);
    p[12] = 320 & 0xFF;
    p[13] = 320 >> 8;
    for (std::size_t i = 0; i < 320; ++i) {
      // The upper clamp of 0.99996 × 32768 rounds to 32767, so a full-scale positive sample cannot
      // overflow int16; −1 maps to −32768.
      const auto s = static_cast<std::int16_t>(std::lround(std::clamp(audio[at + i], -1.0F, 0.99996F) * 32768.0F));
      p[16 + 2 * i] = static_cast<std::uint8_t>(s & 0xFF);
      p[17 + 2 * i] = static_cast<std::uint8_t>((s >> 8) & 0xFF);
    }
    out.push_back(std::move(p));
  }
  return out;
}

void BM_EndpointPacket(benchmark::State& state) {
  auto stack = std::make_shared<win::VoiceStack>();
  // The 521 placeholder names are supplied alongside the full-width test sound model.
  for (int i = 0; i < 521; ++i) stack->class_names.push_back("Class " + std::to_string(i));
  stack->yamnet = std::make_unique<yamnet::Model>(
      yamnet::parse_model_spec(test::serialize(test::sound_test_model(test::full_sound_widths(), 7))));
  stack->silero = test::voice_setup_silero();
  // The ASR stub always returns one fixed sentence, and the turn predictor always returns 0.99.
  auto endpoint = win::make_voice_endpoint(
      stack, "preview-bench", [](std::string_view) {}, {},
      [](const QwenJob&, const std::atomic<bool>*) {
        QwenTranscription t;
        t.text = "The quick brown fox jumps over the lazy dog.";
        return t;
      },
      [](const audio::AudioBlock&, const std::atomic<bool>*) { return std::optional<float>(0.99F); });
  const auto all = packets();
  double now = 1;
  // The endpoint is opened and sent start_audio before any packet, with the clock starting at 1
  // and advancing 20 per packet.
  endpoint->on_open(now, "{}");
  endpoint->on_text(R"({"type":"start_audio"})", now);
  std::vector<double> audio_us, tick_us;
  std::size_t i = 0;
  for (auto _ : state) {
    now += 20;
    // Packets cycle with modulo once the speech runs out.
    const auto& p = all[i++ % all.size()];
    const auto a = Clock::now();
    // on_audio and on_tick are timed separately; the push_back calls fall outside both measured
    // intervals.
    endpoint->on_audio(p.data(), p.size(), now);
    const auto b = Clock::now();
    endpoint->on_tick(now);
    const auto c = Clock::now();
    audio_us.push_back(std::chrono::duration<double, std::micro>(b - a).count());
    tick_us.push_back(std::chrono::duration<double, std::micro>(c - b).count());
  }
  for (auto* v : {&audio_us, &tick_us}) std::sort(v->begin(), v->end());
  state.counters["on_audio_p50_us"] = audio_us[audio_us.size() / 2];
  // The p99 index is n × 99 / 100, which is element 2970 of the 3000 sorted samples.
  state.counters["on_audio_p99_us"] = audio_us[audio_us.size() * 99 / 100];
  state.counters["on_tick_p50_us"] = tick_us[tick_us.size() / 2];
  state.counters["on_tick_p99_us"] = tick_us[tick_us.size() * 99 / 100];
}
BENCHMARK(BM_EndpointPacket)->Iterations(3'000);

}  // namespace
}  // namespace pimlet
