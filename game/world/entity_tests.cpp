/*
 * Answers small questions about one world entity from its "kind" member, its tags and a few flags
 * and numbers, and scores how threatening it looks. Most tests accept either a kind or a tag, so
 * either source alone can qualify an entity. referent_kind and entity_kind_word check their
 * categories in a fixed order, so an entity matching several gets the first one checked.
 * nearest_live_hostile keeps the live hostiles and orders them with the planner's
 * distance-then-threat ordering.
 */
#include "game/world/entity_tests.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include <nlohmann/json.hpp>

#include "game/world/planner_orderings.h"
#include "game/world/value_accessors.h"
#include "game/world/word_classes.h"
#include "game/world/world_facts.h"
#include "text/js_json.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

// A "formType" number equal to this counts as a book in is_readable_item, whether read at the
// entity's top level or under game.skyrim.
constexpr double book_form_type = 27;

std::u16string text_of(const Json* value) { return js_text::string_or(value, u""); }
const Json* member(const Json* entity, const char* name) { return js_text::member(entity, name); }

// True as soon as one listed tag is found on the entity, stopping at the first; entity_has_tag
// does the matching.
bool has_any(const Json* entity, std::initializer_list<std::u16string_view> tags) {
  return std::any_of(tags.begin(), tags.end(), [&](std::u16string_view tag) { return entity_has_tag(entity, tag); });
}

bool one_of(std::u16string_view text, std::initializer_list<std::u16string_view> words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

// Compares whole strings only, so the tags must already be lowered, as entity_tags_lowered gives
// them.
bool holds(const std::vector<std::u16string>& tags, std::initializer_list<std::u16string_view> wanted) {
  return std::any_of(tags.begin(), tags.end(), [&](const std::u16string& tag) { return one_of(tag, wanted); });
}

bool is_surface_id(const Json* entity) { return surface_id_rule().test(text_of(member(entity, "id"))); }

double number_of(const Json* value) { return js_text::value_to_number(value); }

}  // namespace

bool is_hostile_entity(const Json* entity) {
  if (has_any(entity, {u"enemy", u"hostile"})) return true;
  const Json* relation = member(entity, "relation");
  // Only a string "hostile" counts here; the text is compared as it stands, without lowering.
  return relation != nullptr && relation->is_string() && relation->get_ref<const std::string&>() == "hostile";
}

bool is_animal_entity(const Json* entity) { return has_any(entity, {u"animal", u"creature", u"prey"}); }

bool is_item_entity(const Json* entity) {
  // The kind is compared as given, not lowered, so an "Item" kind qualifies only through the tags.
  return one_of(text_of(member(entity, "kind")), {u"item", u"object"}) || has_any(entity, {u"item", u"loot"});
}

bool is_plant_entity(const Json* entity) {
  return text_of(member(entity, "kind")) == u"plant" || has_any(entity, {u"plant", u"flora", u"ingredient"});
}

bool is_living_actor(const Json* entity) {
  if (!js_text::truthy(entity)) return false;
  const std::u16string kind = lowered_text(member(entity, "kind"));
  const std::vector<std::u16string> tags = entity_tags_lowered(entity);
  // The entity must first look like an actor by kind or tag; a corpse kind, an isAlive that is
  // false, or a corpse or dead tag then rules it out.
  if (kind != u"actor" && !holds(tags, {u"actor", u"npc", u"creature"})) return false;
  if (kind == u"corpse" || js_text::is_false(member(entity, "isAlive")) || holds(tags, {u"corpse", u"dead"})) {
    return false;
  }
  return true;
}

bool is_readable_item(const Json* entity) {
  if (!js_text::truthy(entity)) return false;
  if (text_of(member(entity, "kind")) == u"book") return true;
  if (has_any(entity, {u"book", u"journal", u"diary", u"letter", u"note", u"scroll", u"tome"})) return true;
  if (number_of(member(entity, "formType")) == book_form_type ||
      number_of(member_path(entity, "game", "skyrim", "formType")) == book_form_type) {
    return true;
  }
  // Last resort: the book-word rule is tested on the display name or id joined by a space to
  // baseName, so a book word in either one qualifies.
  return book_word_rule().test(entity_name_or_id(entity) + u" " + text_of(member(entity, "baseName")));
}

bool item_fits_intent(const Json* entity, const Json* intent) {
  // Surfaces, actors and environment kinds are never objects of an item order, whatever else they
  // carry.
  if (!js_text::truthy(entity) || is_surface_id(entity)) return false;
  const std::u16string kind = text_of(member(entity, "kind"));
  if (kind == u"actor" || kind == u"environment" || has_any(entity, {u"actor", u"surface"})) return false;
  // An eat order is recognised by either the dog_eat action or the eat intent. It allows only
  // items or plants tagged food, edible or ingredient, while any other order also allows
  // containers and activators.
  const bool eat = text_of(member(intent, "action")) == u"dog_eat" || text_of(member(intent, "intent")) == u"eat";
  const bool item_or_plant = is_item_entity(entity) || is_plant_entity(entity);
  if (!eat) return item_or_plant || kind == u"container" || kind == u"activator";
  return item_or_plant && has_any(entity, {u"food", u"edible", u"ingredient"});
}

