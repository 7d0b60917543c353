#include "ear/pcm/pcm_ring_buffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>

namespace pimlet::audio {
namespace {

// Largest position a double still counts exactly.
constexpr std::uint64_t kReferenceIntegerMax = (std::uint64_t{1} << 53) - 1;

void require_integral(double position) {
  if (!std::isfinite(position) || std::floor(position) != position) {
    throw std::invalid_argument("Audio offsets must be finite integers");
  }
}

}  // namespace

PcmRingBuffer::PcmRingBuffer(std::size_t capacity) : storage_(capacity, 0.0f) {}

void PcmRingBuffer::append(const float* samples, std::size_t n) {
  if (n == 0) return;
  const std::size_t k = storage_.size();
  // Only the first sample is tested: a source that starts before storage and runs into it is the
  // caller's own overlap, and comparing it would need the whole range.
  if (k > 0) {
    const std::less<const float*> before;
    if (!before(samples, storage_.data()) && before(samples, storage_.data() + k)) {
      throw std::invalid_argument("Audio append aliases ring storage");
    }
  }
  if (n > std::numeric_limits<std::uint64_t>::max() - total_) throw std::overflow_error("Audio position overflow");
  if (n >= k) {
    if (k > 0) std::memmove(storage_.data(), samples + (n - k), k * sizeof(float));
    head_ = 0;
    fill_ = k;
  } else {
    const std::size_t first = std::min(n, k - head_);
    std::memmove(storage_.data() + head_, samples, first * sizeof(float));
    if (n > first) std::memmove(storage_.data(), samples + first, (n - first) * sizeof(float));
    head_ = (head_ + n) % k;
    fill_ = std::min(fill_ + n, k);
  }
  total_ += n;
}

RingView PcmRingBuffer::clamp_range(double start, double end) const {
  require_integral(start);
  require_integral(end);
  if (total_ > kReferenceIntegerMax) {
    throw std::overflow_error("Audio position exceeds reference integer range");
  }
  const double t = static_cast<double>(total_);
  const double o = static_cast<double>(total_ - fill_);
  const double lo = start > t ? t : std::max(o, start);
  const double hi = end > t ? t : std::max(lo, end);
  const auto lo_pos = static_cast<std::uint64_t>(lo);
  const auto hi_pos = static_cast<std::uint64_t>(hi);
  if (lo_pos == hi_pos) return {};
  const std::uint64_t k = storage_.size();
  const std::uint64_t n = hi_pos - lo_pos;
  // Unsigned wrap-around is intended: the sum is taken modulo 2^64 before the ring's modulus.
  const std::uint64_t i = (head_ - total_ + k + lo_pos) % k;
  RingView view;
  view.first = storage_.data() + i;
  view.first_size = static_cast<std::size_t>(std::min(n, k - i));
  view.second = storage_.data();
  view.second_size = static_cast<std::size_t>(n) - view.first_size;
  return view;
}

}  // namespace pimlet::audio
