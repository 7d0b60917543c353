/*
 * Speaks one prepared job at a time on its own thread. A reply opens with begin, which takes a
 * fresh epoch from the audio queue and clears cancel_. submit then stores one pending job, and
 * begin and submit both refuse while a job is pending, running or untaken. run waits on job_ready_
 * and hands the job to run_job, which writes a begin marker and then either copies a scripted clip
 * or streams from the engine into the queue in chunks. run then pushes the end marker and parks
 * the result in outcome_ until take_result. cancel_ is atomic because run_job and the engine read
 * it without holding the mutex.
 */
#include "speech/worker.h"

#include <cmath>
#include <stdexcept>
#include <utility>

namespace pimlet::pocket {
namespace {

void check_plan(const Policy::Plan& plan) {
  if (plan.text.size() > 65536 || plan.key.size() > 131072 || plan.voice.size() > 1024 || plan.mood.size() > 128 ||
      plan.emotion.size() > 128) {
    throw std::length_error("Speech sentence limit exceeded");
  }
  // Clip plans skip the numeric checks because their seed and intensity are never read.
  if (plan.clip) return;
  // The seed must be a whole number from 0 to 2^53-1, the largest range in which a double holds
  // every integer exactly, so the later cast to uint64 is exact. Writing !(seed < 0.0) lets -0.0
  // through.
  const bool seed_ok = !plan.has_seed || (std::isfinite(plan.seed) && !(plan.seed < 0.0) &&
                                          plan.seed <= 9007199254740991.0 && std::trunc(plan.seed) == plan.seed);
  // Intensity must lie in [0, 1.2]. NaN and infinities are refused by isfinite before the range
  // tests.
  if (!seed_ok || !std::isfinite(plan.intensity) || plan.intensity < 0.0 || plan.intensity > 1.2) {
    throw std::invalid_argument("Invalid prepared speech settings");
  }
}

}  // namespace

// Members are built in declaration order. clips_ reads settings_ after it has been moved in, and
// thread_ comes last, so run starts only after the mutex, the queue and engine_ exist. An error
// from load is thrown before any thread is started.
Worker::Worker(Settings settings)
    : settings_(std::move(settings)),
      clips_(ScriptedClips::load(settings_.clips_base)),
      queue_(settings_.queue_capacity),
      thread_([this] { run(); }) {}

Worker::~Worker() {
  {
    // stopping_ and cancel_ are set under the lock so run's wait predicate cannot miss them.
    // Closing the queue frees a push that is blocked inside the consumer, and the notify comes
    // after the lock is released.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    cancel_ = true;
    queue_.close();
  }
  job_ready_.notify_all();
  thread_.join();
}

AudioQueue::Epoch Worker::begin(std::uint64_t reply) {
  std::lock_guard lock(mutex_);
  if (pending_ || running_ || outcome_) throw std::logic_error("Previous speech result has not been taken");
  current_ = queue_.begin(reply);
  // Clearing cancel_ keeps a cancel of the previous reply from refusing this one.
  cancel_ = false;
  return current_;
}

bool Worker::submit(const AudioQueue::Epoch& epoch, std::uint64_t segment, Policy::Plan plan) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || cancel_) return false;
    // An epoch with serial 0 is refused even when it equals current_.
    if (epoch.serial == 0 || !(epoch == current_)) return false;
    if (pending_ || running_ || outcome_) return false;
    // check_plan may throw while the lock is held. The lock_guard releases the lock and no job is
    // stored.
    check_plan(plan);
    pending_ = Job{epoch, segment, std::move(plan)};
  }
  job_ready_.notify_all();
  return true;
}

void Worker::cancel(const AudioQueue::Epoch& epoch) {
  std::lock_guard lock(mutex_);
  if (!(epoch == current_)) return;
  cancel_ = true;
  // When a result is already waiting, it is marked cancelled so its taker sees the cancel.
  if (outcome_) outcome_->cancelled = true;
  queue_.cancel(epoch);
}

std::optional<Worker::JobResult> Worker::take_result() {
  std::lock_guard lock(mutex_);
  // Moving out of an optional leaves it engaged, so the reset is needed for begin and submit to
  // see that the outcome was taken.
  std::optional<JobResult> out = std::move(outcome_);
  outcome_.reset();
  return out;
}

