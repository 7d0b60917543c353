#pragma once

// The planner's working picture of the game world for one planning call: the normalised world JSON,
// an index from every id form to a merged record of its entity, what was seen and pointed at lately,
// three recency slots and a few weighted observations. Every hint has a window; an entry older than
// its window, counted from the view's fixed time, is dropped when it is next read.

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace pimlet::game {

using Json = nlohmann::ordered_json;

class EntityMerge;

class WorldView {
 public:
  struct IndexEntry {
    std::u16string key;
    std::size_t slot = 0;
  };
  // Keys remembered from one record share its copy and its forms.
  struct Remembered {
    std::u16string key;
    std::shared_ptr<Json> entity;  // merged in place while no other record's key holds it
    double seen_at = 0;
    std::shared_ptr<const std::vector<std::u16string>> forms;
    std::shared_ptr<EntityMerge> merge;  // kept beside `entity` once it took a merge in place
  };
  struct Pointed {
    std::u16string key;
    const Json* entity = nullptr;  // into `pointed`, whose elements never move
    double at = 0;
  };
  struct Observation {
    Json entity;
    std::u16string reason;
    std::u16string theme;
    double weight = 0.5;
    double at = 0;
    double expires_at = 0;
  };

  WorldView() = default;
  // `pointing` refers into `pointed`: a moved deque keeps its elements in place, a copy would not.
  WorldView(const WorldView&) = delete;
  WorldView& operator=(const WorldView&) = delete;
  WorldView(WorldView&&) = default;
  WorldView& operator=(WorldView&&) = default;

  void read_attention();
  // Remembers the entity under each of its id forms.
  void index_entity(const Json* entity);
  void forget_expired();

  const Json* find(std::u16string_view id) const;
  const Json* find_remembered(std::u16string_view id);
  // Milliseconds since the id was seen, or infinity when it never was.
  double remembered_age(std::u16string_view id) const;
  std::vector<const Json*> entities();
  // Newest first.
  std::vector<std::pair<const Json*, double>> recent_pointing();

  const Json* note_recent_entity(const Json* entity);
  std::pair<const Json*, double> recent_entity();
  const Json* note_thrown_item(const Json* entity);
  const Json* thrown_item();
  // The thing the player last did something with (dropped, discussed): what "it" most likely means.
  // The planner fills it with entities that are not actors.
  const Json* note_recent_acted_referent(const Json* entity);
  const Json* recent_acted_referent();

  const Observation* add_observation(const Json* entity, std::u16string_view reason, std::u16string_view theme,
                                     double weight, double lifetime_ms);
  void drop_expired_observations();
  // Heaviest first, then latest first.
  std::vector<const Observation*> observations();

  double now = 0;
  double remember_window_ms = 15000;
  double recent_entity_window_ms = 30000;
  double pointing_window_ms = 8000;
  double thrown_window_ms = 15000;
  double recent_acted_referent_window_ms = 60000;
  Json world;
  std::vector<IndexEntry> index;
  std::unordered_map<std::u16string, std::size_t> index_at;  // key to its place in `index`
  std::vector<std::shared_ptr<Json>> slots;                  // a slot shares its record with memory until either merges
  std::vector<std::vector<std::u16string>> slot_forms;       // each slot's id forms, worked out once
  std::vector<Remembered> memory;
  // Key to its place in `memory`, rebuilt whenever entries are dropped.
  std::unordered_map<std::u16string, std::size_t> memory_at;
  std::vector<Pointed> pointing;
  std::deque<Json> pointed;
  std::optional<Json> recent_entity_slot;
  double recent_entity_at = 0;
  std::vector<Observation> observation_records;
  std::optional<Json> thrown_slot;
  double thrown_at = 0;
  std::optional<Json> recent_acted_referent_slot;
  double recent_acted_referent_at = 0;

 private:
  // index_entity with the record's keys (its lowered id forms) already worked out, and its copy
  // without attention tags when one is at hand.
  void remember(const Json* entity, const std::shared_ptr<const std::vector<std::u16string>>& keys,
                std::shared_ptr<Json> stripped);
};

WorldView build_world_view(const Json& raw, double now);

}  // namespace pimlet::game
