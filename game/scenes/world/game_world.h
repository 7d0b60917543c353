#pragma once

// The live world of a web game as the companion's runtime sees it: the latest full "world_state"
// message, the ids present in it, the current area, a short tail of event lines and a few keyed facts.
// Each speaking turn freezes it into a Snapshot whose short labels the model names targets by.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "game/world/snapshot.h"

namespace pimlet {
class CachedMemoryStore;
}

namespace pimlet::game {

struct GameWorldOptions {
  std::string game_id;
  std::function<double()> clock;  // milliseconds; may be empty
};

class GameWorld {
 public:
  explicit GameWorld(GameWorldOptions&& options);

  // The clock's reading, 0 without a clock.
  double now() const;
  // Accepts a full "world_state" message of this game with a larger integral "seq"; anything else
  // returns false and changes nothing.
  bool update(Json message);
  // Entity records of the current snapshot in list order; absent look, surface and hand members are
  // null entries.
  std::vector<const Json*> entity_records() const;
  // One merged record per distinct valid id, in order of first appearance, later lists winning.
  std::vector<Json> live_targets() const;
  void note_event(std::u16string_view line);
  void note_event_json(const Json& value);
  // Records {"id": value, "at": now} under key; a falsy or null value records nothing.
  void note_fact(std::string_view key, const Json* value);
  std::u16string distance_text(double metres) const;

  // A new frozen snapshot of this turn with its scene text. Errors of the memory store propagate.
  std::shared_ptr<Snapshot> scene_prompt(CachedMemoryStore& memory, std::u16string_view utterance) const;
  // The referent section for the human's words on a snapshot made by scene_prompt; empty when no
  // block applies.
  static std::u16string pointing_prompt(const Snapshot& snapshot, std::u16string_view utterance, bool pointing);

  const std::string& game_id() const { return game_id_; }
  std::int64_t last_seq() const { return last_seq_; }
  const std::unordered_set<std::string>& present_ids() const { return present_ids_; }
  // Null before the first accepted update.
  const std::shared_ptr<const Json>& snapshot() const { return snapshot_; }
  const std::u16string& area() const { return area_; }
  const std::deque<std::u16string>& events() const { return events_; }
  const Json& facts() const { return facts_; }
  bool web_game() const;

 private:
  static std::vector<const Json*> records_of(const Json& root);

  std::string game_id_;
  std::function<double()> clock_;
  std::int64_t last_seq_ = -1;
  std::unordered_set<std::string> present_ids_;
  std::shared_ptr<const Json> snapshot_;
  std::u16string area_;
  std::deque<std::u16string> events_;
  Json facts_ = Json::object();
};

// The game id of the companion's own web game.
inline constexpr std::string_view kWebGameId = "pimlet_web";

// String(value) made safe for a prompt: CR, LF, "<" and ">" become spaces, cut to limit UTF-16 units
// (never inside a surrogate pair). Absent and null give the empty text.
std::u16string clean_text(const Json* value, std::size_t limit);
// The entity's string "id" when it is at most 160 UTF-16 units long, else null.
const std::string* valid_entity_id(const Json* entity);
// The root's truthy "companionInventory", else companion.inventory, else null.
const Json* companion_inventory(const Json& root);

}  // namespace pimlet::game
