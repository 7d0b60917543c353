/*
 * Repairs a target that has already been chosen, in two ways. surface_repair swaps a surface id
 * for the entity that owns it. Failing that, for an item command on a surface, it picks the
 * nearest item in view with the same base id, or else the same name. It writes the result as a
 * resolution record. identity_continuity filters the resolver's attention candidates by kind and
 * intent and keeps one candidate per shared id alias. It returns those that share an alias with
 * the stale entity, or, failing that, those with the same base form.
 */
#include "game/world/target_continuity.h"

#include <algorithm>

#include "game/world/attention_sources.h"
#include "game/world/entity_identity.h"
#include "game/world/entity_tests.h"
#include "game/world/intent_tests.h"
#include "game/world/named_referents.h"
#include "game/world/planner_orderings.h"
#include "game/world/resolution_records.h"
#include "game/world/resolver_words.h"
#include "game/world/value_accessors.h"
#include "game/world/world_facts.h"
#include "text/js_json.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

// Both branches of surface_repair give this same confidence, whether or not anything was replaced.
constexpr double repair_confidence = 0.96;

const Json* member(const Json* value, const char* name) { return js_text::member(value, name); }

// An empty key here means neither baseId field is truthy, and then surface_repair skips base
// matching altogether.
std::u16string base_key(const Json* entity) {
  return lowered_text(
      js_text::first_truthy({member(entity, "baseId"), member_path(entity, "game", "skyrim", "baseId")}));
}

// The first truthy of name, baseName, id and refId, lower-cased, so that an entity without a name
// still compares by its id.
std::u16string name_key(const Json* entity) {
  return lowered_text(js_text::first_truthy(
      {member(entity, "name"), member(entity, "baseName"), member(entity, "id"), member(entity, "refId")}));
}

// Empty aliases are dropped, so two entities never count as the same thing through a shared empty
// form.
std::vector<std::u16string> lowered_forms(const Json* entity) {
  std::vector<std::u16string> forms;
  for (const std::u16string& alias : entity_id_aliases(entity)) {
    if (!alias.empty()) forms.push_back(js_text::lower(alias));
  }
  return forms;
}

// Plain linear search over both lists; an empty forms list always gives false.
bool shares_any(const std::vector<std::u16string>& forms, const std::vector<std::u16string>& set) {
  return std::any_of(forms.begin(), forms.end(),
                     [&](const std::u16string& form) { return std::find(set.begin(), set.end(), form) != set.end(); });
}

}  // namespace

Json& surface_repair(TargetResolver& resolver, Json& record, const Json* target, const std::vector<const Json*>& extra,
                     const Json* intent) {
  const Json* owner = surface_owner(resolver, target);
  const Json* chosen = nullptr;
  std::u16string_view strategy = u"targetEntityId";
  // When surface_owner returns something other than the target itself, the target was a surface
  // standing for that owner. The owner is taken with no further search.
  if (owner != target) {
    chosen = owner;
    strategy = u"surfaceEntityRepair";
  } else if (is_item_intent(intent) && is_surface_entity(target)) {
    const Json* world = resolver.world_json();
    // The pool order is the look target, then the forward targets, nearby objects and extra
    // entries. Ties in distance later keep this order.
    std::vector<const Json*> pool = {member_path(world, "focus", "lookTarget")};
    for (const Json& forward : js_text::as_array(member_path(world, "focus", "forwardTargets")))
      pool.push_back(&forward);
    for (const Json& object : js_text::as_array(member_path(world, "objects", "nearby"))) pool.push_back(&object);
    pool.insert(pool.end(), extra.begin(), extra.end());

    std::vector<const Json*> fitting;
    // Each pool entry is first mapped to its owner, so a pointed surface in the pool is tested as
    // the item it belongs to.
    for (const Json* entry : unique_entities(pool)) {
      const Json* item = surface_owner(resolver, entry);
      if (item_fits_intent(item, intent)) fitting.push_back(item);
    }
    std::vector<const Json*> matches;
    if (const std::u16string base = base_key(target); !base.empty()) {
      for (const Json* item : fitting) {
        if (base_key(item) == base) matches.push_back(item);
      }
    }
    // Name matching runs only when base matching found nothing. For example, a target with baseId
    // "X" and one nearby item of that base never reaches the name pass.
    if (const std::u16string name = name_key(target); matches.empty() && !name.empty()) {
      for (const Json* item : fitting) {
        if (name_key(item) == name) matches.push_back(item);
      }
    }
    // stable_sort leaves entries that compare equal under order_by_distance in pool order, so the
    // look target wins a tie.
    std::stable_sort(matches.begin(), matches.end(), order_by_distance);
    if (!matches.empty()) {
      chosen = matches.front();
      strategy = u"surfaceObjectRepair";
    }
  }

  // With a repair, the candidates are the chosen entity first and then the target. Without one,
  // the record names the target alone, and the strategy stays "targetEntityId".
  if (chosen != nullptr) {
    record = make_resolution(chosen, repair_confidence, strategy, {chosen, target});
  } else {
    record = make_resolution(target, repair_confidence, strategy, {target});
  }
  return record;
}

