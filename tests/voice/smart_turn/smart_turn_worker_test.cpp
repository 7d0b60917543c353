/*
 * Tests the turn-end worker, which has one request slot. submit() fills it under the worker's
 * mutex, a runner thread scores it with a predictor or a level heuristic, and the result is taken
 * once after the wake callback fires. Rig supplies a settable clock, runs run() on its own thread
 * and counts wakes, so result() pairs each wake with one take_result(). Gate parks a predictor or
 * warm-up inside its call so a test can cancel, close or submit meanwhile. Status 0 is a score, 1
 * a cancel or a missing value, and 2 a failure with a message.
 */
#include "voice/smart_turn/smart_turn_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/voice_audio_block.h"

namespace pimlet {
namespace {

using test::voice_audio_block;
using Predictor = SmartTurnWorker::Predictor;

// A worker with a clock the test sets, a runner thread and a wake count to wait on.
class Rig {
 public:
  // The worker reads time only through read_clock. The wake callback counts under m_ and notifies
  // the same condition variable that result() and wait_clock_reads() wait on.
  Rig() : worker([this] { return read_clock(); }) {
    worker.set_wake([this] {
      std::lock_guard<std::mutex> lock(m_);
      ++wakes_;
      cv_.notify_all();
    });
  }
  // stop() closes the worker first so run() returns, then joins the runner.
  ~Rig() { stop(); }

  void start(Predictor predictor, bool fallback, std::function<void()> warm_up = {}) {
    // run() goes on runner_, and its exceptions are turned into test failures, since an exception
    // escaping a std::thread would end the program.
    runner_ = std::thread([this, predictor, fallback, warm_up] {
      try {
        worker.run(predictor, fallback, warm_up);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "runner: " << e.what();
      }
    });
  }
  void stop() {
    worker.close();
    if (runner_.joinable()) runner_.join();
  }

  // Wraps plain samples in an AudioBlock; the ticket returned is 0 when the submit is refused.
  std::uint64_t submit(const std::vector<float>& samples) { return submit(voice_audio_block(samples)); }
  std::uint64_t submit(const audio::AudioBlock& block) {
    // Each of these worker calls is made while holding worker.mutex().
    std::lock_guard<std::mutex> lock(worker.mutex());
    return worker.submit(block);
  }
  bool request_warm(double budget_ms) {
    std::lock_guard<std::mutex> lock(worker.mutex());
    return worker.request_warm(budget_ms);
  }
  void cancel() {
    std::lock_guard<std::mutex> lock(worker.mutex());
    worker.cancel();
  }
  std::int32_t status() {
    std::lock_guard<std::mutex> lock(worker.mutex());
    return worker.status();
  }

  // The next result after a wake.
  SmartTurnResult result() {
    std::unique_lock<std::mutex> lock(m_);
    // Waits until wakes outnumber results taken, so a wake that fired before the call is still
    // consumed exactly once. take_result() then runs outside m_, and a wake with an empty slot
    // throws.
    cv_.wait(lock, [this] { return wakes_ > taken_; });
    ++taken_;
    lock.unlock();
    auto r = worker.take_result();
    if (!r) throw std::logic_error("woken without a result");
    return *r;
  }
  int wakes() {
    std::lock_guard<std::mutex> lock(m_);
    return wakes_;
  }
  // In seconds from 1,000.0; the warm-up tests add milliseconds divided by 1,000.
  void set_time(double seconds) {
    std::lock_guard<std::mutex> lock(m_);
    now_ = seconds;
  }
  int clock_reads() {
    std::lock_guard<std::mutex> lock(m_);
    return clock_reads_;
  }
  // Lets a test wait until the runner has consulted the clock, which read_clock signals on cv_.
  void wait_clock_reads(int n) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return clock_reads_ >= n; });
  }

  SmartTurnWorker worker;

 private:
  double read_clock() {
    std::lock_guard<std::mutex> lock(m_);
    // Counting and notifying each read lets a test tell that the runner has reached a clock check.
    ++clock_reads_;
    cv_.notify_all();
    return now_;
  }

  std::mutex m_;
  std::condition_variable cv_;
  double now_ = 1'000.0;
  int wakes_ = 0, taken_ = 0, clock_reads_ = 0;
  std::thread runner_;
};

