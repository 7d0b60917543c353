/*
 * Holds the latest accepted world-state message of one game, along with what is derived from it:
 * the entity ids present, the area text, a short tail of event lines and keyed facts. update
 * validates the game id, the "full" flag and a strictly increasing seq before it replaces
 * anything. An area change also clears the facts and events. records_of collects entity records
 * from fixed places in a message, and live_targets merges them by id. Any text bound for a prompt
 * goes through make_prompt_safe.
 */
#include "game/scenes/world/game_world.h"

#include <cmath>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "game/scenes/world/scene_prompt.h"
#include "text/js_json.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

// Limits in UTF-16 units for area text, event lines and entity ids, plus the number of tags kept
// per target.
constexpr std::size_t kAreaLimit = 120;
constexpr std::size_t kEventLimit = 450;
constexpr std::size_t kIdLimit = 160;
constexpr std::size_t kTagLimit = 12;
// Larger integers lose their last digits in the page's JavaScript numbers.
constexpr double kMaxSafeInteger = 9007199254740991.0;

// Replaces line breaks and angle brackets so the text cannot break the prompt's lines or tags. If
// the cut would end on a high surrogate, it backs up one unit: with limit 5 and a high surrogate
// at index 4, the text keeps 4 units.
void make_prompt_safe(std::u16string& text, std::size_t limit) {
  for (char16_t& unit : text) {
    if (unit == u'\r' || unit == u'\n' || unit == u'<' || unit == u'>') unit = u' ';
  }
  if (text.size() > limit) {
    std::size_t end = limit;
    if (end > 0 && text[end - 1] >= 0xD800 && text[end - 1] <= 0xDBFF) --end;
    text.resize(end);
  }
}

// seq as a safe integer, or false.
bool read_seq(const Json& seq, std::int64_t& out) {
  // nlohmann::json stores non-negative integers parsed from text as unsigned, so this branch
  // mostly sees negatives.
  if (seq.is_number_integer() && !seq.is_number_unsigned()) {
    const std::int64_t value = seq.get<std::int64_t>();
    if (value > static_cast<std::int64_t>(kMaxSafeInteger) || value < -static_cast<std::int64_t>(kMaxSafeInteger)) {
      return false;
    }
    out = value;
    return true;
  }
  if (seq.is_number_unsigned()) {
    const std::uint64_t value = seq.get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(kMaxSafeInteger)) return false;
    out = static_cast<std::int64_t>(value);
    return true;
  }
  if (seq.is_number_float()) {
    const double value = seq.get<double>();
    // Integral floats are accepted, so 12.0 becomes 12 and 12.5 is rejected.
    if (!std::isfinite(value) || std::floor(value) != value || std::fabs(value) > kMaxSafeInteger) return false;
    out = static_cast<std::int64_t>(value);
    return true;
  }
  return false;
}

// Visits each value of an object or array. A null pointer or a scalar visits nothing.
template <class Visit>
void for_each_value(const Json* container, Visit&& visit) {
  if (container == nullptr) return;
  if (container->is_object() || container->is_array()) {
    for (const Json& value : *container) visit(value);
  }
}

}  // namespace

std::u16string clean_text(const Json* value, std::size_t limit) {
  std::u16string text = js_text::to_string(value);
  make_prompt_safe(text, limit);
  return text;
}

// Counts UTF-16 units directly from the UTF-8 bytes. Each byte that is not a continuation byte
// counts one, and a four-byte lead counts one more for its surrogate pair. It stops as soon as the
// count passes kIdLimit.
const std::string* valid_entity_id(const Json* entity) {
  const Json* id = js_text::member(entity, "id");
  if (id == nullptr || !id->is_string()) return nullptr;
  const std::string& text = id->get_ref<const std::string&>();
  std::size_t units = 0;
  for (const char byte : text) {
    const auto b = static_cast<unsigned char>(byte);
    if ((b & 0xC0) != 0x80) ++units;
    if ((b & 0xF8) == 0xF0) ++units;
    if (units > kIdLimit) return nullptr;
  }
  return &text;
}

// An empty or falsy "companionInventory" falls back to companion.inventory.
const Json* companion_inventory(const Json& root) {
  const Json* inventory = js_text::member(&root, "companionInventory");
  if (js_text::truthy(inventory)) return inventory;
  return js_text::member(js_text::member(&root, "companion"), "inventory");
}

GameWorld::GameWorld(GameWorldOptions&& options)
    : game_id_(std::move(options.game_id)), clock_(std::move(options.clock)) {}

double GameWorld::now() const { return clock_ ? clock_() : 0.0; }

bool GameWorld::web_game() const { return game_id_ == kWebGameId; }

