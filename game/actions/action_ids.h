#pragma once

// The one list that joins the two names of every companion action: the semantic name that steps carry
// ("sit") and the game action id that the game pages execute ("dog_sit").

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace pimlet::game {

struct ActionIdPair {
  std::u16string_view name;
  std::string_view id;  // empty only for "none"
};

class ActionIdTable {
 public:
  static constexpr std::size_t size = 38;

  constexpr explicit ActionIdTable(const std::array<ActionIdPair, size>& pairs) : pairs_(pairs) {}

  // The game action id of a semantic name (exact, case-sensitive); "none" gives an empty id.
  std::optional<std::string_view> game_action_id(std::u16string_view name) const;
  // The semantic name of a non-empty game action id.
  std::optional<std::u16string_view> semantic_name(std::string_view id) const;
  const std::array<ActionIdPair, size>& pairs() const { return pairs_; }

 private:
  std::array<ActionIdPair, size> pairs_;
};

extern const ActionIdTable action_id_table;

}  // namespace pimlet::game