double stored_threat(const Json* entity) {
  const double threat = number_of(member(entity, "threat"));
  return std::isfinite(threat) ? threat : 0;
}

std::u16string entity_name_or_id(const Json* entity) {
  // The first truthy of name, baseName, id and refId, in that order, as text, or an empty string
  // when none is truthy.
  return text_of(js_text::first_truthy(
      {member(entity, "name"), member(entity, "baseName"), member(entity, "id"), member(entity, "refId")}));
}

std::u16string referent_kind(const Json* entity) {
  const std::u16string kind = lowered_text(member(entity, "kind"));
  if (kind == u"corpse") return u"corpse";
  if (kind == u"actor" || has_any(entity, {u"actor", u"npc", u"creature"})) return u"actor";
  // Checks run in order, so a corpse kind wins over actor tags and an actor tag wins over a
  // surface id. Any other non-empty kind reads as an object.
  if (kind == u"environment" || is_surface_id(entity) || entity_has_tag(entity, u"surface")) return u"environment";
  if (!kind.empty() || is_item_entity(entity) || is_plant_entity(entity)) return u"object";
  return u"";
}

std::u16string entity_gender(const Json* entity) {
  // "gender" is preferred over "sex". A value other than female or male falls through to the tags,
  // with the female tags checked first.
  const std::u16string gender = lowered_text(js_text::first_truthy({member(entity, "gender"), member(entity, "sex")}));
  if (gender == u"female" || gender == u"male") return gender;
  if (has_any(entity, {u"female", u"woman"})) return u"female";
  if (has_any(entity, {u"male", u"man"})) return u"male";
  return u"";
}

double score_threat_in_view(const Json* entity) {
  // Threat is clamped to 0..1, so it adds at most 2.5. Example: threat 0.4, a bow tag, lineOfSight
  // and distance 200 give 1.0 + 1.6 + 0.25 + 0.4 = 3.25.
  const double bounded = std::max(std::min(stored_threat(entity), 1.0), 0.0);
  double score = 2.5 * bounded;
  if (js_text::truthy(member(entity, "isCasting")) || js_text::truthy(member(entity, "isSpellcaster")) ||
      has_any(entity, {u"spellcaster", u"casting", u"mage", u"wizard", u"sorcerer", u"necromancer"})) {
    score += 3;
  }
  if (has_any(entity, {u"archer", u"ranged", u"bow", u"marksman"})) score += 1.6;
  if (js_text::truthy(member(entity, "isWeaponDrawn")) ||
      has_any(entity, {u"armed", u"melee", u"warrior", u"bandit"})) {
    score += 0.5;
  }
  if (js_text::truthy(member(entity, "isInCombat"))) score += 0.5;
  if (js_text::truthy(member(entity, "lineOfSight"))) score += 0.25;
  const double distance = number_of(member(entity, "distance"));
  if (std::isfinite(distance)) {
    // Each band includes its upper edge; a distance beyond 600, or one that is not finite, adds
    // nothing.
    if (distance <= 120) {
      score += 0.8;
    } else if (distance <= 300) {
      score += 0.4;
    } else if (distance <= 600) {
      score += 0.2;
    }
  }
  // An animal whose threat is at most 0.1 loses 1.5, so its score can go negative.
  if (is_animal_entity(entity) && bounded <= 0.1) score -= 1.5;
  return score;
}

std::u16string entity_kind_word(const Json* entity) {
  if (!js_text::truthy(entity)) return u"";
  // Hostility is checked before animal, so a hostile animal reads as hostile.
  if (is_hostile_entity(entity)) return u"hostile";
  if (is_animal_entity(entity)) return u"animal";
  if (is_item_entity(entity) || is_plant_entity(entity)) return u"item";
  return u"";
}

const Json* nearest_live_hostile(const std::vector<const Json*>& candidates) {
  std::vector<const Json*> kept;
  for (const Json* candidate : candidates) {
    // Hostility alone is not enough: isAlive must not be false and the kind must not be corpse.
    if (is_hostile_entity(candidate) && !js_text::is_false(member(candidate, "isAlive")) &&
        text_of(member(candidate, "kind")) != u"corpse") {
      kept.push_back(candidate);
    }
  }
  if (kept.empty()) return nullptr;
  // stable_sort keeps the candidates' given order among entries the ordering ties.
  std::stable_sort(kept.begin(), kept.end(), order_by_distance_then_threat);
  return kept.front();
}

}  // namespace pimlet::game
