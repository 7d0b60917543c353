/*
 * Tests QwenQueue, a bounded queue of transcription jobs served by one runner thread: submit
 * checks jobs and hands out tickets, run passes jobs to a processor, cancel and close mark them
 * cancelled, and take drains completions in ticket order under the queue's mutex. Audio blocks
 * come from a real AudioBufferPool, so the tests can count slot users and show that finished,
 * cancelled and refused jobs give their audio back. A scripted Fake processor holds chosen jobs
 * and records their starts, and the wake hook counts wakes, so the tests wait on a condition
 * variable instead of sleeping. submit_prepared is tested for turning a current AsrPreparation
 * into a job and for clearing the state's pending flag when the job is not queued.
 */
#include "voice/turn/qwen_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ear/pcm/audio_buffer_pool.h"
#include "ear/pcm/pcm_ring_buffer.h"

namespace pimlet {
namespace {

// The queue's sample bound, passed to every QwenQueue here; the ring and pool hold 16 samples more
// so a block one over the bound can be cut for the refusal test.
constexpr std::size_t kMaxSamples = 480320;

// Audio blocks of a given length from a real pool, so released blocks show as free slots.
struct Audio {
  audio::PcmRingBuffer ring{kMaxSamples + 16};
  audio::AudioBufferPool pool{8, kMaxSamples + 16};

  // Fills the ring completely with 0.25 so any block up to its length can be snapshot.
  Audio() {
    std::vector<float> s(kMaxSamples + 16, 0.25F);
    ring.append(s.data(), s.size());
  }
  // Snapshots the first n samples; the dereference assumes the pool had a free slot.
  audio::AudioBlock block(std::size_t n) {
    auto b = pool.snapshot(ring, 0, static_cast<double>(n), 0, nullptr);
    return *b;
  }
  // Sums users over every slot; 0 means each block handed out has been released.
  std::uint64_t users() const {
    std::uint64_t u = 0;
    for (std::size_t i = 0; i < pool.slot_count(); ++i) u += pool.slot_users(i);
    return u;
  }
};

// identity is the caller's key and differs from the ticket submit returns; the default block is
// 1,600 samples and the options are left default.
QwenJob make_job(Audio& a, std::uint64_t identity, std::size_t samples = 1600) {
  return QwenJob{"s-turn-1", identity, a.block(samples), {}};
}

// A processor scripted per job identity; jobs marked blocking wait until released, and every
// start and wake is recorded under one mutex so the test can wait without sleeping.
struct Fake {
  // action sets how operator() answers every job: text returns "text <identity>" with two tokens,
  // the throw_* actions throw, huge_text and many_tokens return results the queue reports as
  // failed, and honour_cancel answers 2 when the cancel flag is set.
  enum Action { text, throw_std, throw_other, throw_long, huge_text, many_tokens, honour_cancel };
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::uint64_t> started;
  std::vector<std::uint64_t> blocked;
  int wakes = 0;
  Action action = text;

  // Records the start and notifies before waiting while the job's identity is in blocked, so a
  // test can hold a job inside the processor while it cancels or closes.
  QwenTranscription operator()(const QwenJob& job, const std::atomic<bool>* cancel) {
    std::unique_lock lock(m);
    started.push_back(job.identity);
    cv.notify_all();
    cv.wait(lock, [&] {
      for (auto id : blocked) {
        if (id == job.identity) return false;
      }
      return true;
    });
    switch (action) {
      case throw_std:
        throw std::runtime_error("decoder failed");
      case throw_other:
        throw 7;
      case throw_long:
        throw std::runtime_error(std::string(5000, 'x'));
      case huge_text:
        return {std::string(65537, 'a'), {}, 0};
      case many_tokens:
        return {"ok", std::vector<std::int32_t>(4097, 1), 0};
      case honour_cancel:
        return {"partial", {}, cancel->load() ? 2 : 0};
      case text:
        break;
    }
    return {"text " + std::to_string(job.identity), {1, 2}, 0};
  }
  // Unblocks one job; the notify wakes the processor waiting on that identity.
  void release(std::uint64_t id) {
    std::lock_guard lock(m);
    std::erase(blocked, id);
    cv.notify_all();
  }
  // Blocks until at least n jobs have entered the processor.
  void wait_started(std::size_t n) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return started.size() >= n; });
  }
  // Blocks until the queue's wake hook has fired at least n times.
  void wait_wakes(int n) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return wakes >= n; });
  }
};

