/*
 * Resolves an intent's target through stages tried in a fixed order. resolve gathers the requested
 * id first. It then tries a fetch of a base form, answered by the nearest placed copy, followed by
 * an explicitly named or carried target, which may be repaired through surface repair, identity
 * continuity, recent hostile grace or recent-target continuity. Only when both stages give no
 * answer does it dispatch on the hint's strategy and kind, ending with an empty "none" resolution.
 */
#include <string>

#include "game/world/attention_sources.h"
#include "game/world/entity_identity.h"
#include "game/world/entity_labels.h"
#include "game/world/entity_tests.h"
#include "game/world/held_referents.h"
#include "game/world/intent_tests.h"
#include "game/world/planner_orderings.h"
#include "game/world/resolution_records.h"
#include "game/world/resolver_strategies.h"
#include "game/world/resolver_words.h"
#include "game/world/target_continuity.h"
#include "game/world/target_resolver.h"
#include "game/world/value_accessors.h"
#include "game/world/world_facts.h"
#include "text/js_json.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

// Placed copies and alias matches rank above base-form matches and recent targets.
constexpr double placed_form_confidence = 0.96;
constexpr double alias_confidence = 0.96;
constexpr double base_form_confidence = 0.9;
constexpr double recent_target_confidence = 0.88;

const Json* member(const Json* value, const char* name) { return js_text::member(value, name); }
std::u16string text_of(const Json* value) { return js_text::string_or(value, u""); }

const js_text::Rule& fetched_form_rule() {
  // Anchored at both ends; group 1 is the hex part, one to eight hex digits.
  static const js_text::Rule rule = js_text::Rule::from_js(u"^skyrim:form:([0-9a-f]{1,8})$", true);
  return rule;
}

bool fetches(const std::u16string& action, const std::u16string& word) {
  return action == u"dog_fetch" || action == u"dog_pick_up" || word == u"fetch" || word == u"bring" ||
         word == u"retrieve" || word == u"pick_up" || word == u"pickup";
}

// The id is the first truthy of id, targetEntityId and refId, or an empty string when none is
// truthy.
std::string first_id_text(const Json* entity) {
  return js_text::utf16_to_utf8(text_of(
      js_text::first_truthy({member(entity, "id"), member(entity, "targetEntityId"), member(entity, "refId")})));
}

Json repair_report(const char* type, std::u16string_view original, std::u16string_view interpreted,
                   const std::string* target_id, std::u16string_view evidence, const Json& confidence) {
  Json repair = Json::object();
  repair["type"] = type;
  repair["original"] = js_text::utf16_to_utf8(original);
  repair["interpreted"] = js_text::utf16_to_utf8(interpreted);
  if (target_id != nullptr) repair["targetId"] = *target_id;
  repair["evidence"] = js_text::utf16_to_utf8(evidence);
  repair["confidence"] = confidence;
  return repair;
}

// Stage 1: a fetch naming a base form is answered from the placed copies of that form.
std::optional<Json> placed_base_form(TargetResolver& resolver, const Json* intent, const std::u16string& requested,
                                     const std::u16string& action, const std::u16string& word) {
  // Intents that do not fetch, or requests without the form pattern, give no answer so the next
  // stage runs.
  if (!fetches(action, word)) return std::nullopt;
  const js_text::Match match = fetched_form_rule().match(requested, 0);
  if (!match.matched) return std::nullopt;
  // The hex text goes into a probe object so that entity_base_id reads it as it would an entity's
  // baseId; if that read gives no number, the stage ends.
  Json probe = Json::object();
  probe["baseId"] = js_text::utf16_to_utf8(match.group(requested, 1));
  const FormNumber base = entity_base_id(&probe);
  if (!base) return std::nullopt;

  const Json* world = resolver.world_json();
  // The pool is ordered as the look target, then each forward target, then the nearby objects; the
  // first two groups are merged with live records and raised to their surface owner.
  std::vector<const Json*> pool = {
      surface_owner(resolver, merge_live_record(resolver, member_path(world, "focus", "lookTarget")))};
  for (const Json& forward : js_text::as_array(member_path(world, "focus", "forwardTargets"))) {
    pool.push_back(surface_owner(resolver, merge_live_record(resolver, &forward)));
  }
  for (const Json& object : js_text::as_array(member_path(world, "objects", "nearby"))) pool.push_back(&object);

  std::vector<const Json*> kept;
  for (const Json* entry : unique_entities(pool)) {
    // Entries whose own key still has the form prefix are skipped, so only placed references can
    // answer.
    if (!item_fits_intent(entry, intent) || skyrim_form_id_rule().test(entity_key(entry))) continue;
    if (entity_base_id(entry) == base) kept.push_back(entry);
  }
  // A stable sort keeps pool order among equal distances, so ties favour the look and forward
  // targets.
  std::stable_sort(kept.begin(), kept.end(), order_by_distance);
  // A fetch with no placed copy still ends resolution here, with a null target.
  if (kept.empty()) return make_resolution(nullptr, 0, u"baseFormNotPlaced", {});
  return make_resolution(kept.front(), placed_form_confidence, u"baseFormRef", {kept.front()});
}

