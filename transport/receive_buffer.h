#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace pimlet::win {

// Bytes received on one connection and not yet consumed.
class ReceiveBuffer {
 public:
  explicit ReceiveBuffer(std::size_t capacity = 24576);

  std::string_view unread() const noexcept { return {data_.get() + consumed_, filled_ - consumed_}; }
  std::size_t unread_size() const noexcept { return filled_ - consumed_; }
  // The unread bytes, writable (WebSocket payloads are unmasked in place).
  char* unread_data() noexcept { return data_.get() + consumed_; }
  std::size_t capacity() const noexcept { return capacity_; }

  // Room for at least `room` bytes after the filled part: moves the unread bytes to the front, then
  // grows to max(twice the capacity, filled + room) when that is not enough.
  char* prepare(std::size_t room);
  void commit(std::size_t count) noexcept { filled_ += count; }
  void consume(std::size_t count) noexcept;
  // Grows the buffer to hold at least `capacity` bytes in all.
  void reserve(std::size_t capacity);

 private:
  void compact() noexcept;
  void grow(std::size_t capacity);

  std::unique_ptr<char[]> data_;
  std::size_t capacity_;
  std::size_t consumed_ = 0;
  std::size_t filled_ = 0;
};

}  // namespace pimlet::win
