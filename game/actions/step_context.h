#pragma once

// Referring phrases of a command ("that", "me", "the plate next to you", "the one with the wolf", "the
// ball I just threw") turned into the short id of one entry of the speaking turn's snapshot, "player",
// or nothing when the phrase is unclear. Facts and the last dispatch name world ids; the item and plate
// lookups turn those into short ids.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "game/world/snapshot.h"

namespace pimlet::game {

struct StepContext {
  const Snapshot* snapshot = nullptr;
  // The runtime's record of the last dispatched action, or null.
  const nlohmann::json* context = nullptr;
  // When set, every lookup sees only the entry of this short id.
  std::optional<std::string> only_id;
};

const nlohmann::ordered_json* find_entity_by_id(const StepContext& context, const std::optional<std::string>& id);
std::optional<std::string> resolve_referent(std::u16string_view phrase, const StepContext& context);
// The look target's short id, else the look surface's; the restriction does not apply.
std::optional<std::string> look_target_or_surface(const StepContext& context);
std::optional<std::string> fetch_referent(std::u16string_view phrase, const StepContext& context);
// The item of the last successful fetch in this area within 30 s (or the item thrown again since).
std::optional<std::string> last_fetched_item(const StepContext& context);
// The plate discussed within 15 s, else the looked-at plate.
std::optional<std::string> discussed_plate(const StepContext& context);

// The short id of the first entry whose entity "id" is world_id and that is an item (a plate).
std::optional<std::string> item_key(const StepContext& context, std::string_view world_id);
std::optional<std::string> plate_key(const StepContext& context, std::string_view world_id);
// The short ids of the entries tagged "exit", in order.
std::vector<std::string> exit_keys(const StepContext& context);

}  // namespace pimlet::game
