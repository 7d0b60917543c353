#pragma once

// The voice turn whose reply a barge-in cut off before the human heard a quarter of it, kept so that
// a barge-in that brought nothing new can answer the interrupted words again.

#include <optional>
#include <string>
#include <string_view>

namespace pimlet {

class BargeInTurn {
 public:
  struct Turn {
    std::string turn_id;
    std::u16string text;
    std::string barge_in_turn_id;
  };

  // Records the turn only for a barge-in of another voice turn that cut a voice reply off early.
  void note(std::string_view reason, std::string_view source, double fraction, std::string turn_id, std::u16string text,
            std::string barge_in_turn_id);
  void reset() { turn_.reset(); }
  // The record when it exists and the condition holds; cleared either way.
  std::optional<Turn> take(bool condition);
  const std::optional<Turn>& peek() const { return turn_; }

 private:
  std::optional<Turn> turn_;
};

}  // namespace pimlet
