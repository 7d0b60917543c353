/*
 * Prepares reply text for speech and runs the per-reply state machine between the conversation
 * thread and the synthesis worker. feed() opens a reply with a new worker epoch and turns each
 * in-order speech segment into a plan. It submits at most one job at a time and cancels the epoch
 * on end, abort or stop items. drain() pops that epoch's entries from the worker's audio queue and
 * hands them to the consumer as events. The busy, stopped, stop-pending and end-seen flags are
 * shared by both calls and decide when a job is finished and when a stop or failure is reported.
 */
#include "speech/response_speech.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "speech/speech_text.h"
#include "text/js_string.h"

namespace pimlet::pocket {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_separator(char c) { return c == ' ' || (c >= 9 && c <= 13); }

// A cheap pre-check: the token pass runs only on an underscore or a letter-dot-letter pattern, so
// "U.S." qualifies and "3.5" does not.
bool needs_cleanup(std::string_view text) {
  if (text.find('_') != std::string_view::npos) return true;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    if (text[i] == '.' && is_ascii_letter(text[i - 1]) && is_ascii_letter(text[i + 1])) return true;
  }
  return false;
}

// A core read as groups between periods: its periods go when no group is empty and a run of
// single-letter groups is long enough to be spelled letters.
std::string join_spelled_letters(const std::string& core) {
  if (core.find('.') == std::string::npos) return core;
  std::vector<std::string_view> groups;
  std::size_t start = 0;
  // Splitting at i == size as well keeps the final group, so "a.b." yields "a", "b" and an empty
  // last group.
  for (std::size_t i = 0; i <= core.size(); ++i) {
    if (i == core.size() || core[i] == '.') {
      groups.emplace_back(core.data() + start, i - start);
      start = i + 1;
    }
  }
  int run = 0, lower_run = 0, longest = 0, longest_lower = 0;
  for (const auto g : groups) {
    // An empty group, from a leading, trailing or doubled period, leaves the core unchanged.
    // clean_token strips a final period first, so "U.S.A.F." arrives here as "U.S.A.F".
    if (g.empty()) return core;
    if (g.size() == 1 && is_ascii_letter(g[0])) {
      ++run;
      lower_run = g[0] >= 'a' && g[0] <= 'z' ? lower_run + 1 : 0;
    } else {
      run = lower_run = 0;
    }
    longest = std::max(longest, run);
    longest_lower = std::max(longest_lower, lower_run);
  }
  // Four single letters in a row, or three lowercase ones, count as spelled. "U.S.A.F" becomes
  // "USAF" and "a.b.c" becomes "abc", while "e.g" keeps its period.
  if (longest < 4 && longest_lower < 3) return core;
  std::string joined;
  for (const char c : core) {
    if (c != '.') joined.push_back(c);
  }
  return joined;
}

std::string clean_token(std::string_view token) {
  // Leading quotes and brackets and trailing punctuation are kept as they were; only the core
  // between them changes.
  static constexpr std::string_view kOpeners = "\"'([{";
  static constexpr std::string_view kClosers = "!\"'),.:;?]}";
  std::size_t begin = 0, end = token.size();
  while (begin < end && kOpeners.find(token[begin]) != std::string_view::npos) ++begin;
  while (end > begin && kClosers.find(token[end - 1]) != std::string_view::npos) --end;
  std::string core;
  for (std::size_t i = begin; i < end; ++i) {
    if (token[i] != '_') core.push_back(token[i]);
  }
  return std::string(token.substr(0, begin)) + join_spelled_letters(core) + std::string(token.substr(end));
}

}  // namespace

std::string prepare_segment_text(std::u16string_view text) {
  std::string out = speech_normal_form(js_text::utf16_to_utf8(std::u16string(text)));
  // Text that needs no cleanup is returned after normalisation alone.
  if (!needs_cleanup(out)) return out;
  std::string rebuilt;
  std::size_t i = 0;
  while (i < out.size()) {
    // Separators are copied one at a time, so runs of whitespace survive unchanged.
    if (is_separator(out[i])) {
      rebuilt.push_back(out[i++]);
      continue;
    }
    std::size_t j = i;
    while (j < out.size() && !is_separator(out[j])) ++j;
    rebuilt += clean_token(std::string_view(out).substr(i, j - i));
    i = j;
  }
  return rebuilt;
}

ResponseSpeech::ResponseSpeech(Policy::Settings policy, Worker::Settings worker)
    : policy_(std::move(policy)), worker_(std::move(worker)) {}

