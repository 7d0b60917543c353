#include "game/world/world_view.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "game/world/entity_identity.h"
#include "game/world/entity_labels.h"
#include "game/world/entity_merge.h"
#include "game/world/inventory.h"
#include "game/world/value_accessors.h"
#include "game/world/word_classes.h"
#include "game/world/world_facts.h"
#include "game/world/world_json.h"
#include "text/js_json.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

using js_text::member;

constexpr std::size_t kReservedSlots = 64;
constexpr std::size_t kMaxObservations = 8;

bool has_usable_id(const Json* entity) { return js_text::truthy(member(entity, "id")); }

std::u16string key_of(std::u16string_view id) { return js_text::lower(js_text::trim_view(id)); }

std::vector<std::u16string> keys_of(std::vector<std::u16string> forms) {
  std::vector<std::u16string> keys;
  for (std::u16string& form : forms) {
    std::u16string key = lowered_trimmed(std::move(form));
    if (!key.empty()) keys.push_back(std::move(key));
  }
  return keys;
}

Json blank_held_object() {
  Json blank = Json::object();
  blank["baseId"] = "";
  blank["name"] = "";
  blank["hasObject"] = false;
  return blank;
}

// An inventory that lists every stack and still lacks the held object means the hold is stale.
bool held_object_missing_from_inventory(const Json* companion) {
  const Json* held = member(companion, "heldObject");
  const Json* inventory = member(companion, "inventory");
  if (!js_text::is_true(member(held, "hasObject")) || !js_text::is_true(member(inventory, "itemsKnown"))) return false;
  const double included = js_text::value_to_number(member(inventory, "includedStacks"));
  const double total = js_text::value_to_number(member(inventory, "totalStacks"));
  if (!std::isfinite(included) || !std::isfinite(total) || included < total) return false;
  return !held_item_in_inventory(inventory, held);
}

}  // namespace

WorldView build_world_view(const Json& raw, double now) {
  WorldView view;
  view.now = now;
  view.world = normalize_snapshot(raw, now);

  // Pointing comes from the raw snapshot: the world JSON keeps only normalised targets.
  const Json* focus = member(&raw, "focus");
  for (const Json* target :
       {member_path(focus, "handPointing", "left", "target"), member_path(focus, "handPointing", "right", "target"),
        member_path(focus, "pointing", "target")}) {
    if (target == nullptr || !target->is_object()) continue;
    const std::u16string key = js_text::lower(js_text::string_or(
        js_text::first_truthy({member(target, "id"), member(target, "targetEntityId"), member(target, "refId")}), u""));
    if (key.empty()) continue;
    const Json& copy = view.pointed.emplace_back(strip_attention_tags(target));
    bool known = false;
    for (WorldView::Pointed& entry : view.pointing) {
      if (entry.key != key) continue;
      entry.entity = &copy;
      entry.at = now;
      known = true;
    }
    if (!known) view.pointing.push_back({key, &copy, now});
  }

  Json& companion = view.world["companion"];
  const Json& held = companion["heldObject"];
  if (!(js_text::is_true(member(&held, "reported")) && js_text::is_true(member(&held, "hasObject")))) {
    companion["heldObject"] = blank_held_object();
  }
  if (held_object_missing_from_inventory(&companion)) companion["heldObject"] = blank_held_object();

  view.read_attention();
  return view;
}

