/*
 * Checks one chosen catalogue action against its target, the intent's arguments and the world, and
 * builds the arguments the step will carry. validate_semantic_action rejects a missing id or entry
 * and picks a carried item for give and drop actions. It then copies target ids, form numbers and
 * position, and coerces each declared parameter against its type and enum. After that it checks
 * target typing and then the entry's named preconditions. A failure returns ok false with a reason
 * code; a pass returns ok true, reason "valid", the arguments and the target used.
 */
#include "game/actions/semantic_validation.h"

#include <cmath>
#include <vector>

#include "game/actions/attack_evidence.h"
#include "game/actions/carried_item.h"
#include "game/actions/catalog_lookup.h"
#include "game/actions/json_reads.h"
#include "game/actions/target_typing.h"
#include "game/actions/threat_scoring.h"
#include "game/world/entity_identity.h"
#include "text/js_json.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

using js_text::member;

std::u16string text_of(const Json* value) { return js_text::string_or(value, u""); }

bool has_tag_text(const Json* entity, std::u16string_view tag) {
  for (const Json& element : js_text::as_array(member(entity, "tags"))) {
    if (element.is_string() && js_text::to_utf16(element.get_ref<const std::string&>()) == tag) return true;
  }
  return false;
}

// Adds the attack flags on a pass; false when the target may not be attacked.
bool target_attackable(std::u16string_view id, const Json* target, const Json* evidence, Json& arguments) {
  // There are three ways to pass. A live hostile always passes. A live neutral actor passes for
  // dog_attack when the evidence allows it and shows an explicit, confident order, or when it is
  // unowned prey.
  const bool hostile = is_hostile_actor(target);
  const bool alive_or_unknown = !js_text::is_false(member(target, "isAlive"));
  const bool neutral_allowed = id == u"dog_attack" && js_text::is_true(member(evidence, "allowed")) &&
                               target != nullptr && text_of(member(target, "kind")) == u"actor" &&
                               alive_or_unknown && !hostile;
  bool ordered = false;
  if (neutral_allowed && js_text::is_true(member(evidence, "explicitTarget"))) {
    const double confidence = js_text::value_to_number(member(evidence, "confidence"));
    const std::u16string strategy = text_of(member(evidence, "strategy"));
    // Direct strategies need confidence 0.75 and list strategies 0.68, so 0.7 passes only for a
    // list strategy; a NaN confidence never passes.
    ordered = std::isfinite(confidence) && ((is_direct_strategy(strategy) && confidence >= 0.75) ||
                                            (confidence >= 0.68 && is_list_strategy(strategy)));
  }
  const bool hunted_prey = id == u"dog_attack" && target != nullptr && alive_or_unknown &&
                           !js_text::is_true(member(target, "owned")) && !has_tag_text(target, u"owned") &&
                           has_tag_text(target, u"prey");
  // alive_or_unknown treats a missing isAlive as alive, but this check needs a truthy isAlive, so
  // an entity without one never passes.
  const bool alive = js_text::truthy(member(target, "isAlive"));
  if (alive && hostile) return true;
  if (alive && (ordered || hunted_prey)) {
    arguments["targetWasNeutral"] = true;
    if (ordered) arguments["playerOrderedNeutralAttack"] = true;
    if (hunted_prey) arguments["huntedPrey"] = true;
    return true;
  }
  return false;
}

// "targetEntityId" only when it says more than "targetId".
void set_entity_id(Json& arguments, std::initializer_list<const Json*> sources) {
  const std::u16string text = text_of(js_text::first_truthy(sources));
  // With targetId "npc_1" and entity id text "npc_1" nothing is added; any other non-empty text is
  // written.
  const std::u16string id = arguments.contains("targetId") ? js_text::to_utf16(arguments["targetId"].get<std::string>())
                                                           : std::u16string();
  if (!text.empty() && text != id) arguments["targetEntityId"] = js_text::to_utf8(text);
}

void set_form_numbers(Json& arguments, const Json* entity) {
  // Each form number is written only when its lookup gives one.
  if (const FormNumber ref = entity_ref_id(entity)) arguments["targetRefId"] = *ref;
  if (const FormNumber base = entity_base_id(entity)) arguments["targetBaseId"] = *base;
}

Json names_array(const std::vector<std::u16string>& names) {
  Json array = Json::array();
  for (const std::u16string& name : names) array.push_back(js_text::to_utf8(name));
  return array;
}

}  // namespace

Json reject_action(std::string_view code, std::string_view action_id, const Json* entry) {
  Json result = Json::object();
  result["ok"] = false;
  result["reason"] = code;
  result["actionId"] = action_id;
  if (entry != nullptr) result["action"] = *entry;
  result["arguments"] = Json::object();
  return result;
}

