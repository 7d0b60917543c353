// The Transcriber on the set-up's random-weight models of the recogniser's real sizes: the words are
// noise, but every stage, cache, refusal, cancellation and the GPU turn are real.
#include "ear/engine/transcriber.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ear/engine/gpu_turn_gate.h"
#include "ear/pcm/audio_buffer_pool.h"
#include "ear/pcm/pcm_ring_buffer.h"
#include "tests/support/tiny_gguf.h"
#include "tests/support/wav_file.h"

namespace pimlet::ear {
namespace {

// Builds the model paths from the ear folder of the test models directory: the folder itself and
// its decoder and encoder GGUF files.
ModelPaths ear_paths() {
  const std::string dir = (test::test_models_dir() / "ear").string();
  return {dir, dir + "/decoder.gguf", dir + "/encoder.gguf"};
}

// Options with only the new-token cap set; the small default keeps each decode cheap.
QwenTranscriptionOptions quick(std::uint64_t tokens = 4) {
  QwenTranscriptionOptions o;
  o.max_new_tokens = tokens;
  return o;
}

// One engine for the suite: loading the tower and the decoder takes a few seconds.
class TranscriberTest : public ::testing::Test {
 protected:
  // The transcriber gets the gate's raw pointer, so every test shares this gate and can read its
  // state. After the paths come the large-model flag (named large in the construction test), a
  // 160000-sample input cap and a 1024-token decoder budget, both of which the refusal test
  // probes.
  static void SetUpTestSuite() {
    gate_ = std::make_unique<win::GpuTurnGate>();
    TranscriberConfig config;
    config.device = "cpu";
    config.threads = 4;
    config.gpu_gate = gate_.get();
    transcriber_ = std::make_unique<Transcriber>(ear_paths(), false, 160000, 1024, config);
  }
  static void TearDownTestSuite() {
    // The transcriber is destroyed first because it holds a raw pointer to the gate.
    transcriber_.reset();
    gate_.reset();
  }
  // The first 1.5 s of a spoken sentence: two chunks of the tower, short enough for the
  // sanitizer builds.
  static std::vector<float> speech() {
    auto samples = test::speech_clips().front().samples;
    samples.resize(std::min<std::size_t>(samples.size(), 24000));
    return samples;
  }