// Holds a predictor (or a warm-up) inside its call until the test lets it go.
class Gate {
 public:
  void pass() {
    // The entry is counted and notified before blocking, so wait_entered() sees the caller inside.
    // After open(), every later pass() goes straight through.
    std::unique_lock<std::mutex> lock(m_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  void wait_entered(int n = 1) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return entered_ >= n; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  int entered() {
    std::lock_guard<std::mutex> lock(m_);
    return entered_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

std::vector<float> level(std::size_t count, float value) { return std::vector<float>(count, value); }

std::vector<float> concat(std::vector<float> a, const std::vector<float>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(SmartTurnWorker, HeuristicWithoutPredictor) {
  // At 16 samples per ms, 1,600 samples are 100 ms, 3,200 are the last 200 ms and 6,400 are 400
  // ms. A quiet tail after speech gives 0.92, speech to the end 0.18, and speech under 120 ms the
  // silence value 0.08. An empty block gives 0.0.
  const struct {
    const char* name;
    std::vector<float> samples;
    double probability, speech_ms;
  } cases[] = {
      {"1,600 samples of silence", level(1'600, 0.0f), 0.08, 0},
      {"a quiet last 200 ms after speech", concat(level(6'400, 0.3f), level(3'200, 0.001f)), 0.92, 400},
      {"steady speech to the end", level(9'600, 0.3f), 0.18, 600},
      // The last 200 ms against 0.45 x the whole RMS (about 0.1142 here), from each side.
      {"a tail of 0.112 after 0.3", concat(level(6'400, 0.3f), level(3'200, 0.112f)), 0.92, 600},
      {"a tail of 0.116 after 0.3", concat(level(6'400, 0.3f), level(3'200, 0.116f)), 0.18, 600},
      {"speech just short of 120 ms", concat(level(1'600, 0.3f), level(3'200, 0.0f)), 0.08, 100},
      {"an empty block", {}, 0.0, 0},
  };
  Rig rig;
  // With no predictor and the fallback on, every request is scored by the heuristic, and tickets
  // count up from 1.
  rig.start({}, true);
  std::uint64_t ticket = 0;
  for (const auto& c : cases) {
    const std::uint64_t t = rig.submit(c.samples);
    EXPECT_EQ(t, ++ticket) << c.name;
    const SmartTurnResult r = rig.result();
    EXPECT_EQ(r.ticket, t) << c.name;
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_TRUE(r.heuristic) << c.name;
    // Exact equality holds because the heuristic returns fixed values. For the 0.112 tail, the
    // mean square is (6,400 × 0.09 + 3,200 × 0.012544) / 9,600 ≈ 0.06418, so the RMS is ≈ 0.2533
    // and 0.45 of it ≈ 0.1140; 0.112 falls below and counts as quiet. With a 0.116 tail the bound
    // is ≈ 0.1143, which the tail exceeds.
    EXPECT_EQ(r.probability, c.probability) << c.name;
    EXPECT_EQ(r.speechMs, c.speech_ms) << c.name;
    EXPECT_EQ(r.samples, c.samples.size()) << c.name;
    // durationMs is samples / 16: 9,600 samples give 600 ms.
    EXPECT_EQ(r.durationMs, c.samples.size() / 16.0) << c.name;
    EXPECT_STREQ(r.message, "") << c.name;
  }
}

TEST(SmartTurnWorker, PredictorOutcomes) {
  struct Odd {};
  const std::string long_text(700, 'x');
  // The fallback covers only a predictor that throws. A probability of 1.5, NaN or below 0 is
  // status 2 even with the fallback on, and an empty optional is status 1. A throw with the
  // fallback on scores the block by the heuristic instead, here silence giving 0.08.
  const struct {
    const char* name;
    std::function<std::optional<float>()> predict;
    bool fallback;
    std::vector<float> samples;
    std::int32_t status;
    double probability;
    bool heuristic;
    std::string message;
  } cases[] = {
      {"a score", [] { return 0.75f; }, false, level(640, 0.2f), 0, 0.75, false, ""},
      {"1.5", [] { return 1.5f; }, true, level(640, 0.2f), 2, 0, false, "Invalid SmartTurn probability"},
      {"NaN", [] { return std::numeric_limits<float>::quiet_NaN(); }, true, level(640, 0.2f), 2, 0, false,
       "Invalid SmartTurn probability"},
      {"below 0", [] { return -0.01f; }, true, level(640, 0.2f), 2, 0, false, "Invalid SmartTurn probability"},
      {"no value", [] { return std::nullopt; }, true, level(640, 0.2f), 1, 0, false, ""},
      {"a failure without fallback", []() -> std::optional<float> { throw std::runtime_error("model broke"); }, false,
       level(640, 0.2f), 2, 0, false, "model broke"},
      {"a failure with fallback", []() -> std::optional<float> { throw std::runtime_error("model broke"); }, true,
       level(1'600, 0.0f), 0, 0.08, true, ""},
      {"a foreign exception", []() -> std::optional<float> { throw Odd{}; }, false, level(640, 0.2f), 2, 0, false,
       "Unknown SmartTurn failure"},
      {"a long message is cut", [&]() -> std::optional<float> { throw std::runtime_error(long_text); }, false,
       level(640, 0.2f), 2, 0, false, long_text.substr(0, 511)},
      {"audio out of range", [] { return 0.5f; }, false, concat(level(10, 0.2f), level(1, 1.5f)), 2, 0, false,
       "Invalid normalized SmartTurn PCM"},
  };
  for (const auto& c : cases) {
    Rig rig;
    // The predictor ignores the block and the flag, and returns or throws whatever its row gives.
    rig.start([&](const audio::AudioBlock&, const std::atomic<bool>*) { return c.predict(); }, c.fallback);
    const std::uint64_t ticket = rig.submit(c.samples);
    const SmartTurnResult r = rig.result();
    EXPECT_EQ(r.ticket, ticket) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.probability, c.status == 0 ? c.probability : 0.0) << c.name;
    EXPECT_EQ(r.heuristic, c.heuristic) << c.name;
    // A thrown message is kept to its first 511 characters, and anything not derived from
    // std::exception becomes Unknown SmartTurn failure. A sample of 1.5 fails as status 2 even
    // though the predictor would return 0.5.
    EXPECT_EQ(std::string(r.message), c.message) << c.name;
    // On success, samples and rms describe the block; every such row is constant, so its RMS is
    // its first sample. On any other status, samples stays 0.
    if (c.status == 0) {
      EXPECT_EQ(r.samples, c.samples.size()) << c.name;
      EXPECT_NEAR(r.rms, c.samples[0], 1e-6) << c.name;
    } else {
      EXPECT_EQ(r.samples, 0u) << c.name;
    }
  }
}

TEST(SmartTurnWorker, SlotLifecycleAndCancel) {
  Rig rig;
  Gate gate;
  std::atomic<int> calls{0};
  const std::vector<float> audio = level(800, 0.1f);
  // Each interrupt: whether the flag was set by then, and which flag it was.
  std::vector<bool> interrupts;
  const std::atomic<bool>* interrupted = nullptr;
  const std::atomic<bool>* scored_with = nullptr;
  // Records the flag's value and address at each interrupt, to check that the interrupt comes
  // after the flag is set and uses the flag the predictor was given.
  rig.worker.set_interrupt([&](const std::atomic<bool>& flag) {
    interrupts.push_back(flag.load());
    interrupted = &flag;
  });

  // Queued before any runner: a second submit changes nothing; a cancel answers at once, empty.
  EXPECT_EQ(rig.submit(audio), 1u);
  EXPECT_EQ(rig.submit(audio), 0u);
  // request_ticket() reports the queued ticket.
  EXPECT_EQ(rig.worker.request_ticket(), 1u);
  rig.cancel();
  EXPECT_EQ(rig.wakes(), 1);
  EXPECT_EQ(rig.submit(audio), 0u) << "done but not taken";
  SmartTurnResult r = rig.result();
  EXPECT_EQ(r.ticket, 1u);
  EXPECT_EQ(r.status, 1);
  // take_result() empties the slot, so a second take returns nothing.
  EXPECT_FALSE(rig.worker.take_result()) << "a result is taken once";
  EXPECT_TRUE(interrupts.empty()) << "nothing was running";

  // The predictor checks it got the whole 800-sample block, parks in the gate, and expects the
  // cancel flag to be set by the time it resumes.
  rig.start(
      [&](const audio::AudioBlock& block, const std::atomic<bool>* cancel) -> std::optional<float> {
        ++calls;
        scored_with = cancel;
        EXPECT_EQ(block.size(), 800u);
        gate.pass();
        EXPECT_TRUE(cancel->load());
        return 0.9f;
      },
      false);

  // Cancelled while running: the predictor's value is dropped.
  EXPECT_EQ(rig.submit(audio), 2u);
  gate.wait_entered();
  EXPECT_EQ(rig.status(), SmartTurnWorker::running);
  EXPECT_EQ(rig.submit(audio), 0u);
  rig.cancel();
  // The cancel leaves the status at running until the predictor returns.
  EXPECT_EQ(rig.status(), SmartTurnWorker::running);
  EXPECT_EQ(interrupts, std::vector<bool>{true}) << "the running model is told, after the flag is set";
  gate.open();
  r = rig.result();
  // The interrupt received the same flag the worker passed to the predictor.
  EXPECT_EQ(interrupted, scored_with) << "the flag the predictor reads";
  EXPECT_EQ(r.ticket, 2u);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.probability, 0.0);
  EXPECT_EQ(calls.load(), 1) << "the request cancelled while queued was never scored";
  EXPECT_EQ(rig.status(), SmartTurnWorker::idle);

  // Closed: no further submits or warm-ups, and the runner ends.
  rig.stop();
  EXPECT_EQ(rig.submit(audio), 0u);
  EXPECT_FALSE(rig.request_warm(40));
}

TEST(SmartTurnWorker, CloseWhileRunningEndsWithAnEmptyResult) {
  Rig rig;
  Gate gate;
  rig.start(
      [&](const audio::AudioBlock&, const std::atomic<bool>*) -> std::optional<float> {
        gate.pass();
        return 0.4f;
      },
      false);
  int interrupts = 0;
  rig.worker.set_interrupt([&](const std::atomic<bool>&) { ++interrupts; });
  ASSERT_EQ(rig.submit(level(320, 0.1f)), 1u);
  gate.wait_entered();
  // close() is called without the worker mutex while the predictor is parked, and it interrupts
  // the run at once.
  rig.worker.close();
  EXPECT_EQ(interrupts, 1) << "closing stops the run in progress";
  gate.open();
  rig.stop();
  EXPECT_EQ(rig.wakes(), 0) << "a closed worker wakes nobody";
  // The run ends with status 1 in the slot but fires no wake. The result is therefore read with
  // take_result() directly; result() would wait forever.
  const auto r = rig.worker.take_result();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ticket, 1u);
  EXPECT_EQ(r->status, 1);
}

TEST(SmartTurnWorker, WarmUpOnlyAfterTheIdleBudget) {
  // The first scoring ends with the clock at 1,000 s, and after_ms then moves it forward before
  // the warm request. The warm-up runs only after enough idle time: 50 ms is enough for a budget
  // of 40 but 30 ms is not, and a budget of 0 behaves as 100 ms.
  const struct {
    const char* name;
    double after_ms, budget_ms;
    bool runs;
  } cases[] = {
      {"30 ms after a scoring, budget 40", 30, 40, false},
      {"50 ms after a scoring, budget 40", 50, 40, true},
      {"50 ms after, budget 0 means 100", 50, 0, false},
      {"100 ms after, budget 0 means 100", 100, 0, true},
  };
  for (const auto& c : cases) {
    Rig rig;
    std::atomic<int> warmed{0};
    rig.start([](const audio::AudioBlock&, const std::atomic<bool>*) { return 0.5f; }, false, [&] { ++warmed; });
    rig.submit(level(320, 0.1f));
    EXPECT_EQ(rig.result().status, 0) << c.name;
    // 30 ms, for example, sets the clock to 1,000.03 s.
    rig.set_time(1'000.0 + c.after_ms / 1000.0);
    const int reads = rig.clock_reads();
    ASSERT_TRUE(rig.request_warm(c.budget_ms)) << c.name;
    // request_warm accepts in every case, and the runner reads the clock after it. Waiting for
    // that read makes the check happen before the next submit arrives.
    rig.wait_clock_reads(reads + 1);
    // A scoring after it: the runner is sequential, so any warm-up has run by its result.
    rig.submit(level(320, 0.1f));
    EXPECT_EQ(rig.result().status, 0) << c.name;
    EXPECT_EQ(warmed.load(), c.runs ? 1 : 0) << c.name;
  }
}

TEST(SmartTurnWorker, WarmUpHoldsScoringAndFailsQuietly) {
  Rig rig;
  Gate gate;
  int warmed = 0;
  // The warm-up counts itself, parks in the gate and then throws.
  rig.start([](const audio::AudioBlock&, const std::atomic<bool>*) { return 0.25f; }, false,
            [&] {
              ++warmed;
              gate.pass();
              throw std::runtime_error("warm-up failed");
            });
  ASSERT_TRUE(rig.request_warm(40));
  gate.wait_entered();
  EXPECT_FALSE(rig.request_warm(40)) << "one warm-up at a time";
  EXPECT_EQ(rig.submit(level(320, 0.1f)), 1u) << "a scoring may queue behind the warm-up";
  EXPECT_FALSE(rig.request_warm(40)) << "not while a request waits";
  // Once the gate opens the warm-up throws. The queued scoring still returns 0.25 with status 0,
  // and the failure adds no wake or result of its own.
  gate.open();
  const SmartTurnResult r = rig.result();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.probability, 0.25);
  EXPECT_EQ(warmed, 1);
}

TEST(SmartTurnWorker, CheckRequest) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // 130,401 samples is one past the largest request, 130,400, which is accepted.
  std::vector<float> big(130'401, 0.01f);
  // A null pointer is refused with any nonzero count, while an empty request is accepted with all
  // levels 0. durationMs is count × 0.0625.
  const struct {
    const char* name;
    const float* samples;
    std::size_t count;
    const char* error;
    double speech_ms, rms, tail_rms;
  } cases[] = {
      {"130,400 samples", big.data(), 130'400, nullptr, 0, 0.01, 0.01},
      {"130,401 samples", big.data(), 130'401, "Invalid SmartTurn metadata audio", 0, 0, 0},
      {"a null pointer with one sample", nullptr, 1, "Invalid SmartTurn metadata audio", 0, 0, 0},
      {"nothing", nullptr, 0, nullptr, 0, 0, 0},
  };
  for (const auto& c : cases) {
    if (c.error) {
      try {
        SmartTurnWorker::check_request(c.samples, c.count);
        ADD_FAILURE() << c.name << ": accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), c.error) << c.name;
      }
      continue;
    }
    const auto s = SmartTurnWorker::check_request(c.samples, c.count);
    EXPECT_EQ(s.samples, c.count) << c.name;
    EXPECT_EQ(s.durationMs, c.count * 0.0625) << c.name;
    EXPECT_NEAR(s.rms, c.rms, 1e-7) << c.name;
    EXPECT_NEAR(s.tailRms, c.tail_rms, 1e-7) << c.name;
  }

  // Speech time counts whole 320-sample (20 ms) windows, where an RMS of 0.012 counts and 0.0119
  // does not; a partial window never counts, so 319 samples give 0. tailRms covers the last 3,200
  // samples, or the whole block when it is shorter. In the last row, windows 0 to 2 are silent.
  // Window 3 (samples 960 to 1,279) holds 40 samples of 0.2, an RMS of about 0.071, so windows 3
  // to 5 give 60 ms, and the last 80 samples fit no window.
  const struct {
    const char* name;
    std::vector<float> samples;
    double speech_ms, rms, tail_rms;
  } levels[] = {
      {"319 loud samples", level(319, 0.9f), 0, 0.9, 0.9},
      {"320 loud samples", level(320, 0.9f), 20, 0.9, 0.9},
      {"RMS 0.012 is speech", level(640, 0.012f), 40, 0.012, 0.012},
      {"RMS 0.0119 is not", level(640, 0.0119f), 0, 0.0119, 0.0119},
      {"loud then quiet", concat(level(3'200, 0.5f), level(3'200, 0.1f)), 400, std::sqrt(0.13), 0.1},
      {"a tail longer than the audio", concat(level(1'000, 0.0f), level(1'000, 0.2f)), 60, std::sqrt(0.02),
       std::sqrt(0.02)},
  };
  for (const auto& c : levels) {
    const auto s = SmartTurnWorker::check_request(c.samples.data(), c.samples.size());
    EXPECT_EQ(s.speechMs, c.speech_ms) << c.name;
    EXPECT_NEAR(s.rms, c.rms, 1e-7) << c.name;
    EXPECT_NEAR(s.tailRms, c.tail_rms, 1e-7) << c.name;
  }

  // One bad sample at the end of 500 rejects the whole request: NaN, the next float above 1, or
  // negative infinity.
  for (float bad : {nan, 1.0000001f, -std::numeric_limits<float>::infinity()}) {
    auto samples = level(500, 0.1f);
    samples[499] = bad;
    try {
      SmartTurnWorker::check_request(samples.data(), samples.size());
      ADD_FAILURE() << bad << ": accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Invalid normalized SmartTurn PCM") << bad;
    }
  }
}

TEST(SmartTurnWorker, RunnerStartUp) {
  Rig rig;
  try {
    // Neither a predictor nor the fallback is given, so run() refuses.
    rig.worker.run({}, false, {});
    ADD_FAILURE() << "ran without a processor";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Missing SmartTurn processor");
  }
  rig.start({}, true);  // the refused call claimed nothing
  rig.submit(level(320, 0.0f));
  EXPECT_EQ(rig.result().status, 0);
  rig.stop();
  // Once a runner has run and stopped, the worker stays claimed, so run() cannot be called on it
  // again.
  try {
    rig.worker.run({}, true, {});
    ADD_FAILURE() << "a second runner";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "SmartTurn runner already claimed");
  }
}

}  // namespace
}  // namespace pimlet
