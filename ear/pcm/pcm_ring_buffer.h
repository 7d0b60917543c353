#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pimlet::audio {

// The held part of a position range, oldest first: first_size samples at first, then second_size
// samples at second (the wrapped part, always the start of storage when the range is not empty).
// An empty range has all four fields zero. Valid until the ring's next append.
struct RingView {
  const float* first = nullptr;
  std::size_t first_size = 0;
  const float* second = nullptr;
  std::size_t second_size = 0;
};

// A fixed-capacity ring of 16 kHz samples addressed by absolute position: position p is the p-th
// sample ever appended. Used by its owner's thread only; other threads get copies through
// AudioBufferPool. Never allocates after construction.
class PcmRingBuffer {
 public:
  explicit PcmRingBuffer(std::size_t capacity);

  // Appends n samples in order; only the newest capacity() of them stay. Throws invalid_argument
  // when samples starts inside the ring's own storage (the copy would read what it overwrites) and
  // overflow_error when the position count would pass 2^64 - 1; the ring is then unchanged.
  void append(const float* samples, std::size_t n);

  // The held part of [start, end). Positions arrive as doubles, so each must be a finite integer
  // (invalid_argument otherwise) and the ring's total must stay within 2^53 - 1, where doubles still
  // count every position (overflow_error otherwise).
  RingView clamp_range(double start, double end) const;

  std::size_t capacity() const { return storage_.size(); }
  std::size_t head() const { return head_; }
  std::size_t fill() const { return fill_; }
  std::uint64_t total() const { return total_; }
  const float* storage() const { return storage_.data(); }

 private:
  std::vector<float> storage_;
  std::size_t head_ = 0;     // index of the next write
  std::size_t fill_ = 0;     // samples held, up to capacity
  std::uint64_t total_ = 0;  // samples ever appended: one past the newest position
};

}  // namespace pimlet::audio