// Owns a queue of capacity 4 and its runner thread; the wake hook counts under fake.m so
// wait_wakes sees every wake.
struct Runner {
  QwenQueue queue{4, kMaxSamples};
  Fake fake;
  std::thread thread;

  Runner() {
    queue.set_wake([this] {
      std::lock_guard lock(fake.m);
      ++fake.wakes;
      fake.cv.notify_all();
    });
  }
  // run blocks the thread until the queue closes.
  void start() {
    thread =
        std::thread([this] { queue.run([this](const QwenJob& j, const std::atomic<bool>* c) { return fake(j, c); }); });
  }
  // take must run with the queue's mutex held, so the lock comes first.
  std::optional<QwenQueue::Completion> take() {
    std::lock_guard lock(queue.mutex());
    return queue.take();
  }
  // Closes first so run can return, then clears blocked so a held job can finish, then joins;
  // without the unblock the join could wait forever.
  ~Runner() {
    queue.close();
    {
      std::lock_guard lock(fake.m);
      fake.blocked.clear();
      fake.cv.notify_all();
    }
    if (thread.joinable()) thread.join();
  }
};

TEST(QwenQueue, RefusesBadJobsWhole) {
  Audio a;
  struct Case {
    const char* name;
    void (*spoil)(QwenJob&, Audio&);
  };
  const Case cases[] = {
      {"159 samples", [](QwenJob& j, Audio& au) { j.audio = au.block(159); }},
      {"over the maximum", [](QwenJob& j, Audio& au) { j.audio = au.block(kMaxSamples + 1); }},
      {"no audio", [](QwenJob& j, Audio&) { j.audio = {}; }},
      {"empty turn id", [](QwenJob& j, Audio&) { j.turn_id.clear(); }},
      {"257-byte turn id", [](QwenJob& j, Audio&) { j.turn_id.assign(257, 't'); }},
      {"temperature -0.1", [](QwenJob& j, Audio&) { j.options.temperature = -0.1F; }},
      {"temperature nan", [](QwenJob& j, Audio&) { j.options.temperature = std::numeric_limits<float>::quiet_NaN(); }},
      {"penalty 0.99", [](QwenJob& j, Audio&) { j.options.repetition_penalty = 0.99F; }},
      {"penalty inf",
       [](QwenJob& j, Audio&) { j.options.repetition_penalty = std::numeric_limits<float>::infinity(); }},
      {"4097 tokens", [](QwenJob& j, Audio&) { j.options.max_new_tokens = 4097; }},
      {"4097 ngram", [](QwenJob& j, Audio&) { j.options.no_repeat_ngram_size = 4097; }},
      {"65537-byte context", [](QwenJob& j, Audio&) { j.options.context.assign(65537, 'c'); }},
      {"1025-byte language", [](QwenJob& j, Audio&) { j.options.language = std::string(1025, 'l'); }},
  };
  QwenQueue queue(4, kMaxSamples);
  // Every spoiled job must be refused with the same invalid_argument message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QwenJob job = make_job(a, 1);
    c.spoil(job, a);
    try {
      queue.submit(job);
      ADD_FAILURE() << "admitted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "invalid ASR queue request");
    }
  }
  // Nothing above took a ticket or a slot.
  EXPECT_EQ(queue.submit(make_job(a, 1, 160)), 1U);
  // The accepted bounds: exactly kMaxSamples, a 256-byte turn id, 4,096 tokens, penalty 1.0 and no
  // language; 160 samples passed just above, where 159 was refused.
  QwenJob edge = make_job(a, 2, kMaxSamples);
  edge.turn_id.assign(256, 't');
  edge.options.max_new_tokens = 4096;
  edge.options.repetition_penalty = 1.0F;
  edge.options.language.reset();
  EXPECT_EQ(queue.submit(edge), 2U);
}