void Worker::set_wake(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

std::optional<Policy::Plan> Worker::prepare(const Policy& policy, std::string_view text,
                                            const Policy::Options& options) const {
  // The policy is given a predicate that reports whether a clip exists for a key.
  return policy.plan(text, options, [this](const std::string& key) { return clips_.find(key).has_value(); });
}

void Worker::run() {
  for (;;) {
    Job job;
    std::function<void()> wake;
    {
      std::unique_lock lock(mutex_);
      // stopping_ takes priority, so a job still pending at shutdown is dropped without an
      // outcome.
      job_ready_.wait(lock, [&] { return stopping_ || pending_; });
      if (stopping_) break;
      job = std::move(*pending_);
      pending_.reset();
      running_ = true;
      // The callback is copied here so it can run without the lock. A later set_wake takes effect
      // from the next job.
      wake = wake_;
    }
    JobResult result{job.epoch, job.segment, false, nullptr};
    try {
      run_job(job, result, wake);
    } catch (...) {
      result.error = std::current_exception();
    }
    // The end marker carries the failure flag when the job threw. A refused push counts as
    // cancelled. No end is pushed for a cancelled job.
    if (!result.cancelled && !cancel_) {
      try {
        if (!queue_.push_end(job.epoch, job.segment, result.error != nullptr)) result.cancelled = true;
      } catch (...) {
        // When the job has already failed, its first error is kept over the queue's.
        if (!result.error) result.error = std::current_exception();
      }
    }
    {
      std::lock_guard lock(mutex_);
      result.cancelled = result.cancelled || cancel_;
      // After an error further submits return false until the next begin.
      if (result.error) cancel_ = true;  // nothing more of this reply is spoken
      running_ = false;
      outcome_ = std::move(result);
    }
    if (wake) wake();
  }
  // engine_ is destroyed here, on this thread, rather than in ~Worker.
  engine_.reset();  // the models go with the thread that used them
}

void Worker::run_job(const Job& job, JobResult& result, const std::function<void()>& wake) {
  if (cancel_) {
    result.cancelled = true;
    return;
  }
  // Splits each delivery into pieces of at most kChunkSamples and stops at the first refused push.
  // Wake runs once per delivery, whatever the outcome.
  const Engine::Consumer consumer = [&](std::span<const std::int16_t> samples) {
    bool ok = true;
    for (std::size_t at = 0; ok && at < samples.size(); at += AudioQueue::kChunkSamples) {
      ok = queue_.push(job.epoch, job.segment,
                       samples.subspan(at, std::min(AudioQueue::kChunkSamples, samples.size() - at)));
    }
    if (wake) wake();
    return ok;
  };
  if (!job.plan.clip) {
    // The engine is built on the first synthesised job and kept for later ones.
    if (!engine_)
      engine_ = std::make_unique<Engine>(Engine::Settings{settings_.models_dir, settings_.voices_dir, settings_.soura});
    Engine::Request request;
    request.text = job.plan.text;
    request.voice = job.plan.voice;
    request.emotion = job.plan.emotion;
    request.intensity = static_cast<float>(job.plan.intensity);
    if (job.plan.has_seed) request.seed = static_cast<std::uint64_t>(job.plan.seed);
    request.max_frames = 500;
    // The begin marker goes ahead of any audio. A refusal here ends the job as cancelled.
    if (!queue_.push_marker(job.epoch, job.segment, AudioQueue::EntryType::begin)) {
      result.cancelled = true;
      return;
    }
    // The engine reads cancel_ while it streams, so a cancel stops synthesis partway.
    result.cancelled = engine_->stream(request, consumer, cancel_).cancelled;
    return;
  }
  const auto clip = clips_.find(job.plan.key);
  // This throw is caught in run and becomes the job's error.
  if (!clip) throw std::runtime_error("Prepared scripted clip is missing");
  if (!queue_.push_marker(job.epoch, job.segment, AudioQueue::EntryType::begin)) {
    result.cancelled = true;
    return;
  }
  // Chunking here lets cancel_ be checked between chunks, not only when a push is refused.
  for (std::size_t at = 0; at < clip->size();) {
    if (cancel_) {
      result.cancelled = true;
      return;
    }
    const std::size_t n = std::min(AudioQueue::kChunkSamples, clip->size() - at);
    if (!consumer(clip->subspan(at, n))) {
      result.cancelled = true;
      return;
    }
    at += n;
  }
  // A cancel that arrives after the last chunk still marks the job cancelled.
  result.cancelled = cancel_;
}

}  // namespace pimlet::pocket