void WorldView::read_attention() {
  index.clear();
  index_at.clear();
  slots.clear();
  slot_forms.clear();
  slots.reserve(kReservedSlots);

  const Json* focus = member(&world, "focus");
  const Json* hands = member(member(&world, "player"), "hands");
  const Json* companion = member(&world, "companion");
  std::vector<const Json*> candidates = {member(focus, "lookTarget"),
                                         member(focus, "lookSurface"),
                                         member(focus, "heldItem"),
                                         member_path(focus, "pointing", "target"),
                                         member_path(focus, "pointing", "surface"),
                                         member_path(focus, "handPointing", "left", "target"),
                                         member_path(focus, "handPointing", "left", "surface"),
                                         member_path(focus, "handPointing", "right", "target"),
                                         member_path(focus, "handPointing", "right", "surface"),
                                         member_path(hands, "left", "grabbedItem"),
                                         member_path(hands, "right", "grabbedItem"),
                                         member(companion, "currentTarget"),
                                         member_path(companion, "attention", "target")};
  for (const Json* list : {member(focus, "forwardTargets"), member_path(&world, "actors", "nearby"),
                           member_path(&world, "actors", "recentAttackers"), member_path(&world, "objects", "nearby"),
                           member_path(&world, "crime", "nearbyGuards")}) {
    for (const Json& entry : js_text::as_array(list)) candidates.push_back(&entry);
  }

  // Records of one entity merge into a new slot under each form they share; the forms of every slot
  // and candidate are worked out once, as a snapshot may hold a thousand records of one id. A slot no
  // other form shares takes the merge in place, so a thousand records of one id leave one merged copy.
  std::vector<std::size_t> slot_users;
  // The merge kept beside each slot that takes merges in place, so a thousand records of one id each
  // cost their own size rather than the merged record's.
  std::vector<std::unique_ptr<EntityMerge>> slot_merges;
  // Whether each slot's record has an identity (-1 not yet read): the record may have gathered a
  // thousand members, and only a merge that sets an id member changes the answer.
  std::vector<signed char> slot_identity;
  const auto add_slot = [&](std::shared_ptr<Json> entity, std::vector<std::u16string> forms) {
    slot_forms.push_back(std::move(forms));
    slots.push_back(std::move(entity));
    slot_users.push_back(0);
    slot_merges.emplace_back();
    slot_identity.push_back(-1);
    return slots.size() - 1;
  };
  const auto slot_has_identity = [&](std::size_t slot) {
    if (slot_identity[slot] < 0) slot_identity[slot] = has_identity(slots[slot].get()) ? 1 : 0;
    return slot_identity[slot] == 1;
  };
  // The slot of the candidate being indexed, which its later keys may still take.
  std::optional<std::size_t> own_slot;
  const auto point = [&](IndexEntry& entry, std::size_t slot) {
    // A slot no key uses is let go: a record it shared with memory may then take merges in place
    // there, rather than be copied whole for every later record of its id.
    if (--slot_users[entry.slot] == 0 && entry.slot != own_slot) {
      slots[entry.slot].reset();
      slot_merges[entry.slot].reset();
    }
    ++slot_users[slot];
    entry.slot = slot;
  };
  // Every candidate's keys first, so the indexes are sized once rather than grown a thousand times.
  using Keys = std::shared_ptr<const std::vector<std::u16string>>;
  std::vector<std::pair<const Json*, Keys>> keyed;
  std::size_t key_count = 0;
  for (const Json* candidate : candidates) {
    if (!js_text::truthy(candidate) || !has_usable_id(candidate)) continue;
    keyed.emplace_back(candidate,
                       std::make_shared<const std::vector<std::u16string>>(keys_of(entity_id_aliases(candidate))));
    key_count += keyed.back().second->size();
  }
  index.reserve(key_count);
  index_at.reserve(key_count);
  memory.reserve(memory.size() + key_count);
  memory_at.reserve(memory.size() + key_count);
  // For the record being indexed: how many of its keys are on each slot, and each slot it merged with
  // and the slot that holds the merge.
  std::unordered_map<std::size_t, std::size_t> held;
  std::vector<std::pair<std::size_t, std::size_t>> merged_slots;
  for (const auto& keyed_entry : keyed) {
    // Plain names, not a structured binding: clang 14 (the fuzz builds) cannot capture one in a lambda.
    const auto& candidate = keyed_entry.first;
    const auto& keys = keyed_entry.second;
    const bool identity = has_identity(candidate);
    // One copy of the candidate serves its slot and its memory until either takes a merge.
    std::shared_ptr<Json> copy;
    const auto shared_copy = [&] {
      if (!copy) copy = std::make_shared<Json>(*candidate);
      return copy;
    };
    const auto same_entity_as = [&](std::size_t slot) {
      if (!identity || !slot_has_identity(slot)) return false;
      const std::vector<std::u16string>& known = slot_forms[slot];
      return std::any_of(keys->begin(), keys->end(), [&](const std::u16string& key) {
        return std::find(known.begin(), known.end(), key) != known.end();
      });
    };
    own_slot.reset();
    // Every key on one slot takes the same merge of it with this record, so the keys share one: a
    // record of nine forms is merged once, not nine times. A merge of the record into a record it was
    // already merged with changes nothing, so a repeated key is left on the merge it took.
    held.clear();
    merged_slots.clear();
    for (auto key = keys->begin(); key != keys->end(); ++key) {
      if (std::find(keys->begin(), key, *key) != key) continue;
      if (const auto at = index_at.find(*key); at != index_at.end()) ++held[index[at->second].slot];
    }
    for (const std::u16string& key : *keys) {
      const auto at = index_at.find(key);
      IndexEntry* entry = at != index_at.end() ? &index[at->second] : nullptr;
      if (entry != nullptr) {
        const auto done = std::find_if(merged_slots.begin(), merged_slots.end(), [&](const auto& merged) {
          return merged.first == entry->slot || merged.second == entry->slot;
        });
        if (done != merged_slots.end()) {
          if (done->second != entry->slot) point(*entry, done->second);
          continue;
        }
      }
      if (entry != nullptr && same_entity_as(entry->slot)) {
        // A merge that sets no id member leaves the slot's forms as they were.
        const std::size_t from = entry->slot;
        std::shared_ptr<Json>& slot = slots[entry->slot];
        if (slot_users[from] == std::max<std::size_t>(held[from], 1) && from != own_slot) {
          std::unique_ptr<EntityMerge>& merge = slot_merges[entry->slot];
          if (slot.use_count() > 1) {
            slot = std::make_shared<Json>(*slot);
            merge.reset();
          }
          if (!merge) merge = std::make_unique<EntityMerge>(*slot);
          if (merge->add(candidate)) {
            slot_forms[entry->slot] = lowered_id_forms(slot.get());
            slot_identity[entry->slot] = -1;
          }
          merged_slots.emplace_back(from, from);
        } else {
          auto merged = std::make_shared<Json>(*slot);
          std::vector<std::u16string> merged_forms =
              merge_entity_into(*merged, candidate) ? lowered_id_forms(merged.get()) : slot_forms[entry->slot];
          const std::size_t into = add_slot(std::move(merged), std::move(merged_forms));
          point(*entry, into);
          merged_slots.emplace_back(from, into);
        }
        continue;
      }
      if (!own_slot) own_slot = add_slot(shared_copy(), *keys);
      if (entry != nullptr) {
        point(*entry, *own_slot);
      } else {
        index_at.emplace(key, index.size());
        index.push_back({key, *own_slot});
        ++slot_users[*own_slot];
      }
    }
    remember(candidate, keys, has_attention_tags(candidate) ? nullptr : shared_copy());
  }
  forget_expired();
}

