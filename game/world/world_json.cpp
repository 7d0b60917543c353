/*
 * Builds the normalized world record from one raw game snapshot. normalize_snapshot reads each
 * section as an object and derives the suppression list, the companion's combat target and its
 * current target. It then gathers every entity record into one EntityList, so that focus values
 * can merge records of the same entity, and writes the version, scene, player, companion, focus,
 * actors, objects, quest, crime, ui, dialogue and suppressions blocks in that order. Most fields
 * have alternative names or places, tried in a fixed order through first_truthy, first_present or
 * find_member. A missing value becomes an empty string, false, null or a default, never an error.
 */
#include "game/world/world_json.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "game/world/entity_identity.h"
#include "game/world/entity_labels.h"
#include "game/world/inventory.h"
#include "game/world/normalized_entity.h"
#include "game/world/pointing.h"
#include "game/world/value_accessors.h"
#include "game/world/word_classes.h"
#include "game/world/world_facts.h"
#include "text/js_json.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

using js_text::as_array;
using js_text::as_object;
using js_text::find_member;
using js_text::first_truthy;
using js_text::is_true;
using js_text::member;
using js_text::truthy;

// Entities from the player's form reference 0x14 onwards are the player in the game's id conventions.
constexpr std::int64_t kPlayerReference = 0x14;

std::u16string text_of(const Json* value) { return js_text::string_or(value, u""); }

Json text_json(std::u16string_view text) { return Json(js_text::to_utf8(text)); }

// A falsy value becomes null rather than being copied.
Json copy_if_truthy(const Json* value) { return truthy(value) ? *value : Json(); }

// Wraps the bare value as {"targetRefId": value}, so that entity_ref_id's reading of an entity's
// reference applies to it.
FormNumber target_ref_id(const Json* value) {
  Json holder = Json::object();
  holder["targetRefId"] = copy_or_null(value);
  return entity_ref_id(&holder);
}

// An absent number becomes JSON null.
Json form_json(FormNumber number) { return number ? Json(*number) : Json(); }

// An empty object or array counts as absent, like a scalar.
bool non_empty_container(const Json* value) {
  return value != nullptr && (value->is_object() || value->is_array()) && !value->empty();
}

// Keeps the order of first appearance and drops empties and duplicates with a linear scan.
void add_unique(std::vector<std::u16string>& list, std::u16string text) {
  if (text.empty()) return;
  for (const std::u16string& known : list) {
    if (known == text) return;
  }
  list.push_back(std::move(text));
}

// Guards are passed with presentable_only false, so every guard is kept, while actors and objects
// are filtered.
Json entities_of(const Json& list, const char* kind, bool presentable_only) {
  Json out = Json::array();
  for (const Json& entry : list) {
    if (presentable_only && !is_presentable_entity(&entry)) continue;
    out.push_back(normalize_entity(&entry, js_text::to_utf16(kind)));
  }
  return out;
}

struct HeldSource {
  const Json* object = nullptr;
  bool reported = false;
};

HeldSource held_source(const Json* body, const Json* companion_inventory, const Json* companion) {
  // The body's held object is tried before the inventory's, and the first one that has an object
  // wins. It counts as reported unless it is only believed.
  for (const Json* candidate : {member(body, "heldObject"), member(companion_inventory, "heldObject")}) {
    if (is_true(member(candidate, "hasObject"))) {
      return {candidate, !is_true(member(candidate, "believed"))};
    }
  }
  const Json* held = &as_object(member(companion, "heldObject"));
  // The companion's own held object is the last resort, and is reported only when it says both
  // reported and hasObject.
  return {held, is_true(member(held, "reported")) && is_true(member(held, "hasObject"))};
}

