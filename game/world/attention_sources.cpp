/*
 * Gathers the entities a human could mean right now, for a TargetResolver working from its world
 * JSON. attention_candidates collects, in priority order, the look target and surface, the held
 * item, the pointed-at entity, grabbed items, forward targets, the companion's targets and the
 * live lists. It merges focus records with their live-list twin by entity key and maps surfaces to
 * the entity that owns them. It keeps the first entry per key and drops the companion. live_entry
 * builds its key map on first use and reuses it on later calls. Merged records are kept in the
 * resolver through store.
 */
#include "game/world/attention_sources.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "game/world/entity_identity.h"
#include "game/world/entity_tests.h"
#include "game/world/resolution_records.h"
#include "game/world/resolver_words.h"
#include "game/world/value_accessors.h"
#include "game/world/word_classes.h"
#include "game/world/world_facts.h"
#include "text/js_json.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

// The fallback handed to clamped_confidence for a pointing read.
constexpr double pointing_fallback_confidence = 0.6;

const Json* member(const Json* value, const char* name) { return js_text::member(value, name); }
std::u16string text_of(const Json* value) { return js_text::string_or(value, u""); }

// Appends a pointer to each element of the array, in order.
void add_elements(std::vector<const Json*>& list, const Json* array) {
  for (const Json& element : js_text::as_array(array)) list.push_back(&element);
}

bool kind_in_entity_kinds(const Json* entity) {
  return in_words(entity_kind_words(), lowered_text(member(entity, "kind")));
}

}  // namespace

// Takes ownership of a merged record and returns the stored copy for callers to point at.
const Json* TargetResolver::store(Json record) {
  records_.push_back(std::move(record));
  return &records_.back();
}

// The map is filled once, from live_list_entries. Entries with an empty key are left out, and when
// keys repeat, emplace keeps the first entry.
const Json* TargetResolver::live_entry(const std::u16string& key) {
  if (!live_by_key_) {
    live_by_key_.emplace();
    for (const Json* entry : live_list_entries(*this)) {
      std::u16string entry_key_text = entity_key(entry);
      if (!entry_key_text.empty()) live_by_key_->emplace(std::move(entry_key_text), entry);
    }
  }
  const auto found = live_by_key_->find(key);
  return found != live_by_key_->end() ? found->second : nullptr;
}

// Uses the lowered "refId" if there is one, and otherwise the lowered text after the last colon of
// "id". For example, "cell:Door_2" gives "door_2", and an id without a colon is used whole.
std::u16string suffix_key(const Json* entity) {
  std::u16string ref = lowered_text(member(entity, "refId"));
  if (!ref.empty()) return ref;
  const std::u16string id = text_of(member(entity, "id"));
  const std::size_t colon = id.rfind(u':');
  return js_text::lower(colon == std::u16string::npos ? id : id.substr(colon + 1));
}

bool is_surface_entity(const Json* entity) { return surface_id_rule().test(text_of(member(entity, "id"))); }

// The order of the live lists is nearby actors, recent attackers, nearby objects, then nearby
// guards. Earlier lists win key ties elsewhere.
std::vector<const Json*> live_list_entries(const TargetResolver& resolver) {
  const Json* world = resolver.world_json();
  std::vector<const Json*> entries;
  add_elements(entries, member_path(world, "actors", "nearby"));
  add_elements(entries, member_path(world, "actors", "recentAttackers"));
  add_elements(entries, member_path(world, "objects", "nearby"));
  add_elements(entries, member_path(world, "crime", "nearbyGuards"));
  return entries;
}

// The companion matches by key, using its id or else its name, or by the same lowered name.
bool is_companion_entity(const TargetResolver& resolver, const Json* entity) {
  const Json* companion = member(resolver.world_json(), "companion");
  const std::u16string key = lowered_text(js_text::first_truthy({member(companion, "id"), member(companion, "name")}));
  if (!key.empty() && key == entity_key(entity)) return true;
  const std::u16string name = lowered_text(member(entity, "name"));
  return !name.empty() && name == lowered_text(member(companion, "name"));
}