void WorldView::index_entity(const Json* entity) {
  if (!has_usable_id(entity)) return;
  remember(entity, std::make_shared<const std::vector<std::u16string>>(keys_of(entity_id_aliases(entity))), nullptr);
}

void WorldView::remember(const Json* entity, const std::shared_ptr<const std::vector<std::u16string>>& keys,
                         std::shared_ptr<Json> stripped) {
  // Every key of the record shares one copy of it and of its keys; keys that held the same earlier
  // record share one merge with it. A record of a thousand forms is then copied once, not per form.
  if (!stripped) stripped = std::make_shared<Json>(strip_attention_tags(entity));
  struct Outcome {
    std::shared_ptr<Json> earlier;  // held, so no later record takes its address
    std::shared_ptr<const std::vector<std::u16string>> earlier_forms;
    std::shared_ptr<Json> entity;
    std::shared_ptr<const std::vector<std::u16string>> forms;
    std::shared_ptr<EntityMerge> merge;
  };
  std::vector<Outcome> outcomes;
  // How many remembered entries under these keys hold the record (each counted once).
  const auto holders_among = [this](const std::vector<std::u16string>& among, const Json* record) {
    std::vector<std::size_t> places;
    for (const std::u16string& key : among) {
      const auto at = memory_at.find(key);
      if (at != memory_at.end() && memory[at->second].entity.get() == record) places.push_back(at->second);
    }
    std::sort(places.begin(), places.end());
    return static_cast<long>(std::unique(places.begin(), places.end()) - places.begin());
  };
  for (const std::u16string& key : *keys) {
    const auto at = memory_at.find(key);
    if (at == memory_at.end()) {
      memory_at.emplace(key, memory.size());
      memory.push_back({key, stripped, now, keys, nullptr});
      continue;
    }
    Remembered& found = memory[at->second];
    auto outcome = std::find_if(outcomes.begin(), outcomes.end(), [&](const Outcome& o) {
      return o.earlier == found.entity && o.earlier_forms == found.forms;
    });
    if (outcome == outcomes.end()) {
      const Json& earlier = *found.entity;
      const bool shares_form = std::any_of(found.forms->begin(), found.forms->end(), [&](const std::u16string& form) {
        return std::find(keys->begin(), keys->end(), form) != keys->end();
      });
      // A record that took merges in place is read through its merge, without a search through
      // the members it gathered.
      EntityMerge* kept = found.merge.get();
      const bool usable = kept != nullptr ? js_text::truthy(kept->member("id")) : has_usable_id(&earlier);
      const bool merges = usable && has_identity(stripped.get()) &&
                          (kept != nullptr ? kept->identified() : has_identity(&earlier)) && shares_form;
      // A record only this record's keys hold takes the merge in place, as they all take the merged
      // record; stripping touches only the tags, so the earlier forms still hold unless the merge
      // sets an id member. Counted before the outcome holds the record too.
      const bool alone = merges && found.entity.use_count() == holders_among(*keys, found.entity.get());
      Outcome next{found.entity, found.forms, stripped, keys, nullptr};
      if (merges) {
        std::shared_ptr<Json> merged = alone ? found.entity : std::make_shared<Json>(earlier);
        std::shared_ptr<EntityMerge> merge = alone ? found.merge : nullptr;
        if (!merge) {
          // A merge adds only the words of stripped records, so a record once stripped stays so.
          if (has_attention_tags(merged.get())) *merged = strip_attention_tags(merged.get());
          merge = std::make_shared<EntityMerge>(*merged);
        }
        next.forms = merge->add(stripped.get())
                         ? std::make_shared<const std::vector<std::u16string>>(keys_of(entity_id_aliases(merged.get())))
                         : found.forms;
        next.entity = std::move(merged);
        next.merge = std::move(merge);
      }
      outcome = outcomes.insert(outcomes.end(), std::move(next));
    }
    found.entity = outcome->entity;
    found.forms = outcome->forms;
    found.merge = outcome->merge;
    found.seen_at = now;
  }
}