Json held_object_block(const HeldSource& source) {
  const Json* h = source.object;
  const bool has_object = is_true(member(h, "hasObject"));
  const std::u16string kind = js_text::string_or(member(h, "kind"), u"item");
  Json record = Json::object();
  // The id falls back to targetId, then to baseId.
  record["id"] = text_json(text_of(first_truthy({member(h, "id"), member(h, "targetId"), member(h, "baseId")})));
  record["baseId"] = text_json(text_of(member(h, "baseId")));
  record["name"] = text_json(text_of(member(h, "name")));
  record["kind"] = text_json(kind);
  record["tags"] = words_to_json(
      merge_tag_words(member(h, "tags"), has_object ? food_tags(h, kind) : std::vector<std::u16string>{}));
  record["origin"] = text_json(text_of(member(h, "origin")));
  record["hasObject"] = has_object;
  // Holding an object always implies held, whatever the held flag says.
  record["held"] = has_object || is_true(member(h, "held"));
  record["believed"] = is_true(member(h, "believed"));
  record["reported"] = source.reported;
  return record;
}

Json attention_block(const Json* a) {
  const Json* target = member(a, "target");
  Json block = Json::object();
  block["source"] = text_json(js_text::string_or(member(a, "source"), u"none"));
  block["confidence"] = number_json(unit_interval_or(member(a, "confidence"), 0));
  block["commandMode"] = number_or_null(member(a, "commandMode"));
  block["commandModeName"] = text_json(text_of(member(a, "commandModeName")));
  // A falsy target gives null, not an empty entity.
  block["target"] = truthy(target) ? normalize_entity(target, u"entity") : Json();
  return block;
}

// The companion's combat target, told in up to five places, and what it means for the player.
struct Combat {
  // The first truthy of the five id places.
  std::u16string id;
  // The first present of the five reference places.
  FormNumber ref;
  bool targets_player = false;
  bool hostile_to_player = false;
  // A copy of the chosen combat object with its id, reference, kind and tags rewritten; set only
  // when an id or a reference was found.
  std::optional<Json> record;
  // The nearby actor with the same identity as the record, or else the record itself when its kind
  // is caseless "actor"; null otherwise.
  const Json* actor = nullptr;
};

Combat read_combat(const Json* companion, const Json* body, const Json& nearby_actors) {
  const Json* body_target = member(body, "combatTarget");
  // The body's combat target is used only when it is a non-empty object; otherwise the companion's
  // is read.
  const Json* combat = non_empty_container(body_target) && body_target->is_object()
                           ? body_target
                           : &as_object(member(companion, "combatTarget"));
  const Json* companion_target = member(companion, "combatTarget");
  Combat result;
  result.id = text_of(
      first_truthy({member(combat, "id"), member(combat, "targetEntityId"), member(companion, "combatTargetEntityId"),
                    member(companion_target, "targetEntityId"), member(companion_target, "id")}));
  // The reference takes the first present value, not the first truthy one, unlike the id.
  result.ref = target_ref_id(
      first_present({member(combat, "targetRefId"), member(combat, "refId"), member(companion, "combatTargetRefId"),
                     member(companion_target, "targetRefId"), member(companion_target, "refId")}));
  const std::u16string lowered_id = js_text::lower(result.id);
  // Any of the flags, either player id compared caseless, or a reference equal to kPlayerReference
  // marks the player as the target.
  result.targets_player = is_true(member(companion, "targetIsPlayer")) || is_true(member(combat, "targetIsPlayer")) ||
                          lowered_id == u"player" || lowered_id == u"skyrim:player" || result.ref == kPlayerReference;
  // Targeting the player counts as hostile only while the companion is in combat.
  result.hostile_to_player = is_true(member(companion, "isInCombat")) && result.targets_player;
  // With neither an id nor a reference there is no record and no actor, so the companion block
  // reports no combat target.
  if (result.id.empty() && !result.ref) return result;

  // Every other member of the combat object is kept as given.
  Json record = *combat;
  record["id"] = text_json(result.id);
  record["targetRefId"] = form_json(result.ref);
  record["kind"] = text_json(text_of(member(combat, "kind")));
  record["tags"] = words_to_json(merge_tag_words(member(combat, "tags"), {}));
  result.record = std::move(record);
  // The first nearby actor with the same identity wins.
  for (const Json& actor : nearby_actors) {
    if (same_identity(&actor, &*result.record)) {
      result.actor = &actor;
      return result;
    }
  }
  if (js_text::lower(text_of(member(&*result.record, "kind"))) == u"actor") result.actor = &*result.record;
  return result;
}

