/*
 * A circular byte queue. Push appends at the tail and wraps to offset 0, front shows the queued
 * bytes as at most two spans, and drop releases sent bytes from the head. Growing copies both
 * spans, in order, to the start of a new buffer.
 */
#include "transport/send_ring.h"

#include <algorithm>
#include <cstring>

namespace pimlet::win {

SendRing::SendRing(std::size_t capacity) : data_(new char[capacity]), capacity_(capacity) {}

void SendRing::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  std::unique_ptr<char[]> grown(new char[capacity]);
  const auto [first, second] = front();
  std::memcpy(grown.get(), first.data(), first.size());
  if (!second.empty()) std::memcpy(grown.get() + first.size(), second.data(), second.size());
  data_ = std::move(grown);
  capacity_ = capacity;
  head_ = 0;
}

void SendRing::push(std::string_view bytes) {
  if (bytes.empty()) return;
  const std::size_t needed = size_ + bytes.size();
  // This grows before the tail is worked out, because reserve resets head_. For example, with
  // capacity 8, head 6 and size 1, pushing 4 bytes puts 1 byte at offset 7 and 3 at offset 0.
  if (needed > capacity_) reserve(std::max(capacity_ * 2, needed));
  std::size_t tail = (head_ + size_) % capacity_;
  const std::size_t first = std::min(bytes.size(), capacity_ - tail);
  std::memcpy(data_.get() + tail, bytes.data(), first);
  if (first < bytes.size()) std::memcpy(data_.get(), bytes.data() + first, bytes.size() - first);
  size_ = needed;
}

std::pair<std::string_view, std::string_view> SendRing::front() const noexcept {
  if (size_ == 0) return {};
  const std::size_t first = std::min(size_, capacity_ - head_);
  return {std::string_view(data_.get() + head_, first), std::string_view(data_.get(), size_ - first)};
}

void SendRing::drop(std::size_t count) noexcept {
  count = std::min(count, size_);
  size_ -= count;
  // An emptied ring restarts at offset 0, so the next push lands in one span.
  head_ = size_ == 0 ? 0 : (head_ + count) % capacity_;
}

}  // namespace pimlet::win
