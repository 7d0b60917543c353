/*
 * Exercises the streaming audio path piece by piece: AudioEmitter's gate, which holds quiet audio
 * while armed and opens with a faded-in preroll; deliver_block and fade_out, which crossfade a
 * held tail into each block; the sentence-end allowance and pause; latent_thread_main handing
 * generator frames to a LatentQueue; pcm_sink's conversion into 16-bit pieces; and the KV cache
 * file reader and writer. Recorder stands in for the emitter's sink and keeps each call separate,
 * so tests can check both how audio was cut into calls and the sample values. Each test builds its
 * own emitter, queue or scratch, so no state passes between tests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "speech/engine/audio_emitter.h"
#include "speech/engine/kv_file.h"
#include "speech/engine/latent_queue.h"
#include "speech/engine/pcm_delivery.h"
#include "speech/engine/sentence_stream.h"
#include "tests/support/hostile_local.h"
#include "tests/support/speech_fixtures.h"

namespace pimlet::pocket_tts {
namespace {

// Every call of the float sink, in order.
struct Recorder {
  // One entry per sink call, copied at call time, so later changes to the caller's buffer do not
  // show here.
  std::vector<std::vector<float>> calls;
  // Returned by every sink call; setting it false makes the emitter see a refusal from then on.
  bool answer = true;
  // The lambda captures this, so the Recorder must outlive any emitter given this sink.
  AudioEmitter::Sink sink() {
    return [this](const float* p, std::size_t n) {
      calls.emplace_back(p, p + n);
      return answer;
    };
  }
  // Samples over all calls, whatever the split.
  std::size_t total() const {
    std::size_t n = 0;
    for (const auto& c : calls) n += c.size();
    return n;
  }
  // All calls joined in order, for comparing output positions against input positions.
  std::vector<float> all() const {
    std::vector<float> out;
    for (const auto& c : calls) out.insert(out.end(), c.begin(), c.end());
    return out;
  }
};

// The configuration every gate test starts from; AudioBlocks lowers its gate fields so the gate
// opens at once.
Config gate_config() { return engine_config("m", "v", false); }

std::vector<float> level(std::size_t n, float value) { return std::vector<float>(n, value); }

TEST(AudioEmitter, QuietAudioIsHeldForOneSecondThenPassed) {
  Recorder out;
  AudioEmitter emitter(gate_config(), out.sink());
  const auto quiet = level(4100, 0.001f);
  std::size_t pushed = 0;
  // Pushes go on while the gate is armed; with 4100-sample pieces it opens during the sixth push,
  // at 24600 samples in, the first multiple of 4100 past 24000.
  while (emitter.armed()) {
    ASSERT_TRUE(emitter.push(quiet.data(), quiet.size()));
    pushed += quiet.size();
    if (emitter.armed()) {
      // While armed the gate only collects, so no call reaches the sink.
      EXPECT_TRUE(out.calls.empty());
    }
  }
  // The gate stops counting once it opens, at exactly 24000 examined samples, not at the 24600
  // pushed.
  EXPECT_EQ(emitter.examined(), 24000u);
  // Nothing was collected: the first second is lost, the rest of the call goes out faded in.
  EXPECT_EQ(out.total(), pushed - 24000);
  // The 600 samples past the first 24000 go out in a single call from the push that opened the
  // gate.
  ASSERT_EQ(out.calls.size(), 1u);
  EXPECT_EQ(out.calls[0][0], 0.0f);
  // Once open, each push passes straight through as one sink call of the same size.
  ASSERT_TRUE(emitter.push(quiet.data(), 10));
  EXPECT_EQ(out.calls.back().size(), 10u);
}

TEST(AudioEmitter, VoiceAfterQuietOpensWithItsPrerollAndDropsFalseStarts) {
  struct Case {
    const char* what;
    std::vector<float> audio;
    std::size_t first_out;    // index in the input of the first sample passed on
    std::size_t opens_after;  // input samples that open the gate
  };
  // w is the gate's window; both cases put 480 quiet samples before the windows, so every position
  // below is skip plus a count of windows.
  const std::size_t w = AudioEmitter::kWindow, skip = 480;
  // late: 50 quiet windows after the skip, then 40 voiced ones at 0.3.
  std::vector<float> late(skip + 50 * w, 0.001f);
  late.resize(late.size() + 40 * w, 0.3f);
  // Voice for one window, three quiet ones (dropped), then voice for good.
  std::vector<float> false_start(skip + 5 * w, 0.001f);
  false_start.resize(false_start.size() + w, 0.3f);
  false_start.resize(false_start.size() + 3 * w, 0.001f);
  false_start.resize(false_start.size() + 20 * w, 0.3f);
  const std::vector<Case> cases = {
      // The two quiet windows before the voice lead; ten windows from the first voiced one open the gate.
      {"voice after 50 quiet windows", late, skip + 48 * w, skip + 60 * w},
      // The quiet windows after the false start were collected and dropped with it: no preroll is left.
      {"false start", false_start, skip + 9 * w, skip + 19 * w},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder out;
    AudioEmitter emitter(gate_config(), out.sink());
    // Pushed in odd pieces, so windows straddle calls.
    std::size_t at = 0;
    std::size_t opened_at = 0;
    while (at < c.audio.size()) {
      const std::size_t n = std::min<std::size_t>(333, c.audio.size() - at);
      ASSERT_TRUE(emitter.push(c.audio.data() + at, n));
      at += n;
      // Records the input position at the end of the push in which the gate opened; the gate can
      // only react once a push delivers the samples, so this lands at or after the true opening
      // point.
      if (opened_at == 0 && !emitter.armed()) opened_at = at;
    }
    // Together these pin the opening to within one 333-sample push after opens_after, for late
    // between skip + 60w and skip + 60w + 332.
    EXPECT_GE(opened_at, c.opens_after);
    EXPECT_LT(opened_at, c.opens_after + 333);
    const auto got = out.all();
    // Everything from first_out to the end of the input comes out: nothing after the preroll's
    // start is lost.
    ASSERT_EQ(got.size(), c.audio.size() - c.first_out);
    EXPECT_EQ(got[0], 0.0f);  // the fade-in starts at zero
    // By sample 1000 the fade-in is over and the input passes unchanged.
    EXPECT_FLOAT_EQ(got[1000], c.audio[c.first_out + 1000]);
    // At sample 360 of the fade-in the gain is one half.
    EXPECT_NEAR(got[360], c.audio[c.first_out + 360] * 0.5f, 1e-6f);
  }
}

TEST(AudioEmitter, FlushOpensAnArmedGateWithWhatItCollected) {
  Recorder out;
  AudioEmitter emitter(gate_config(), out.sink());
  std::vector<float> audio(480, 0.001f);
  // 720 voiced samples at 0.3 after 480 quiet ones: too few to open the gate, so all stay
  // collected.
  audio.resize(480 + 3 * 240, 0.3f);
  ASSERT_TRUE(emitter.push(audio.data(), audio.size() + 0));
  EXPECT_TRUE(emitter.armed());
  EXPECT_TRUE(out.calls.empty());
  // Flushing an armed gate sends what it collected in one call and leaves the gate open; the 480
  // quiet samples before the voice are not part of it.
  ASSERT_TRUE(emitter.flush());
  EXPECT_FALSE(emitter.armed());
  ASSERT_EQ(out.calls.size(), 1u);
  EXPECT_EQ(out.calls[0].size(), 3u * 240);
  out.answer = false;
  // reset arms the gate again with nothing collected, so the same push is held again.
  emitter.reset();
  ASSERT_TRUE(emitter.push(audio.data(), audio.size()));
  // With the sink refusing, flush reports the refusal by returning false.
  EXPECT_FALSE(emitter.flush());
  // Nothing collected: nothing to send, and no refusal to report.
  emitter.reset();
  EXPECT_TRUE(emitter.flush());
}

TEST(AudioBlocks, LastBlockAfterATailSplitsIntoCrossfadeMiddleTailAndDrop) {
  Recorder out;
  Config config = gate_config();
  // Skip 0 with one window and one voiced window needed makes the 1000-sample opener open the gate
  // at once, so the blocks below pass through unfaded.
  config.gate_skip = 0;
  config.gate_min_windows = 1;
  config.gate_min_voiced = 1;
  AudioEmitter emitter(config, out.sink());
  std::vector<float> opener(1000, 0.5f);  // past the fade-in
  ASSERT_TRUE(emitter.push(opener.data(), opener.size()));
  ASSERT_FALSE(emitter.armed());
  // Drops the opener's output so only deliver_block's calls are counted.
  out.calls.clear();

  // A ramp of i / 4096 makes every sample distinct, so output positions can be traced back into
  // the block.
  std::vector<float> audio(3840);
  std::iota(audio.begin(), audio.end(), 0.0f);
  for (float& v : audio) v = v / 4096.0f;
  std::vector<float> tail(120, 0.25f);
  // A last block of 3840 after a 120-sample tail splits as 120 crossfaded samples, 2280 passed on
  // (120 to 2399), 960 kept as the new tail (2400 to 3359) and 480 dropped (3360 to 3839): 120 +
  // 2280 + 960 + 480 = 3840.
  ASSERT_TRUE(deliver_block(audio.data(), audio.size(), true, tail, emitter));
  ASSERT_EQ(out.calls.size(), 2u);
  ASSERT_EQ(out.calls[0].size(), 120u);
  EXPECT_FLOAT_EQ(out.calls[0][0], 0.25f);         // all tail at the start
  EXPECT_FLOAT_EQ(out.calls[0][119], audio[119]);  // all block at the end
  ASSERT_EQ(out.calls[1].size(), 2400u - 120u);
  EXPECT_EQ(out.calls[1].front(), audio[120]);
  EXPECT_EQ(out.calls[1].back(), audio[2399]);
  ASSERT_EQ(tail.size(), 960u);
  EXPECT_EQ(tail.front(), audio[2400]);
  EXPECT_EQ(tail.back(), audio[3359]);
  // fade_out brings the tail's end to zero and leaves its first sample whole.
  fade_out(tail);
  EXPECT_EQ(tail.back(), 0.0f);
  EXPECT_EQ(tail.front(), audio[2400]);

  // A block that is not the last keeps 120 samples; a refused push stops the pushing.
  out.answer = false;
  out.calls.clear();
  std::vector<float> held;
  // With the sink refusing, the first push ends delivery: one call only, false returned, and the
  // block's last 120 samples still held for the next block.
  EXPECT_FALSE(deliver_block(audio.data(), 1000, false, held, emitter));
  EXPECT_EQ(out.calls.size(), 1u);
  EXPECT_EQ(held.size(), 120u);
  // An empty last block pushes nothing and so returns true even though the sink refuses.
  EXPECT_TRUE(deliver_block(audio.data(), 0, true, held, emitter));
}

TEST(SentenceEnds, AllowanceAndPauseFollowTheUnpreparedText) {
  struct Case {
    const char* text;
    bool last;
    std::int32_t allowance;
    std::size_t pause;
  };
  const std::vector<Case> cases = {
      {"Hello.", true, 5, 6360},  {"Fine, thanks,", true, 0, 3600}, {"Fine, thanks , \t\r\n", true, 0, 3600},
      {"Hello!", false, 5, 6360}, {"Really? ", false, 5, 6360},     {"no stop here", false, 1, 3600},
      {"a, b,", false, 1, 3600},  {"   ", true, 5, 3600},
  };
  // For . ! and ? the allowance is the given 5 whether or not the sentence is last; a trailing
  // comma gives 0 when last and 1 otherwise; no closing mark gives 1 when not last, and blank text
  // that is last gives 5. Trailing whitespace is ignored. The pause is 6360 after . ! or ? and
  // 3600 otherwise, blank text included.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(eos_allowance(c.text, 5, c.last), c.allowance);
    EXPECT_EQ(sentence_pause(c.text), c.pause);
  }
}

// A generator of `frames` frames that can stop the queue or fail while making one.
struct FakeGenerator {
  // Frames the generator can still make; can_continue turns false once made reaches it.
  int frames = 0;
  int made = 0;
  // When made equals fail_at, next_latent throws before making the frame; -1 never matches.
  int fail_at = -1;
  LatentQueue* stop_during = nullptr;
  // When made equals stop_at, stop is set on the queue under its mutex and the frame is still made
  // and reported as made.
  int stop_at = -1;
  bool can_continue() const { return made < frames; }
  bool next_latent(float* out) {
    if (made == fail_at) throw std::runtime_error("step failed");
    if (made == stop_at) {
      std::lock_guard lock(stop_during->mutex);
      stop_during->stop = true;
    }
    // Each frame's first value is its index, so queued frames can be matched to their order.
    out[0] = static_cast<float>(made++);
    return true;
  }
};

TEST(LatentThread, HandsOverFramesAndEndsByDoneStopOrFailure) {
  {
    LatentQueue queue;
    // StageRecorder is built with true here, and the two stage marks are checked only in this
    // case.
    StageRecorder stages(true);
    FakeGenerator g{.frames = 3};
    latent_thread_main(stages, g, queue);
    // All three frames are queued in order and the queue is marked done with no failure.
    ASSERT_EQ(queue.frames.size(), 3u);
    EXPECT_EQ(queue.frames[2][0], 2.0f);
    EXPECT_TRUE(queue.done);
    EXPECT_FALSE(queue.failure);
    ASSERT_EQ(stages.marks().size(), 2u);
    EXPECT_EQ(stages.marks()[0].first, "gen_thread_start");
    EXPECT_EQ(stages.marks()[1].first, "first_latent_ready");
  }
  {
    SCOPED_TRACE("nothing to give");
    LatentQueue queue;
    StageRecorder stages;
    FakeGenerator g{.frames = 0};
    // With no frame to make, the queue is still marked done and left empty.
    latent_thread_main(stages, g, queue);
    EXPECT_TRUE(queue.done);
    EXPECT_TRUE(queue.frames.empty());
    EXPECT_TRUE(stages.marks().empty());
  }
  {
    SCOPED_TRACE("stop while a frame is made");
    LatentQueue queue;
    StageRecorder stages;
    FakeGenerator g{.frames = 5, .stop_during = &queue, .stop_at = 2};
    latent_thread_main(stages, g, queue);
    // Frames 0 and 1 are queued; frame 2 is made while stop is set and is not queued.
    EXPECT_EQ(queue.frames.size(), 2u);
    // A stop ends the thread without marking the queue done.
    EXPECT_FALSE(queue.done);
  }
  {
    SCOPED_TRACE("a failed step");
    LatentQueue queue;
    StageRecorder stages;
    FakeGenerator g{.frames = 5, .fail_at = 1};
    // Run on its own thread: an exception leaving a std::thread would end the process, so this
    // shows the failure is caught inside.
    std::thread thread([&] { latent_thread_main(stages, g, queue); });
    thread.join();
    // Frame 0 was queued before the throw; the exception is stored in failure and done is still
    // set.
    EXPECT_EQ(queue.frames.size(), 1u);
    EXPECT_TRUE(queue.done);
    ASSERT_TRUE(queue.failure);
    EXPECT_THROW(std::rethrow_exception(queue.failure), std::runtime_error);
  }
}

TEST(PcmDelivery, ConvertsWithTheStreamFadeIn) {
  // The scratch carries the stream's fade-in position across calls, so the three calls below form
  // one stream: 1 sample, then 430, then 1.
  pocket::PcmScratch scratch;
  const float first = 1.0f;
  // The first sample is scaled by 1/432: 32767 / 432 is about 75.85, rounded to 76.
  EXPECT_EQ(pocket::convert_pcm(scratch, &first, 1)[0], 76);
  std::vector<float> ramp(430, 1.0f);
  const auto faded = pocket::convert_pcm(scratch, ramp.data(), ramp.size());
  EXPECT_EQ(faded[429], 32691);  // the 431st sample: 32767 * 431 / 432
  const float last = 1.0f;
  EXPECT_EQ(pocket::convert_pcm(scratch, &last, 1)[0], 32767);  // the 432nd is not reduced
  // Values beyond plus or minus 1 clip to plus or minus 32767 and NaN becomes 32767; 0.5 gives
  // 16383.5, rounded to 16384.
  const float odd[] = {1.5f, -2.0f, std::numeric_limits<float>::quiet_NaN(), 0.5f, -0.5f, 0.0f};
  const auto pcm = pocket::convert_pcm(scratch, odd, 6);
  EXPECT_EQ(std::vector<std::int16_t>(pcm.begin(), pcm.end()),
            (std::vector<std::int16_t>{32767, -32767, 32767, 16384, -16384, 0}));
  std::vector<float> big(pocket::kPcmScratch + 1, 0.0f);
  // More than kPcmScratch samples in one call is refused rather than cut.
  EXPECT_THROW(pocket::convert_pcm(scratch, big.data(), big.size()), std::length_error);
}

TEST(PcmDelivery, SinkCutsPiecesAndStopsOnRefusalCancelOrThrow) {
  struct Case {
    const char* what;
    std::size_t count;
    int refuse_call;  // -1: never
    std::vector<std::size_t> pieces;
    pocket::Engine::Result result;
    bool returns;
  };
  // Pieces are at most 65536 samples: 150000 = 2 x 65536 + 18928 and 200000 = 3 x 65536 + 3392. A
  // refused piece is not counted, so refusing the second leaves 65536 samples in one chunk,
  // cancelled set and false returned.
  const std::vector<Case> cases = {
      {"150,000", 150000, -1, {65536, 65536, 18928}, {150000, 3, false}, true},
      {"200,000", 200000, -1, {65536, 65536, 65536, 3392}, {200000, 4, false}, true},
      {"second piece refused", 150000, 1, {65536, 65536}, {65536, 1, true}, false},
      {"empty call", 0, -1, {}, {0, 0, false}, true},
  };
  const std::vector<float> audio(200000, 0.25f);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pocket::PcmScratch scratch;
    pocket::Engine::Result result;
    std::exception_ptr failure;
    std::atomic<bool> cancel{false};
    std::vector<std::size_t> pieces;
    const pocket::Engine::Consumer consumer = [&](std::span<const std::int16_t> pcm) {
      pieces.push_back(pcm.size());
      // Refuses only the call whose zero-based index equals refuse_call.
      return static_cast<int>(pieces.size()) - 1 != c.refuse_call;
    };
    EXPECT_EQ(pocket::pcm_sink(audio.data(), c.count, cancel, result, scratch, consumer, failure), c.returns);
    EXPECT_EQ(pieces, c.pieces);
    EXPECT_EQ(result, c.result);
    // No consumer here throws, so failure stays empty.
    EXPECT_FALSE(failure);
  }
  {
    SCOPED_TRACE("cancel set between pieces");
    pocket::PcmScratch scratch;
    pocket::Engine::Result result;
    std::exception_ptr failure;
    std::atomic<bool> cancel{false};
    // The consumer accepts its piece but sets cancel, so pcm_sink stops before the second piece
    // and counts only the first.
    const pocket::Engine::Consumer consumer = [&](std::span<const std::int16_t>) {
      cancel = true;
      return true;
    };
    EXPECT_FALSE(pocket::pcm_sink(audio.data(), 150000, cancel, result, scratch, consumer, failure));
    EXPECT_EQ(result, (pocket::Engine::Result{65536, 1, true}));
    // A call made with cancel already set also returns false, even for one sample.
    EXPECT_FALSE(pocket::pcm_sink(audio.data(), 1, cancel, result, scratch, consumer, failure));
  }
  {
    SCOPED_TRACE("consumer throws");
    pocket::PcmScratch scratch;
    pocket::Engine::Result result;
    std::exception_ptr failure;
    std::atomic<bool> cancel{false};
    const pocket::Engine::Consumer consumer = [](std::span<const std::int16_t>) -> bool {
      throw std::runtime_error("consumer failed");
    };
    // A throwing consumer makes pcm_sink return false with the exception stored in failure and the
    // result untouched.
    EXPECT_FALSE(pocket::pcm_sink(audio.data(), 10, cancel, result, scratch, consumer, failure));
    EXPECT_TRUE(failure);
    EXPECT_EQ(result, (pocket::Engine::Result{0, 0, false}));
  }
}

TEST(KvFile, ReadsOnlyWellFormedFilesAndWritesThemBack) {
  test::SpeechTempDir dir;
  const std::vector<std::uint8_t> blob = {1, 2, 3, 4, 5};
  const std::string path = dir / "cache/deeper/a.kv";
  // The write creates the missing cache/deeper folders on the way.
  ASSERT_TRUE(write_kv_file(blob, path));
  std::vector<std::uint8_t> read;
  ASSERT_TRUE(read_kv_file(path, read));
  EXPECT_EQ(read, blob);

  // Header: the magic as 4 little-endian bytes, then the blob length as 8 little-endian bytes, 12
  // bytes in all.
  const auto header = [](std::uint32_t magic, std::uint64_t length) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(magic >> (8 * i)));
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(length >> (8 * i)));
    return s;
  };
  struct Case {
    const char* what;
    std::string bytes;
    bool good;
  };
  // Only a full 12-byte header with the right magic and a length from 1 up to kKvLongestBlob,
  // followed by at least that many bytes, is accepted; 11 header bytes are too few.
  const std::vector<Case> cases = {
      {"exact", header(kKvMagic, 3) + "abc", true},
      {"trailing bytes", header(kKvMagic, 3) + "abcd", true},
      {"length 0", header(kKvMagic, 0), false},
      {"longer than 200 MiB", header(kKvMagic, kKvLongestBlob + 1) + "abc", false},
      {"length near 2^64", header(kKvMagic, ~0ull) + "abc", false},
      {"shorter than its length", header(kKvMagic, 4) + "abc", false},
      {"wrong magic", header(0x3143564C, 3) + "abc", false},
      {"cut header", header(kKvMagic, 3).substr(0, 11), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::write_bytes(dir / "x.kv", c.bytes);
    // out starts as {9}, so each refusal can be seen to leave it unchanged; an accepted file
    // replaces it with exactly the length's bytes, ignoring any after them.
    std::vector<std::uint8_t> out = {9};
    EXPECT_EQ(read_kv_file(dir / "x.kv", out), c.good);
    const std::vector<std::uint8_t> expected =
        c.good ? std::vector<std::uint8_t>{'a', 'b', 'c'} : std::vector<std::uint8_t>{9};
    EXPECT_EQ(out, expected);
  }
  std::vector<std::uint8_t> out;
  EXPECT_FALSE(read_kv_file(dir.path().string(), out));  // a folder
  EXPECT_FALSE(read_kv_file(dir / "missing.kv", out));
  ASSERT_TRUE(test::make_fifo(dir / "fifo.kv"));  // refused without waiting for a writer
  EXPECT_FALSE(read_kv_file(dir / "fifo.kv", out));
  // A folder where the file should go: the write fails quietly.
  std::filesystem::create_directories(dir / "taken.kv");
  EXPECT_FALSE(write_kv_file(blob, dir / "taken.kv"));
}

}  // namespace
}  // namespace pimlet::pocket_tts
