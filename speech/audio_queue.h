#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace pimlet::pocket {

// Bounded ring carrying 24 kHz speech from the speech worker to the conversation's thread. Every
// entry is tagged with the epoch of its reply; starting, cancelling or closing an epoch empties the
// ring and releases a blocked producer, so audio of a stopped reply never reaches the page.
class AudioQueue {
 public:
  static constexpr std::size_t kChunkSamples = 1920;  // 80 ms
  static constexpr std::uint64_t kMaxCapacity = 1024;

  struct Epoch {
    std::uint64_t serial = 0;  // 0: no epoch
    std::uint64_t reply = 0;
    friend bool operator==(const Epoch&, const Epoch&) = default;
  };

  enum class EntryType : std::int32_t { pcm = 0, end = 1, end_failed = 2, begin = 3 };

  struct Entry {
    Epoch epoch;
    std::uint64_t segment = 0;
    std::uint64_t count = 0;
    EntryType type = EntryType::pcm;
    std::array<std::int16_t, kChunkSamples> samples{};
  };

  // What pop took out; its samples went to the caller's buffer.
  struct Popped {
    Epoch epoch;
    std::uint64_t segment = 0;
    std::uint64_t count = 0;
    EntryType type = EntryType::pcm;
  };

  struct Stats {
    std::uint64_t size = 0;
    std::uint64_t capacity = 0;
  };

  explicit AudioQueue(std::uint64_t capacity);
  AudioQueue(const AudioQueue&) = delete;
  AudioQueue& operator=(const AudioQueue&) = delete;

  Epoch begin(std::uint64_t reply);
  void cancel(const Epoch& epoch);
  void close();

  // Blocks while the ring is full. False when the epoch is not (or no longer) current, has ended,
  // or the queue is closed; what was queued before that stays queued.
  bool push(const Epoch& epoch, std::uint64_t segment, std::span<const std::int16_t> samples);
  bool push_marker(const Epoch& epoch, std::uint64_t segment, EntryType type);
  bool push_end(const Epoch& epoch, std::uint64_t segment, bool failed);

  // Never waits; `destination` must hold a whole chunk even when nothing is queued.
  std::optional<Popped> pop(std::span<std::int16_t> destination);
  Stats stats() const;

 private:
  // With the mutex held: a producer of `epoch` may go on waiting for room.
  bool must_wait(const Epoch& epoch) const;
  bool accepts(const Epoch& epoch) const;
  void drop_all();
  Entry& tail();

  mutable std::mutex mutex_;
  std::condition_variable not_full_;
  std::vector<Entry> entries_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  Epoch current_;
  std::uint64_t serial_counter_ = 0;
  bool closed_ = false;
  bool ended_ = false;
};

}  // namespace pimlet::pocket