int ResponseSpeech::feed(const ResponseItem& item, const Policy::Options& options) {
  // in_call_ is set only while drain runs, so this rejects a feed made from inside the consumer.
  if (in_call_) throw std::logic_error("Reentrant speech controller call");
  if (item.kind == ResponseItem::started) {
    // A new reply waits while a segment is in flight or a stop is still owed; the caller offers it
    // again after draining.
    if (busy_ || stop_pending_) return busy;
    epoch_ = worker_.begin(item.reply_id);
    reply_ = item.reply_id;
    next_segment_ = 0;
    stopped_ = false;
    return taken;
  }
  // Items for any reply other than the current one, or items arriving before any reply has
  // started, are dropped.
  if (reply_ == 0 || item.reply_id != reply_) return ignored;
  if (item.kind == ResponseItem::speech_end || item.kind == ResponseItem::aborted ||
      item.kind == ResponseItem::stop_playing) {
    // A stop report is owed for an explicit stop_playing, or for the first end or abort. A later
    // end after stopping owes none.
    if (item.kind == ResponseItem::stop_playing || !stopped_) stop_pending_ = true;
    worker_.cancel(epoch_);
    stopped_ = true;
    return taken;
  }
  if (item.kind != ResponseItem::speech) return ignored;
  if (stopped_) return ignored;
  if (busy_) return busy;
  // Segments must arrive in index order. A segment whose plan is empty still uses up its index.
  if (item.index != next_segment_) throw std::logic_error("Speech segment out of order");
  if (item.text.size() > 65536) throw std::length_error("Response speech text too large");
  const std::string text = prepare_segment_text(item.text);
  std::optional<Policy::Plan> plan = worker_.prepare(policy_, text, options);
  if (!plan) {
    ++next_segment_;
    return taken;
  }
  // A refused submit leaves next_segment_ unchanged, so the same segment can be offered again.
  if (!worker_.submit(epoch_, item.index, *plan)) return busy;
  plan_ = std::move(plan);
  job_segment_ = item.index;
  ++next_segment_;
  busy_ = true;
  end_seen_ = false;
  outcome_.reset();
  return taken;
}

void ResponseSpeech::drain(const Consumer& consumer) {
  if (in_call_) throw std::logic_error("Reentrant speech controller call");
  if (!consumer) throw std::invalid_argument("Missing speech event consumer");
  in_call_ = true;
  try {
    drain_locked(consumer);
  } catch (...) {
    // Any throw from the consumer or the queue cancels the epoch and owes a stop report, so the
    // next drain reports stopped.
    worker_.cancel(epoch_);
    stopped_ = true;
    stop_pending_ = true;
    in_call_ = false;
    throw;
  }
  in_call_ = false;
}

void ResponseSpeech::drain_locked(const Consumer& consumer) {
  // The owed stop event comes before any audio and carries the last job's segment index.
  if (stop_pending_) {
    stop_pending_ = false;
    Event event;
    event.kind = stopped;
    event.reply = reply_;
    event.segment = job_segment_;
    consumer(event);
  }
  if (!busy_) return;
  AudioQueue& queue = worker_.queue();
  const std::uint64_t capacity = queue.stats().capacity;
  // At most one queue capacity of entries is handled per call, so drain returns even while the
  // worker keeps producing.
  for (std::uint64_t n = 0; n < capacity; ++n) {
    const auto popped = queue.pop(buffer_);
    if (!popped) break;
    if (!(popped->epoch == epoch_)) throw std::logic_error("Stale speech audio");
    // After a stop, entries are still popped to empty the queue, but they produce no events.
    if (stopped_) continue;
    Event event;
    event.reply = reply_;
    event.segment = job_segment_;
    event.plan = plan_ ? &*plan_ : nullptr;
    switch (popped->type) {
      case AudioQueue::EntryType::pcm:
        event.kind = audio;
        event.samples = buffer_.data();
        event.count = static_cast<std::size_t>(popped->count);
        consumer(event);
        break;
      case AudioQueue::EntryType::end:
        end_seen_ = true;
        event.kind = segment_end;
        consumer(event);
        break;
      // A failed end closes the segment without an event; the failure, if any, is reported from
      // the job result below.
      case AudioQueue::EntryType::end_failed:
        end_seen_ = true;
        break;
      case AudioQueue::EntryType::begin:
        event.kind = segment_begin;
        consumer(event);
        break;
    }
  }
  // The job result is kept across drains until the segment's end is seen or speech stops; only
  // then is the job released.
  if (!outcome_) outcome_ = worker_.take_result();
  if (outcome_ && (stopped_ || end_seen_)) {
    const std::exception_ptr error = outcome_->error;
    // An error after a stop is dropped. Otherwise the failure stops the reply and cancels the
    // worker.
    const bool report = error && !stopped_;
    const std::uint64_t segment = job_segment_;
    // The plan is moved out before the state is cleared, so the failure event can still point at
    // it during the consumer call.
    std::optional<Policy::Plan> plan = std::move(plan_);
    busy_ = false;
    plan_.reset();
    outcome_.reset();
    if (report) {
      stopped_ = true;
      worker_.cancel(epoch_);
      Event event;
      event.kind = failure;
      event.reply = reply_;
      event.segment = segment;
      event.plan = plan ? &*plan : nullptr;
      event.error = error;
      consumer(event);
    }
  }
}

}  // namespace pimlet::pocket
