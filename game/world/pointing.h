#pragma once

// What the player points at and what the player's hands hold, as the planner's normalised records.
// Every entity mentioned is first merged with the snapshot's other records of the same thing, and
// editor markers are dropped unless they are hostile.

#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "game/world/entity_merge.h"
#include "game/world/entity_run.h"

namespace pimlet::game {

using Json = nlohmann::ordered_json;
// The snapshot's entity records, searched in order for other records of the same entity. Each
// record's id forms are worked out once, with the records that answer to each form: a snapshot may
// hold a thousand records, and comparing every pair would hold the transport thread for seconds.
// Not for use from two threads at once: the runs it reads are kept as they are made.
class EntityList {
 public:
  EntityList() = default;
  EntityList(std::initializer_list<const Json*> records);
  // Null records and records without an identity are kept but never match.
  explicit EntityList(std::vector<const Json*> records);

  const std::vector<const Json*>& records() const { return records_; }
  // A copy of the entity merged with every listed record of the same entity (not the entity itself),
  // in list order; each merge may add forms that later records are matched against.
  Json merge_same(const Json* entity) const;
  // The same, or none when no listed record merges, so the caller may read the entity itself.
  std::optional<Json> merged_same(const Json* entity) const;

 private:
  std::vector<const Json*> records_;
  std::vector<std::vector<std::u16string>> forms_;      // per record, never changed once the list is made
  std::vector<EntityMerge::Brought> brought_;           // per record that has an identity
  std::vector<std::size_t> members_after_;              // members of the records from each place on; [0] all
  std::unordered_map<const Json*, std::size_t> place_;  // record to its first place
  // Ascending, per form; the keys view the texts in forms_.
  std::unordered_map<std::u16string_view, std::vector<std::size_t>> positions_;

  // The run of records a set of forms reaches, made on first use, or null when the runs kept would
  // outgrow their bound.
  const EntityRun* run_for(const std::vector<std::u16string>& forms) const;
  mutable std::map<std::vector<std::u16string>, std::unique_ptr<EntityRun>> runs_;
  mutable std::size_t run_size_ = 0;
};

// A copy of the entity merged with every listed record of the same entity (not the entity itself).
Json merge_same_entities(const Json* entity, const EntityList& entities);
bool is_presentable_entity(const Json* entity);
// The merged, normalised entity; none for a non-object, a non-presentable entity or one without an id.
std::optional<Json> referenced_entity(const Json* entity, std::u16string_view kind, const EntityList& entities);
std::optional<Json> pointed_surface(const Json* surface, const EntityList& entities);
// A pointing record, or null when there is nothing to point at.
Json pointed_target(const Json* pointing, const EntityList& entities);
Json vr_hand(const Json* hand, std::u16string_view name, const EntityList& entities);
// "left" and/or "right" hand records, or null when the value names neither hand.
Json vr_hands(const Json* hands, const EntityList& entities);
// The one item the hands grab, or null when they grab nothing or two different items.
Json single_grabbed_item(const Json* hands);

}  // namespace pimlet::game