// Stage 2: a target named by id, repaired when it is a surface or has gone stale.
std::optional<Json> explicit_target(TargetResolver& resolver, const Json* intent, const Json* carried,
                                    const std::u16string& requested) {
  const std::u16string target_key = entity_key(carried);
  const std::u16string lookup = requested.empty() ? target_key : requested;
  if (!lookup.empty()) {
    const Json* found = resolver.view().find(lookup);
    if (found == nullptr) found = read_target_refs(resolver.world_json(), lookup);
    if (found != nullptr) {
      Json record;
      // A target found in the view, or in the world's target refs, is answered through
      // surface_repair against all view entities, and the stale paths below are never tried.
      return surface_repair(resolver, record, found, resolver.view().entities(), intent);
    }
  }

  // The carried entity stands as the stale target only when it has a key and either nothing was
  // requested or it answers to the requested id; otherwise the remembered copy is used.
  const bool use_carried = !target_key.empty() && (requested.empty() || entity_has_id(carried, requested));
  const Json* remembered = nullptr;
  if (!requested.empty()) {
    // The view may trim its memory on a later read; the resolver keeps its own copy.
    if (const Json* seen = resolver.view().find_remembered(requested)) remembered = resolver.store(*seen);
  }
  const Json* stale = use_carried ? carried : remembered;
  if (stale == nullptr) return std::nullopt;

  Json first;
  surface_repair(resolver, first, stale, {}, intent);
  // If surface repair changed the target, that is the answer; only an unchanged target goes on to
  // identity continuity.
  if (first["target"] != *stale) return first;

  IdentityReplacements found;
  identity_continuity(resolver, found, stale, intent);
  const std::vector<const Json*>& replacements = found.replacements;
  if (replacements.size() == 1) {
    const Json* replacement = replacements.front();
    const double confidence = found.evidence == u"identity_alias" ? alias_confidence : base_form_confidence;
    Json record = make_resolution(replacement, confidence, u"targetEntityId", {replacement, stale});
    const std::string target_id = first_id_text(replacement);
    record["repair"] = repair_report("stale_target_identity_remap", lookup, entity_name_or_id(replacement), &target_id,
                                     found.evidence, confidence);
    return record;
  }
  if (replacements.size() > 1) {
    Json record = make_resolution(nullptr, 0, u"targetEntityId", replacements);
    record["ambiguous"] = true;
    record["ambiguity"] = make_ambiguity(replacements, u"multiple_live_identity_replacements");
    // Evidence is prefixed, so identity_alias becomes ambiguous_identity_alias.
    record["repair"] =
        repair_report("stale_target_identity_remap", lookup, u"", nullptr, u"ambiguous_" + found.evidence, 0);
    return record;
  }

  const std::u16string source = text_of(member(intent, "source"));
  // For these sources the stale target is kept as surface repair leaves it, instead of being
  // reported as unresolved.
  if (source == u"active_plan_trigger" || source == u"food_far_throw") {
    Json record;
    return surface_repair(resolver, record, stale, {}, intent);
  }
  // Grace applies only to a remembered target of an attack intent, and is used only if the record
  // names the recentHostileGrace strategy.
  if (stale == remembered && is_attack_intent(intent)) {
    Json grace = recent_hostile_grace(resolver, lookup);
    if (grace.is_object() && grace["strategy"] == "recentHostileGrace") return grace;
  }
  // A remembered item that fits the intent is kept at 0.88 unless its reachable member reads as
  // false.
  if (remembered != nullptr && stale == remembered && is_item_intent(intent) && item_fits_intent(remembered, intent) &&
      !js_text::is_false(member(remembered, "reachable"))) {
    Json record = make_resolution(remembered, recent_target_confidence, u"recentTargetId", {remembered});
    const std::string target_id = first_id_text(remembered);
    record["repair"] = repair_report("recent_target_continuity", lookup, entity_name_or_id(remembered), &target_id,
                                     u"fresh_recent_object", recent_target_confidence);
    return record;
  }
  // Nothing matched, yet a record is still returned, so none of the hint strategies below runs.
  Json record = make_resolution(nullptr, 0, u"targetEntityId", {});
  record["repair"] =
      repair_report("stale_target_identity_remap", lookup, u"", nullptr, u"no_current_identity_replacement", 0);
  return record;
}

}  // namespace

