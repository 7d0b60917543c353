/*
 * Tests VoiceRuntime, which drives a VoiceTurnLoop with a QwenQueue, a SmartTurnWorker and a host
 * taken from VoiceLoopRig. push_frame feeds 320-sample frames with a session time, and poll(now)
 * collects finished transcriptions and returns how many it handled. Bad arguments are refused and
 * leave the runtime open. A failure inside the loop or in a worker runner closes it, and after
 * that poll returns 0. Background work is awaited through wake callbacks and condition variables
 * with long deadlines, and the last tests run a SmartTurn answer that comes too late and a whole
 * spoken turn.
 */
#include "voice/turn/voice_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/voice_loop_rig.h"
#include "tests/support/wav_file.h"

namespace pimlet {
namespace {

using namespace std::chrono_literals;
using test::VoiceLoopRig;

// A transcription that answers a fixed text after a short delay.
AsrProcessor fixed_text(std::string text, std::chrono::milliseconds delay = 2ms) {
  // Ignores the job and the cancel flag. The sleep makes the answer arrive from the queue's thread
  // after submission, not inline.
  return [text = std::move(text), delay](const QwenJob&, const std::atomic<bool>*) {
    std::this_thread::sleep_for(delay);
    QwenTranscription t;
    t.text = text;
    return t;
  };
}

SmartTurnWorker::Predictor sure_end() {
  // Always a confident 0.99 end-of-turn score.
  return [](const audio::AudioBlock&, const std::atomic<bool>*) { return std::optional<float>(0.99F); };
}

TEST(VoiceRuntime, FrameChecksAndLoopFailures) {
  VoiceLoopRig rig;
  VoiceRuntime runtime(rig.queue, rig.worker, rig.host, *rig.loop, fixed_text("hi"), sure_end(), false, {});
  // 330 samples so the 321-sample case still points inside the buffer.
  const std::vector<float> frame(330, 0.0F);
  const struct {
    const char* name;
    const float* data;
    std::size_t count;
    double time;
  } bad[] = {
      {"319 samples", frame.data(), 319, 20},
      {"321 samples", frame.data(), 321, 20},
      {"null", nullptr, 320, 20},
      {"time 0", frame.data(), 320, 0},
      {"time NaN", frame.data(), 320, std::numeric_limits<double>::quiet_NaN()},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    try {
      runtime.push_frame(c.data, c.count, c.time);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Invalid voice frame");
    }
    // Argument checks run before any state changes, so a refused frame leaves the runtime open.
    EXPECT_FALSE(runtime.closed());
  }
  EXPECT_NO_THROW(runtime.push_frame(frame.data(), 320, 20));
  // A negative poll time is refused without closing the runtime.
  EXPECT_THROW(runtime.poll(-1), std::invalid_argument);
  EXPECT_FALSE(runtime.closed());

  // A sample beyond +-1 fails inside the loop: the runtime closes before the error passes on.
  std::vector<float> loud(320, 0.0F);
  loud[3] = -1.5F;
  EXPECT_THROW(runtime.push_frame(loud.data(), 320, 40), std::invalid_argument);
  // The failure inside the loop closed the runtime before the exception reached the caller, so
  // later frames are refused with logic_error.
  EXPECT_TRUE(runtime.closed());
  try {
    runtime.push_frame(frame.data(), 320, 60);
    ADD_FAILURE() << "a closed runtime took a frame";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Voice runtime is closed");
  }
  // Polling a closed runtime returns 0 instead of throwing.
  EXPECT_EQ(runtime.poll(100), 0U);
  runtime.close();
}

TEST(VoiceRuntime, ConstructionNeedsProcessors) {
  VoiceLoopRig rig;
  // Both the ASR processor and the SmartTurn predictor are required unless the fallback flag is
  // set. Each one is left out in turn.
  for (bool no_asr : {true, false}) {
    try {
      VoiceRuntime runtime(rig.queue, rig.worker, rig.host, *rig.loop, no_asr ? AsrProcessor{} : fixed_text("x"),
                           no_asr ? sure_end() : SmartTurnWorker::Predictor{}, false, {});
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Voice runtime processors required");
    }
  }
  // Without a predictor but with the fallback the worker scores on its energy heuristic.
  VoiceRuntime fallback(rig.queue, rig.worker, rig.host, *rig.loop, fixed_text("x"), {}, true, {});
  EXPECT_EQ(fallback.poll(1), 0U);
}

TEST(VoiceRuntime, FiveFinishedJobsOverTwoPolls) {
  VoiceLoopRig rig(false, 5);
  std::mutex m;
  std::condition_variable cv;
  int finished = 0;
  // Called once for each finished job, so the count reaches 5 when every job has completed.
  rig.queue.set_wake([&] {
    std::lock_guard lock(m);
    ++finished;
    cv.notify_all();
  });
  VoiceRuntime runtime(rig.queue, rig.worker, rig.host, *rig.loop, fixed_text("done", 0ms), sure_end(), false, {});
  // One 320-sample block taken from the start of the ring serves as the audio of all five jobs.
  const audio::AudioBlock block = rig.pool.snapshot(rig.ring, 0, 0, 320, nullptr).value();
  for (int i = 0; i < 5; ++i) {
    QwenJob job;
    job.turn_id = "other-turn-1";
    job.identity = static_cast<std::uint64_t>(i + 1);
    job.audio = block;
    // submit returns a non-zero ticket for an accepted job.
    ASSERT_NE(rig.queue.submit(job), 0U);
  }
  {
    std::unique_lock lock(m);
    // Every job is finished before the first poll, so the per-poll counts below are exact.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return finished >= 5; }));
  }
  // A poll handles at most four completions: five finished jobs give 4, then 1, then 0.
  EXPECT_EQ(runtime.poll(100), 4U);
  EXPECT_EQ(runtime.poll(120), 1U);
  EXPECT_EQ(runtime.poll(140), 0U);
  runtime.close();
  // A second close is allowed, and polling afterwards returns 0.
  runtime.close();
  EXPECT_EQ(runtime.poll(160), 0U);
}

TEST(VoiceRuntime, ARunnerFailingAtStartClosesOnTheNextPoll) {
  VoiceLoopRig rig;
  // This thread takes the worker's runner first and stays in run until the worker is closed.
  std::thread claimed([&] { rig.worker.run(sure_end(), false, {}); });
  // The runtime's own runner must come second: wait until the thread holds the runner.
  const auto claim_deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    {
      std::lock_guard hold(rig.worker.mutex());
      // runner_claimed is read under the worker's own mutex.
      if (rig.worker.runner_claimed()) break;
    }
    if (std::chrono::steady_clock::now() > claim_deadline) {
      ADD_FAILURE() << "the thread never claimed the runner";
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  {
    VoiceRuntime runtime(rig.queue, rig.worker, rig.host, *rig.loop, fixed_text("x"), sure_end(), false, {});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    bool failed = false;
    // Until the runtime's runner fails to start, poll returns 0. The failure then comes out of a
    // later poll as std::logic_error and closes the runtime.
    while (!failed && std::chrono::steady_clock::now() < deadline) {
      try {
        EXPECT_EQ(runtime.poll(10), 0U);
        std::this_thread::sleep_for(2ms);
      } catch (const std::logic_error&) {
        failed = true;
      }
    }
    EXPECT_TRUE(failed);
    EXPECT_TRUE(runtime.closed());
    EXPECT_EQ(runtime.poll(20), 0U);
  }
  claimed.join();  // the runtime's close closed the worker
}

TEST(VoiceRuntime, ALateScoreIsDroppedAfterThePendingClose) {
  // The SmartTurn model answers only after the turn has closed without it: the close waits the
  // "pending" 320 ms, and the score that comes later reaches nobody.
  VoiceLoopRig rig;
  std::mutex m;
  std::condition_variable cv;
  int transcribed = 0, scored = 0;
  bool scoring = false, answer = false;
  // The queue wake counts transcriptions and the worker wake counts SmartTurn scores. Both share m
  // and cv with the predictor below.
  rig.queue.set_wake([&] {
    std::lock_guard lock(m);
    ++transcribed;
    cv.notify_all();
  });
  rig.worker.set_wake([&] {
    std::lock_guard lock(m);
    ++scored;
    cv.notify_all();
  });
  // Blocks inside the model until answer is set, and marks scoring so the test knows the probe
  // arrived.
  const SmartTurnWorker::Predictor late = [&](const audio::AudioBlock&, const std::atomic<bool>*) {
    std::unique_lock lock(m);
    scoring = true;
    cv.notify_all();
    cv.wait(lock, [&] { return answer; });
    return std::optional<float>(0.99F);
  };
  const auto let_it_answer = [&] {
    std::lock_guard lock(m);
    answer = true;
    cv.notify_all();
  };
  VoiceRuntime runtime(rig.queue, rig.worker, rig.host, *rig.loop, fixed_text("Hello there.", 0ms), late, false, {});
  // Closing the runtime waits for the SmartTurn runner, which must not be left inside the model.
  struct Answer {
    std::function<void()> now;
    ~Answer() { now(); }
  } answer_at_exit{let_it_answer};
  const auto wait_until = [&](const std::function<bool()>& done) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 30s, done);
  };
  // Each frame advances session time by 20 ms and is followed by a poll, as a live session would
  // do.
  const auto push = [&](double rms, int count) {
    for (int i = 0; i < count; ++i) {
      const auto frame = test::voice_tone_frame(rms, static_cast<std::size_t>(i));
      rig.now += 20;
      runtime.push_frame(frame.data(), 320, rig.now);
      runtime.poll(rig.now);
    }
  };
  const auto lines_of = [&](const char* kind) {
    std::vector<std::string> out;
    for (const auto& l : rig.lines) {
      if (l.rfind(kind, 0) == 0) out.push_back(l);
    }
    return out;
  };

