/*
 * Tests SmartTurnHost, which turns a turn-taking pause into one SmartTurnWorker request and later
 * delivers the result as a score event, a log entry or nothing. HostRig puts the shared rig in a
 * pause after two seconds of loud audio. It runs the worker's loop on its own thread once start is
 * called and counts the worker's wake callbacks, so a test can wait for a result. Tests read or
 * change worker state directly only under worker.mutex(), and the host refuses to deliver any
 * result it did not submit.
 */
#include "voice/smart_turn/smart_turn_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/voice_audio_block.h"
#include "tests/support/voice_turn_rig.h"
#include "voice/smart_turn/smart_turn_worker.h"

namespace pimlet {
namespace {

using test::VoiceTurnRig;

// The rig in a pause after two seconds of speech, with a worker and the host.
struct HostRig : VoiceTurnRig {
  SmartTurnWorker worker;
  // Declared after worker, so the host is built from a worker that is already constructed.
  SmartTurnHost host{turn, worker, "smart-turn"};
  std::thread runner;
  std::mutex m;
  std::condition_variable cv;
  // Guarded by m; each worker wake adds one.
  int wakes = 0;

  HostRig() {
    // 32,000 loud samples at 0.3, then 8,000 silent ones, so the pause follows speech.
    append(std::vector<float>(32'000, 0.3f));
    append(std::vector<float>(8'000, 0.0f));
    windows.start_sample = 0;
    // Speech ends at sample 32,000, where the silent block begins.
    windows.last_loud_sample = 32'000;
    open_pause(3, 5, 9'900);
    // The callback may run on the runner thread, so it counts under m and notifies so that
    // wait_wakes can return.
    worker.set_wake([this] {
      std::lock_guard<std::mutex> lock(m);
      ++wakes;
      cv.notify_all();
    });
  }
  ~HostRig() {
    // Closes the worker before joining, so the runner is told to stop before the destructor waits
    // on it.
    worker.close();
    if (runner.joinable()) runner.join();
  }
  void start(SmartTurnWorker::Predictor predictor) {
    runner = std::thread([this, predictor] { worker.run(predictor, false, {}); });
  }
  int wake_count() {
    std::lock_guard<std::mutex> lock(m);
    return wakes;
  }
  void wait_wakes(int n) {
    std::unique_lock<std::mutex> lock(m);
    // Blocks until the count reaches n. A count taken before a submit lets a test wait for exactly
    // the next wake.
    cv.wait(lock, [&] { return wakes >= n; });
  }
  SmartTurnHost::Outcome submit(double silence = 50) {
    // silence defaults to 50; every other argument comes from the rig's current state.
    return host.submit(commit, windows, pool, ring, silence, now, 2, 80);
  }
};

TEST(SmartTurnHost, OneRequestPerPauseDeliveredAsAScore) {
  HostRig rig;
  std::atomic<std::size_t> scored_samples{0};
  // Records the size of the block it was given and always answers 0.875.
  rig.start([&](const audio::AudioBlock& block, const std::atomic<bool>*) -> std::optional<float> {
    scored_samples = block.size();
    return 0.875f;
  });
  auto c = rig.callbacks();
  // Before any submit there is nothing to deliver.
  EXPECT_FALSE(rig.host.deliver(rig.commit, c)) << "nothing pending";
  ASSERT_EQ(rig.submit(), SmartTurnHost::submitted);
  EXPECT_TRUE(rig.host.pending());
  // A second submit in the same pause is refused while the first is outstanding.
  EXPECT_EQ(rig.submit(), SmartTurnHost::already_pending);
  // One wake means the worker has finished the request.
  rig.wait_wakes(1);
  // rig.now is the clock the host reads, so it is moved to 10,040 before delivery to make the
  // expected round trip 40 ms.
  rig.now = 10'040;
  ASSERT_TRUE(rig.host.deliver(rig.commit, c));
  EXPECT_FALSE(rig.host.pending());
  EXPECT_EQ(scored_samples.load(), 36'800u);
  ASSERT_EQ(rig.scores.size(), 1u);
  const SmartScoreEvent& e = rig.scores[0].event;
  EXPECT_EQ(e.p_complete, 0.875);
  EXPECT_EQ(e.probe, 1u);
  EXPECT_EQ(e.rtt_ms, 40.0);
  EXPECT_EQ(rig.scores[0].model, "smart-turn");
  EXPECT_TRUE(e.worker_ms.has_value());
  EXPECT_EQ(e.inference_speech_ms, 2'000.0) << "speech found in the probe audio";
  EXPECT_EQ(rig.after.size(), 1u);
  // The first deliver consumed the result.
  EXPECT_FALSE(rig.host.deliver(rig.commit, c));
}

TEST(SmartTurnHost, ResumeCancelsAndFailuresAreLogged) {
  HostRig rig;  // no runner yet: the request stays queued
  auto c = rig.callbacks();
  ASSERT_EQ(rig.submit(), SmartTurnHost::submitted);
  // Resuming makes the queued request stale and cancels it.
  rig.resume();
  EXPECT_EQ(rig.submit(), SmartTurnHost::already_pending) << "stale, cancelled, still waiting for its result";
  ASSERT_TRUE(rig.host.deliver(rig.commit, c)) << "the cancelled result is collected";
  EXPECT_FALSE(rig.host.pending());
  EXPECT_TRUE(rig.scores.empty()) << "status 1 is no score";
  EXPECT_FALSE(rig.turn.probes.probe_in_flight);

  // Moving the reference time to a new pause lets the next submit count as fresh.
  rig.turn.asr_state.reference_ms = 10'200;  // the next pause
  rig.start([](const audio::AudioBlock&, const std::atomic<bool>*) -> std::optional<float> {
    throw std::runtime_error("model broke");
  });
  // The wake count is taken before the submit, so the wait below is for this request's wake.
  const int woken = rig.wake_count();
  ASSERT_EQ(rig.submit(), SmartTurnHost::submitted);
  rig.wait_wakes(woken + 1);
  ASSERT_TRUE(rig.host.deliver(rig.commit, c));
  ASSERT_EQ(rig.logs.size(), 1u);
  // The exception's message becomes the log entry, and no score is emitted.
  EXPECT_EQ(rig.logs[0].first, "model broke");
  EXPECT_TRUE(rig.scores.empty());
}

TEST(SmartTurnHost, AdmissionRefusals) {
  HostRig rig;
  // A capture whose block is empty or too long: refused, and its probe no longer in flight.
  for (std::size_t size : {std::size_t{0}, std::size_t{130'401}}) {
    // A real capture of status 2, whose audio is then swapped for an empty block or a block of
    // 130,401 samples.
    SmartProbe capture = rig.turn.probes.capture(rig.turn, rig.commit, rig.windows, rig.pool, rig.ring, 50, rig.now, 2,
                                                 80);
    ASSERT_EQ(capture.status, 2u);
    capture.audio = size ? test::voice_audio_block(std::vector<float>(size, 0.0f)) : audio::AudioBlock();
    try {
      rig.host.submit_capture(capture);
      ADD_FAILURE() << size << ": admitted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Invalid SmartTurn audio budget") << size;
    }
    EXPECT_FALSE(rig.turn.probes.probe_in_flight) << size;
    EXPECT_FALSE(rig.host.pending()) << size;
  }

  // A worker busy with someone else's request, or closed: outcome 3, the probe released.
  {
    // Submitting straight to the worker under its mutex leaves it busy with a request the host did
    // not make.
    std::lock_guard<std::mutex> lock(rig.worker.mutex());
    rig.worker.submit(test::voice_audio_block(std::vector<float>(10, 0.0f)));
  }
  EXPECT_EQ(rig.submit(), SmartTurnHost::worker_busy);
  EXPECT_FALSE(rig.turn.probes.probe_in_flight);
  {
    std::lock_guard<std::mutex> lock(rig.worker.mutex());
    // Cancelling leaves a finished foreign result in the worker.
    rig.worker.cancel();
  }
  // That foreign result, taken by the host after its own submit: one owner only.
  HostRig other;
  ASSERT_EQ(other.submit(), SmartTurnHost::submitted);
  {
    std::lock_guard<std::mutex> lock(other.worker.mutex());
    other.worker.cancel();
  }
  // Drains the host's own cancelled result outside the host. A foreign submit and cancel then
  // leave a result the host never asked for.
  ASSERT_TRUE(other.worker.take_result());
  {
    std::lock_guard<std::mutex> lock(other.worker.mutex());
    other.worker.submit(test::voice_audio_block(std::vector<float>(10, 0.0f)));
    other.worker.cancel();
  }
  try {
    // deliver must refuse a result it does not own rather than report it.
    other.host.deliver(other.commit, other.callbacks());
    ADD_FAILURE() << "a foreign result delivered";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "SmartTurn worker must have one host owner");
  }

  rig.worker.close();
  // Resets the probes so the next submit gets as far as the closed worker.
  rig.turn.probes.reset(3);
  EXPECT_EQ(rig.submit(), SmartTurnHost::worker_busy);
  EXPECT_FALSE(rig.turn.probes.probe_in_flight);

  rig.commit.poisoned = true;
  // A poisoned commit makes submit throw std::logic_error.
  EXPECT_THROW(rig.submit(), std::logic_error);
  try {
    rig.host.deliver(rig.commit, rig.callbacks());
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "SmartTurn host delivery unavailable");
  }
  // Labels of 0 and 1,025 bytes are refused; 1,024 is accepted below.
  for (const std::string& label : {std::string(), std::string(1'025, 'x')}) {
    try {
      SmartTurnHost bad(rig.turn, rig.worker, label);
      ADD_FAILURE() << label.size() << " bytes accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Invalid SmartTurn model label");
    }
  }
  EXPECT_NO_THROW(SmartTurnHost(rig.turn, rig.worker, std::string(1'024, 'x')));
}

TEST(SmartTurnHost, CallbacksAreCheckedBeforeAnyResultIsTaken) {
  HostRig rig;
  ASSERT_EQ(rig.submit(), SmartTurnHost::submitted);
  {
    std::lock_guard<std::mutex> lock(rig.worker.mutex());
    // Cancelling with no runner leaves a done result waiting.
    rig.worker.cancel();
  }
  auto c = rig.callbacks();
  // Removes one required callback.
  c.after_score = nullptr;
  try {
    rig.host.deliver(rig.commit, c);
    ADD_FAILURE() << "delivered without after_score";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "SmartTurn host callbacks required");
  }
  std::lock_guard<std::mutex> lock(rig.worker.mutex());
  // The status is still done, so deliver checked the callbacks before taking the result.
  EXPECT_EQ(rig.worker.status(), SmartTurnWorker::done) << "the result is still there";
}

TEST(SmartTurnHost, WarmUpTiming) {
  // Each row calls warm_timing at time now with that budget. asked is whether a warm-up was
  // requested, and idle_budget is what the worker holds afterwards. Unforced requests come at most
  // once per budget: 1,100 is 100 ms after 1,000 and is refused, while 1,150 is 150 ms after and
  // is asked. A refused step keeps the previous idle budget.
  const struct {
    double now, budget;
    bool forced, asked;
    double idle_budget;
  } steps[] = {
      {1'000, 0, false, false, 0},     // warm-up off
      {1'000, 0, true, false, 0},      // even forced
      {1'000, 150, false, true, 90},   // 0.6 x 150
      {1'100, 150, false, false, 90},  // 100 ms later
      {1'150, 150, false, true, 90},   // 150 ms later
      {1'160, 150, true, true, 40},    // forced, regardless of the last request
      {1'170, 50, false, false, 40},   // 10 ms after the forced one
      {1'220, 50, false, true, 40},    // max(40, 30)
  };
  HostRig rig;
  for (const auto& s : steps) {
    EXPECT_EQ(rig.host.warm_timing(s.now, s.budget, s.forced), s.asked) << s.now << " " << s.budget;
    // The worker's idle budget is read under its mutex.
    std::lock_guard<std::mutex> lock(rig.worker.mutex());
    EXPECT_EQ(rig.worker.warm_idle_budget_ms(), s.idle_budget) << s.now;
  }
  // A NaN time or an infinite budget is rejected before any timing is applied.
  EXPECT_THROW(rig.host.warm_timing(std::nan(""), 150, false), std::invalid_argument);
  EXPECT_THROW(rig.host.warm_timing(2'000, std::numeric_limits<double>::infinity(), false), std::invalid_argument);
  // A busy worker refuses warm-ups, though the host counts the attempt.
  ASSERT_EQ(rig.submit(), SmartTurnHost::submitted);
  EXPECT_FALSE(rig.host.warm_timing(3'000, 150, true));
}

}  // namespace
}  // namespace pimlet