Json scene_block(const Json* raw, const Json* scene) {
  const std::u16string location = display_name(first_truthy({member(scene, "location"), member(raw, "location")}), u"");
  const std::u16string cell = display_name(first_truthy({member(scene, "cell"), member(raw, "cell")}), u"");
  // The cell can say it is interior even when the scene does not.
  const bool interior = is_true(member(scene, "isInterior")) || is_true(member_path(scene, "cell", "isInterior"));
  // Unlike the names above, the scene's member is used whenever it is present, even when it is
  // null, and only then does raw take over.
  const Json* location_place = find_member(scene, "location") ? member(scene, "location") : member(raw, "location");
  const Json* cell_place = find_member(scene, "cell") ? member(scene, "cell") : member(raw, "cell");
  const Json* time = find_member(scene, "time");

  Json block = Json::object();
  // Inside, the cell name replaces the location name, unless the cell has no name.
  block["location"] = text_json(interior && !cell.empty() ? cell : location);
  block["cell"] = text_json(cell);
  block["worldspace"] = text_json(display_name(member(scene, "worldspace"), u""));
  block["locationId"] = text_json(place_form_id(location_place, member(scene, "locationId")));
  block["cellId"] = text_json(place_form_id(cell_place, member(scene, "cellId")));
  block["worldspaceId"] = text_json(place_form_id(member(scene, "worldspace"), member(scene, "worldspaceId")));
  block["weather"] = text_json(weather_word(member(scene, "weather")));
  block["timeOfDay"] = text_json(text_of(first_present({member(time, "timeOfDay"), member(scene, "timeOfDay")})));
  // A time object wins even when it has no usable hour, which gives 0; without one, gameHours is
  // used if finite, else 0.
  block["gameHours"] =
      number_json(time != nullptr ? game_time(time) : finite_number(member(scene, "gameHours")).value_or(0));
  block["background"] = background_list(
      first_present({member(scene, "background"), member(scene, "ambiance"), member(raw, "background")}));
  block["isInterior"] = interior;
  block["danger"] = number_json(unit_interval_or(member(scene, "danger"), 0));
  return block;
}

Json quest_block(const Json* raw, const Json* quest) {
  // The quest section is tried before the snapshot's top-level quest members.
  const Json* selected = first_truthy({member(quest, "selected"), member(raw, "selectedQuest")});
  const Json* active = first_truthy({member(quest, "active"), member(raw, "activeQuest")});
  std::u16string status;
  // Completed is tested before failed, and both before any status string.
  if (is_true(member(quest, "completed"))) {
    status = u"completed";
  } else if (is_true(member(quest, "failed"))) {
    status = u"failed";
  } else {
    const bool underway = truthy(member(quest, "selected")) || non_empty_container(member(quest, "active"));
    // A given status is only lower-cased. Without one, the quest reads "active" when something is
    // selected or the active list is non-empty, and "none" otherwise.
    status = js_text::lower(js_text::string_or(member(quest, "status"), underway ? u"active" : u"none"));
  }
  Json block = Json::object();
  block["selected"] = selected != nullptr ? *selected : Json();
  block["active"] = active != nullptr ? *active : Json();
  block["status"] = text_json(status);
  block["transition"] = Json();
  // Transition members are always written empty here.
  block["transitions"] = Json::array();
  return block;
}

}  // namespace

