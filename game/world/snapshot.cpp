#include "game/world/snapshot.h"

namespace pimlet::game {

const Json* snapshot_entity(const Snapshot& snapshot, std::string_view id) {
  for (const Snapshot::Entry& entry : snapshot.entries) {
    if (entry.id == id) return &entry.entity;
  }
  return nullptr;
}

}  // namespace pimlet::game