void WorldView::forget_expired() {
  const std::size_t dropped = std::erase_if(memory, [this](const Remembered& m) {
    return !std::isfinite(m.seen_at) || now - m.seen_at > remember_window_ms;
  });
  if (dropped == 0 && memory_at.size() == memory.size()) return;
  memory_at.clear();
  for (std::size_t i = 0; i < memory.size(); ++i) memory_at.emplace(memory[i].key, i);
}

const Json* WorldView::find(std::u16string_view id) const {
  const auto at = index_at.find(key_of(id));
  return at != index_at.end() ? slots[index[at->second].slot].get() : nullptr;
}

const Json* WorldView::find_remembered(std::u16string_view id) {
  forget_expired();
  const auto at = memory_at.find(key_of(id));
  return at != memory_at.end() ? memory[at->second].entity.get() : nullptr;
}

double WorldView::remembered_age(std::u16string_view id) const {
  const auto at = memory_at.find(key_of(id));
  if (at == memory_at.end()) return std::numeric_limits<double>::infinity();
  return std::max(now - memory[at->second].seen_at, 0.0);
}

std::vector<const Json*> WorldView::entities() {
  forget_expired();
  std::vector<const Json*> found;
  std::unordered_set<std::u16string> taken;
  for (const Remembered& m : memory) {
    std::u16string key = js_text::lower(js_text::string_or(
        js_text::first_truthy({member(m.entity.get(), "id"), member(m.entity.get(), "targetEntityId")}), u""));
    if (key.empty() || !taken.insert(std::move(key)).second) continue;
    found.push_back(m.entity.get());
  }
  return found;
}

