#pragma once

// The jar state the conversation owns beside its memory store, as far as the conversation itself
// reads it: the personality engine's state and block, the picture store's file callbacks and the
// summoning record. Jar life fills them in.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pimlet {

struct ConversationPersonality {
  nlohmann::json state;       // null: no personality yet
  std::u16string text;        // the current personality block
  double review_gap_ms = 1200000.0;
};

// The files of stored pictures; both callbacks are empty without a data folder.
struct PictureFiles {
  std::function<double()> clock;
  std::function<void(std::int32_t sequence, const std::vector<std::uint8_t>& bytes)> write;
  std::function<void(std::int32_t sequence)> remove;
};

struct ConversationPictures {
  PictureFiles files;
};

struct ConversationSummoning {
  bool present = false;
  std::vector<std::u16string> turns;
  std::uint64_t limit = 5;
};

}  // namespace pimlet
