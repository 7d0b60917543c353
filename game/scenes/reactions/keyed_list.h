#pragma once

// An insertion-ordered list of entries keyed by JSON values. The engine keeps a few dozen of them at
// most (trimmed at 128), so a linear walk is cheaper than any index.

#include <cstddef>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace pimlet::game {

template <typename T>
class KeyedList {
public:
    static constexpr std::size_t max_entries = 128;

    const T* find(const nlohmann::ordered_json& key) const {
        for (const auto& entry : entries_) {
            if (entry.first == key) return &entry.second;
        }
        return nullptr;
    }
    bool contains(const nlohmann::ordered_json& key) const { return find(key) != nullptr; }

    void set(const nlohmann::ordered_json& key, T value) {
        for (auto& entry : entries_) {
            if (entry.first == key) {
                entry.second = std::move(value);
                return;
            }
        }
        entries_.emplace_back(key, std::move(value));
    }

    // Drops the oldest entries while more than 128 remain.
    void trim() {
        if (entries_.size() > max_entries)
            entries_.erase(entries_.begin(), entries_.begin() + (entries_.size() - max_entries));
    }

    void erase(const nlohmann::ordered_json& key) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->first == key) {
                entries_.erase(it);
                return;
            }
        }
    }

    void clear() { entries_.clear(); }
    std::size_t size() const { return entries_.size(); }
    const std::vector<std::pair<nlohmann::ordered_json, T>>& entries() const { return entries_; }

private:
    std::vector<std::pair<nlohmann::ordered_json, T>> entries_;
};

}  // namespace pimlet::game
