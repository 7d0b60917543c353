/*
 * Tests the YAMNet worker, which takes one stored request at a time, computes its RMS, gates it,
 * runs the classifier on the last window and pools event scores into a Result. It also tests the
 * feed that turns 320-sample frames into such requests. FakeClassifier stands in for the model: it
 * records each window it sees, can block a call until released, and can throw. BlockSource wraps
 * sample vectors as pool blocks. run_request stores a request, waits for it, and checks that the
 * ticket, time and end sample come back unchanged. The RMS test reruns this binary as child
 * processes at each SIMD level and compares the printed bit patterns.
 */
#include "audio/yamnet/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "audio/simd_level.h"
#include "audio/yamnet/pcm_view.h"
#include "audio/yamnet/yamnet_feed.h"
#include "ear/pcm/pcm_kernels.h"
#include "tests/support/bit_compare.h"
#include "tests/support/subprocess.h"
#include "tests/support/wav_file.h"

namespace pimlet {
namespace {

using namespace std::chrono_literals;
using yamnet::View;
using yamnet::Worker;

// The fake's score vectors are indexed the same way, so scores[100] is the class an event names
// with 100.0.
std::vector<std::string> class_names() {
  std::vector<std::string> names;
  for (int i = 0; i < 521; ++i) names.push_back("Class " + std::to_string(i));
  return names;
}

// The session's set-up: gate, vocal thresholds, then the named events.
yamnet::ClassMap session_map(std::vector<yamnet::EventSpec> events = {{"bark", {100.0}}, {"music", {200.0}}},
                             std::vector<std::pair<std::string, double>> thresholds = {{"bark", 0.65},
                                                                                       {"music", 0.5}}) {
  yamnet::ClassMap map(class_names());
  // The same three gate values are repeated in the ActivityGate test, so a change here must be
  // made there too.
  map.set_gate(yamnet::GateSettings{0.0012, 0.02, 6.0});
  map.add_events(events);
  map.set_thresholds(thresholds);
  return map;
}

// A classifier double: fixed scores for full windows, others for a 6,400-sample window; counts its
// calls, remembers what it saw, and can hold a call until released.
struct FakeClassifier {
  // Shared through a shared_ptr so the lambda from function() and the test read and write the same
  // counters.
  struct State {
    std::vector<float> scores = std::vector<float>(521, 0.0f);
    std::vector<float> transient_scores = std::vector<float>(521, 0.0f);
    // Atomic because the worker thread increments it outside the mutex while the test reads it.
    std::atomic<int> calls{0};
    std::vector<std::uint64_t> counts;
    std::vector<float> first_samples;
    std::mutex mutex;
    std::condition_variable cv;
    // While hold is true, each call waits inside the lambda. entered tells the test that a call
    // has started.
    bool hold = false, entered = false;
    // Runs after the call is counted, so a throwing fail still leaves calls one higher.
    std::function<void()> fail;
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  yamnet::Classifier function() const {
    // Captures the shared_ptr by value, so the classifier stays valid after the FakeClassifier
    // that made it goes away.
    return [s = state](View w) -> View {
      {
        std::unique_lock lock(s->mutex);
        s->counts.push_back(w.count);
        // An empty window records 0, so it never reads data[0].
        s->first_samples.push_back(w.count != 0 ? w.data[0] : 0.0f);
        s->entered = true;
        s->cv.notify_all();
        // The wait releases the mutex while held, which is what lets wait_entered and release take
        // it.
        s->cv.wait(lock, [&] { return !s->hold; });
      }
      ++s->calls;
      if (s->fail) s->fail();
      // A window of exactly kTransientSamples gets transient_scores. The returned view points into
      // State, so it stays valid only while the vector is not resized.
      const auto& v = w.count == yamnet::kTransientSamples ? s->transient_scores : s->scores;
      return {v.data(), v.size()};
    };
  }
  void wait_entered() const {
    std::unique_lock lock(state->mutex);
    state->cv.wait(lock, [&] { return state->entered; });
  }
  void release() const {
    std::lock_guard lock(state->mutex);
    state->hold = false;
    state->cv.notify_all();
  }
};

// Blocks of any length, as the feed's pool would hand them over.
struct BlockSource {
  audio::AudioBlock block(const std::vector<float>& samples) {
    // Each block gets its own one-buffer pool, kept in pools so the block's storage lives as long
    // as the source. A size of at least 1 avoids a zero-capacity pool or ring for an empty input.
    pools.push_back(std::make_unique<audio::AudioBufferPool>(1, std::max<std::size_t>(samples.size(), 1)));
    audio::PcmRingBuffer ring(std::max<std::size_t>(samples.size(), 1));
    ring.append(samples.data(), samples.size());
    return *pools.back()->snapshot(ring, 0, static_cast<double>(samples.size()), 0, nullptr);
  }
  std::vector<std::unique_ptr<audio::AudioBufferPool>> pools;
};

// Seeded, so every test input is the same on each run. Samples are uniform between -amplitude and
// amplitude.
std::vector<float> noise(std::size_t n, std::uint32_t seed, float amplitude) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-amplitude, amplitude);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// A nonzero ticket means the request was accepted. The fixed audio time 1234.5 and end sample 99
// must come back unchanged in the result.
yamnet::Result run_request(Worker& worker, BlockSource& source, const std::vector<float>& samples) {
  const std::uint64_t ticket = worker.store_request(source.block(samples), 1234.5, 99);
  EXPECT_NE(ticket, 0u);
  EXPECT_TRUE(worker.wait_done(10s));
  yamnet::Result r = worker.result();
  EXPECT_EQ(r.ticket, ticket);
  EXPECT_EQ(r.audio_time, 1234.5);
  EXPECT_EQ(r.end_sample, 99u);
  return r;
}

// Frames of 320 samples through a feed, 20 ms apart.
struct FeedRun {
  explicit FeedRun(yamnet::Classifier classifier)
      : feed(std::make_unique<Worker>(session_map(), std::move(classifier))) {}
  // Each frame adds 320 samples and 20 ms. For example, 25 frames give 8,000 samples at 500 ms,
  // which is what the Requests test expects of the first request.
  std::uint64_t frame(const float* samples) {
    received += 320;
    now += 20;
    return feed.feed_frame(samples, 320, now, received);
  }
  // The tickets submitted over a signal, frame by frame.
  std::vector<std::uint64_t> feed_all(const std::vector<float>& signal) {
    std::vector<std::uint64_t> tickets;
    // Only whole frames are fed; a trailing partial frame is dropped.
    for (std::size_t i = 0; i + 320 <= signal.size(); i += 320)
      if (const auto t = frame(signal.data() + i)) tickets.push_back(t);
    return tickets;
  }
  YamnetFeed feed;
  double now = 0;
  std::uint64_t received = 0;
};

TEST(YamnetWorker, RequestSteps) {
  FakeClassifier fake;
  fake.state->scores[100] = 0.7f;  // bark, over its threshold
  fake.state->scores[200] = 0.4f;  // music, under
  BlockSource source;
  std::atomic<int> notified{0};
  // A worker takes one request until its result is collected: a fresh one per request.
  auto worker = std::make_unique<Worker>(session_map(), fake.function());
  // Counts one notification per finished request.
  worker->set_notify([&] { ++notified; });

  // Too short to classify: only the RMS.
  const auto short_request = noise(7'799, 1, 0.3f);
  // 7,799 samples: gated, with classify_ms 0 and no classifier call.
  yamnet::Result r = run_request(*worker, source, short_request);
  EXPECT_EQ(r.state, 0);
  EXPECT_FALSE(r.has_scores);
  EXPECT_TRUE(r.gated);
  EXPECT_TRUE(r.has_classifier);
  EXPECT_EQ(r.window_samples, 7'799u);
  EXPECT_EQ(r.rms, yamnet::rms_of_view({short_request.data(), short_request.size()}));
  EXPECT_EQ(r.classify_ms, 0.0);
  EXPECT_EQ(fake.state->calls, 0);
  EXPECT_EQ(notified, 1);

  // Longer than a window: the classifier sees the last 15,600 samples; the RMS is of all of them.
  auto long_request = noise(20'000, 2, 0.3f);
  // 20,000 − 15,600 = 4,400, so this marker is the first sample of the last window;
  // first_samples[0] confirms which slice was passed.
  long_request[4'400] = 0.123f;
  worker = std::make_unique<Worker>(session_map(), fake.function());
  r = run_request(*worker, source, long_request);
  EXPECT_EQ(r.state, 0);
  ASSERT_TRUE(r.has_scores);
  ASSERT_EQ(fake.state->counts.size(), 1u);
  EXPECT_EQ(fake.state->counts[0], 15'600u);
  EXPECT_EQ(fake.state->first_samples[0], 0.123f);
  EXPECT_EQ(r.window_samples, 20'000u);
  EXPECT_EQ(r.rms, yamnet::rms_of_view({long_request.data(), long_request.size()}));
  // The RMS of the whole request differs from the RMS of the classified window.
  EXPECT_NE(r.rms, yamnet::rms_of_view({long_request.data() + 4'400, 15'600}));
  EXPECT_GE(r.classify_ms, 0.0);
  EXPECT_GE(r.step_ms, r.classify_ms);
  ASSERT_EQ(r.event_count, 2u);
  EXPECT_EQ(r.event_scores[0], 0.7f);
  EXPECT_EQ(r.event_scores[1], 0.4f);
  ASSERT_EQ(r.detected_count, 1u);
  EXPECT_EQ(r.detected[0], 0u);
  // Top classes are ordered by score: 0.7 for class 100, then 0.4 for class 200.
  ASSERT_EQ(r.top_count, 8u);
  EXPECT_EQ(r.top[0].index, 100u);
  EXPECT_EQ(r.top[0].score, 0.7);
  EXPECT_EQ(r.top[1].index, 200u);

  // Quiet steady noise fails the worker's own gate: scored by RMS only.
  worker = std::make_unique<Worker>(session_map(), fake.function());
  // The fake is shared by all three workers, so calls stays at the 1 left by the long request,
  // which shows no classification happened.
  r = run_request(*worker, source, noise(15'600, 3, 0.0005f));
  EXPECT_EQ(r.state, 0);
  EXPECT_FALSE(r.has_scores);
  EXPECT_EQ(fake.state->calls, 1);
}

TEST(YamnetWorker, EventWithoutThresholdNeedsAFullScore) {
  // With no threshold, 0.9999 is not detected and only 1.0 is.
  for (const float score : {0.9999f, 1.0f}) {
    FakeClassifier fake;
    fake.state->scores[300] = score;
    Worker worker(session_map({{"meow", {300.0}}}, {}), fake.function());
    BlockSource source;
    const yamnet::Result r = run_request(worker, source, noise(15'600, 4, 0.3f));
    ASSERT_TRUE(r.has_scores);
    EXPECT_EQ(r.detected_count, score == 1.0f ? 1u : 0u) << score;
  }
}

TEST(YamnetWorker, FailuresStayOnTheWorkerThread) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::int32_t state;
    const char* message;
  };
  // A std::exception ends with state 0 and an empty message. Anything else gives state 2 and a
  // fixed message.
  const Case cases[] = {
      {"a standard exception from the classifier", [] { throw std::runtime_error("model broke"); }, 0, ""},
      {"anything else", [] { throw 42; }, 2, "unknown YAMNet failure"},
  };
  for (const Case& c : cases) {
    FakeClassifier fake;
    fake.state->fail = c.fail;
    Worker worker(session_map(), fake.function());
    BlockSource source;
    const yamnet::Result r = run_request(worker, source, noise(15'600, 5, 0.3f));
    EXPECT_EQ(r.state, c.state) << c.name;
    EXPECT_FALSE(r.has_scores) << c.name;
    EXPECT_EQ(r.detected_count, 0u) << c.name;
    EXPECT_STREQ(r.message.data(), c.message) << c.name;
  }
  // A classifier that returns the wrong number of scores: pooling refuses, the step goes on.
  FakeClassifier fake;
  // 520 scores instead of 521.
  fake.state->scores.resize(520);
  Worker worker(session_map(), fake.function());
  BlockSource source;
  const yamnet::Result r = run_request(worker, source, noise(15'600, 6, 0.3f));
  EXPECT_EQ(r.state, 0);
  EXPECT_FALSE(r.has_scores);
}

TEST(YamnetWorker, CancelAndClose) {
  // Cancelled right after the feed stores it: while still queued, done and empty at once and the
  // classifier never runs. When the thread wins the race the step notices the flag or, having
  // finished, the cancel empties the stored result; every round ends empty.
  {
    FakeClassifier fake;
    FeedRun run(fake.function());
    std::atomic<int> notified{0};
    run.feed.worker().set_notify([&] { ++notified; });
    const auto loud = noise(320, 7, 0.3f);
    int queued_cancels = 0;
    // Twenty rounds because the cancel races the worker thread; at least one round must catch the
    // request still queued.
    for (int i = 0; i < 20; ++i) {
      // Feeds frames until the feed submits a request.
      while (run.frame(loud.data()) == 0) {
      }
      const int calls_before = fake.state->calls;
      run.feed.worker().cancel();
      // Read right after cancel: a request still queued reports done at once.
      const bool done_at_once = run.feed.worker().status() == Worker::done;
      ASSERT_TRUE(run.feed.worker().wait_done(10s));
      const yamnet::Result r = run.feed.worker().result();
      EXPECT_EQ(r.state, 1);
      EXPECT_FALSE(r.has_scores);
      EXPECT_EQ(r.audio_time, run.now);  // kept through the reset
      if (done_at_once && fake.state->calls == calls_before) ++queued_cancels;
      // The feed hands out nothing for a cancelled request and clears its pending ticket.
      EXPECT_FALSE(run.feed.take_result().has_value());
      EXPECT_EQ(run.feed.pending_ticket(), 0u);
    }
    EXPECT_GE(queued_cancels, 1);
    // Notification happens at least once per round, even when the request is cancelled.
    EXPECT_GE(notified, 20);
  }
  // Closed while classifying: the step ends empty and nothing is notified.
  {
    FakeClassifier fake;
    fake.state->hold = true;
    fake.state->scores[100] = 0.9f;
    Worker worker(session_map(), fake.function());
    BlockSource source;
    std::atomic<int> notified{0};
    worker.set_notify([&] { ++notified; });
    ASSERT_NE(worker.store_request(source.block(noise(15'600, 8, 0.3f)), 1.0, 2), 0u);
    // Makes sure the call is inside the classifier before cancelling.
    fake.wait_entered();
    EXPECT_EQ(worker.status(), Worker::running);
    worker.cancel();  // a running request is left to notice
    EXPECT_EQ(worker.status(), Worker::running);
    // Closed before release, so the step finishes with the worker already closed, and notified
    // stays 0.
    worker.close();
    fake.release();
    worker.wait_done(10s);
    const yamnet::Result r = worker.result();
    EXPECT_EQ(r.state, 1);
    EXPECT_FALSE(r.has_scores);
    EXPECT_EQ(notified, 0);
    // After close, store_request refuses the request with ticket 0.
    EXPECT_EQ(worker.store_request(source.block(noise(100, 9, 0.3f)), 1.0, 2), 0u);  // closed
  }
  // Destroyed while classifying: the destructor closes and joins once the call returns.
  {
    FakeClassifier fake;
    fake.state->hold = true;
    auto worker = std::make_unique<Worker>(session_map(), fake.function());
    BlockSource source;
    worker->store_request(source.block(noise(15'600, 10, 0.3f)), 1.0, 2);
    fake.wait_entered();
    // The release comes from another thread after 20 ms, so reset() can block in the destructor's
    // join until the held call returns. Without this thread, the destructor would wait forever.
    std::thread release([&] {
      std::this_thread::sleep_for(20ms);
      fake.release();
    });
    worker.reset();
    release.join();
  }
}

// A click in a quiet window, at a chosen index.
std::vector<float> click_at(std::size_t index, std::size_t n = 15'600) {
  // Quiet noise of amplitude 0.001 with one sample at 0.5.
  std::vector<float> v = noise(n, 11, 0.001f);
  v[index] = 0.5f;
  return v;
}

TEST(YamnetWorker, FingerSnapRecheck) {
  const struct {
    float score;
    bool rechecked;
  } cases[] = {{0.2499f, false}, {0.25f, true}, {0.4999f, true}, {0.5f, false}};
  for (const auto& c : cases) {
    FakeClassifier fake;
    fake.state->scores[50] = c.score;
    fake.state->transient_scores[50] = 0.8f;
    Worker worker(session_map({{"finger_snap", {50.0}}}, {{"finger_snap", 0.5}}), fake.function());
    BlockSource source;
    const yamnet::Result r = run_request(worker, source, click_at(9'000));
    ASSERT_TRUE(r.has_scores) << c.score;
    EXPECT_EQ(r.transient, c.rechecked) << c.score;
    // A recheck replaces the event score with the transient window's score of 0.8.
    EXPECT_EQ(r.event_scores[0], c.rechecked ? 0.8f : c.score) << c.score;
    EXPECT_EQ(r.detected_count, c.rechecked || c.score >= 0.5f ? 1u : 0u) << c.score;
    if (c.rechecked) {
      ASSERT_EQ(fake.state->counts.size(), 2u);
      // The second call sees the 6,400-sample transient window.
      EXPECT_EQ(fake.state->counts[1], 6'400u);
      EXPECT_EQ(r.transient_score, 0.8f);
    }
  }
}

TEST(YamnetWorker, TransientWindow) {
  const struct {
    const char* name;
    std::vector<float> samples;
    // Offset of the window's first sample from the start of the samples.
    long start;  // -1: none
  } cases[] = {
      {"a peak at index 1,000", click_at(1'000), 0},
      {"a peak at the last sample", click_at(15'599), 9'200},
      {"a peak in the middle", click_at(8'000), 6'720},
      {"too short", click_at(100, 6'399), -1},
      {"silence", std::vector<float>(15'600, 0.0f), -1},
      {"a steady tone", noise(15'600, 12, 0.3f), -1},
      {"a quiet peak",
       [] {
         auto v = click_at(500);
         v[500] = 0.019f;
         return v;
       }(),
       -1},
      {"1,281 samples at a quarter of the peak",
       [] {
         auto v = click_at(3'000);
         // With the peak of 0.5, 1,280 samples at 0.125 (a quarter) make 1,281 at or above a
         // quarter, and no window is found.
         for (int i = 0; i < 1'280; ++i) v[5'000 + i * 3] = 0.125f;
         return v;
       }(),
       -1},
      {"1,280 samples at a quarter of the peak",
       [] {
         auto v = click_at(3'000);
         // 1,279 plus the peak makes 1,280, which is still accepted. The window then starts 1,280
         // before the peak: 3,000 − 1,280 = 1,720. The same rule gives 6,720 for a peak at 8,000.
         // Windows are clamped to 0 and to 15,600 − 6,400 = 9,200.
         for (int i = 0; i < 1'279; ++i) v[5'000 + i * 3] = 0.125f;
         return v;
       }(),
       1'720},
      {"a NaN sample",
       [] {
         auto v = click_at(3'000);
         // One NaN anywhere means no window.
         v[10] = NAN;
         return v;
       }(),
       -1},
  };
  for (const auto& c : cases) {
    const auto w = yamnet::find_transient({c.samples.data(), c.samples.size()});
    if (c.start < 0) {
      EXPECT_FALSE(w.has_value()) << c.name;
    } else {
      ASSERT_TRUE(w.has_value()) << c.name;
      EXPECT_EQ(w->data - c.samples.data(), c.start) << c.name;
      EXPECT_EQ(w->count, 6'400u) << c.name;
    }
  }
  // Null data with a nonzero count throws.
  EXPECT_THROW(yamnet::find_transient({nullptr, 7'000}), std::invalid_argument);
}

std::vector<std::vector<float>> rms_inputs() {
  // The lengths 1, 7 and 20,001 are not multiples of 4 or 8.
  std::vector<std::vector<float>> v{noise(1, 1, 1.0f), noise(7, 2, 1.0f), noise(320, 3, 0.01f), noise(15'600, 4, 0.5f),
                                    noise(20'001, 5, 1e-3f)};
  std::vector<float> mixed = noise(4'096, 6, 1.0f);
  // Every seventh sample is scaled by 1e-6, which mixes very different magnitudes in one sum.
  for (std::size_t i = 0; i < mixed.size(); i += 7) mixed[i] *= 1e-6f;
  v.push_back(mixed);
  v.push_back(std::vector<float>(64, 0.0f));
  return v;
}

TEST(YamnetRmsChild, Report) {
  // Skipped unless this process was started by SameAtEveryLevel.
  if (!test::in_child()) GTEST_SKIP() << "runs only as a child of YamnetRms.SameAtEveryLevel";
  for (const auto& x : rms_inputs())
    std::printf("rms=%016llx\n",
                static_cast<unsigned long long>(test::bits(yamnet::rms_of_view({x.data(), x.size()}))));
}

TEST(YamnetRms, SameAtEveryLevel) {
  std::vector<std::string> levels = {"scalar", "sse2"};
  // avx2 is tested only when the CPU has it.
  if (cpu_simd_level() == SimdLevel::avx2) levels.push_back("avx2");
  std::vector<std::string> first;
  for (const auto& level : levels) {
    // Reruns this binary with PIMLET_SIMD set to the level, limited to the child test.
    const auto r = test::run_self({"--gtest_filter=YamnetRmsChild.Report"}, {{"PIMLET_SIMD", level}});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    std::istringstream lines(r.output);
    std::vector<std::string> values;
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("rms=", 0) == 0) values.push_back(line);
    ASSERT_EQ(values.size(), rms_inputs().size()) << level;
    // The first level, scalar, is the reference for the others.
    if (first.empty()) first = values;
    EXPECT_EQ(values, first) << level;
  }
  // Against the plain formula: the float rounding of the sum is the only difference.
  for (const auto& x : rms_inputs()) {
    double s = 0;
    // The sum is taken in double and rounded to float once; the division and sqrt are in double.
    // rms_of_view must equal this exactly.
    for (const float v : x) s += static_cast<double>(v) * v;
    EXPECT_EQ(yamnet::rms_of_view({x.data(), x.size()}),
              std::sqrt(static_cast<double>(static_cast<float>(s)) / x.size()));
  }
  EXPECT_EQ(yamnet::rms_of_view({nullptr, 0}), 0.0);
  EXPECT_THROW(yamnet::rms_of_view({nullptr, 3}), std::invalid_argument);
  // A count of 2,147,483,648 (2^31) must throw.
  EXPECT_THROW(yamnet::rms_of_view({reinterpret_cast<const float*>(16), 2'147'483'648u}), std::invalid_argument);
}

TEST(YamnetFeed, Requests) {
  // A feed needs a worker.
  EXPECT_THROW(YamnetFeed(nullptr), std::invalid_argument);

  FakeClassifier fake;
  fake.state->scores[100] = 0.9f;
  fake.state->hold = true;
  FeedRun run(fake.function());
  const auto loud = noise(320, 13, 0.3f);
  // None before 7,800 samples (24 frames give 7,680).
  for (int i = 0; i < 24; ++i) EXPECT_EQ(run.frame(loud.data()), 0u) << i;
  const std::uint64_t first = run.frame(loud.data());
  ASSERT_NE(first, 0u);
  EXPECT_EQ(run.feed.pending_ticket(), first);
  // One in flight: none while the worker holds it.
  for (int i = 0; i < 30; ++i) EXPECT_EQ(run.frame(loud.data()), 0u);
  fake.release();
  ASSERT_TRUE(run.feed.worker().wait_done(10s));
  const auto result = run.feed.take_result();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->ticket, first);
  // 25 frames × 20 ms = 500.
  EXPECT_EQ(result->audio_time, 500.0);
  EXPECT_EQ(result->end_sample, 8'000u);
  EXPECT_EQ(result->window_samples, 8'000u);
  EXPECT_EQ(run.feed.pending_ticket(), 0u);
  EXPECT_FALSE(run.feed.take_result().has_value());
  // The next one waits for 300 ms after the last.
  const double last = run.now - 31 * 20;
  std::uint64_t next = 0;
  while (next == 0) next = run.frame(loud.data());
  EXPECT_GE(run.now - last, 300.0);
  EXPECT_LT(run.now - last, 320.0 + 31 * 20);
  ASSERT_TRUE(run.feed.worker().wait_done(10s));
  ASSERT_TRUE(run.feed.take_result().has_value());

  // A stale result (older generation) is dropped but clears the pending ticket.
  while (run.frame(loud.data()) == 0) {
  }
  // Moving to a new generation while a request is in flight makes its result stale.
  run.feed.next_generation();
  ASSERT_TRUE(run.feed.worker().wait_done(10s));
  EXPECT_FALSE(run.feed.take_result().has_value());
  EXPECT_EQ(run.feed.pending_ticket(), 0u);

  run.feed.close();
  // After close, feeding a frame throws logic_error.
  EXPECT_THROW(run.frame(loud.data()), std::logic_error);
}

TEST(YamnetFeed, FailedResultsAreDropped) {
  FakeClassifier fake;
  // A non-standard throw gives state 2, which the feed drops.
  fake.state->fail = [] { throw 7; };
  FeedRun run(fake.function());
  const auto tickets = run.feed_all(noise(320 * 30, 14, 0.3f));
  ASSERT_EQ(tickets.size(), 1u);
  ASSERT_TRUE(run.feed.worker().wait_done(10s));
  EXPECT_EQ(run.feed.worker().result().state, 2);
  EXPECT_FALSE(run.feed.take_result().has_value());
  EXPECT_EQ(run.feed.pending_ticket(), 0u);
  // After the failed result is dropped, the worker is idle again.
  EXPECT_EQ(run.feed.worker().status(), Worker::idle);
}

TEST(YamnetFeed, BadFrames) {
  FakeClassifier fake;
  YamnetFeed feed(std::make_unique<Worker>(session_map(), fake.function()));
  const auto frame = noise(320, 15, 0.1f);
  const struct {
    const char* name;
    const float* samples;
    double now;
    std::uint64_t received;
  } cases[] = {{"a NaN time", frame.data(), NAN, 320},
               {"an infinite time", frame.data(), INFINITY, 320},
               {"fewer than 320 samples received", frame.data(), 20, 319},
               {"no samples", nullptr, 20, 320}};
  // Each bad frame must throw invalid_argument with the same message; ADD_FAILURE catches a call
  // that does not throw. 319 received is fewer than one 320-sample frame.
  for (const auto& c : cases) {
    try {
      feed.feed_frame(c.samples, 320, c.now, c.received);
      ADD_FAILURE() << c.name;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "invalid YAMNet frame") << c.name;
    }
  }
  feed.close();
  try {
    feed.feed_frame(frame.data(), 320, 20, 320);
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    // The closed feed throws logic_error with its own message.
    EXPECT_STREQ(e.what(), "YAMNet host closed");
  }
}

TEST(YamnetFeed, ActivityGate) {
  std::vector<float> click(320 * 40, 0.0f);
  // One nonzero sample, in frame 30.
  click[320 * 30 + 17] = 0.4f;
  std::vector<float> tone(320 * 40);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = 0.001f * std::sqrt(2.0f) * std::sin(0.3f * static_cast<float>(i));
  struct Case {
    std::string name;
    std::vector<float> signal;
    bool requests;
  };
  std::vector<Case> cases = {{"silence", std::vector<float>(320 * 40, 0.0f), false},
                             {"a steady tone at RMS 0.001", tone, false},
                             {"a lone click over silence", click, true}};
  // Every speech clip is expected to produce at least one request.
  for (const auto& clip : test::speech_clips()) cases.push_back({clip.name, clip.samples, true});
  ASSERT_GT(cases.size(), 3u);
  for (const Case& c : cases) {
    FakeClassifier fake;
    FeedRun run(fake.function());
    EXPECT_EQ(!run.feed_all(c.signal).empty(), c.requests) << c.name;
  }
  const yamnet::GateSettings gate{0.0012, 0.02, 6.0};
  // An empty view fails the gate.
  EXPECT_FALSE(passes_activity_gate({nullptr, 0}, gate, 0.0));
  EXPECT_TRUE(passes_activity_gate({click.data(), click.size()}, gate, 0.0012));
  // A NaN third argument makes the gate fail for the same click that passes with 0.0012.
  EXPECT_FALSE(passes_activity_gate({click.data(), click.size()}, gate, NAN));
}

}  // namespace
}  // namespace pimlet
