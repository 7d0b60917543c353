#pragma once

// Decides which world entity a spoken game command refers to, for one planning call: the look target, the
// pointed or held thing, the entity last talked about, a named entity nearby, a repaired misheard name or
// a stale id's live successor. Built over the call's world view; everything it makes up (merged live
// records, pointed surfaces, combat targets) goes to an append-only store, so a pointer it hands out stays
// valid until the resolver is destroyed.

#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "game/world/world_view.h"

namespace pimlet::game {

class TargetResolver {
 public:
  explicit TargetResolver(WorldView& view) : view_(&view) {}
  TargetResolver(const TargetResolver&) = delete;
  TargetResolver& operator=(const TargetResolver&) = delete;

  const Json* world_json() const { return &view_->world; }
  WorldView& view() const { return *view_; }
  // Moves the record into the store; the pointer stays valid for the resolver's life.
  const Json* store(Json record);
  std::size_t stored_count() const { return records_.size(); }
  // The first live-list entry (actors, objects, guards) whose entity key is the key, or null. The index
  // is made on first use: every forward target looks up its live record, and a world may hold a
  // thousand of each.
  const Json* live_entry(const std::u16string& key);

  // The resolution record of a fast-intent record: {"target", "confidence", "strategy", "candidates", ...}.
  // May be called more than once; records of earlier calls stay valid.
  Json resolve(const Json& intent);

  // For an item command whose remembered referent names a base form, the live object that stands for it.
  std::optional<Json> remap_remembered_referent(const Json* remembered, const Json* intent);

 private:
  WorldView* view_;
  // A deque never moves its elements on push_back, and nothing is ever removed.
  std::deque<Json> records_;
  std::optional<std::unordered_map<std::u16string, const Json*>> live_by_key_;
};

}  // namespace pimlet::game