bool GameWorld::update(Json message) {
  if (!message.is_object()) return false;
  const Json* game_id = js_text::member(&message, "gameId");
  // A message for another game is ignored without touching any state.
  if (game_id == nullptr || !game_id->is_string() || game_id->get_ref<const std::string&>() != game_id_) return false;
  if (!js_text::is_true(js_text::member(&message, "full"))) return false;
  const Json* seq_value = js_text::member(&message, "seq");
  std::int64_t seq = 0;
  // A seq equal to or below the last accepted one is rejected, so replayed or reordered messages
  // change nothing. last_seq_ starts at -1, so the first seq must be 0 or more.
  if (seq_value == nullptr || !read_seq(*seq_value, seq) || seq <= last_seq_) return false;

  const Json* scene = js_text::member(&message, "scene");
  const Json* cell = js_text::member(scene, "cellId");
  // A truthy cellId names the area. Otherwise the scene's location does.
  std::u16string area = clean_text(js_text::truthy(cell) ? cell : js_text::member(scene, "location"), kAreaLimit);

  // Everything that can fail is built before the world changes.
  auto snapshot = std::make_shared<const Json>(std::move(message));
  // Ids are read from the snapshot, because the message itself has been moved into it.
  std::unordered_set<std::string> present;
  for (const Json* record : records_of(*snapshot)) {
    if (const std::string* id = valid_entity_id(record)) present.insert(*id);
  }
  // Compared before area_ is overwritten. Entering a new area drops the old area's facts and event
  // lines.
  if (area != area_) {
    facts_ = Json::object();
    events_.clear();
  }
  last_seq_ = seq;
  snapshot_ = std::move(snapshot);
  area_ = std::move(area);
  present_ids_ = std::move(present);
  return true;
}

std::vector<const Json*> GameWorld::entity_records() const {
  return records_of(snapshot_ ? *snapshot_ : js_text::as_object(nullptr));
}

// Order: look target, look surface, forward targets, each hand's grabbed and equipped item,
// companion inventory items, nearby actors, nearby objects. Look, surface and hand entries may be
// null pointers.
std::vector<const Json*> GameWorld::records_of(const Json& root) {
  std::vector<const Json*> records;
  const Json& focus = js_text::as_object(js_text::member(&root, "focus"));
  records.push_back(js_text::member(&focus, "lookTarget"));
  records.push_back(js_text::member(&focus, "lookSurface"));
  for (const Json& target : js_text::as_array(js_text::member(&focus, "forwardTargets"))) records.push_back(&target);
  for_each_value(js_text::member(js_text::member(&root, "player"), "hands"), [&](const Json& hand) {
    records.push_back(js_text::member(&hand, "grabbedItem"));
    records.push_back(js_text::member(&hand, "equippedItem"));
  });
  for (const Json& item : js_text::as_array(js_text::member(companion_inventory(root), "items"))) {
    records.push_back(&item);
  }
  for (const Json& actor : js_text::as_array(js_text::member(js_text::member(&root, "actors"), "nearby"))) {
    records.push_back(&actor);
  }
  for (const Json& object : js_text::as_array(js_text::member(js_text::member(&root, "objects"), "nearby"))) {
    records.push_back(&object);
  }
  return records;
}

std::vector<Json> GameWorld::live_targets() const {
  std::vector<Json> targets;
  std::unordered_map<std::string, std::size_t> index_of;
  for (const Json* entity : entity_records()) {
    const std::string* id = valid_entity_id(entity);
    if (id == nullptr) continue;
    const auto known = index_of.find(*id);
    // A repeated id starts from a copy of the merged record so far, and the later entity's members
    // overwrite it key by key.
    Json record = known == index_of.end() ? Json::object() : targets[known->second];
    // The tags the record held before this entity's members were copied over it.
    Json earlier_tags = known == index_of.end() ? Json() : record.value("tags", Json());
    for (const auto& [key, value] : entity->items()) record[key] = value;
    const Json* own_tags = js_text::member(entity, "tags");
    const Json* tags = js_text::truthy(own_tags) ? own_tags : &earlier_tags;
    Json kept = Json::array();
    if (tags->is_array()) {
      for (std::size_t i = 0; i < tags->size() && i < kTagLimit; ++i) kept.push_back((*tags)[i]);
    }
    record["tags"] = std::move(kept);
    if (known == index_of.end()) {
      index_of.emplace(*id, targets.size());
      targets.push_back(std::move(record));
    } else {
      targets[known->second] = std::move(record);
    }
  }
  return targets;
}

void GameWorld::note_event(std::u16string_view line) {
  std::u16string text(line);
  make_prompt_safe(text, kEventLimit);
  events_.push_back(std::move(text));
  // The web game keeps the last 3 lines and other games keep 5, with the oldest dropped first.
  const std::size_t keep = web_game() ? 3 : 5;
  while (events_.size() > keep) events_.pop_front();
}

void GameWorld::note_event_json(const Json& value) { note_event(clean_text(&value, kEventLimit)); }

// A falsy value leaves any existing fact under key unchanged.
void GameWorld::note_fact(std::string_view key, const Json* value) {
  if (!js_text::truthy(value)) return;
  Json fact = Json::object();
  fact["id"] = *value;
  fact["at"] = now();
  facts_[std::string(key)] = std::move(fact);
}

// Example for the web game: 10.4 rounds to 10 and gives "10m". 10.6 rounds to 11, so the unrounded
// 10.6 is checked against the steps and gives "15m". 25 gives "30m" and 31 gives "far". Other
// games always get the rounded metres.
std::u16string GameWorld::distance_text(double metres) const {
  const double rounded = std::floor(metres + 0.5);
  if (!web_game()) return number_text(rounded) + u"m";
  // Whole metres up close (10.4 is still "10m"), coarse steps farther out.
  if (rounded <= 10) return number_text(rounded) + u"m";
  for (const double step : {15.0, 20.0, 30.0}) {
    if (metres <= step) return number_text(step) + u"m";
  }
  return u"far";
}

}  // namespace pimlet::game
