/*
 * Tests Worker, which runs one speech job at a time on its own thread: begin opens an epoch for a
 * reply, submit hands over a Plan for a segment index, and the job either copies a stored clip or
 * synthesises the text into the AudioQueue as a begin marker, PCM chunks and an end or end_failed
 * marker, then leaves a JobResult for take_result. wait_result and drain use the waker and the
 * queue to observe that thread. The default settings point at missing model folders, so synthesis
 * fails to build its engine unless a real model set is linked in.
 */
#include "speech/worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "speech/speech_text.h"
#include "tests/speech/engine/tts_model_set.h"
#include "tests/support/speech_clips.h"
#include "tests/support/speech_waker.h"

namespace pimlet::pocket {
namespace {

namespace fs = std::filesystem;
using Type = AudioQueue::EntryType;

// A clips base holding one clip of `samples` samples, said "Hello." in the mood "happy".
struct Clips {
  test::SpeechTempDir base;
  // Writes the "Hello." clip for the happy mood under the base folder.
  explicit Clips(std::size_t samples = 5000) { test::write_hello_clip(base.path(), samples); }
};

Worker::Settings settings(const fs::path& clips_base, const std::string& models = "/nonexistent-models",
                          const std::string& voices = "/nonexistent-voices", std::uint64_t capacity = 16) {
  // Models, voices, a flag left false, the clip base, and the queue capacity in entries.
  return {models, voices, false, clips_base, capacity};
}

// A clip plan needs no voice; the key alone selects the stored samples.
Policy::Plan clip_plan(const std::string& key = clip_key("Hello.", "happy")) {
  Policy::Plan plan;
  plan.text = "Hello.";
  plan.key = key;
  plan.mood = "happy";
  plan.clip = true;
  return plan;
}

// A synthesis plan with a file voice, neutral mood, and neither emotion intensity nor seed.
Policy::Plan synth_plan(const std::string& text = "Hello.") {
  Policy::Plan plan;
  plan.text = text;
  plan.voice = "a.wav";
  plan.mood = "neutral";
  return plan;
}

// The worker calls the waker after every chunk and every outcome.
Worker::JobResult wait_result(Worker& worker, test::SpeechWaker& waker) {
  for (;;) {
    // The counter is read before take_result so an outcome posted between the check and the wait
    // still ends the wait.
    const auto seen = waker.seen();
    if (auto r = worker.take_result()) return std::move(*r);
    if (!waker.wait_after(seen)) break;
  }
  ADD_FAILURE() << "no outcome";
  return {};
}

struct Popped {
  Type type;
  std::uint64_t count;
  bool operator==(const Popped&) const = default;
};

std::vector<Popped> drain(AudioQueue& queue) {
  std::vector<Popped> out;
  // pop copies at most one chunk into this buffer and reports the entry type and sample count.
  std::vector<std::int16_t> buffer(AudioQueue::kChunkSamples);
  while (auto p = queue.pop(buffer)) out.push_back({p->type, p->count});
  return out;
}

// Rethrows the stored exception to read its message; an empty result yields an empty string.
std::string error_text(const Worker::JobResult& r) {
  try {
    if (r.error) std::rethrow_exception(r.error);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(SpeechWorker, EpochsJobsAndOutcomes) {
  Clips clips;
  test::SpeechWaker waker;
  Worker worker(settings(clips.base.path()));
  worker.set_wake(waker.callback());
  // Cancelling an epoch makes every later submit under it fail.
  AudioQueue::Epoch epoch = worker.begin(7);
  worker.cancel(epoch);
  EXPECT_FALSE(worker.submit(epoch, 0, clip_plan()));
  // A new begin for the same reply gives a fresh, usable epoch.
  epoch = worker.begin(7);
  ASSERT_TRUE(worker.submit(epoch, 0, clip_plan()));
  EXPECT_FALSE(worker.submit(epoch, 1, clip_plan()));  // one job at a time
  const auto done = wait_result(worker, waker);
  EXPECT_FALSE(done.cancelled);
  // The 5000-sample clip is queued as 1920 + 1920 + 1160 between begin and end markers.
  EXPECT_EQ(
      drain(worker.queue()),
      (std::vector<Popped>{{Type::begin, 0}, {Type::pcm, 1920}, {Type::pcm, 1920}, {Type::pcm, 1160}, {Type::end, 0}}));

  ASSERT_TRUE(worker.submit(epoch, 1, clip_plan()));
  // Waits until all five entries are queued while leaving the result untaken, so begin must refuse
  // to open a new epoch.
  for (auto seen = waker.seen(); worker.queue().stats().size < 5; seen = waker.seen()) waker.wait_after(seen);
  try {
    worker.begin(8);
    ADD_FAILURE() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Previous speech result has not been taken");
  }
  (void)wait_result(worker, waker);
  epoch = worker.begin(8);
  // A default-constructed epoch matches no reply and is refused.
  EXPECT_FALSE(worker.submit(AudioQueue::Epoch{}, 0, clip_plan()));

  // Cancelled right after the hand-over: whether or not the thread had started, nothing stays queued.
  ASSERT_TRUE(worker.submit(epoch, 0, clip_plan()));
  worker.cancel(epoch);
  // The job reports cancelled and the cancel removes everything it had queued.
  EXPECT_TRUE(wait_result(worker, waker).cancelled);
  EXPECT_TRUE(drain(worker.queue()).empty());

  epoch = worker.begin(9);
  // The plan says clip, but this key has no stored clip, so the job fails.
  ASSERT_TRUE(worker.submit(epoch, 3, clip_plan(clip_key("Other.", "happy"))));
  const auto missing = wait_result(worker, waker);
  EXPECT_EQ(error_text(missing), "Prepared scripted clip is missing");
  // A failed job leaves only an end_failed marker.
  EXPECT_EQ(drain(worker.queue()), (std::vector<Popped>{{Type::end_failed, 0}}));
  EXPECT_FALSE(worker.submit(epoch, 4, clip_plan()));  // a failed job ends the reply
}

TEST(SpeechWorker, PlanLimits) {
  Clips clips;
  test::SpeechWaker waker;
  Worker worker(settings(clips.base.path()));
  worker.set_wake(waker.callback());
  struct Case {
    const char* what;
    Policy::Plan plan;
    std::string error;  // empty: accepted
  };
  const auto with = [](auto change) {
    Policy::Plan p = synth_plan();
    change(p);
    return p;
  };
  // Refused plans throw from submit itself: seeds must be whole, non-negative and below 2^53,
  // intensity at most 1.2, and text over 65536 bytes or a mood over 128 bytes get the limit
  // message instead.
  const std::vector<Case> cases = {
      {"seed 2^53", with([](auto& p) { p.has_seed = true, p.seed = 9007199254740992.0; }),
       "Invalid prepared speech settings"},
      {"fractional seed", with([](auto& p) { p.has_seed = true, p.seed = 1.5; }), "Invalid prepared speech settings"},
      {"negative seed", with([](auto& p) { p.has_seed = true, p.seed = -1.0; }), "Invalid prepared speech settings"},
      {"intensity above 1.2", with([](auto& p) { p.intensity = 1.2000001; }), "Invalid prepared speech settings"},
      {"text of 65,537 bytes", synth_plan(std::string(65537, 'a')), "Speech sentence limit exceeded"},
      {"mood of 129 bytes", with([](auto& p) { p.mood.assign(129, 'm'); }), "Speech sentence limit exceeded"},
      {"seed 2^53 - 1", with([](auto& p) { p.has_seed = true, p.seed = 9007199254740991.0; }), ""},
      {"seed -0.0", with([](auto& p) { p.has_seed = true, p.seed = -0.0; }), ""},
      {"intensity 1.2", with([](auto& p) { p.intensity = 1.2; }), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case opens a new reply; this works because the previous result has always been taken.
    const auto epoch = worker.begin(1);
    try {
      // Accepted plans still fail on the thread, and wait_result takes that result so the next
      // begin is allowed.
      EXPECT_TRUE(worker.submit(epoch, 0, c.plan));
      EXPECT_EQ(c.error, "");
      (void)wait_result(worker, waker);  // the engine cannot be built here: the job fails
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

TEST(SpeechWorker, SynthesisedSegmentsAndAnEngineThatFailsToBuild) {
  test::TtsModelSet set;
  Clips clips;
  test::SpeechTempDir later;
  // The models path lies inside a temporary folder and does not exist yet.
  const std::string models = later / "models";
  test::SpeechWaker waker;
  Worker worker(settings(clips.base.path(), models, set.voices()));
  worker.set_wake(waker.callback());
  auto epoch = worker.begin(1);
  // The first job fails to build the engine and ends with end_failed.
  ASSERT_TRUE(worker.submit(epoch, 0, synth_plan()));
  const auto failed = wait_result(worker, waker);
  EXPECT_TRUE(failed.error);
  EXPECT_EQ(drain(worker.queue()), (std::vector<Popped>{{Type::end_failed, 0}}));

  fs::create_directory_symlink(set.models(), models);  // the next job builds the engine again
  epoch = worker.begin(2);
  ASSERT_TRUE(worker.submit(epoch, 0, synth_plan("Hello there.")));
  const auto spoken = wait_result(worker, waker);
  EXPECT_FALSE(spoken.error);
  EXPECT_FALSE(spoken.cancelled);
  // Chunk counts depend on the model, so only the shape is checked: a begin marker, PCM chunks no
  // larger than kChunkSamples, and an end marker.
  const auto entries = drain(worker.queue());
  ASSERT_GE(entries.size(), 3u);
  EXPECT_EQ(entries.front(), (Popped{Type::begin, 0}));
  EXPECT_EQ(entries.back(), (Popped{Type::end, 0}));
  for (std::size_t i = 1; i + 1 < entries.size(); ++i) {
    EXPECT_EQ(entries[i].type, Type::pcm);
    EXPECT_LE(entries[i].count, AudioQueue::kChunkSamples);
  }
}

TEST(SpeechWorker, DestroyingWhileAPushBlocksReturnsPromptly) {
  Clips clips(20 * 1920);
  test::SpeechWaker waker;
  // A one-entry queue makes the worker block on its second push.
  auto worker = std::make_unique<Worker>(settings(clips.base.path(), "/none", "/none", 1));
  worker->set_wake(waker.callback());
  const auto epoch = worker->begin(1);
  ASSERT_TRUE(worker->submit(epoch, 0, clip_plan()));
  // The begin marker fills the queue: the first chunk's push blocks (or is about to).
  for (auto seen = waker.seen(); worker->queue().stats().size < 1; seen = waker.seen()) waker.wait_after(seen);
  const auto start = std::chrono::steady_clock::now();
  // The destructor must release the blocked push and join the thread; the elapsed time is measured
  // around it.
  worker.reset();
  // A liveness bound, far above the microseconds the release takes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(SpeechWorker, FaultyClipsFailConstruction) {
  Clips clips;
  // An object manifest fails the clip load, and that error escapes the Worker constructor
  // unchanged.
  test::write_bytes(clips.base.path() / "voices" / "pimlet" / "scripted.json", "{}");
  try {
    Worker worker(settings(clips.base.path()));
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid scripted speech manifest");
  }
}

}  // namespace
}  // namespace pimlet::pocket
