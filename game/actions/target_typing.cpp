/*
 * Classifies a resolved target entity from the planner's world JSON and shapes action argument
 * values. Each kind predicate reads "kind", tags and a few flags on its own. The position helpers
 * share entity_position, and is_addressable_target combines them with the id helpers. Apart from
 * the compiled base-form rule, nothing is kept between calls.
 */
#include "game/actions/target_typing.h"

#include <cmath>
#include <initializer_list>

#include "game/world/entity_identity.h"
#include "game/world/world_facts.h"
#include "text/js_json.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

// Coordinates larger than this in size make a position unusable.
constexpr double max_coordinate = 10'000'000;
// Kept below the int64 limit of about 9.22e18, so the integer cast in json_number stays defined.
constexpr double max_integer_magnitude = 9.2e18;

const Json* member(const Json* value, const char* name) { return js_text::member(value, name); }
std::u16string text(const Json* value) { return js_text::string_or(value, u""); }

bool has_any_tag(const Json* entity, std::initializer_list<std::u16string_view> tags) {
  for (const std::u16string_view tag : tags) {
    if (entity_has_tag(entity, tag)) return true;
  }
  return false;
}

bool is_one_of(std::u16string_view value, std::initializer_list<std::u16string_view> values) {
  for (const std::u16string_view v : values) {
    if (value == v) return true;
  }
  return false;
}

// The entity's "id" text is passed to entity_id as its second argument.
std::u16string id_text(const Json* entity) { return entity_id(entity, text(member(entity, "id"))); }

}  // namespace

// Compiled once, on first use.
const js_text::Rule& base_form_id_rule() {
  static const js_text::Rule rule = js_text::Rule::from_js(u"^skyrim:form:[0-9a-f]{1,8}$", true);
  return rule;
}

// An actor kind, or an actor, npc or creature tag, counts even when dead. Any other entity must be
// flagged alive and must also show a sign of hostility.
bool is_actor_target(const Json* entity) {
  if (text(member(entity, "kind")) == u"actor") return true;
  if (has_any_tag(entity, {u"actor", u"npc", u"creature"})) return true;
  if (!js_text::is_true(member(entity, "isAlive"))) return false;
  return js_text::is_true(member(entity, "isHostile")) || entity_has_tag(entity, u"enemy") ||
         entity_has_tag(entity, u"hostile") || text(member(entity, "relation")) == u"hostile";
}

bool is_object_target(const Json* entity) {
  if (is_one_of(text(member(entity, "kind")), {u"item", u"object", u"plant", u"flora"})) return true;
  return has_any_tag(entity, {u"item", u"loot", u"plant", u"flora", u"fungus", u"food", u"edible", u"ingredient"});
}

// Unlike in is_object_target, the "item" and "loot" labels alone do not make a target edible.
bool is_edible_target(const Json* entity) {
  if (is_one_of(text(member(entity, "kind")), {u"plant", u"flora"})) return true;
  return has_any_tag(entity, {u"plant", u"flora", u"fungus", u"food", u"edible", u"ingredient"});
}

bool is_lootable_target(const Json* entity) {
  const std::u16string kind = lowered_text(member(entity, "kind"));
  // The kind is compared lower-cased here. A container or corpse label wins before the item check,
  // so an item tagged container is still lootable.
  if (kind == u"container" || kind == u"corpse" || has_any_tag(entity, {u"container", u"corpse"})) return true;
  if (kind == u"item" || entity_has_tag(entity, u"item")) return false;
  return entity_has_tag(entity, u"lootable");
}

const Json* entity_position(const Json* entity) {
  const Json* position = member(entity, "position");
  if (js_text::truthy(position)) return position;
  // The position nested under "raw" is used only when the top-level one is falsy.
  const Json* raw = member(member(entity, "raw"), "position");
  return js_text::truthy(raw) ? raw : nullptr;
}

bool has_usable_position(const Json* entity) {
  const Json* position = entity_position(entity);
  if (position == nullptr) return false;
  for (const char* axis : {"x", "y", "z"}) {
    const double value = js_text::value_to_number(member(position, axis));
    // A single axis that is non-finite, or larger in size than max_coordinate, rejects the whole
    // position.
    if (!std::isfinite(value) || std::abs(value) > max_coordinate) return false;
  }
  return true;
}

bool is_placeholder_id(std::u16string_view id) {
  const std::u16string lowered = js_text::lower(js_text::trim_view(id));
  return is_one_of(lowered, {u"", u"unknown", u"none", u"null"});
}

bool is_addressable_target(const Json* entity) {
  const std::u16string id = js_text::lower(js_text::trim_view(id_text(entity)));
  // Surface ids can be addressed only by a usable position, and so can placeholder ids that have
  // neither a reference id nor a base id. Any other id is accepted.
  if (js_text::starts_with(id, u"surface:")) return has_usable_position(entity);
  if (is_placeholder_id(id) && !entity_ref_id(entity) && !entity_base_id(entity)) return has_usable_position(entity);
  return true;
}

bool is_unplaced_form_target(const Json* entity) {
  return base_form_id_rule().test(id_text(entity)) && !entity_ref_id(entity);
}

std::pair<bool, Json> coerce_argument(const Json* value, std::u16string_view type) {
  if (value == nullptr || value->is_null()) return {false, nullptr};
  if (type.empty() || type == u"string") {
    const std::u16string s = text(value);
    if (s.empty()) return {false, nullptr};
    return {true, js_text::utf16_to_utf8(s)};
  }
  if (type == u"number" || type == u"integer") {
    double number = js_text::value_to_number(value);
    if (!std::isfinite(number)) return {false, nullptr};
    // Integers truncate toward zero, so 2.7 gives 2 and -2.7 gives -2, but the value is still
    // stored as a double.
    if (type == u"integer") number = std::trunc(number);
    return {true, Json(number)};
  }
  if (type == u"boolean") {
    if (value->is_boolean()) return {true, *value};
    // Strings are matched lower-cased, so "YES" and "On" both become true.
    const std::u16string word = js_text::lower(text(value));
    if (is_one_of(word, {u"true", u"1", u"yes", u"on"})) return {true, true};
    if (is_one_of(word, {u"false", u"0", u"no", u"off"})) return {true, false};
    return {false, nullptr};
  }
  return {true, *value};
}

Json json_number(double value) {
  // 3.0 becomes the integer 3, while 2.5 or 1e19 stay reals.
  if (value == std::trunc(value) && std::abs(value) < max_integer_magnitude) {
    return Json(static_cast<std::int64_t>(value));
  }
  return Json(value);
}

}  // namespace pimlet::game