Json normalize_snapshot(const Json& raw_value, double now) {
  // 1. The sections read as objects.
  const Json* raw = &as_object(&raw_value);
  const Json* player = &as_object(member(raw, "player"));
  const Json* companion = &as_object(member(raw, "companion"));
  const Json* body = &as_object(member(raw, "companionBody"));
  const Json* companion_inventory = &as_object(member(raw, "companionInventory"));
  const Json* attention = &as_object(first_truthy({member(companion, "attention"), member(raw, "companionAttention")}));
  // Body state overrides the companion's own member whenever the body names it, whatever its value.
  auto body_or_companion = [&](const char* name) {
    const Json* value = find_member(body, name);
    return value != nullptr ? value : member(companion, name);
  };

  // 2. Inventory and held object.
  const Json* inventory_source =
      find_member(raw, "companionInventory") ? member(raw, "companionInventory") : member(companion, "inventory");
  const HeldSource held = held_source(body, companion_inventory, companion);

  // 3. Sections, menus and dialogue.
  const Json* scene = &as_object(member(raw, "scene"));
  const Json* focus = &as_object(member(raw, "focus"));
  const Json* actors = &as_object(member(raw, "actors"));
  const Json* objects = &as_object(member(raw, "objects"));
  const Json* quest = &as_object(member(raw, "quest"));
  const Json* crime = &as_object(member(raw, "crime"));
  const Json menu = menu_state(member(raw, "ui"));
  // The dialogue block reads dialogueOpen from the menu block just built, so menu_state must run
  // first.
  const Json dialogue = dialogue_state(member(raw, "dialogue"), &menu);

  // 4. Suppressions and the context tags.
  std::vector<std::u16string> suppressions;
  // The snapshot's own suppressions come first in their given order; the derived ones are appended
  // and never repeat an existing entry.
  for (const Json& entry : as_array(member(raw, "suppressions"))) add_unique(suppressions, text_of(&entry));
  const bool dialogue_active = is_true(member(player, "isInDialogue")) || is_true(member(&menu, "dialogueOpen")) ||
                               is_true(member(&dialogue, "active"));
  // A dialogue shown through menus is not a menu: showingMenus counts only while no dialogue is
  // open.
  const bool menu_open = is_true(member(player, "isInMenu")) || is_true(member(&menu, "itemMenuOpen")) ||
                         is_true(member(&menu, "modalMenuOpen")) ||
                         (is_true(member(&menu, "showingMenus")) && !is_true(member(&menu, "dialogueOpen")));
  if (truthy(member(&menu, "gamePaused"))) add_unique(suppressions, u"game_paused");
  if (dialogue_active) add_unique(suppressions, u"player_dialogue");
  if (menu_open) add_unique(suppressions, u"menu");
  if (truthy(member(player, "isSneaking")) || truthy(member(companion, "isSneaking"))) {
    add_unique(suppressions, u"sneak_context");
  }

  // 5. Reference values and lists.
  const Json* look_target = first_truthy({member(focus, "lookTarget"), member(raw, "lookTarget")});
  const Json* look_surface = first_truthy({member(focus, "lookSurface"), member(raw, "lookSurface")});
  const Json* held_item =
      first_truthy({member(focus, "heldItem"), member(raw, "heldItem"), member(player, "heldItem")});
  // Pointing is taken when present even if falsy, and pointed_target reads it as given.
  const Json* pointing = first_present({member(focus, "pointing"), member(raw, "pointing")});
  const Json* hand_pointing = &as_object(member(focus, "handPointing"));
  const Json* player_hands = &as_object(member(player, "hands"));
  const Json& forward_targets = as_array(member(focus, "forwardTargets"));
  const Json& nearby_actors = as_array(first_truthy({member(actors, "nearby"), member(raw, "nearbyActors")}));
  const Json& attackers = as_array(member(actors, "recentAttackers"));
  const Json& nearby_objects = as_array(first_truthy({member(objects, "nearby"), member(raw, "nearbyObjects")}));
  const Json& guards = as_array(first_truthy({member(crime, "nearbyGuards"), member(raw, "nearbyGuards")}));

  // 6. The combat target.
  const Combat combat = read_combat(companion, body, nearby_actors);

  // 7. The current target.
  const bool retreating = is_true(member(body, "isRetreating")) || is_true(member(body, "isLowHealth")) ||
                          is_true(member(companion, "isRetreating")) || is_true(member(companion, "isLowHealth"));
  const Json* companion_target = member(companion, "currentTarget");
  const Json* current_target = nullptr;
  // While the companion is hostile to the player it has no current target. Otherwise its own
  // target wins, and when it is retreating without one, the combat actor is used.
  if (!combat.hostile_to_player) {
    if (truthy(companion_target)) {
      current_target = companion_target;
    } else if (retreating) {
      current_target = combat.actor;
    }
  }
  // True exactly when the current target came from the combat actor, so the distance is then taken
  // from the body's distance to its combat target.
  const bool distance_from_body = !truthy(companion_target) && retreating && combat.actor != nullptr;

  // 8. Every entity record of the snapshot, for the readers that merge records of one entity.
  std::vector<const Json*> records = {current_target,
                                      member(attention, "target"),
                                      look_target,
                                      look_surface,
                                      held_item,
                                      member(pointing, "target"),
                                      member_path(hand_pointing, "left", "target"),
                                      member_path(hand_pointing, "right", "target"),
                                      member_path(player_hands, "left", "grabbedItem"),
                                      member_path(player_hands, "left", "equippedItem"),
                                      member_path(player_hands, "right", "grabbedItem"),
                                      member_path(player_hands, "right", "equippedItem")};
  for (const Json* list : {&forward_targets, &nearby_actors, &attackers, &nearby_objects, &guards}) {
    for (const Json& entry : *list) records.push_back(&entry);
  }
  // Null and falsy entries are dropped, so the list holds only real records, singles first and
  // then the five lists.
  std::erase_if(records, [](const Json* entity) { return !truthy(entity); });
  const EntityList entities(std::move(records));

  // 9. Focus values.
  Json pointing_record = pointed_target(pointing, entities);
  Json hands = vr_hands(player_hands, entities);
  // With hands reported, the held item comes only from a single grabbed item, and the raw heldItem
  // is ignored even when hands hold nothing.
  Json grabbed = hands.is_null() ? Json() : single_grabbed_item(&hands);
  const Json* held_item_source = hands.is_null() ? held_item : (grabbed.is_null() ? nullptr : &grabbed);

  // An object's members are copied, not moved, when it grows, and the focus, actors and world blocks
  // hold every listed record: room for all their members up front.
  Json focus_block = Json::object();
  focus_block.get_ref<Json::object_t&>().reserve(6);
  if (look_target != nullptr) {
    // A record merged from every record of the same entity replaces the raw one when the list has
    // one.
    const std::optional<Json> merged = entities.merged_same(look_target);
    const Json* seen = merged ? &*merged : look_target;
    // The presentability test runs after merging, so a merged record can make a target
    // presentable.
    focus_block["lookTarget"] = is_presentable_entity(seen) ? normalize_entity(seen, u"entity") : Json();
  } else {
    focus_block["lookTarget"] = Json();
  }
  // The surface is neither merged nor filtered.
  focus_block["lookSurface"] = look_surface != nullptr ? normalize_entity(look_surface, u"environment") : Json();
  if (held_item_source != nullptr) {
    const std::optional<Json> merged = entities.merged_same(held_item_source);
    focus_block["heldItem"] = normalize_entity(merged ? &*merged : held_item_source, u"item");
  } else {
    focus_block["heldItem"] = Json();
  }
  Json forward = Json::array();
  for (const Json& entry : forward_targets) {
    const std::optional<Json> merged = entities.merged_same(&entry);
    const Json* seen = merged ? &*merged : &entry;
    // Forward targets are merged and filtered one by one; unpresentable ones are left out, not
    // nulled.
    if (is_presentable_entity(seen)) forward.push_back(normalize_entity(seen, u"entity"));
  }
  focus_block["forwardTargets"] = std::move(forward);
  focus_block["pointing"] = std::move(pointing_record);
  // handPointing is written only when the focus names a side, and each side only when it is named.
  if (find_member(hand_pointing, "left") || find_member(hand_pointing, "right")) {
    Json hand_records = Json::object();
    for (const char* side : {"left", "right"}) {
      if (const Json* hand = find_member(hand_pointing, side)) hand_records[side] = pointed_target(hand, entities);
    }
    focus_block["handPointing"] = std::move(hand_records);
  }

  // 10-11. The output, member by member.
  Json player_block = Json::object();
  player_block["name"] = text_json(text_of(member(player, "name")));
  player_block["race"] = text_json(text_of(member(player, "race")));
  player_block["sex"] = text_json(text_of(first_truthy({member(player, "sex"), member(player, "gender")})));
  const Json* player_target = member(player, "combatTarget");
  player_block["combatTargetEntityId"] = text_json(text_of(first_truthy(
      {member(player, "combatTargetEntityId"), member(player_target, "targetEntityId"), member(player_target, "id")})));
  player_block["combatTargetRefId"] = form_json(target_ref_id(first_present(
      {member(player, "combatTargetRefId"), member(player_target, "targetRefId"), member(player_target, "refId")})));
  // Health reads the percent member first and defaults to 1.
  player_block["health"] = number_json(
      unit_interval_or(first_present({member_path(player, "health", "percent"), member(player, "health")}), 1));
  // Level is written only when level_value yields one, so the member may be absent.
  if (const auto level = level_value(member(player, "level"))) player_block["level"] = number_json(*level);
  player_block["isSneaking"] = is_true(member(player, "isSneaking"));
  player_block["isInCombat"] = is_true(member(player, "isInCombat"));
  player_block["isInDialogue"] = dialogue_active;
  player_block["isInMenu"] = menu_open;
  player_block["isWeaponDrawn"] = is_true(member(player, "isWeaponDrawn"));
  player_block["forward"] = copy_if_truthy(member(player, "forward"));
  player_block["position"] = copy_if_truthy(member(player, "position"));
  // Hands are written only when vr_hands produced them.
  if (!hands.is_null()) player_block["hands"] = hands;

  // The combat id and reference are reported only when an actor was found or the companion is
  // hostile to the player.
  const bool tell_combat = combat.actor != nullptr || combat.hostile_to_player;
  Json companion_block = Json::object();
  companion_block["id"] = text_json(text_of(member(companion, "id")));
  companion_block["refId"] =
      text_json(text_of(first_truthy({member(companion, "refId"), member_path(companion, "game", "skyrim", "refId")})));
  companion_block["targetRefId"] = form_json(entity_ref_id(companion));
  companion_block["combatTargetEntityId"] = text_json(tell_combat ? combat.id : u"");
  companion_block["combatTargetRefId"] = tell_combat ? form_json(combat.ref) : Json();
  companion_block["health"] = number_json(
      unit_interval_or(first_present({member_path(companion, "health", "percent"), member(companion, "health")}), 1));
  if (const auto level = level_value(member(companion, "level"))) companion_block["level"] = number_json(*level);
  companion_block["mode"] = text_json(js_text::string_or(member(companion, "mode"), u"normal"));
  companion_block["bodyMode"] =
      text_json(text_of(find_member(body, "mode") ? member(body, "mode") : member(companion, "bodyMode")));
  companion_block["commandMode"] = number_or_null(member(companion, "commandMode"));
  // Following defaults to true: only an explicit false clears it.
  companion_block["isFollowing"] = !js_text::is_false(member(companion, "isFollowing"));
  companion_block["isWaiting"] = is_true(member(companion, "isWaiting"));
  companion_block["isSneaking"] = is_true(member(companion, "isSneaking"));
  companion_block["isInCombat"] = is_true(member(companion, "isInCombat"));
  companion_block["isHostile"] = is_true(member(companion, "isHostile"));
  companion_block["targetIsPlayer"] = combat.targets_player;
  companion_block["isHostileToPlayer"] = combat.hostile_to_player;
  companion_block["isInWater"] = is_true(member(companion, "isInWater"));
  // The body is passed as `second`, so its distance is preferred over the companion's.
  const std::optional<double> to_player = distance_to_player(companion, body);
  companion_block["distanceToPlayer"] = to_player ? number_json(*to_player) : Json();
  companion_block["recentlyHit"] = is_true(body_or_companion("recentlyHit"));
  companion_block["isLowHealth"] = is_true(body_or_companion("isLowHealth"));
  companion_block["isRetreating"] = is_true(body_or_companion("isRetreating"));
  companion_block["retreatReason"] = text_json(text_of(body_or_companion("retreatReason")));
  companion_block["combatTarget"] = combat.actor != nullptr ? normalize_entity(combat.actor, u"actor") : Json();
  companion_block["currentAction"] = text_json(
      text_of(find_member(body, "activeAction") ? member(body, "activeAction") : member(companion, "currentAction")));
  companion_block["currentTarget"] = current_target != nullptr ? normalize_entity(current_target, u"entity") : Json();
  // Follows the source of the current target.
  companion_block["distanceToTarget"] = number_or_null(distance_from_body ? member(body, "distanceToCombatTarget")
                                                                          : member(companion, "distanceToTarget"));
  companion_block["isRestrained"] = is_true(member(companion, "isRestrained"));
  companion_block["isKeepingOffset"] = is_true(member(companion, "isKeepingOffset"));
  companion_block["isSpeaking"] = is_true(member(companion, "isSpeaking"));
  companion_block["isListening"] = is_true(member(companion, "isListening"));
  companion_block["isAmbientAllowed"] = is_true(member(companion, "isAmbientAllowed"));
  companion_block["heldObject"] = held_object_block(held);
  companion_block["inventory"] = inventory_summary(inventory_source);
  companion_block["attention"] = attention_block(attention);

  // A missing or non-finite seq becomes 0, and a missing timestamp becomes `now`.
  const double seq = js_text::value_to_number(member(raw, "seq"));
  const double at = js_text::value_to_number(member(raw, "at"));
  Json world = Json::object();
  world.get_ref<Json::object_t&>().reserve(15);
  // 15 members in all, matching the reservation above.
  world["version"] = 1;
  world["gameId"] = text_json(json_wtext_or(member(raw, "gameId"), u"unknown"));
  world["seq"] = number_json(std::isfinite(seq) ? seq : 0);
  world["at"] = number_json(std::isfinite(at) ? at : now);
  world["scene"] = scene_block(raw, scene);
  world["player"] = std::move(player_block);
  world["companion"] = std::move(companion_block);
  world["focus"] = std::move(focus_block);
  Json actors_block = Json::object();
  actors_block.get_ref<Json::object_t&>().reserve(2);
  actors_block["nearby"] = entities_of(nearby_actors, "actor", true);
  actors_block["recentAttackers"] = entities_of(attackers, "actor", true);
  world["actors"] = std::move(actors_block);
  // Objects are filtered to presentable entries, like the actors.
  world["objects"] = {{"nearby", entities_of(nearby_objects, "object", true)}};
  world["quest"] = quest_block(raw, quest);
  Json crime_block = Json::object();
  crime_block["isTrespassing"] = is_true(member(crime, "isTrespassing"));
  crime_block["isObserved"] = is_true(member(crime, "isObserved"));
  crime_block["detectionRisk"] = number_json(unit_interval_or(member(crime, "detectionRisk"), 0));
  // Guards are listed unfiltered.
  crime_block["nearbyGuards"] = entities_of(guards, "actor", false);
  world["crime"] = std::move(crime_block);
  // The ui block is the menu block, copied rather than moved because its flags were read above.
  world["ui"] = menu;
  world["dialogue"] = dialogue;
  // The suppressions are written last, in the order they were collected.
  world["suppressions"] = words_to_json(suppressions);
  return world;
}

}  // namespace pimlet::game
