/*
 * Drives Engine::stream end to end over the small graphs of TtsModelSet. The tests pin the order
 * of checks in stream (a set cancel flag and a missing consumer before request validation), the
 * request bounds, the Result counts against what the consumer received, the rule that only one
 * engine may be in use at a time, and that a failure partway through a stream reaches the caller
 * without spoiling the next request. Pcm collects what its consumer is given and can refuse the
 * first piece.
 */
#include "speech/engine/pocket_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/speech/engine/tts_model_set.h"

namespace pimlet::pocket {
namespace {

// Models and voices come from the fixture set.
Engine::Settings settings_of(const test::TtsModelSet& set) { return {set.models(), set.voices(), false}; }

Engine::Request request(std::string text) {
  Engine::Request r;
  r.text = std::move(text);
  // Every request uses the fixture voice a.wav.
  r.voice = "a.wav";
  return r;
}

// Collects the PCM; `refuse` stops at the first piece.
struct Pcm {
  // All samples received, in order across calls.
  std::vector<std::int16_t> samples;
  std::size_t calls = 0;
  // When true, the consumer returns false on its first call, ending the stream.
  bool refuse = false;
  Engine::Consumer consumer() {
    return [this](std::span<const std::int16_t> pcm) {
      ++calls;
      samples.insert(samples.end(), pcm.begin(), pcm.end());
      return !refuse;
    };
  }
};

TEST(PocketEngine, CancelAndMissingConsumerComeBeforeValidation) {
  test::TtsModelSet set;
  Engine engine(settings_of(set));
  std::atomic<bool> cancel{true};
  Pcm pcm;
  // A set cancel returns {0, 0, true} at once, even for empty text that would fail validation.
  EXPECT_EQ(engine.stream(request(""), pcm.consumer(), cancel), (Engine::Result{0, 0, true}));
  try {
    // A missing consumer throws even with cancel set.
    engine.stream(request(""), Engine::Consumer{}, cancel);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Missing Pocket audio consumer");
  }
  EXPECT_EQ(pcm.calls, 0u);
}

TEST(PocketEngine, ValidatesRequestsAndEmotions) {
  const std::string invalid = "Invalid Pocket request", emotion = "Invalid emotion or intensity (expected 0 to 1.2)";
  struct Case {
    const char* what;
    Engine::Request request;
    std::string error;  // empty: accepted
  };
  const auto with = [](auto change) {
    Engine::Request r = request("Hello.");
    change(r);
    return r;
  };
  // Accepted bounds: text of 1 to 65536 bytes with no NUL, a voice of 1 to 1024 bytes, max_frames
  // 1 to 500, a seed below 2^53 and an intensity from 0 to 1.2, -0.0 included. An emotion name
  // must match exactly, and a non-neutral emotion with nonzero intensity needs --soura, which
  // these settings lack.
  const std::vector<Case> cases = {
      {"65,537 bytes", request(std::string(65537, 'a')), invalid},
      {"NUL in the text", request(std::string("Hel\0lo.", 7)), invalid},
      {"empty text", request(""), invalid},
      {"empty voice", with([](auto& r) { r.voice.clear(); }), invalid},
      {"voice of 1,025 bytes", with([](auto& r) { r.voice.assign(1025, 'v'); }), invalid},
      {"max_frames 0", with([](auto& r) { r.max_frames = 0; }), invalid},
      {"max_frames 501", with([](auto& r) { r.max_frames = 501; }), invalid},
      {"seed 2^53", with([](auto& r) { r.seed = 1ull << 53; }), invalid},
      {"angry without soura", with([](auto& r) { r.emotion = "angry", r.intensity = 0.5f; }),
       "Emotion steering requires --soura"},
      {"capitalised name", with([](auto& r) { r.emotion = "Angry"; }), emotion},
      {"NaN intensity", with([](auto& r) { r.intensity = std::nanf(""); }), emotion},
      {"above 1.2", with([](auto& r) { r.intensity = std::nextafter(1.2f, 2.0f); }), emotion},
      {"below 0", with([](auto& r) { r.intensity = -1e-30f; }), emotion},
      {"65,536 bytes", request(std::string(65536, 'a')), ""},
      {"seed 2^53 - 1", with([](auto& r) { r.seed = (1ull << 53) - 1; }), ""},
      {"intensity -0.0", with([](auto& r) { r.intensity = -0.0f; }), ""},
      {"neutral at 1.2", with([](auto& r) { r.emotion = "neutral", r.intensity = 1.2f; }), ""},
      {"angry at 0 needs no soura", with([](auto& r) { r.emotion = "angry"; }), ""},
      {"max_frames 1", with([](auto& r) { r.max_frames = 1; }), ""},
  };
  test::TtsModelSet set;
  Engine engine(settings_of(set));
  std::atomic<bool> cancel{false};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pcm pcm;
    pcm.refuse = true;  // an accepted request stops at its first audio
    try {
      engine.stream(c.request, pcm.consumer(), cancel);
      EXPECT_EQ(c.error, "");
    } catch (const std::invalid_argument& e) {
      // Validation fails before any audio reaches the consumer.
      EXPECT_EQ(e.what(), c.error);
      EXPECT_EQ(pcm.calls, 0u);
    }
  }
}

TEST(PocketEngine, StreamsPcmAndReportsWhatWasTaken) {
  test::TtsModelSet set;
  Engine engine(settings_of(set));
  std::atomic<bool> cancel{false};
  Pcm spaces;
  // Blank text produces no audio and no error.
  EXPECT_EQ(engine.stream(request("   "), spaces.consumer(), cancel), (Engine::Result{0, 0, false}));

  Pcm pcm;
  const Engine::Result result = engine.stream(request("Hello there. Good day."), pcm.consumer(), cancel);
  EXPECT_FALSE(result.cancelled);
  // samples and chunks match what the consumer received.
  EXPECT_EQ(result.samples, pcm.samples.size());
  EXPECT_EQ(result.chunks, pcm.calls);
  ASSERT_GT(pcm.samples.size(), 6360u);
  EXPECT_EQ(pcm.samples[0], 0);                                                // the fades begin at zero
  EXPECT_GT(*std::max_element(pcm.samples.begin(), pcm.samples.end()), 9000);  // the decoder's 0.3 and up

  Pcm refused;
  refused.refuse = true;
  // A refused piece is not counted: the result stays at zero with cancelled set, after one
  // consumer call.
  EXPECT_EQ(engine.stream(request("Hello there."), refused.consumer(), cancel), (Engine::Result{0, 0, true}));
  EXPECT_EQ(refused.calls, 1u);

  // A cancel set during the stream is seen at the next hand-over and reported at the end.
  Pcm cancelling;
  std::atomic<bool> flag{false};
  // The consumer sets the cancel flag during its first call and accepts the nonempty piece, so
  // that piece is counted and no second call follows.
  const Engine::Consumer consumer = [&](std::span<const std::int16_t> s) {
    ++cancelling.calls;
    flag = true;
    return !s.empty();
  };
  const Engine::Result r = engine.stream(request("Hello there. Good day."), consumer, flag);
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.chunks, 1u);
  EXPECT_EQ(cancelling.calls, 1u);
}