  // One second of tone opens a turn, and the first silent frame starts the pause.
  push(0.1, 50);
  push(0.0, 1);
  const double paused_at = rig.now;
  push(0.0, 2);  // 40 ms of silence: the probe goes to the model
  ASSERT_TRUE(wait_until([&] { return scoring; })) << "the model never got the probe";
  while (lines_of("endpoint 1").empty() && rig.now < paused_at + 2'000) push(0.0, 1);
  ASSERT_EQ(lines_of("endpoint 1").size(), 1U);
  // The close came 320 ms after the pause even though the score never arrived.
  EXPECT_DOUBLE_EQ(rig.close_input.endpoint_at.value_or(0), paused_at + 320);
  EXPECT_DOUBLE_EQ(rig.close_input.close_delay_ms.value_or(0), 320);

  ASSERT_TRUE(wait_until([&] { return transcribed >= 1; })) << "the closing request was never transcribed";
  runtime.poll(rig.now);
  ASSERT_EQ(lines_of("message").size(), 1U) << ::testing::PrintToString(rig.lines);
  ASSERT_EQ(lines_of("commit").size(), 1U);
  // The commit is named with the pending reason.
  EXPECT_NE(lines_of("commit")[0].find("pending"), std::string::npos) << lines_of("commit")[0];
  EXPECT_FALSE(rig.commit.open);
  const std::size_t at_commit = rig.lines.size();

  let_it_answer();
  ASSERT_TRUE(wait_until([&] { return scored >= 1; })) << "the model's answer never came back";
  runtime.poll(rig.now);
  push(0.0, 5);
  // After the score comes back and is collected, it produces no score, log or any other line: the
  // count stays at the commit.
  EXPECT_FALSE(rig.host.pending()) << "the late answer was collected";
  EXPECT_TRUE(lines_of("score").empty());
  EXPECT_TRUE(lines_of("log").empty());
  EXPECT_EQ(rig.lines.size(), at_commit) << ::testing::PrintToString(rig.lines);
}

// Runs a real spoken clip through the runtime until a message is committed, then checks the order
// of the turn's event kinds.
TEST(VoiceRuntime, SpeechThroughTheWholeRoad) {
  const auto clips = test::speech_clips();
  ASSERT_FALSE(clips.empty());
  const test::SpeechClip& clip = clips[0];
  std::vector<float> audio(
      clip.samples.begin(),
      clip.samples.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(clip.samples.size(), 16'000 * 3)));
  // Trims to whole frames and adds 2 s of silence for the endpoint. For example, a 3 s clip of
  // 48,000 samples stays 150 frames, and 32,000 zeros follow.
  audio.resize(audio.size() / 320 * 320 + 16'000 * 2, 0.0F);

  VoiceLoopRig rig(true);
  VoiceRuntime runtime(rig.queue, rig.worker, rig.host, *rig.loop, fixed_text(clip.text), sure_end(), false, {});
  std::size_t at = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  const auto committed = [&] {
    for (const auto& l : rig.lines) {
      if (l.rfind("message", 0) == 0) return true;
    }
    return false;
  };
  // Frames arrive every 20 ms of session time; the test waits a little per frame so the workers keep up,
  // and the whole scoring of a probe.
  while (!committed() && std::chrono::steady_clock::now() < deadline) {
    std::vector<float> frame(320, 0.0F);
    // Past the end of the audio, frames stay zero, so the loop keeps seeing silence until the
    // deadline.
    if (at + 320 <= audio.size()) std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(at), 320, frame.begin());
    at += 320;
    rig.now += 20;
    runtime.push_frame(frame.data(), 320, rig.now);
    std::this_thread::sleep_for(1ms);
    test::wait_out_scoring(rig.worker, deadline);
    runtime.poll(rig.now);
  }
  runtime.close();
  ASSERT_TRUE(committed()) << "no commit within the deadline";

  // The order of the turn's events, each kind once where it first appears.
  std::vector<std::string> kinds;
  for (const auto& l : rig.lines) {
    std::string kind = l.substr(0, l.find(' '));
    // The two endpoint kinds differ only after the space, so the first 10 characters are kept.
    if (kind == "endpoint") kind = l.substr(0, 10);  // "endpoint 0" or "endpoint 1"
    // Only a change of kind adds an entry, so a run of equal lines counts once.
    if (kinds.empty() || kinds.back() != kind) kinds.push_back(kind);
  }
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.front(), "open");
  // Index of the first occurrence. A kind that never appears gives kinds.size().
  const auto first = [&](const std::string& k) { return std::find(kinds.begin(), kinds.end(), k) - kinds.begin(); };
  EXPECT_LT(first("pause"), first("score"));
  EXPECT_LT(first("score"), first("endpoint 1"));
  EXPECT_LT(first("endpoint 1"), first("commit"));
  EXPECT_LT(first("commit"), first("message"));
  // Exactly one line starts with "commit 3" and exactly one with "message", and the message is
  // last and holds the start of the clip's text.
  EXPECT_EQ(std::count_if(rig.lines.begin(), rig.lines.end(),
                          [](const std::string& l) { return l.rfind("commit 3", 0) == 0; }),
            1);
  EXPECT_EQ(std::count_if(rig.lines.begin(), rig.lines.end(),
                          [](const std::string& l) { return l.rfind("message", 0) == 0; }),
            1);
  EXPECT_EQ(rig.lines.back().substr(0, 7), "message");
  EXPECT_NE(rig.lines.back().find(clip.text.substr(0, 10)), std::string::npos) << rig.lines.back();
}

}  // namespace
}  // namespace pimlet
