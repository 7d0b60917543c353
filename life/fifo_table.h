#pragma once

// A hash table of UTF-16 keys that holds at most a fixed number of entries and forgets the oldest
// first: the seen ids, chain counts and repeat records of the jar event queue.

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace pimlet {

template <class Value>
class FifoTable {
 public:
  explicit FifoTable(std::size_t bound) : bound_(bound) {}

  Value* find(std::u16string_view key) {
    const auto found = entries_.find(key);
    return found == entries_.end() ? nullptr : &found->second;
  }
  const Value* find(std::u16string_view key) const {
    const auto found = entries_.find(key);
    return found == entries_.end() ? nullptr : &found->second;
  }

  // The entry of the key, inserted with `initial` when missing; an insertion beyond the bound forgets the
  // oldest entry (never the new one).
  Value& find_or_insert(std::u16string_view key, Value initial) {
    if (Value* value = find(key)) return *value;
    auto [entry, inserted] = entries_.emplace(std::u16string(key), std::move(initial));
    order_.push_back(entry->first);
    if (entries_.size() > bound_ && bound_ > 0) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
    return entry->second;
  }

  std::size_t size() const { return entries_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::u16string_view key) const { return std::hash<std::u16string_view>{}(key); }
  };

  std::unordered_map<std::u16string, Value, Hash, std::equal_to<>> entries_;
  std::deque<std::u16string> order_;
  std::size_t bound_;
};

}  // namespace pimlet