std::vector<std::pair<const Json*, double>> WorldView::recent_pointing() {
  std::erase_if(pointing, [this](const Pointed& p) { return !std::isfinite(p.at) || now - p.at > pointing_window_ms; });
  std::vector<std::pair<const Json*, double>> recent;
  for (const Pointed& p : pointing) recent.emplace_back(p.entity, p.at);
  std::stable_sort(recent.begin(), recent.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return recent;
}

const Json* WorldView::note_recent_entity(const Json* entity) {
  if (!has_usable_id(entity)) return nullptr;
  recent_entity_slot = *entity;
  recent_entity_at = now;
  index_entity(entity);
  return &*recent_entity_slot;
}

std::pair<const Json*, double> WorldView::recent_entity() {
  if (!recent_entity_slot) return {nullptr, 0};
  if (!std::isfinite(recent_entity_at) || recent_entity_window_ms < now - recent_entity_at) {
    recent_entity_slot.reset();
    recent_entity_at = 0;
    return {nullptr, 0};
  }
  return {&*recent_entity_slot, recent_entity_at};
}

const Json* WorldView::note_thrown_item(const Json* entity) {
  if (!has_usable_id(entity)) return nullptr;
  thrown_slot = *entity;
  thrown_at = now;
  add_observation(entity, u"player_item_event", u"theme", 1.0, thrown_window_ms);
  return &*thrown_slot;
}

const Json* WorldView::thrown_item() {
  if (thrown_slot && thrown_window_ms < now - thrown_at) thrown_slot.reset();
  return thrown_slot ? &*thrown_slot : nullptr;
}

const Json* WorldView::note_recent_acted_referent(const Json* entity) {
  if (!has_usable_id(entity)) return nullptr;
  recent_acted_referent_slot = *entity;
  recent_acted_referent_at = now;
  index_entity(entity);
  return &*recent_acted_referent_slot;
}

const Json* WorldView::recent_acted_referent() {
  if (recent_acted_referent_slot && recent_acted_referent_window_ms < now - recent_acted_referent_at) {
    recent_acted_referent_slot.reset();
    recent_acted_referent_at = 0;
  }
  return recent_acted_referent_slot ? &*recent_acted_referent_slot : nullptr;
}

const WorldView::Observation* WorldView::add_observation(const Json* entity, std::u16string_view reason,
                                                         std::u16string_view theme, double weight, double lifetime_ms) {
  if (!has_usable_id(entity) || !std::isfinite(lifetime_ms) || lifetime_ms <= 0) return nullptr;
  Observation record{*entity,
                     reason.empty() ? std::u16string(u"observation") : std::u16string(reason),
                     theme.empty() ? std::u16string(u"theme") : std::u16string(theme),
                     std::isfinite(weight) ? std::clamp(weight, 0.0, 1.0) : 0.5,
                     now,
                     now + lifetime_ms};
  drop_expired_observations();
  std::erase_if(observation_records, [entity](const Observation& o) { return same_identity(&o.entity, entity); });
  observation_records.push_back(std::move(record));
  if (observation_records.size() > kMaxObservations) {
    observation_records.erase(observation_records.begin(),
                              observation_records.end() - static_cast<std::ptrdiff_t>(kMaxObservations));
  }
  index_entity(entity);
  return &observation_records.back();
}

void WorldView::drop_expired_observations() {
  std::erase_if(observation_records, [this](const Observation& o) {
    return !has_usable_id(&o.entity) || !std::isfinite(o.expires_at) || o.expires_at < now;
  });
}

std::vector<const WorldView::Observation*> WorldView::observations() {
  drop_expired_observations();
  std::vector<const Observation*> ordered;
  for (const Observation& o : observation_records) ordered.push_back(&o);
  std::stable_sort(ordered.begin(), ordered.end(), [](const Observation* a, const Observation* b) {
    if (a->weight != b->weight) return a->weight > b->weight;
    return a->at > b->at;
  });
  return ordered;
}

}  // namespace pimlet::game
