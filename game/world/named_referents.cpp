/*
 * Answers special questions for the target resolver. target_fits_intent filters entities by the
 * intent's action: surfaces only for plain movement, looting for containers, corpses or lootable
 * non-items, and item intents through item_fits_intent. named_mention returns an entity only when
 * exactly one distinct candidate shares a word with the raw utterance, and closest_readable
 * collects focus, forward and nearby objects and returns the nearest readable one.
 * player_combat_target looks up, or builds and stores in the resolver, the entity the player is
 * fighting.
 */
#include "game/world/named_referents.h"

#include <algorithm>
#include <string>

#include "game/world/attention_sources.h"
#include "game/world/entity_identity.h"
#include "game/world/entity_labels.h"
#include "game/world/entity_tests.h"
#include "game/world/intent_tests.h"
#include "game/world/planner_orderings.h"
#include "game/world/resolution_records.h"
#include "game/world/value_accessors.h"
#include "game/world/word_matching.h"
#include "game/world/world_facts.h"
#include "text/js_json.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

// Words shorter than three UTF-16 units, such as "a" or "go", cannot name an entity.
constexpr std::size_t min_mention_units = 3;

const Json* member(const Json* value, const char* name) { return js_text::member(value, name); }
std::u16string text_of(const Json* value) { return js_text::string_or(value, u""); }

bool tag_or_kind(const Json* entity, std::u16string_view kind, std::u16string_view word) {
  return lowered_text(member(entity, "kind")) == kind || entity_has_tag(entity, word);
}

}  // namespace

bool target_fits_intent(const Json* entity, const Json* intent) {
  if (!js_text::truthy(entity)) return false;
  const std::u16string action = lowered_text(member(intent, "action"));
  const std::u16string intent_word = lowered_text(member(intent, "intent"));
  // A surface entity fits only when there is no action, the action is dog_go_to or the intent is
  // go_to.
  if (is_surface_entity(entity)) return action.empty() || action == u"dog_go_to" || intent_word == u"go_to";
  if (action == u"dog_loot" || intent_word == u"loot") {
    // A living actor is never loot, but a living entity that is not an actor by kind or tag still
    // passes to the container test.
    if (js_text::is_true(member(entity, "isAlive")) && tag_or_kind(entity, u"actor", u"actor")) return false;
    if (tag_or_kind(entity, u"container", u"container") || tag_or_kind(entity, u"corpse", u"corpse")) return true;
    return !tag_or_kind(entity, u"item", u"item") && entity_has_tag(entity, u"lootable");
  }
  if (is_item_intent(intent)) return item_fits_intent(entity, intent);
  return true;
}

const Json* named_mention(TargetResolver& resolver, const Json* intent, const std::vector<const Json*>& extra) {
  WordList words = split_words(text_of(member(intent, "rawText")));
  // The size is counted in UTF-16 units.
  std::erase_if(words, [](const std::u16string& word) { return word.size() < min_mention_units; });
  if (words.empty()) return nullptr;

  std::vector<const Json*> candidates = attention_candidates(resolver);
  candidates.insert(candidates.end(), extra.begin(), extra.end());
  const Json* matched = nullptr;
  std::vector<std::u16string> matched_keys;
  for (const Json* candidate : candidates) {
    // The companion is never a mention of itself.
    if (!js_text::truthy(candidate) || is_companion_entity(resolver, candidate)) continue;
    const Json* id = member(candidate, "id");
    std::u16string key = js_text::truthy(id) ? lowered_text(id) : std::u16string();
    // The key falls back to the lowered name when the id is falsy; a candidate with neither is
    // skipped.
    if (key.empty()) key = js_text::lower(entity_name_or_id(candidate));
    // Keys stop the same entity, listed in both pools, from counting as a second match.
    if (key.empty() || std::find(matched_keys.begin(), matched_keys.end(), key) != matched_keys.end()) continue;

    WordList own = split_words(entity_name_or_id(candidate));
    // Tags are added in lowered form, so a tag word counts as much as a name word.
    for (const Json& tag : js_text::as_array(member(candidate, "tags"))) own.push_back(lowered_text(&tag));
    const bool hit =
        std::any_of(words.begin(), words.end(), [&](const std::u16string& word) { return contains_word(own, word); });
    if (!hit) continue;
    matched = candidate;
    matched_keys.push_back(std::move(key));
  }
  // Two distinct matches, e.g. two different wolves for "attack the wolf", give null rather than a
  // guess.
  return matched_keys.size() == 1 ? matched : nullptr;
}

const Json* closest_readable(TargetResolver& resolver, const std::vector<const Json*>& extra) {
  const Json* world = resolver.world_json();
  // The look target is entered first, then forward targets, nearby objects and extras, each focus
  // or extra entry mapped to its surface owner; the stable sort keeps this order among entities
  // tied on distance and name.
  std::vector<const Json*> pool = {
      surface_owner(resolver, merge_live_record(resolver, member_path(world, "focus", "lookTarget")))};
  for (const Json& forward : js_text::as_array(member_path(world, "focus", "forwardTargets"))) {
    pool.push_back(surface_owner(resolver, merge_live_record(resolver, &forward)));
  }
  for (const Json& object : js_text::as_array(member_path(world, "objects", "nearby"))) pool.push_back(&object);
  for (const Json* candidate : extra) pool.push_back(surface_owner(resolver, candidate));

  std::vector<const Json*> readable = unique_entities(pool);
  std::erase_if(readable, [](const Json* entity) { return !is_readable_item(entity); });
  std::stable_sort(readable.begin(), readable.end(), order_by_distance_then_name);
  return readable.empty() ? nullptr : readable.front();
}

const Json* player_combat_target(TargetResolver& resolver) {
  const Json* world = resolver.world_json();
  const Json* player = member(world, "player");
  Json probe = Json::object();
  // The combat ref is wrapped in a probe under targetRefId so entity_ref_id can read it as it
  // reads any entity.
  const Json* ref_value = member(player, "combatTargetRefId");
  probe["targetRefId"] = ref_value != nullptr ? *ref_value : Json(nullptr);
  const FormNumber ref = entity_ref_id(&probe);

  // The entity id is preferred; the ref's text is used only when the id is empty.
  std::u16string id = text_of(member(player, "combatTargetEntityId"));
  if (id.empty()) id = entity_ref_text(ref);
  if (id.empty()) return nullptr;

  const Json* target = resolver.view().find(id);
  if (target == nullptr) {
    // The view's memory may be trimmed by a later read, so the resolver keeps its own copy.
    if (const Json* remembered = resolver.view().find_remembered(id)) target = resolver.store(*remembered);
  }
  // Lookup order is the view, the view's remembered copy, the world's target refs, and last a
  // synthesised record.
  if (target == nullptr) target = read_target_refs(world, id);
  if (target == nullptr) {
    Json made = Json::object();
    const std::string id_text = js_text::utf16_to_utf8(id);
    made["id"] = id_text;
    made["targetEntityId"] = id_text;
    // The ref is stored as a JSON number, or null when there is none.
    made["targetRefId"] = ref ? Json(static_cast<double>(*ref)) : Json(nullptr);
    made["kind"] = "actor";
    made["name"] = "";
    made["tags"] = Json::array({"actor"});
    made["isAlive"] = true;
    made["source"] = "player_combat_target";
    target = resolver.store(std::move(made));
  }
  // Every path, the synthesised record included, still has to be a living actor that is neither
  // the companion nor the player.
  if (!is_living_actor(target) || is_companion_entity(resolver, target) || is_player_entity(resolver, target)) {
    return nullptr;
  }
  return target;
}

}  // namespace pimlet::game