  static std::unique_ptr<win::GpuTurnGate> gate_;
  static std::unique_ptr<Transcriber> transcriber_;
};
// Static members need these out-of-class definitions; SetUpTestSuite fills them and
// TearDownTestSuite resets them.
std::unique_ptr<win::GpuTurnGate> TranscriberTest::gate_;
std::unique_ptr<Transcriber> TranscriberTest::transcriber_;

TEST_F(TranscriberTest, WarmUpLeavesNoCacheAndTheSecondCallReusesThePrefix) {
  // The counters start from whatever earlier tests left, so the checks compare against this
  // snapshot rather than against zero.
  const TranscriberCaches start = transcriber_->caches();
  EXPECT_EQ(transcriber_->device_name(), "cpu");
  EXPECT_EQ(transcriber_->kv_type_name(), "bf16");
  const std::vector<float> audio(4000, 0.01F);
  auto options = quick(3);
  options.context = "A talking dog.";
  transcriber_->transcribe(audio, options);
  const TranscriberCaches first = transcriber_->caches();
  // After the call the decoder cache is released (active_length 0), while the saved prefix has
  // grown and a suffix is kept.
  EXPECT_EQ(first.active_length, 0U);
  EXPECT_GT(first.saved_prefix_length, start.saved_prefix_length);
  EXPECT_GT(first.suffix_tokens, 0U);
  transcriber_->transcribe(audio, options);
  // The identical second call adds exactly one prefix hit.
  EXPECT_EQ(transcriber_->caches().prefix_hits, first.prefix_hits + 1);
}

TEST(TranscriberWarmUp, LeavesBothCachesEmpty) {
  TranscriberConfig config;
  config.device = "cpu";
  config.threads = 2;
  // A separate, smaller transcriber (8000 samples, 256 tokens, no gate), checked straight after
  // construction.
  const Transcriber transcriber(ear_paths(), false, 8000, 256, config);
  const TranscriberCaches caches = transcriber.caches();
  EXPECT_EQ(caches.saved_prefix_length, 0U);
  EXPECT_EQ(caches.suffix_tokens, 0U);
  EXPECT_EQ(caches.active_length, 0U);
  EXPECT_EQ(caches.prefix_hits, 0U);
}

TEST_F(TranscriberTest, RefusedInputLeavesItUsable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A valid 1600-sample base; each case below spoils one thing in it or in the options.
  std::vector<float> bad_sample(1600, 0.0F);
  const auto with = [](auto change) {
    auto o = quick();
    change(o);
    return o;
  };
  // 159 samples is one short of the 160 that the final call shows are accepted, and 160001 is one
  // past the input cap. A cap of 1020 tokens passes the option check that refuses 4097, but is
  // refused against the 1024-token budget.
  const struct {
    const char* name;
    std::vector<float> audio;
    QwenTranscriptionOptions options;
    std::string message;
  } cases[] = {
      {"159 samples", std::vector<float>(159, 0.0F), quick(), "transcription PCM exceeds budget or is shorter than 10ms"},
      {"past capacity", std::vector<float>(160001, 0.0F), quick(), "transcription PCM exceeds budget or is shorter than 10ms"},
      {"NaN", [&] { auto a = bad_sample; a[700] = nan; return a; }(), quick(), "invalid normalized PCM sample"},
      {"above 1", [&] { auto a = bad_sample; a[3] = 1.0001F; return a; }(), quick(), "invalid normalized PCM sample"},
      {"tokens", bad_sample, with([](auto& o) { o.max_new_tokens = 4097; }), "invalid transcription options"},
      {"penalty", bad_sample, with([](auto& o) { o.repetition_penalty = 0.5F; }), "invalid transcription options"},
      {"temperature", bad_sample, with([=](auto& o) { o.temperature = nan; }), "invalid transcription options"},
      {"budget", bad_sample, with([](auto& o) { o.max_new_tokens = 1020; }), "transcription exceeds decoder budget"},
      {"language", bad_sample, with([](auto& o) { o.language = "\xC0"; }), "invalid UTF-8"},
  };
  for (const auto& c : cases) {
    try {
      transcriber_->transcribe(c.audio, c.options);
      ADD_FAILURE() << c.name << ": transcribed";
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.message) << c.name;
    }
    // Each refusal must leave no voice turn claimed on the gate and no active decoder cache.
    const auto state = gate_->state();
    EXPECT_FALSE(state.voice_busy) << c.name;
    EXPECT_EQ(transcriber_->caches().active_length, 0U) << c.name;
  }
  // 160 samples is the shortest accepted input; with a cap of 0 tokens the call returns nothing
  // and status 1.
  const QwenTranscription none = transcriber_->transcribe(std::vector<float>(160, 0.0F), quick(0));
  EXPECT_TRUE(none.tokens.empty());
  EXPECT_TRUE(none.text.empty());
  EXPECT_EQ(none.status, 1);
}

TEST_F(TranscriberTest, SpeechGivesTheSameTokensTwice) {
  const auto audio = speech();
  // Two runs with the same default options must give identical tokens and text.
  const QwenTranscription a = transcriber_->transcribe(audio, quick(6));
  const QwenTranscription b = transcriber_->transcribe(audio, quick(6));
  EXPECT_FALSE(a.tokens.empty());
  EXPECT_EQ(a.tokens, b.tokens);
  EXPECT_EQ(a.text, b.text);
  // Status is 0 only when the last token is 151645; otherwise it is 1, and the decode then stopped
  // at its cap of 6 tokens.
  EXPECT_EQ(a.status, a.tokens.back() == 151645 ? 0 : 1);
  if (a.status == 1) EXPECT_EQ(a.tokens.size(), 6U);
  // Sampling runs through the uniform source.
  auto warm = quick(3);
  warm.temperature = 0.8F;
  warm.no_repeat_ngram_size = 2;
  // Sampled output may differ from run to run, so only the cap of 3 is checked.
  EXPECT_LE(transcriber_->transcribe(audio, warm).tokens.size(), 3U);
}

TEST_F(TranscriberTest, CancelThrowsAndTheNextCallWorks) {
  // The flag is already set when the call starts; it must throw Cancelled and still release the
  // turn and the cache.
  const std::atomic<bool> cancelled{true};
  const std::vector<float> audio(4000, 0.0F);
  EXPECT_THROW(transcriber_->transcribe(audio, quick(), &cancelled), Cancelled);
  EXPECT_FALSE(gate_->state().voice_busy);
  EXPECT_EQ(transcriber_->caches().active_length, 0U);
  const std::atomic<bool> go{false};
  // A flag that stays false does not interfere: the call returns at most the 2 requested tokens.
  EXPECT_EQ(transcriber_->transcribe(audio, quick(2), &go).tokens.size() <= 2, true);
}

TEST_F(TranscriberTest, WaitsForTheBrainAndHoldsItBack) {
  const std::vector<float> audio(8000, 0.0F);
  gate_->brain_enter();  // a language-model decode in flight
  // The spin below waits until the voice call is queued behind the held brain turn, so the next
  // check really involves a waiting voice.
  auto job = std::async(std::launch::async, [&] { return transcriber_->transcribe(audio, quick(2)); });
  while (gate_->state().voice_waiting == 0) std::this_thread::yield();
  // While the voice waits, a new decode does not start.
  auto brain = std::async(std::launch::async, [&] {
    gate_->brain_enter();
    gate_->brain_leave();
  });
  // A waiting voice blocks a new brain_enter: after 50 ms the second brain task has still not got
  // in.
  EXPECT_EQ(brain.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Releasing the held turn lets the waiting voice call claim it; job.get() then returns and the
  // blocked brain task can finish.
  gate_->brain_leave();
  job.get();
  brain.get();
  EXPECT_FALSE(gate_->state().voice_busy);
}

// A cancel that lands while the call waits for the turn: it throws after the claim, and the turn
// and the decoder cache are both given back.
TEST_F(TranscriberTest, CancelWhileWaitingForTheTurn) {
  const std::vector<float> audio(4000, 0.0F);
  std::atomic<bool> cancel{false};
  gate_->brain_enter();
  auto job = std::async(std::launch::async, [&] { return transcriber_->transcribe(audio, quick(), &cancel); });
  while (gate_->state().voice_waiting == 0) std::this_thread::yield();
  // The cancel is set while the call is still queued; releasing the brain turn then lets it claim
  // the turn and throw.
  cancel = true;
  gate_->brain_leave();
  EXPECT_THROW(job.get(), Cancelled);
  const auto state = gate_->state();
  EXPECT_FALSE(state.voice_busy);
  EXPECT_EQ(state.voice_waiting, 0);
  EXPECT_EQ(transcriber_->caches().active_length, 0U);
  // The next call decodes normally, here exactly the one token requested.
  EXPECT_EQ(transcriber_->transcribe(audio, quick(1)).tokens.size(), 1U);
}

TEST_F(TranscriberTest, DecodeWithSerialisesCalls) {
  // The ring holds exactly 4000 samples, so the snapshot of positions 0 to 4000 has full length.
  audio::AudioBufferPool pool(2, 4000);
  audio::PcmRingBuffer ring(4000);
  const std::vector<float> samples(4000, 0.02F);
  ring.append(samples.data(), samples.size());
  QwenJob job;
  job.turn_id = "t1";
  job.audio = pool.snapshot(ring, 0.0, 4000.0, 0, nullptr).value();
  ASSERT_EQ(job.audio.size(), 4000U);
  job.options = quick(3);
  // Both threads run the same job through one decode_with callable on the shared transcriber;
  // matching tokens show that the concurrent calls do not disturb each other.
  const auto process = decode_with(*transcriber_);
  auto a = std::async(std::launch::async, [&] { return process(job, nullptr); });
  auto b = std::async(std::launch::async, [&] { return process(job, nullptr); });
  EXPECT_EQ(a.get().tokens, b.get().tokens);
}

TEST(TranscriberConstruction, Refusals) {
  TranscriberConfig config;
  config.device = "cpu";
  // warm_up is off, so the construction attempts run no warm-up decode.
  config.warm_up = false;
  // The budget checks bound both sides: 159 samples and 0 tokens are too few, while 19200001
  // samples and 4097 tokens are too many.
  const struct {
    bool large;
    std::size_t samples, tokens;
    std::string message;
  } cases[] = {
      {true, 16000, 64, "the 1.7B ear has no converted Mac weights on Windows"},
      {false, 159, 64, "invalid transcription budget"},
      {false, 19200001, 64, "invalid transcription budget"},
      {false, 16000, 0, "invalid transcription budget"},
      {false, 16000, 4097, "invalid transcription budget"},
  };
  for (const auto& c : cases) {
    try {
      Transcriber t(ear_paths(), c.large, c.samples, c.tokens, config);
      ADD_FAILURE() << c.message << ": built";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace pimlet::ear