Json fail_action(std::string_view code, std::string_view action_id, const Json* entry, const Json& arguments,
                 const Json* target) {
  Json result = Json::object();
  result["ok"] = false;
  result["reason"] = code;
  result["actionId"] = action_id;
  result["action"] = entry != nullptr ? *entry : Json(nullptr);
  result["arguments"] = arguments;
  result["target"] = target != nullptr ? *target : Json(nullptr);
  return result;
}

Json validate_semantic_action(const Json* entry, std::string_view action_id, const Json* target,
                              const Json* action_arguments, const Json* evidence, std::u16string_view named_target,
                              const Json* world) {
  // The id is trimmed first, so an all-blank id counts as missing_action.
  const std::u16string id = js_text::trim(js_text::to_utf16(action_id));
  const std::string id_text = js_text::to_utf8(id);
  if (id.empty()) return reject_action("missing_action", id_text, nullptr);
  if (entry == nullptr || entry->is_null()) return reject_action("unknown_action", id_text, nullptr);
  // A falsy target is treated as no target from here on.
  if (!js_text::truthy(target)) target = nullptr;
  const Json& given = js_text::as_object(action_arguments);

  const std::u16string semantic = text_of(member(entry, "semantic"));
  // Give and drop act on something the companion carries, so their target comes from
  // pick_carried_item rather than from the resolved entity.
  const bool inventory = semantic == u"give_item" || semantic == u"drop_object";
  const Json* target_param = target_parameter(entry);
  std::u16string target_name = text_of(member(&given, "targetName"));
  if (target_name.empty()) target_name = std::u16string(named_target);
  // item_phrase is the named text for inventory actions. For other actions it is the target's name
  // or base name, falling back to the named text.
  std::u16string item_phrase = target_name;
  if (!inventory) {
    item_phrase = text_of(js_text::first_truthy({member(target, "name"), member(target, "baseName")}));
    if (item_phrase.empty()) item_phrase = target_name;
  }
  const std::u16string item_types = text_of(member(&given, "itemTypes"));
  // All matches are meant when allMatches is asked for, or when item types come without a name;
  // then no single carried item is picked.
  const bool all_matches =
      inventory && (js_text::is_true(member(&given, "allMatches")) || (!item_types.empty() && target_name.empty()));
  const Json* carried = inventory && !all_matches ? pick_carried_item(world, item_phrase, item_types) : nullptr;
  Json arguments = Json::object();
  const auto fail = [&](std::string_view code) { return fail_action(code, id_text, entry, arguments, target); };

  // For inventory actions the required target is the carried item, not the resolved one.
  if (js_text::is_true(member(target_param, "required")) && (inventory ? carried == nullptr : target == nullptr)) {
    return reject_action("missing_required_target", id_text, entry);
  }

  if (target != nullptr && !inventory) {
    // Eating, fetching or picking up needs a placed target, so an unplaced form target fails.
    if ((semantic == u"eat" || semantic == u"fetch" || semantic == u"pick_up") && is_unplaced_form_target(target)) {
      return fail("unresolved_target");
    }
    if (!is_addressable_target(target)) return fail("unresolved_target");
    arguments["targetId"] = js_text::to_utf8(entity_id(target, text_of(member(target, "id"))));
    const Json* raw = member(target, "raw");
    set_entity_id(arguments, {member(target, "targetEntityId"), member(target, "entityId"),
                              member(raw, "targetEntityId"), member(raw, "entityId")});
    set_form_numbers(arguments, target);
    // Coordinates are copied only when the position is usable; each one is Number() of its member.
    if (has_usable_position(target)) {
      const Json* position = entity_position(target);
      arguments["targetX"] = js_text::value_to_number(member(position, "x"));
      arguments["targetY"] = js_text::value_to_number(member(position, "y"));
      arguments["targetZ"] = js_text::value_to_number(member(position, "z"));
    }
  }

  // A carried item's ids replace the resolved target's ids; its targetId is written only when the
  // item has a non-empty id.
  if (carried != nullptr) {
    const std::u16string carried_id = entity_id(carried, text_of(member(carried, "id")));
    if (!carried_id.empty()) arguments["targetId"] = js_text::to_utf8(carried_id);
    set_entity_id(arguments, {member(carried, "targetEntityId"), member(carried, "entityId")});
    set_form_numbers(arguments, carried);
  }

  bool name_from_item = false;
  // For give, drop and use, the item's name replaces any given targetName, and the parameter loop
  // then skips that argument.
  if (semantic == u"give_item" || semantic == u"drop_object" || semantic == u"use") {
    std::u16string name = text_of(js_text::first_truthy({member(carried, "name"), member(carried, "baseName")}));
    if (name.empty()) name = item_phrase;
    if (!name.empty()) {
      arguments["targetName"] = js_text::to_utf8(name);
      name_from_item = true;
    }
  }

  std::vector<std::u16string> missing;
  std::vector<std::u16string> invalid;
  // targetId is never taken from the intent's arguments. A parameter absent from them is reported
  // only when required. A present one must coerce to its type and, when it has an enum array,
  // equal one of the options after conversion.
  for (const Json& parameter : js_text::as_array(member(entry, "parameters"))) {
    const std::u16string name = text_of(member(&parameter, "name"));
    if (name.empty() || name == u"targetId") continue;
    const std::string key = js_text::to_utf8(name);
    const Json* value = js_text::find_member(&given, key.c_str());
    if (value == nullptr) {
      if (js_text::is_true(member(&parameter, "required"))) missing.push_back(name);
      continue;
    }
    if (name == u"targetName" && name_from_item) continue;
    auto [fits, converted] = coerce_argument(value, text_of(member(&parameter, "type")));
    const Json* allowed = member(&parameter, "enum");
    bool listed = true;
    if (fits && allowed != nullptr && allowed->is_array()) {
      listed = false;
      for (const Json& option : *allowed) listed = listed || option == converted;
    }
    if (!fits || !listed) {
      invalid.push_back(name);
      continue;
    }
    arguments[key] = converted.is_number_float() ? json_number(converted.get<double>()) : std::move(converted);
  }
  if (!missing.empty() || !invalid.empty()) {
    // A missing argument sets the reason code ahead of an invalid one, but both lists are
    // returned.
    Json result = fail(missing.empty() ? "invalid_argument" : "missing_required_argument");
    result["missingArguments"] = names_array(missing);
    result["invalidArguments"] = names_array(invalid);
    return result;
  }

  const auto fail_typed = [&](std::string_view code, std::u16string_view expected) {
    Json result = fail(code);
    result["expectedType"] = js_text::to_utf8(expected);
    return result;
  };
  // The companion cannot target itself. An object parameter rejects an actor with its own code
  // before the general actor and object type checks.
  if (target_param != nullptr && target != nullptr && !inventory) {
    const std::u16string type = text_of(member(target_param, "type"));
    if (same_entity(target, member(world, "companion"))) return fail_typed("self_target", type);
    if (type == u"object" && is_actor_target(target)) return fail_typed("target_is_actor", type);
    if ((type == u"actor" && !is_actor_target(target)) || (type == u"object" && !is_object_target(target))) {
      return fail_typed("target_type_mismatch", type);
    }
  }
  if (target != nullptr) {
    // These semantic checks also run for inventory actions, against the resolved target.
    if (semantic == u"loot" && !is_lootable_target(target)) {
      return fail_typed("target_type_mismatch", u"container_or_corpse");
    }
    if (semantic == u"eat" && !is_edible_target(target)) return fail_typed("target_type_mismatch", u"edible_object");
    // A book is not a use target unless it is also tagged as a scroll.
    if (semantic == u"use" && has_tag_text(target, u"book") && !has_tag_text(target, u"scroll")) {
      return fail_typed("target_type_mismatch", u"usable_entity");
    }
    // A jaw-carried thing can be fetched but not picked up into the inventory.
    if (semantic == u"pick_up" && has_tag_text(target, u"jaw_carry")) {
      return fail_typed("fetch_only_target", u"inventory_pickup");
    }
  }

  std::vector<std::u16string> failed;
  // Unknown precondition names are skipped. Each known one that fails is collected, so several can
  // be reported together.
  for (const Json& precondition : js_text::as_array(member(entry, "preconditions"))) {
    const std::u16string name = text_of(&precondition);
    bool fails = false;
    if (name == u"target_exists") {
      fails = target == nullptr;
    } else if (name == u"target_attackable") {
      fails = !target_attackable(id, target, evidence, arguments);
    } else if (name == u"target_reachable") {
      // Reachability fails only on an explicit false, on the target or on its raw record; an
      // unknown value counts as reachable.
      fails = js_text::is_false(member(target, "reachable")) || js_text::is_false(member(member(target, "raw"), "reachable"));
    } else if (name == u"carrying_item") {
      // carrying_item never fails for give actions. Otherwise it fails only when the companion
      // holds nothing, no item was picked, all matches were not asked for and there is no item
      // phrase.
      fails = semantic != u"give_item" &&
              !js_text::is_true(member(member(member(world, "companion"), "heldObject"), "hasObject")) &&
              carried == nullptr && !all_matches && item_phrase.empty();
    } else {
      continue;
    }
    if (fails) failed.push_back(name);
  }
  if (!failed.empty()) {
    Json result = fail("precondition_failed");
    result["failedPreconditions"] = names_array(failed);
    return result;
  }

  Json result = Json::object();
  result["ok"] = true;
  result["reason"] = "valid";
  result["actionId"] = id_text;
  result["action"] = *entry;
  result["arguments"] = std::move(arguments);
  // The returned target is the carried item when there is one. An inventory action without one, or
  // an action without a target, returns null.
  if (carried != nullptr) {
    result["target"] = *carried;
  } else if (inventory || target == nullptr) {
    result["target"] = nullptr;
  } else {
    result["target"] = *target;
  }
  return result;
}

}  // namespace pimlet::game