IdentityReplacements& identity_continuity(TargetResolver& resolver, IdentityReplacements& result, const Json* stale,
                                          const Json* intent) {
  // In combat only actors pass, and only an explicit false isAlive removes an actor; a missing
  // isAlive keeps it.
  const bool fights = is_attack_intent(intent) || is_protect_intent(intent);
  const bool takes_item = is_item_intent(intent);
  const std::u16string stale_kind = referent_kind(stale);

  std::vector<const Json*> kept;
  std::vector<std::u16string> kept_forms;
  for (const Json* candidate : attention_candidates(resolver)) {
    const std::u16string kind = referent_kind(candidate);
    // An empty kind on either side acts as a wildcard. A stale "actor" keeps candidates of kind
    // "actor" or of no kind, and skips kind "object".
    if (!(kind == stale_kind || kind.empty() || stale_kind.empty())) continue;
    if (!target_fits_intent(candidate, intent)) continue;
    if (fights) {
      if (kind != u"actor" || js_text::is_false(member(candidate, "isAlive"))) continue;
    } else if (takes_item && !item_fits_intent(candidate, intent)) {
      continue;
    }
    // For item commands, a candidate whose entity key passes skyrim_form_id_rule is not kept.
    if (takes_item && skyrim_form_id_rule().test(entity_key(candidate))) continue;
    const std::vector<std::u16string> forms = lowered_forms(candidate);
    // The first candidate in attention order wins. A later one sharing any alias with a kept
    // candidate is dropped, so one entity never appears twice under different id forms.
    if (shares_any(forms, kept_forms)) continue;
    kept_forms.insert(kept_forms.end(), forms.begin(), forms.end());
    kept.push_back(candidate);
  }

  // Both fields are reset because the caller's result object may hold an earlier call's answer.
  // evidence stays empty unless one of the passes below finds something.
  result.replacements.clear();
  result.evidence.clear();
  const std::vector<std::u16string> stale_forms = lowered_forms(stale);
  for (const Json* candidate : kept) {
    if (shares_any(lowered_forms(candidate), stale_forms)) result.replacements.push_back(candidate);
  }
  // Alias matches end the search; the base-form pass runs only when no kept candidate shares an
  // alias with the stale entity.
  if (!result.replacements.empty()) {
    result.evidence = u"identity_alias";
    return result;
  }
  // The base pass runs only when the stale entity's base id tests true.
  if (const FormNumber base = entity_base_id(stale)) {
    for (const Json* candidate : kept) {
      if (entity_base_id(candidate) == base) result.replacements.push_back(candidate);
    }
    if (!result.replacements.empty()) result.evidence = u"same_base_form";
  }
  return result;
}

}  // namespace pimlet::game
