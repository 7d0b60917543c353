#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "ear/pcm/pcm_ring_buffer.h"

namespace pimlet::audio {

namespace pool_detail {

struct Slot {
  // Live AudioBlock handles on the slot; 0 means free. Sequentially consistent throughout: a holder's
  // reads happen before the release that frees the slot, and so before the next claim's writes.
  std::atomic<std::uint64_t> users{0};
  std::unique_ptr<float[]> samples;
};

// Shared by the pool and every block, so slot buffers outlive a pool whose blocks are still held.
struct State {
  std::unique_ptr<Slot[]> slots;
  std::size_t slot_count = 0;
  std::size_t slot_samples = 0;
};

}  // namespace pool_detail

// A shared, read-only handle on the samples of one pool slot. Copies may be made and released on
// any thread; the slot is free again when the last handle goes.
class AudioBlock {
 public:
  AudioBlock() = default;
  AudioBlock(const AudioBlock& other);
  AudioBlock(AudioBlock&& other) noexcept;
  AudioBlock& operator=(AudioBlock other) noexcept;  // copy-and-swap: self-assignment changes no count
  ~AudioBlock();

  const float* data() const;
  std::size_t size() const { return size_; }

  void swap(AudioBlock& other) noexcept;

 private:
  friend class AudioBufferPool;
  AudioBlock(std::shared_ptr<pool_detail::State> state, std::size_t slot, std::size_t size);

  std::shared_ptr<pool_detail::State> state_;
  std::size_t slot_ = 0;
  std::size_t size_ = 0;
  std::size_t offset_ = 0;
};

// Fixed slots of samples, all allocated and zeroed at construction. Snapshots are taken on the
// rings' owner thread; the blocks they return travel to worker threads.
class AudioBufferPool {
 public:
  // Throws invalid_argument "Invalid audio pool capacity" for 0 slots, 0 samples or more than
  // 2^62 - 1 samples in all; an allocation failure propagates.
  AudioBufferPool(std::size_t slot_count, std::size_t slot_samples);

  // Copies the held part of [start, end) of ring, then padding samples: the newest ones of
  // padding_ring repeated cyclically when it holds any, else zeros. Empty when every slot is in use.
  // Throws length_error when the copy would not fit a slot, and whatever the range queries throw;
  // no slot is claimed then.
  std::optional<AudioBlock> snapshot(const PcmRingBuffer& ring, double start, double end, std::size_t padding,
                                     const PcmRingBuffer* padding_ring);

  std::size_t slot_count() const { return state_->slot_count; }
  std::size_t slot_samples() const { return state_->slot_samples; }
  // Live handles on a slot, for diagnostics and tests.
  std::uint64_t slot_users(std::size_t slot) const;

 private:
  std::shared_ptr<pool_detail::State> state_;
};

}  // namespace pimlet::audio
