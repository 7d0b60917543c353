#include "game/world/pointing.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <queue>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "game/world/entity_identity.h"
#include "game/world/entity_labels.h"
#include "game/world/entity_merge.h"
#include "game/world/normalized_entity.h"
#include "game/world/value_accessors.h"
#include "game/world/word_classes.h"
#include "text/js_json.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

using js_text::member;

// A run is tried only with this many records still ahead: for fewer, merging them one by one costs less.
constexpr std::size_t kRunAfter = 32;
// A merged record that did not settle is tried again after this many more merges.
constexpr std::size_t kRunRetry = 16;
// The runs a list keeps hold at most this many times its records' members.
constexpr std::size_t kRunBound = 32;

std::u16string text_of(const Json* value) { return js_text::string_or(value, u""); }

Json text_json(std::u16string_view text) { return Json(js_text::to_utf8(text)); }

bool is_surface_tag(std::u16string_view word) {
  for (std::u16string_view tag : surface_tag_words()) {
    if (tag == word) return true;
  }
  return false;
}

bool is_hostile(const Json* entity) {
  if (js_text::is_true(member(entity, "isHostile"))) return true;
  if (js_text::lower(js_text::string_or(member(entity, "relation"), u"")) == u"hostile") return true;
  const Json* threat = member(entity, "threat");
  if (threat == nullptr) return false;
  if (threat->is_number()) return threat->get<double>() > 0;
  if (threat->is_string()) {
    const std::u16string word = js_text::lower(text_of(threat));
    return !word.empty() && word != u"none";
  }
  return false;
}

void clear_generic_name(Json& entity) {
  if (is_generic_label(text_of(member(&entity, "name")))) entity["name"] = "";
}

Json optional_or_null(std::optional<Json> value) { return value ? std::move(*value) : Json(); }

}  // namespace

EntityList::EntityList(std::initializer_list<const Json*> records) : EntityList(std::vector<const Json*>(records)) {}

EntityList::EntityList(std::vector<const Json*> records) : records_(std::move(records)) {
  forms_.resize(records_.size());
  brought_.resize(records_.size());
  place_.reserve(records_.size());
  std::size_t count = 0;
  for (std::size_t i = 0; i < records_.size(); ++i) {
    place_.emplace(records_[i], i);
    if (!has_identity(records_[i])) continue;
    forms_[i] = lowered_id_forms(records_[i]);
    brought_[i] = EntityMerge::Brought::of(records_[i]);
    count += forms_[i].size();
  }
  members_after_.assign(records_.size() + 1, 0);
  for (std::size_t i = records_.size(); i-- > 0;) {
    const std::size_t members = records_[i] != nullptr && records_[i]->is_object() ? records_[i]->size() : 0;
    members_after_[i] = members_after_[i + 1] + members;
  }
  positions_.reserve(count);
  for (std::size_t i = 0; i < records_.size(); ++i) {
    for (const std::u16string& form : forms_[i]) {
      std::vector<std::size_t>& at = positions_[form];
      if (at.empty() || at.back() != i) at.push_back(i);
    }
  }
}

Json EntityList::merge_same(const Json* entity) const {
  std::optional<Json> merged = merged_same(entity);
  if (merged) return std::move(*merged);
  return entity != nullptr ? *entity : Json();
}