Json TargetResolver::resolve(const Json& intent_value) {
  const Json* intent = &intent_value;
  const Json* hint_member = member(intent, "targetHint");
  const Json empty_object = Json::object();
  // Substituting an empty object keeps ResolveInput's rule that hint is never null.
  const Json* hint = hint_member != nullptr ? hint_member : &empty_object;
  const Json* arguments = member(intent, "actionArguments");
  const Json* carried_member = member(arguments, "targetEntity");
  const Json* carried = carried_member != nullptr && carried_member->is_object() ? carried_member : &empty_object;
  // The hint fields are checked first, then actionArguments.targetId, then the intent's own
  // fields; the first truthy one wins.
  const std::u16string requested =
      text_of(js_text::first_truthy({member(hint, "targetEntityId"), member(hint, "entityId"), member(hint, "targetId"),
                                     member(arguments, "targetId"), member(intent, "targetEntityId"),
                                     member(intent, "entityId"), member(intent, "targetId")}));
  const std::u16string action = lowered_text(member(intent, "action"));
  const std::u16string word = lowered_text(member(intent, "intent"));

  // A fetch with a parseable form id is answered here and never reaches explicit_target.
  if (std::optional<Json> record = placed_base_form(*this, intent, requested, action, word)) return std::move(*record);
  if (std::optional<Json> record = explicit_target(*this, intent, carried, requested)) return std::move(*record);

  ResolveInput in;
  in.intent = intent;
  in.hint = hint;
  in.kind = lowered_text(member(hint, "kind"));
  in.strategy = text_of(member(hint, "strategy"));
  const std::u16string& strategy = in.strategy;

  // An explicit attack that leaves its referent to context goes to the attack ladder before any
  // strategy check, unless the hint kind is pronoun.
  if (is_explicit_attack(intent) && leaves_referent_to_context(hint) && in.kind != u"pronoun") {
    return attack_ladder(*this, in);
  }
  if (strategy == u"lookTarget") return look_target_strategy(*this, in);
  if (strategy == u"pointing") return pointing_strategy(*this, in);
  if (strategy == u"lookTarget_or_forward_direction") {
    // If the deictic ladder finds nothing, dispatch continues below, where the kind may still pick
    // a strategy.
    if (std::optional<Json> record = deictic_ladder(*this, in)) return std::move(*record);
  }
  if (strategy == u"heldItem") return held_item_strategy(*this, in);
  if (strategy == u"leftHeldItem" || strategy == u"rightHeldItem") return hand_item_strategy(*this, in);
  // Strategy checks come before kind checks; for example, kind pronoun with strategy pointing
  // still goes to pointing.
  if (strategy == u"discourseTarget_or_lookTarget" || in.kind == u"pronoun") return discourse_referent(*this, in);
  if (strategy == u"selectedQuest") return quest_knowledge(*this);
  if (strategy == u"nearbyEntities" || in.kind == u"entity") return named_entities(*this, in);
  if (strategy == u"nearbyActors" || in.kind == u"role") return named_actors(*this, in);
  return make_resolution(nullptr, 0, u"none", {});
}

}  // namespace pimlet::game
