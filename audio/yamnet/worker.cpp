/*
 * Runs one classification request at a time on the worker's own thread. store_request fills the
 * slot under the mutex and wakes run, which scores the request with the lock released, then
 * publishes the result, marks it done and calls notify. score measures the request's RMS, keeps
 * its newest window, applies the activity gate and calls classify_events; that runs the
 * classifier, pools the scores, and reclassifies a borderline finger snap on its most impulsive
 * transient. cancel and close raise an atomic flag that the step checks between classifier calls,
 * which turns the outcome into an empty result. Status moves idle, queued, running, done;
 * YamnetFeed::take_result sets it back to idle.
 */
#include "audio/yamnet/worker.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "audio/yamnet/pcm_view.h"
#include "text/process_clock.h"

namespace pimlet::yamnet {
namespace {

// Requests shorter than 7,800 samples still get their RMS measured, but score never classifies
// them.
constexpr std::uint64_t kMinClassified = 7'800;

// A cancel noticed on the worker thread: the step ends with an empty result.
struct Cancelled {};

// Milliseconds on the process clock: performance counter ticks times milliseconds per tick.
double now_ms() { return static_cast<double>(performance_counter()) * ms_per_tick(); }

// Copies at most message.size() - 1 = 255 bytes and always writes the NUL, so a longer what() text
// is cut at 255 characters.
void set_message(Result& r, const char* text) {
  const std::size_t n = std::min<std::size_t>(std::strlen(text), r.message.size() - 1);
  std::memcpy(r.message.data(), text, n);
  r.message[n] = '\0';
}

}  // namespace

// Starts from a default Result, which has state 1 and every other field zero, then copies back
// only the three fields the submitter set.
Result Result::emptied() const {
  Result r;
  r.ticket = ticket;
  r.audio_time = audio_time;
  r.end_sample = end_sample;
  return r;
}

// The thread starts only after map_ and classifier_ are built, because run reads both as soon as a
// request is queued.
Worker::Worker(ClassMap map, Classifier classifier) : map_(std::move(map)), classifier_(std::move(classifier)) {
  thread_ = std::thread([this] { run(); });
}

// close comes first so that run's wait sees closed_ and returns; a step already running finishes
// before join returns.
Worker::~Worker() {
  close();
  if (thread_.joinable()) thread_.join();
}

// closed_ is set before cancel_locked so its notify call is skipped; waking done_cv_ releases any
// wait_done caller.
void Worker::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  cancel_locked();
  request_cv_.notify_one();
  done_cv_.notify_all();
}

void Worker::cancel() {
  std::lock_guard lock(mutex_);
  cancel_locked();
}

// Idle has nothing to drop. A queued or done request is emptied at once and its block released. A
// running one only gets the flag, because run owns request_ until it stores its result, and run
// empties that result itself.
void Worker::cancel_locked() {
  if (status_ == idle) return;
  cancel_flag_.exchange(true);
  if (status_ != running) {
    slot_ = slot_.emptied();
    request_ = audio::AudioBlock();
    status_ = done;
    if (!closed_ && notify_) notify_();
  }
  request_cv_.notify_one();
  done_cv_.notify_all();
}

// Returns 0 and changes nothing while a request is queued, running or done but not yet taken.
// Tickets start at 1, so 0 never names a request.
std::uint64_t Worker::store_request(audio::AudioBlock block, double audio_time, std::uint64_t end_sample) {
  std::lock_guard lock(mutex_);
  if (closed_ || status_ != idle) return 0;
  // The check comes before the increment, so the counter never wraps round to 0, which callers
  // read as refusal.
  if (ticket_counter_ == UINT64_MAX) throw std::overflow_error("YAMNet ticket exhausted");
  request_ = std::move(block);
  slot_ = Result();
  slot_.ticket = ticket_counter_++;
  slot_.audio_time = audio_time;
  slot_.end_sample = end_sample;
  // Clears any cancel left over from an earlier request so that it does not empty this one.
  cancel_flag_.exchange(false);
  status_ = queued;
  request_cv_.notify_one();
  return slot_.ticket;
}

void Worker::set_notify(std::function<void()> notify) {
  std::lock_guard lock(mutex_);
  notify_ = std::move(notify);
}

Worker::Status Worker::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

Result Worker::result() const {
  std::lock_guard lock(mutex_);
  return slot_;
}

bool Worker::wait_done(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // wait_for also returns on timeout; the answer comes from the status check after it, so a close
  // with no finished result returns false.
  done_cv_.wait_for(lock, timeout, [&] { return status_ == done || closed_; });
  return status_ == done;
}