std::optional<Json> EntityList::merged_same(const Json* entity) const {
  // The records a pass over the list would merge, found through the forms instead: between two
  // merges the forms do not change, so the next merge is the first later record sharing one. A
  // listed record's forms were worked out with the list; a merge that sets no id member keeps them.
  std::optional<Json> merged;
  std::optional<EntityMerge> merge;
  std::vector<std::u16string> worked_out;
  const std::vector<std::u16string>* forms = nullptr;
  if (const auto listed = place_.find(entity); listed != place_.end() && has_identity(entity)) {
    forms = &forms_[listed->second];
  } else {
    worked_out = lowered_id_forms(entity);
    forms = &worked_out;
  }
  // One cursor per form into the places that answer to it, the nearest first: each step takes the
  // nearest place at or after `from`, and a cursor only moves on. The cursors are set afresh only when
  // a merge changed the forms.
  struct Cursor {
    std::size_t place;
    const std::vector<std::size_t>* at;
    std::size_t index;
  };
  struct Later {
    bool operator()(const Cursor& a, const Cursor& b) const { return a.place > b.place; }
  };
  std::priority_queue<Cursor, std::vector<Cursor>, Later> cursors;
  std::size_t from = 0;
  const auto aim = [&] {
    cursors = {};
    for (const std::u16string& form : *forms) {
      const auto found = positions_.find(form);
      if (found == positions_.end()) continue;
      const std::vector<std::size_t>& at = found->second;
      const auto first = std::lower_bound(at.begin(), at.end(), from);
      if (first != at.end()) cursors.push({*first, &at, static_cast<std::size_t>(first - at.begin())});
    }
  };
  // Read again only after a merge set a member it is read from: the merged record may have gathered a
  // thousand members.
  bool identity = has_identity(entity);
  if (identity) aim();
  // Merges since a run was last tried (see below): tried at once for new forms, then now and again.
  std::size_t steps_unsettled = kRunRetry - 1;
  const EntityRun* run = nullptr;  // of the forms as they are now, once read
  bool run_read = false;
  while (identity && !cursors.empty()) {
    const Cursor cursor = cursors.top();
    const std::size_t place = cursor.place;
    if (place < from || records_[place] == entity) {
      cursors.pop();
      if (cursor.index + 1 < cursor.at->size()) {
        cursors.push({(*cursor.at)[cursor.index + 1], cursor.at, cursor.index + 1});
      }
      continue;
    }
    if (!merged) {
      merged = entity != nullptr ? *entity : Json();
      merge.emplace(*merged);
      // The most the later records can bring, so the record is never copied to grow: it is
      // normalised and dropped.
      merge->reserve(merged->size() + 1 + members_after_[place]);
    }
    from = place + 1;
    if (merge->add(records_[place], brought_[place])) {
      worked_out = lowered_id_forms(&*merged);
      forms = &worked_out;
      identity = has_identity(&*merged);
      if (!identity) break;
      aim();
      steps_unsettled = kRunRetry;
      run = nullptr;
      run_read = false;
    }
    // Once no later record can change the forms, the rest is filled in at once: a list of a hundred
    // targets sharing three hundred records would merge each of them a hundred times.
    if (++steps_unsettled >= kRunRetry && records_.size() - from >= kRunAfter) {
      steps_unsettled = 0;
      if (!run_read) {
        run = run_for(*forms);
        run_read = true;
      }
      if (run != nullptr && run->settles(*merge, from)) {
        run->finish(*merge, from);
        break;
      }
    }
  }
  return merged;
}

const EntityRun* EntityList::run_for(const std::vector<std::u16string>& forms) const {
  std::vector<std::u16string> key = forms;
  std::sort(key.begin(), key.end());
  key.erase(std::unique(key.begin(), key.end()), key.end());
  if (const auto found = runs_.find(key); found != runs_.end()) return found->second.get();
  // Each run holds an entry per member and tag of the records it reaches; a list keeps a few times
  // its own members' worth, and past that merges one record after another.
  if (run_size_ > kRunBound * (members_after_[0] + 1)) return nullptr;
  std::vector<std::size_t> places;
  for (const std::u16string& form : key) {
    if (const auto found = positions_.find(form); found != positions_.end()) {
      places.insert(places.end(), found->second.begin(), found->second.end());
    }
  }
  std::sort(places.begin(), places.end());
  places.erase(std::unique(places.begin(), places.end()), places.end());
  auto run = std::make_unique<EntityRun>(records_, brought_, std::move(places));
  run_size_ += run->size();
  return runs_.emplace(std::move(key), std::move(run)).first->second.get();
}

Json merge_same_entities(const Json* entity, const EntityList& entities) { return entities.merge_same(entity); }

bool is_presentable_entity(const Json* entity) {
  if (entity == nullptr || entity->is_null()) return false;
  const std::u16string name = text_of(first_present({member(entity, "name"), member(entity, "baseName")}));
  if (name.empty() || !is_marker_name(name)) return true;
  return is_hostile(entity);
}

std::optional<Json> referenced_entity(const Json* entity, std::u16string_view kind, const EntityList& entities) {
  if (entity == nullptr || !entity->is_object()) return std::nullopt;
  const std::optional<Json> merged = entities.merged_same(entity);
  const Json* seen = merged ? &*merged : entity;
  if (!is_presentable_entity(seen)) return std::nullopt;
  Json normal = normalize_entity(seen, kind);
  if (text_of(member(&normal, "id")).empty()) return std::nullopt;
  return normal;
}

std::optional<Json> pointed_surface(const Json* surface, const EntityList& entities) {
  const std::u16string kind = js_text::string_or(member(surface, "kind"), u"environment");
  std::optional<Json> entity = referenced_entity(surface, kind, entities);
  if (!entity) return std::nullopt;
  Json kept = Json::array();
  for (const Json& tag : js_text::as_array(member(&*entity, "tags"))) {
    std::u16string word = text_of(&tag);
    if (is_surface_tag(js_text::lower(word))) kept.push_back(js_text::to_utf8(word));
  }
  (*entity)["kind"] = "environment";
  clear_generic_name(*entity);
  std::vector<std::u16string> extra;
  const std::u16string material = text_of(member(surface, "material"));
  if (!material.empty()) extra.push_back(material);
  (*entity)["tags"] = words_to_json(merge_tag_words(&kept, extra));
  return entity;
}

