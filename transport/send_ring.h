#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

namespace pimlet::win {

// Output queued for one connection: a circular byte buffer that grows (to at least twice its
// capacity) when a push does not fit.
class SendRing {
 public:
  explicit SendRing(std::size_t capacity = 4096);

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept { return capacity_; }

  void push(std::string_view bytes);
  // Grows the buffer to hold at least `capacity` bytes.
  void reserve(std::size_t capacity);
  // The queued bytes in order, as one or two spans (the second is empty unless the ring wraps).
  std::pair<std::string_view, std::string_view> front() const noexcept;
  void drop(std::size_t count) noexcept;

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace pimlet::win