// The player matches as the same entity, through its relation or tag, or by the same lowered name.
bool is_player_entity(const TargetResolver& resolver, const Json* entity) {
  const Json* player = member(resolver.world_json(), "player");
  const Json& player_or_empty = js_text::as_object(player);
  if (same_entity(entity, &player_or_empty)) return true;
  if (lowered_text(member(entity, "relation")) == u"player" || entity_has_tag(entity, u"player")) return true;
  if (player == nullptr) return false;
  const std::u16string name = lowered_text(member(entity, "name"));
  return !name.empty() && name == lowered_text(member(player, "name"));
}

bool is_other_living_actor(const TargetResolver& resolver, const Json* entity) {
  return is_living_actor(entity) && !is_companion_entity(resolver, entity) && !is_player_entity(resolver, entity);
}

// The result has the entity's members in their order, with live values replacing shared names and
// new names appended, and a union of both tag lists. For example, tags ["a","b"] and ["b","c"]
// become ["a","b","c"].
const Json* merge_live_record(TargetResolver& resolver, const Json* entity) {
  const std::u16string key = entity_key(entity);
  if (key.empty()) return entity;
  const Json* live = resolver.live_entry(key);
  if (live == nullptr) return entity;

  // The tags are gathered afresh below: neither side's copy is taken, only the member's place.
  // The entity's members are taken in one pass: its names are unique, so none needs a search.
  Json merged = Json::object();
  // The object type here keeps insertion order as a sequence, which is why reserve and
  // emplace_back apply.
  Json::object_t& members = merged.get_ref<Json::object_t&>();
  members.reserve(entity->size() + live->size());
  for (const auto& [name, value] : entity->items()) members.emplace_back(name, name == "tags" ? Json() : value);
  for (const auto& [name, value] : live->items()) merged[name] = name == "tags" ? Json() : value;
  Json tags = Json::array();
  // Sets, as a record merged from a thousand others may bring a thousand tags: text tags by their
  // text, others by their JSON text.
  std::unordered_set<std::string_view> seen_texts;
  std::unordered_set<std::string> seen_others;
  for (const Json* side : {member(entity, "tags"), member(live, "tags")}) {
    for (const Json& tag : js_text::as_array(side)) {
      // The string_views point into tags held by entity and live, which outlive this loop.
      const bool fresh = tag.is_string() ? seen_texts.insert(tag.get_ref<const std::string&>()).second
                                         : seen_others.insert(tag.dump()).second;
      if (fresh) tags.push_back(tag);
    }
  }
  merged["tags"] = std::move(tags);
  return resolver.store(std::move(merged));
}

// Only a truthy surface entity is mapped. Its refId, then the last segment of its id, is looked up
// against focus, companion and live entries. The first key that matches an entry's suffix wins,
// and otherwise the surface itself is returned.
const Json* surface_owner(const TargetResolver& resolver, const Json* entity) {
  if (!js_text::truthy(entity) || !is_surface_entity(entity)) return entity;
  std::vector<std::u16string> keys;
  if (std::u16string ref = lowered_text(member(entity, "refId")); !ref.empty()) keys.push_back(std::move(ref));
  const std::u16string id = text_of(member(entity, "id"));
  const std::size_t colon = id.rfind(u':');
  if (std::u16string last = js_text::lower(colon == std::u16string::npos ? id : id.substr(colon + 1)); !last.empty()) {
    keys.push_back(std::move(last));
  }

  const Json* world = resolver.world_json();
  std::vector<const Json*> pool = {member_path(world, "focus", "lookTarget")};
  add_elements(pool, member_path(world, "focus", "forwardTargets"));
  pool.push_back(member_path(world, "companion", "currentTarget"));
  pool.push_back(member_path(world, "companion", "attention", "target"));
  for (const Json* entry : live_list_entries(resolver)) pool.push_back(entry);
  // Falsy members such as an absent look target are dropped before matching.
  std::erase_if(pool, [](const Json* entry) { return !js_text::truthy(entry); });

  for (const std::u16string& key : keys) {
    for (const Json* entry : pool) {
      const std::u16string suffix = suffix_key(entry);
      if (!suffix.empty() && suffix == key) return entry;
    }
  }
  return entity;
}