void Worker::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    // closed_ wins over a queued request: once closed, no further request is started.
    request_cv_.wait(lock, [&] { return closed_ || status_ == queued; });
    if (closed_) return;
    status_ = running;
    // The result is built in a local copy, and the lock is released for the step, so status() and
    // result() stay responsive meanwhile.
    Result local = slot_.emptied();
    // view points into request_. That is safe because store_request refuses while not idle and
    // cancel_locked leaves request_ alone while running.
    const View view{request_.data(), request_.size()};
    lock.unlock();
    try {
      const double start = now_ms();
      // A cancel that lands between queueing and this point skips the classifier entirely.
      if (cancel_flag_.load()) throw Cancelled{};
      const ScoreRecord& record = score(view);
      local.gated = record.gated;
      local.has_classifier = record.has_classifier;
      local.classify_ms = record.classify_ms;
      local.rms = record.rms;
      local.window_samples = record.window_samples;
      if (const PooledScores* pooled = record.pooled) {
        local.has_scores = true;
        // Counts are clamped to the fixed array sizes in Result so copy_n cannot write past them.
        local.event_count = std::min<std::uint64_t>(pooled->event_scores.size(), kClasses);
        std::copy_n(pooled->event_scores.begin(), local.event_count, local.event_scores.begin());
        local.top_count = std::min<std::uint64_t>(pooled->top_count, kTopClasses);
        std::copy_n(pooled->top.begin(), local.top_count, local.top.begin());
        local.detected_count = record.detected_count;
        std::copy_n(record.detected.begin(), record.detected_count, local.detected.begin());
        local.transient_score = pooled->transient_score;
        local.transient = pooled->transient;
      }
      local.step_ms = now_ms() - start;
      // Cancelled leaves local at state 1 (empty); any other exception marks state 2 and records
      // its text.
      local.state = 0;
    } catch (const Cancelled&) {
    } catch (const std::exception& e) {
      local.state = 2;
      set_message(local, e.what());
    } catch (...) {
      local.state = 2;
      set_message(local, "unknown YAMNet failure");
    }
    lock.lock();
    // A cancel during the step throws away scores or failure alike, keeping only ticket, audio
    // time and end sample.
    if (cancel_flag_.load()) local = local.emptied();
    request_ = audio::AudioBlock();
    slot_ = local;
    status_ = done;
    done_cv_.notify_all();
    // notify runs with mutex_ held, which is why set_notify forbids it to take that mutex.
    if (!closed_ && notify_) notify_();
  }
}

// Writes into the map's shared ScoreRecord and returns a reference, so the record is overwritten
// by the next call. Returns early, with pooled null, when no gate is set, there is no classifier,
// or the request is shorter than 7,800 samples.
const ScoreRecord& Worker::score(View request) {
  ScoreRecord& r = map_.record();
  r.gated = map_.gate().has_value();
  r.has_classifier = static_cast<bool>(classifier_);
  r.pooled = nullptr;
  r.detected_count = 0;
  r.classify_ms = 0;
  r.window_samples = request.count;
  r.rms = rms_of_view(request);
  if (!r.gated || !r.has_classifier || request.count < kMinClassified) return r;

  // The window is the newest min(count, kWindowSamples) samples. When that is the whole request,
  // the request's RMS is reused rather than measured twice.
  const std::uint64_t n = std::min<std::uint64_t>(request.count, kWindowSamples);
  const View window{request.data + (request.count - n), n};
  const double window_rms = n == request.count ? r.rms : rms_of_view(window);
  if (!passes_activity_gate(window, *map_.gate(), window_rms)) return r;

  const double start = now_ms();
  // A std::exception from classification is swallowed. The record keeps pooled null plus the time
  // spent, so run stores a scored result without scores rather than a failure. Cancelled is not a
  // std::exception and reaches run.
  try {
    classify_events(window);
  } catch (const std::exception&) {
    r.classify_ms = now_ms() - start;
    return r;
  }
  r.classify_ms = now_ms() - start;
  r.pooled = &map_.pooled();
  const auto& scores = map_.pooled().event_scores;
  const auto& thresholds = map_.event_thresholds();
  // An event counts as detected when its pooled score reaches its threshold; the loop stops at the
  // shorter of the two arrays.
  for (std::size_t i = 0; i < scores.size() && i < thresholds.size(); ++i)
    if (thresholds[i] <= scores[i]) r.detected[r.detected_count++] = i;
  return r;
}

// The flag is checked around every classifier call, so a cancel takes effect at the next call
// boundary.
void Worker::classify_events(View window) {
  if (cancel_flag_.load()) throw Cancelled{};
  const View scores = classifier_(window);
  if (cancel_flag_.load()) throw Cancelled{};
  pool_scores(map_, scores);
  PooledScores& pooled = map_.pooled();

  const auto snap = map_.finger_snap_event();
  const auto threshold = map_.finger_snap_threshold();
  if (!snap || !threshold) return;
  const double s = pooled.event_scores[*snap];
  const double t = *threshold;
  // A borderline snap: classify the most impulsive 0.4 s alone, where it is not diluted.
  if (!std::isfinite(s) || !std::isfinite(t) || !(t * 0.5 <= s && s < t)) return;
  const auto transient = find_transient(window);
  if (!transient) return;
  if (cancel_flag_.load()) throw Cancelled{};
  // The scores in again stay valid only until the next classifier call, so they are read before
  // anything else can call it.
  const View again = classifier_(*transient);
  if (cancel_flag_.load()) throw Cancelled{};
  const auto& classes = map_.events()[*snap].classes;
  if (classes.empty() || again.data == nullptr || again.count == 0) throw std::invalid_argument("empty class group");
  float best = 0;
  for (std::size_t k = 0; k < classes.size(); ++k) {
    if (classes[k] >= again.count) throw std::out_of_range("class index");
    // best is the highest transient score among the snap event's classes. k == 0 seeds it, so
    // negative scores are kept as they are rather than floored at 0.
    if (k == 0 || again.data[classes[k]] > best) best = again.data[classes[k]];
  }
  pooled.transient_score = best;
  pooled.transient = true;
  // The transient can only raise the snap event's score, never lower it.
  pooled.event_scores[*snap] = std::max(pooled.event_scores[*snap], best);
}

}  // namespace pimlet::yamnet