TEST(QwenQueue, AdmitsUpToCapacityAndNotWhenClosed) {
  Audio a;
  QwenQueue queue(4, kMaxSamples);
  int wakes = 0;
  queue.set_wake([&] { ++wakes; });
  // Capacity 4: tickets 1 to 4 are handed out and the fifth submit returns 0.
  for (std::uint64_t t = 1; t <= 4; ++t) EXPECT_EQ(queue.submit(make_job(a, t)), t);
  EXPECT_EQ(queue.submit(make_job(a, 5)), 0U);
  EXPECT_TRUE(queue.cancel(3));  // done, but behind queued jobs: nothing to take yet
  EXPECT_EQ(wakes, 0);
  EXPECT_TRUE(queue.cancel(1));  // a cancelled queued job is done at once
  // Cancelling ticket 1, at the front, makes a completion ready, and the wake fires once.
  EXPECT_EQ(wakes, 1);
  {
    std::lock_guard lock(queue.mutex());
    auto c = queue.take();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->ticket, 1U);
    EXPECT_EQ(c->outcome, QwenQueue::Outcome::cancelled);
    EXPECT_FALSE(queue.take());  // ticket 2 is still queued
  }
  EXPECT_EQ(a.users(), 2U);  // the cancelled jobs gave their pool slots back
  // With ticket 1 taken there is room again, and the new job gets ticket 5: tickets keep counting
  // and are not reused.
  EXPECT_EQ(queue.submit(make_job(a, 5)), 5U);
  // A ticket already taken, or ticket 0, cannot be cancelled.
  EXPECT_FALSE(queue.cancel(1));
  EXPECT_FALSE(queue.cancel(0));
  // A second close is harmless, and after close submit returns 0.
  queue.close();
  queue.close();
  EXPECT_EQ(queue.submit(make_job(a, 6)), 0U);
  // Close cancels every job; take still drains them in order and the pool slots are free.
  std::vector<std::uint64_t> drained;
  {
    std::lock_guard lock(queue.mutex());
    while (auto c = queue.take()) {
      EXPECT_EQ(c->outcome, QwenQueue::Outcome::cancelled);
      EXPECT_TRUE(c->text.empty());
      drained.push_back(c->ticket);
    }
  }
  EXPECT_EQ(drained, (std::vector<std::uint64_t>{2, 3, 4, 5}));
  EXPECT_EQ(a.users(), 0U);
}

TEST(QwenQueue, RunnerRefusesMissingProcessorAndSecondRunner) {
  QwenQueue queue(4, kMaxSamples);
  // An empty AsrProcessor is refused before the runner starts.
  try {
    queue.run(AsrProcessor{});
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "missing ASR processor");
  }
  queue.close();  // a closed queue's runner returns at once
  // Returns at once because the queue is closed, so the test does not hang.
  queue.run([](const QwenJob&, const std::atomic<bool>*) { return QwenTranscription{}; });

  Audio a;
  Runner r;
  r.start();
  ASSERT_EQ(r.queue.submit(make_job(a, 1)), 1U);
  r.fake.wait_wakes(1);  // the first runner has claimed the queue
  // A second runner on a queue that already runs one throws logic_error and leaves the first
  // untouched.
  try {
    r.queue.run([](const QwenJob&, const std::atomic<bool>*) { return QwenTranscription{}; });
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "ASR queue already has a runner");
  }
  // The first keeps running.
  ASSERT_TRUE(r.take());
  ASSERT_EQ(r.queue.submit(make_job(a, 2)), 2U);
  r.fake.wait_wakes(2);
  EXPECT_TRUE(r.take());
}

TEST(QwenQueue, ProcessorResultsBecomeOutcomes) {
  struct Case {
    const char* name;
    Fake::Action action;
    QwenQueue::Outcome outcome;
    bool has_text;
    std::string error;
  };
  // A non-std exception gets a fixed message, a 5,000-byte message is cut to 4,096 bytes, and
  // oversized text or tokens fail with an empty error.
  const Case cases[] = {
      {"text", Fake::text, QwenQueue::Outcome::transcribed, true, ""},
      {"standard exception", Fake::throw_std, QwenQueue::Outcome::failed, false, "decoder failed"},
      {"other exception", Fake::throw_other, QwenQueue::Outcome::failed, false, "unknown ASR worker failure"},
      {"5,000-byte message", Fake::throw_long, QwenQueue::Outcome::failed, false, std::string(4096, 'x')},
      {"65537 bytes", Fake::huge_text, QwenQueue::Outcome::failed, false, ""},
      {"4097 tokens", Fake::many_tokens, QwenQueue::Outcome::failed, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Audio a;
    Runner r;
    r.fake.action = c.action;
    r.start();
    ASSERT_EQ(r.queue.submit(make_job(a, 9)), 1U);
    r.fake.wait_wakes(1);
    auto done = r.take();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->ticket, 1U);
    EXPECT_EQ(done->identity, 9U);
    EXPECT_EQ(done->turn_id, "s-turn-1");
    EXPECT_EQ(done->outcome, c.outcome);
    EXPECT_EQ(done->text, c.has_text ? "text 9" : "");
    EXPECT_EQ(done->error, c.error);
    EXPECT_GE(done->decode_ms, 0.0);
    EXPECT_GE(done->queue_ms, 0.0);
    // The job's audio is released however it ended.
    EXPECT_EQ(a.users(), 0U);
    // The runner survived the failure and takes the next job.
    r.fake.action = Fake::text;
    ASSERT_EQ(r.queue.submit(make_job(a, 10)), 2U);
    r.fake.wait_wakes(2);
    auto next = r.take();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->text, "text 10");
  }
}

