/*
 * A fixed-size ring of audio entries between producers that push PCM and markers and a consumer
 * that pops them, all guarded by one mutex. Each stream belongs to an Epoch: begin opens a new one
 * and discards everything queued, and pushes for any epoch other than the current one are refused.
 * Producers block on not_full_ while the ring is full and are woken by pop, begin, cancel or
 * close, after which they check again whether their epoch is still accepted. pop never blocks.
 */
#include "speech/audio_queue.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace pimlet::pocket {
namespace {

// Rejects 0 and any value over kMaxCapacity before the entries vector is sized.
std::size_t checked_capacity(std::uint64_t capacity) {
  if (capacity < 1 || capacity > AudioQueue::kMaxCapacity) {
    throw std::invalid_argument("Invalid audio queue capacity");
  }
  return static_cast<std::size_t>(capacity);
}

}  // namespace

AudioQueue::AudioQueue(std::uint64_t capacity) : entries_(checked_capacity(capacity)) {}

AudioQueue::Epoch AudioQueue::begin(std::uint64_t reply) {
  std::lock_guard lock(mutex_);
  if (closed_) throw std::logic_error("Audio queue is closed");
  // Serial 0 means no epoch, so the counter stops at its maximum instead of wrapping back to 0.
  if (serial_counter_ == std::numeric_limits<std::uint64_t>::max()) {
    throw std::overflow_error("Audio queue epoch exhausted");
  }
  ++serial_counter_;
  current_ = Epoch{serial_counter_, reply};
  ended_ = false;
  drop_all();
  // Wakes producers blocked on a full ring; their epoch no longer matches, so they return false.
  not_full_.notify_all();
  return current_;
}

void AudioQueue::cancel(const Epoch& epoch) {
  std::lock_guard lock(mutex_);
  // A stale epoch leaves the queue untouched; cancelling the current one empties the queue and
  // leaves no epoch current until the next begin.
  if (!(epoch == current_)) return;
  ended_ = false;
  drop_all();
  current_ = Epoch{};
  not_full_.notify_all();
}

void AudioQueue::close() {
  std::lock_guard lock(mutex_);
  // closed_ is never cleared: after close, begin throws and every push returns false.
  closed_ = true;
  drop_all();
  current_ = Epoch{};
  not_full_.notify_all();
}

bool AudioQueue::must_wait(const Epoch& epoch) const {
  // A producer waits only while it could still write once space frees up: a full ring, its epoch
  // current and not ended, and the queue open.
  return !closed_ && !ended_ && epoch.serial != 0 && epoch == current_ && size_ == entries_.size();
}

bool AudioQueue::accepts(const Epoch& epoch) const {
  return !closed_ && !ended_ && epoch.serial != 0 && epoch == current_;
}

void AudioQueue::drop_all() {
  head_ = 0;
  size_ = 0;
}

// Next free slot; e.g. with 8 entries, head 6 and size 3 it is entry 1. Callers write here only
// after waiting until the ring is not full.
AudioQueue::Entry& AudioQueue::tail() { return entries_[(head_ + size_) % entries_.size()]; }

bool AudioQueue::push(const Epoch& epoch, std::uint64_t segment, std::span<const std::int16_t> samples) {
  std::unique_lock lock(mutex_);
  if (!accepts(epoch)) return false;
  // Pushes in chunks: 2.5 × kChunkSamples samples make three pcm entries, the last holding half a
  // chunk. An empty span adds nothing and returns true.
  while (!samples.empty()) {
    not_full_.wait(lock, [&] { return !must_wait(epoch); });
    // Checked again after each wait, because begin, cancel, close or a failed end may have come
    // meanwhile; chunks already queued for a still-current epoch stay.
    if (!accepts(epoch)) return false;
    const std::size_t n = std::min(samples.size(), kChunkSamples);
    Entry& slot = tail();
    slot.epoch = epoch;
    slot.segment = segment;
    slot.count = n;
    slot.type = EntryType::pcm;
    std::copy_n(samples.begin(), n, slot.samples.begin());
    ++size_;
    samples = samples.subspan(n);
  }
  return true;
}

bool AudioQueue::push_marker(const Epoch& epoch, std::uint64_t segment, EntryType type) {
  // A pcm entry always carries samples; an empty one would read as audio to the consumer.
  if (type != EntryType::end && type != EntryType::end_failed && type != EntryType::begin) {
    throw std::invalid_argument("Invalid audio queue marker");
  }
  std::unique_lock lock(mutex_);
  not_full_.wait(lock, [&] { return !must_wait(epoch); });
  if (!accepts(epoch)) return false;
  Entry& slot = tail();
  slot.epoch = epoch;
  slot.segment = segment;
  slot.count = 0;
  slot.type = type;
  ++size_;
  // After a failed end, the epoch refuses further pushes, markers included; a normal end leaves it
  // open.
  if (type == EntryType::end_failed) ended_ = true;
  return true;
}

bool AudioQueue::push_end(const Epoch& epoch, std::uint64_t segment, bool failed) {
  return push_marker(epoch, segment, failed ? EntryType::end_failed : EntryType::end);
}

std::optional<AudioQueue::Popped> AudioQueue::pop(std::span<std::int16_t> destination) {
  // An entry holds up to kChunkSamples samples, so a smaller destination is refused even when the
  // oldest entry is shorter.
  if (destination.size() < kChunkSamples) throw std::invalid_argument("Audio destination too small");
  std::lock_guard lock(mutex_);
  if (size_ == 0) return std::nullopt;
  const Entry& oldest = entries_[head_];
  Popped out{oldest.epoch, oldest.segment, oldest.count, oldest.type};
  std::copy_n(oldest.samples.begin(), oldest.count, destination.begin());
  head_ = (head_ + 1) % entries_.size();
  --size_;
  // One slot was freed, so one waiting producer is woken.
  not_full_.notify_one();
  return out;
}

AudioQueue::Stats AudioQueue::stats() const {
  std::lock_guard lock(mutex_);
  return Stats{size_, entries_.size()};
}

}  // namespace pimlet::pocket