// A non-object pointing value gives nothing. When target or surface is an object, the read is
// structured, and the target counts only if it is not a surface and its kind is listed. The
// companion is never the pointed entity.
std::optional<PointingRead> read_pointing(TargetResolver& resolver, const Json* pointing) {
  if (pointing == nullptr || !pointing->is_object()) return std::nullopt;
  PointingRead read;
  read.confidence = clamped_confidence(pointing, pointing_fallback_confidence);
  const Json* target = member(pointing, "target");
  const Json* surface = member(pointing, "surface");
  read.structured = (target != nullptr && target->is_object()) || (surface != nullptr && surface->is_object());

  if (read.structured) {
    if (js_text::truthy(target) && !is_surface_entity(target) && kind_in_entity_kinds(target)) {
      read.entity = merge_live_record(resolver, target);
    }
    if (surface != nullptr && surface->is_object()) read.surface = merge_live_record(resolver, surface);
    if (read.entity != nullptr && is_companion_entity(resolver, read.entity)) read.entity = nullptr;
    return read;
  }

  const std::u16string ref = lowered_text(member(pointing, "refId"));
  // Without structure, a bare refId is matched against companion targets, forward targets and the
  // live lists.
  if (!kind_in_entity_kinds(pointing) || ref.empty()) return read;
  const Json* world = resolver.world_json();
  std::vector<const Json*> walk = {member_path(world, "companion", "currentTarget"),
                                   member_path(world, "companion", "attention", "target")};
  add_elements(walk, member_path(world, "focus", "forwardTargets"));
  for (const Json* entry : live_list_entries(resolver)) walk.push_back(entry);
  for (const Json* entry : walk) {
    if (!js_text::truthy(entry) || suffix_key(entry) != ref) continue;
    if (!is_companion_entity(resolver, entry)) read.entity = entry;
    // The first entry whose suffix matches ends the search, even when it is the companion, which
    // leaves entity null.
    break;
  }
  return read;
}

// Left hand before right. An item with an empty key, or held in both hands, appears once.
std::vector<const Json*> grabbed_items(const TargetResolver& resolver) {
  const Json* hands = member_path(resolver.world_json(), "player", "hands");
  std::vector<const Json*> items;
  std::vector<std::u16string> keys;
  for (const char* side : {"left", "right"}) {
    const Json* item = member_path(hands, side, "grabbedItem");
    if (!js_text::truthy(item)) continue;
    std::u16string key = entity_key(item);
    if (key.empty() || std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(std::move(key));
    items.push_back(item);
  }
  return items;
}

// Sources are pushed from strongest to weakest, and only the first entry per key is kept. So a
// look target outranks the same entity found in a live list.
std::vector<const Json*> attention_candidates(TargetResolver& resolver) {
  const Json* world = resolver.world_json();
  const Json* focus = member(world, "focus");
  std::vector<const Json*> list;
  list.push_back(surface_owner(resolver, merge_live_record(resolver, member(focus, "lookTarget"))));
  list.push_back(surface_owner(resolver, merge_live_record(resolver, member(focus, "lookSurface"))));
  list.push_back(merge_live_record(resolver, member(focus, "heldItem")));
  if (const std::optional<PointingRead> pointing = read_pointing(resolver, member(focus, "pointing"))) {
    // entity may be null here. The truthy check below drops it.
    list.push_back(pointing->entity);
  }
  for (const Json* item : grabbed_items(resolver)) list.push_back(item);
  for (const Json& forward : js_text::as_array(member(focus, "forwardTargets"))) {
    list.push_back(surface_owner(resolver, merge_live_record(resolver, &forward)));
  }
  list.push_back(member_path(world, "companion", "currentTarget"));
  list.push_back(member_path(world, "companion", "attention", "target"));
  for (const Json* entry : live_list_entries(resolver)) list.push_back(entry);

  std::vector<const Json*> kept;
  std::unordered_set<std::u16string> keys;
  for (const Json* entry : list) {
    if (!js_text::truthy(entry)) continue;
    std::u16string key = entity_key(entry);
    if (key.empty() || !keys.insert(std::move(key)).second) continue;
    kept.push_back(entry);
  }
  // The companion is removed only after deduplication, so it cannot hide another entry with the
  // same key.
  std::erase_if(kept, [&](const Json* entry) { return is_companion_entity(resolver, entry); });
  return kept;
}

}  // namespace pimlet::game