TEST(QwenQueue, CancelledQueuedJobNeverStarts) {
  Audio a;
  Runner r;
  // Job 1 is held in the processor while job 2 is queued and then cancelled behind it.
  r.fake.blocked = {1};
  r.start();
  ASSERT_EQ(r.queue.submit(make_job(a, 1)), 1U);
  r.fake.wait_started(1);
  ASSERT_EQ(r.queue.submit(make_job(a, 2)), 2U);
  EXPECT_TRUE(r.queue.cancel(2));
  // Completions come out in ticket order, so cancelled job 2 can't be taken while job 1 runs.
  EXPECT_FALSE(r.take());  // the later job waits behind the running one
  r.fake.release(1);
  // One wake is enough to take both: job 2 was already done behind job 1.
  r.fake.wait_wakes(1);
  auto first = r.take();
  auto second = r.take();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->outcome, QwenQueue::Outcome::transcribed);
  EXPECT_EQ(second->ticket, 2U);
  EXPECT_EQ(second->outcome, QwenQueue::Outcome::cancelled);
  std::lock_guard lock(r.fake.m);
  EXPECT_EQ(r.fake.started, (std::vector<std::uint64_t>{1}));
}

TEST(QwenQueue, CancelledRunningJobEndsCancelledEvenWithText) {
  // Whether the processor ignores the cancel flag (text) or answers it (honour_cancel), a job
  // cancelled while running ends cancelled with empty text.
  for (auto action : {Fake::text, Fake::honour_cancel}) {
    Audio a;
    Runner r;
    r.fake.action = action;
    r.fake.blocked = {1};
    r.start();
    ASSERT_EQ(r.queue.submit(make_job(a, 1)), 1U);
    r.fake.wait_started(1);
    EXPECT_TRUE(r.queue.cancel(1));
    EXPECT_FALSE(r.take());  // still running
    r.fake.release(1);
    r.fake.wait_wakes(1);
    auto done = r.take();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->outcome, QwenQueue::Outcome::cancelled);
    EXPECT_EQ(done->text, "");
    EXPECT_EQ(a.users(), 0U);
  }
}

