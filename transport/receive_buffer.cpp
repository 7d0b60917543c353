/*
 * Holds one growable array with two offsets: bytes before consumed_ are already read, and bytes up
 * to filled_ are unread. prepare and commit append after filled_. Once everything is consumed,
 * both offsets go back to zero.
 */
#include "transport/receive_buffer.h"

#include <algorithm>
#include <cstring>

namespace pimlet::win {

ReceiveBuffer::ReceiveBuffer(std::size_t capacity) : data_(new char[capacity]), capacity_(capacity) {}

void ReceiveBuffer::compact() noexcept {
  if (consumed_ == 0) return;
  std::memmove(data_.get(), data_.get() + consumed_, filled_ - consumed_);
  filled_ -= consumed_;
  consumed_ = 0;
}

void ReceiveBuffer::grow(std::size_t capacity) {
  std::unique_ptr<char[]> grown(new char[capacity]);
  // Only the unread bytes are copied, so growing also compacts.
  std::memcpy(grown.get(), data_.get() + consumed_, filled_ - consumed_);
  filled_ -= consumed_;
  consumed_ = 0;
  data_ = std::move(grown);
  capacity_ = capacity;
}

char* ReceiveBuffer::prepare(std::size_t room) {
  if (capacity_ - filled_ < room) compact();
  // Capacity 24576 with 20000 unread and 8192 asked: compacting leaves 4576 free, so the buffer
  // grows to max(49152, 28192) = 49152.
  if (capacity_ - filled_ < room) grow(std::max(capacity_ * 2, filled_ + room));
  return data_.get() + filled_;
}

void ReceiveBuffer::consume(std::size_t count) noexcept {
  // Consuming more than is unread is clamped to the unread count.
  consumed_ += std::min(count, filled_ - consumed_);
  if (consumed_ == filled_) consumed_ = filled_ = 0;
}

void ReceiveBuffer::reserve(std::size_t capacity) {
  if (capacity > capacity_) grow(capacity);
}

}  // namespace pimlet::win