Json pointed_target(const Json* pointing, const EntityList& entities) {
  if (pointing == nullptr || !pointing->is_object()) return Json();
  const std::u16string ref_id = text_of(member(pointing, "refId"));
  const std::u16string kind = text_of(member(pointing, "kind"));
  const Json* raw_target = member(pointing, "target");
  std::u16string target_kind = text_of(member(raw_target, "kind"));
  if (target_kind.empty()) target_kind = kind.empty() ? u"entity" : kind;
  std::optional<Json> target = referenced_entity(raw_target, target_kind, entities);
  if (target) clear_generic_name(*target);
  std::optional<Json> surface = pointed_surface(member(pointing, "surface"), entities);
  const Json* point = member(pointing, "point");
  if (kind.empty() && ref_id.empty() && !target && !surface && !js_text::truthy(point)) return Json();

  std::u16string label = text_of(member(pointing, "label"));
  if (label.empty() || looks_like_form_id(label) || is_marker_name(label) || is_generic_label(label)) {
    const Json* target_name = target ? member(&*target, "name") : nullptr;
    const Json* surface_name = surface ? member(&*surface, "name") : nullptr;
    label = text_of(js_text::first_truthy({target_name, surface_name}));
  }
  const Json* confidence = member(pointing, "confidence");
  const double confidence_value = js_text::value_to_number(confidence);
  const Json* reachable = member(pointing, "reachable");

  Json record = Json::object();
  record["kind"] = text_json(kind);
  record["label"] = text_json(label);
  record["category"] = text_json(text_of(member(pointing, "category")));
  record["material"] = text_json(text_of(member(pointing, "material")));
  record["refId"] = text_json(ref_id);
  record["baseId"] = text_json(text_of(member(pointing, "baseId")));
  record["distance"] = number_or_null(member(pointing, "distance"));
  record["reachable"] = reachable != nullptr && reachable->is_boolean() ? reachable->get<bool>() : true;
  record["confidence"] = number_json(std::isfinite(confidence_value) ? confidence_value : 0.0);
  record["source"] = text_json(text_of(member(pointing, "source")));
  record["point"] = js_text::truthy(point) ? *point : Json();
  const Json* origin = member(pointing, "origin");
  record["origin"] = js_text::truthy(origin) ? *origin : Json();
  const Json* direction = member(pointing, "direction");
  record["direction"] = js_text::truthy(direction) ? *direction : Json();
  record["target"] = optional_or_null(std::move(target));
  record["surface"] = optional_or_null(std::move(surface));
  return record;
}

Json vr_hand(const Json* hand, std::u16string_view name, const EntityList& entities) {
  if (hand == nullptr || !hand->is_object()) return Json();
  auto item = [&](const char* key) {
    const Json* raw = member(hand, key);
    return optional_or_null(referenced_entity(raw, js_text::string_or(member(raw, "kind"), u"item"), entities));
  };
  const double at = js_text::value_to_number(member(hand, "at"));
  Json record = Json::object();
  record["hand"] = text_json(name);
  record["grabbedItem"] = item("grabbedItem");
  record["equippedItem"] = item("equippedItem");
  record["source"] = text_json(js_text::string_or(member(hand, "source"), u"pimlet_vr_hands"));
  record["at"] = number_json(std::isfinite(at) ? at : 0.0);
  return record;
}

Json vr_hands(const Json* hands, const EntityList& entities) {
  const Json& object = js_text::as_object(hands);
  Json result = Json::object();
  for (const char* name : {"left", "right"}) {
    if (const Json* hand = js_text::find_member(&object, name)) {
      result[name] = vr_hand(hand, js_text::to_utf16(name), entities);
    }
  }
  return result.empty() ? Json() : result;
}

Json single_grabbed_item(const Json* hands) {
  if (hands == nullptr || !hands->is_object()) return Json();
  std::vector<const Json*> items;
  for (const char* name : {"left", "right"}) {
    const Json* item = member(member(hands, name), "grabbedItem");
    if (item == nullptr || item->is_null()) continue;
    bool seen = false;
    for (const Json* kept : items) seen = seen || same_identity(kept, item);
    if (!seen) items.push_back(item);
  }
  return items.size() == 1 ? *items.front() : Json();
}

}  // namespace pimlet::game