TEST(QwenQueue, CloseWithRunningJobCancelsAllAndRunnerReturns) {
  Audio a;
  Runner r;
  r.fake.action = Fake::honour_cancel;
  r.fake.blocked = {1};
  r.start();
  ASSERT_EQ(r.queue.submit(make_job(a, 1)), 1U);
  r.fake.wait_started(1);
  ASSERT_EQ(r.queue.submit(make_job(a, 2)), 2U);
  // Closing while job 1 is held cancels both jobs; releasing job 1 lets run return, so the join
  // finishes.
  r.queue.close();
  r.fake.release(1);
  r.thread.join();
  std::vector<std::uint64_t> tickets;
  while (auto c = r.take()) {
    EXPECT_EQ(c->outcome, QwenQueue::Outcome::cancelled);
    tickets.push_back(c->ticket);
  }
  EXPECT_EQ(tickets, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(a.users(), 0U);
  std::lock_guard lock(r.fake.m);
  EXPECT_EQ(r.fake.wakes, 0);  // nobody is woken for a closed queue
}

TEST(QwenQueue, ManyJobsThroughTheRunnerComeOutInOrder) {
  Audio a;
  Runner r;
  r.start();
  std::uint64_t next = 1;
  std::uint64_t expected = 1;
  // Submits 200 jobs as capacity allows, cancelling every seventh, while draining completions;
  // tickets must equal identities and come out in order.
  while (expected <= 200) {
    if (next <= 200) {
      const std::uint64_t t = r.queue.submit(make_job(a, next, 320));
      // 0 means the queue was full: the same identity is tried again on the next pass.
      if (t != 0) {
        EXPECT_EQ(t, next);
        if (next % 7 == 0) r.queue.cancel(t);
        ++next;
      }
    }
    while (auto c = r.take()) {
      EXPECT_EQ(c->ticket, expected);
      EXPECT_EQ(c->outcome, expected % 7 == 0 ? QwenQueue::Outcome::cancelled : QwenQueue::Outcome::transcribed);
      ++expected;
    }
    std::this_thread::yield();
  }
  EXPECT_EQ(a.users(), 0U);
}

// A turn's ASR result state waiting for one request.
struct Pending : AsrResultState {
  // reset sets the turn id that submit_prepared copies into the job.
  Pending() { reset("s-turn-3"); }
  void put(const AsrRequest& r) {
    pending = r;
    has_pending = true;
  }
};

TEST(QwenQueue, SubmitPreparedNeedsACurrentPreparation) {
  struct Case {
    const char* name;
    void (*spoil)(AsrPreparation&, Pending&);
  };
  // Each mismatch between the preparation and the state's pending request must throw logic_error.
  const Case cases[] = {
      {"not ready", [](AsrPreparation& p, Pending&) { p.state = 1; }},
      {"no request", [](AsrPreparation& p, Pending&) { p.has_request = false; }},
      {"nothing pending", [](AsrPreparation&, Pending& s) { s.has_pending = false; }},
      {"other identity", [](AsrPreparation& p, Pending&) { p.request.identity = 6; }},
      {"other turn", [](AsrPreparation& p, Pending&) { p.request.turn_counter = 3; }},
  };
  Audio a;
  QwenQueue queue(4, kMaxSamples);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pending state;
    AsrRequest req{5, 1, 0, 0, 1600, 10.0, false, 2};
    state.put(req);
    AsrPreparation prep{0, req, true, a.block(1600), "context"};
    c.spoil(prep, state);
    QwenTranscriptionOptions options;
    try {
      queue.submit_prepared(state, prep, options);
      ADD_FAILURE();
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "ASR preparation is not current");
    }
    // After a refusal the state's pending request never still matches the refused preparation.
    EXPECT_TRUE(!state.has_pending || state.pending.identity != prep.request.identity);
    // The refused preparation's audio and context are emptied, so its pool slot is released.
    EXPECT_EQ(prep.audio.size(), 0U);
    EXPECT_TRUE(prep.context.empty());
  }
  EXPECT_EQ(a.users(), 0U);

  // A current one becomes a job with the state's turn id, the context and the moved audio.
  Runner r;
  r.start();
  Pending state;
  AsrRequest req{5, 1, 0, 0, 1600, 10.0, false, 2};
  state.put(req);
  AsrPreparation prep{0, req, true, a.block(1600), "earlier words"};
  QwenTranscriptionOptions options;
  std::string seen_context;
  // The preparation's audio is moved into the job, which carries the state's turn id and the
  // request's identity.
  EXPECT_EQ(r.queue.submit_prepared(state, prep, options), 1U);
  EXPECT_TRUE(state.has_pending);  // still pending until the result is applied
  EXPECT_EQ(prep.audio.size(), 0U);
  r.fake.wait_wakes(1);
  auto done = r.take();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->turn_id, "s-turn-3");
  EXPECT_EQ(done->identity, 5U);

  // A refused (closed) submission clears the pending flag; a bad job clears it and rethrows.
  r.queue.close();
  AsrPreparation refused{0, req, true, a.block(1600), ""};
  // On a closed queue submit_prepared returns 0 and clears the pending flag.
  EXPECT_EQ(r.queue.submit_prepared(state, refused, options), 0U);
  EXPECT_FALSE(state.has_pending);
  state.put(req);
  // 100 samples is under the minimum, so submit rethrows invalid_argument after clearing pending.
  AsrPreparation small{0, req, true, a.block(100), ""};
  EXPECT_THROW(r.queue.submit_prepared(state, small, options), std::invalid_argument);
  EXPECT_FALSE(state.has_pending);
  EXPECT_EQ(a.users(), 0U);
}

}  // namespace
}  // namespace pimlet