TEST(PocketEngine, SecondConcurrentUseFailsAtOnce) {
  test::TtsModelSet set;
  Engine engine(settings_of(set));
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, release = false;
  // The streamer thread parks inside its consumer, holding the engine mid-stream until release is
  // set.
  std::thread streamer([&] {
    std::atomic<bool> cancel{false};
    const Engine::Consumer hold = [&](std::span<const std::int16_t>) {
      std::unique_lock lock(m);
      inside = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      // Refusing ends the held stream once it is released.
      return false;
    };
    engine.stream(request("Hello there."), hold, cancel);
  });
  {
    std::unique_lock lock(m);
    // Waits until the first stream is inside its consumer before trying a second use.
    cv.wait(lock, [&] { return inside; });
  }
  std::atomic<bool> cancel{false};
  Pcm pcm;
  // Attempt 0 streams on the busy engine and attempt 1 builds a second engine; both must throw
  // logic_error.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      if (attempt == 0) {
        engine.stream(request("Hello."), pcm.consumer(), cancel);
      } else {
        Engine other(settings_of(set));
      }
      ADD_FAILURE() << "no exception, attempt " << attempt;
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "Concurrent Pocket engines are unsupported");
    }
  }
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  streamer.join();
  // The refused attempt never called its consumer.
  EXPECT_EQ(pcm.calls, 0u);
  // Free again once the first stream has returned.
  Engine other(settings_of(set));
}

TEST(PocketEngine, FailuresMidwayReachTheCallerAndTheNextRequestWorks) {
  struct Case {
    const char* what;
    const char* main;
    const char* decoder;
    bool consumer_throws;
  };
  const std::vector<Case> cases = {
      // The main model has no seventh run: the latent thread fails after four frames.
      {"latent generation fails", "tts_main_fail6", "tts_decoder", false},
      // The decoder has no level for a fifth frame: the request thread fails, generation may still run.
      {"decoding fails", "tts_main_eos5", "tts_decoder_fail5", false},
      {"consumer throws", "tts_main_eos5", "tts_decoder", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TtsModelSet set(c.main, c.decoder);
    Engine engine(settings_of(set));
    std::atomic<bool> cancel{false};
    const Engine::Consumer throwing = [](std::span<const std::int16_t>) -> bool {
      throw std::runtime_error("consumer failed");
    };
    Pcm first;
    // Each failure reaches the caller as an exception from stream.
    EXPECT_ANY_THROW(engine.stream(request("Hello."), c.consumer_throws ? throwing : first.consumer(), cancel));
    // Three frames stay within both failing models.
    Engine::Request next = request("Hello.");
    next.max_frames = 3;
    Pcm pcm;
    // The same engine then serves a request that stays within the failing models' limits.
    const Engine::Result r = engine.stream(next, pcm.consumer(), cancel);
    EXPECT_GT(r.samples, 0u);
    EXPECT_FALSE(r.cancelled);
  }
}

}  // namespace
}  // namespace pimlet::pocket
