#pragma once

// The frozen game world of one speaking turn: what the companion saw when it was spoken to, so the
// short ids of the prompt and the ids of the reply name the same entities.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "text/js_json.h"

namespace pimlet::game {

using Json = js_text::Json;

class Snapshot {
 public:
  struct Entry {
    std::string id;  // short id "o0", "o1", ...
    Json entity;
  };

  std::shared_ptr<const Json> world;
  double at = 0;
  Json facts;
  std::u16string area;
  std::vector<Entry> entries;
  std::optional<std::string> look_target;
  std::optional<std::string> look_surface;
  std::u16string scene_text;
  std::u16string recall_text;
  std::int64_t seq = -1;
  bool web_game = false;
  std::vector<std::u16string> lines;
  std::vector<bool> listed;
  std::unordered_map<std::string, std::string> short_ids;
  std::optional<Json> thrown;
  double thrown_read_at = 0;

  // The short id given to an entity id, or null.
  const std::string* label_of(std::string_view entity_id) const;
};

// The entity of the first entry whose short id is exactly id, or null.
const Json* snapshot_entity(const Snapshot& snapshot, std::string_view id);

}  // namespace pimlet::game
