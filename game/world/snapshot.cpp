/*
 * Finds an entity of a frozen snapshot by scanning its entries in order for a short id, and maps
 * an entity id to its short id through short_ids.
 */
#include "game/world/snapshot.h"

namespace pimlet::game {

const Json* snapshot_entity(const Snapshot& snapshot, std::string_view id) {
  for (const Snapshot::Entry& entry : snapshot.entries) {
    if (entry.id == id) return &entry.entity;
  }
  return nullptr;
}

const std::string* Snapshot::label_of(std::string_view entity_id) const {
  const auto found = short_ids.find(std::string(entity_id));
  return found == short_ids.end() ? nullptr : &found->second;
}

}  // namespace pimlet::game
