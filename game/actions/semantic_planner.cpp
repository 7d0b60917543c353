/*
 * Turns one intent into at most one catalogue action step. plan_semantic_action resolves the
 * target first, then picks an action in a fixed order: the intent's named action, then set_mode,
 * engage or protect, then bite or a lookup by name, and it turns a chase at a non-actor into
 * go_to. Later passes may rewrite the resolution: cover and protect fill in a threat, a bare
 * attack command recovers a live target, and a required target can fall back to an implicit attack
 * target. An unresolved or risky target sets needs_clarification before the policies run. Only a
 * policy-free decision is validated, and a passing validation adds the single step.
 */
#include "game/actions/semantic_planner.h"

#include <optional>

#include "game/actions/attack_evidence.h"
#include "game/actions/catalog_lookup.h"
#include "game/actions/command_policies.h"
#include "game/actions/semantic_validation.h"
#include "game/actions/threat_scoring.h"
#include "game/world/entity_tests.h"
#include "game/world/target_resolver.h"
#include "game/world/world_view.h"
#include "text/js_json.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

using js_text::member;

std::u16string text_of(const Json* value) { return js_text::string_or(value, u""); }

// The name comes first, then the id; an entity with neither is called "the threat".
std::u16string display_name(const Json* entity) {
  const std::u16string name = text_of(js_text::first_truthy({member(entity, "name"), member(entity, "id")}));
  return name.empty() ? std::u16string(u"the threat") : name;
}

// A falsy target counts as none, so later checks only compare with nullptr.
const Json* target_of(const Json& resolution) {
  const Json* target = member(&resolution, "target");
  return js_text::truthy(target) ? target : nullptr;
}

const Json* by_id_or_semantic(const ActionCatalog& catalog, std::u16string_view id, std::u16string_view semantic) {
  const Json* entry = find_catalog_action_by_id(catalog, id);
  return entry != nullptr ? entry : find_catalog_action_by_semantic(catalog, semantic);
}

std::string id_text_of(const Json* entry) { return js_text::to_utf8(text_of(member(entry, "id"))); }

}  // namespace

void set_resolved_target(Json& resolution, const Json* entity, std::string_view strategy, double confidence) {
  // A non-object resolution is replaced by an empty object, so the keyed writes below have an
  // object to write into.
  if (!resolution.is_object()) resolution = Json::object();
  resolution["target"] = entity != nullptr ? *entity : Json(nullptr);
  resolution["strategy"] = strategy;
  resolution["confidence"] = confidence;
}

ActionDecision plan_semantic_action(const Json& intent, WorldView& view, const ActionCatalog& catalog) {
  TargetResolver resolver(view);
  Json resolution = resolver.resolve(intent);
  if (!resolution.is_object()) resolution = Json::object();
  const Json* world = &view.world;

  const Json* action = nullptr;
  std::string id;
  // The intent's own action comes first. id keeps the given text even when the catalogue has no
  // such entry, and that non-empty id later blocks the lookup by name.
  if (const Json* named = member(&intent, "action"); js_text::truthy(named)) {
    id = js_text::to_utf8(text_of(named));
    action = resolve_catalog_action(catalog, named);
    if (action != nullptr) id = id_text_of(action);
  }

  ActionDecision decision;
  decision.policy = nullptr;
  decision.validation = nullptr;
  decision.reason = text_of(member(&intent, "reason"));
  const std::u16string name = text_of(member(&intent, "intent"));

  // special_found marks an action chosen before the threat check; only such actions get the
  // cover-player fix-up below.
  bool special_found = action != nullptr;
  if (action == nullptr) {
    if (name == u"set_mode") {
      action = find_mode_change_action(catalog, member(&intent, "mode"));
    } else if (name == u"engage") {
      action = find_engagement_action(catalog, entity_kind_word(target_of(resolution)));
      if (action == nullptr) {
        decision.needs_clarification = true;
        decision.reason = u"engage target could not be classified";
      }
    } else if (name == u"protect") {
      const std::optional<ThreatPick> threat = pick_top_threat(world);
      if (!threat) {
        decision.reason = u"no live threat in sight; reassure the player";
      } else {
        // The dog falls back below 35 percent health and covers the player below 50 percent. With
        // the dog at 0.3 and the player at 0.4, come_here wins because the dog is checked first.
        const bool dog_wounded = health_fraction(member(member(world, "companion"), "health"), 1) < 0.35;
        const bool player_wounded = health_fraction(member(member(world, "player"), "health"), 1) < 0.5;
        action = dog_wounded      ? by_id_or_semantic(catalog, u"dog_come_here", u"come_here")
                 : player_wounded ? by_id_or_semantic(catalog, u"dog_cover_player", u"protect")
                                  : by_id_or_semantic(catalog, u"dog_attack", u"attack");
        if (action != nullptr) {
          id = id_text_of(action);
          // Falling back has no target, so the threat appears only in the reason.
          if (id == "dog_come_here") {
            set_resolved_target(resolution, nullptr, "self_preservation", 0.9);
          } else {
            set_resolved_target(resolution, threat->entity, "nearbyActors", 0.9);
          }
          decision.reason = (dog_wounded      ? u"wounded dog falling back from "
                             : player_wounded ? u"covering the wounded player from "
                                              : u"protecting the player from ") +
                            threat->name;
        }
      }
    }
    if (action != nullptr) {
      id = id_text_of(action);
      special_found = true;
    }
  }

  bool threat_search_failed = false;
  // A cover action with no resolved target borrows the top threat. Without a threat the action is
  // dropped, and the flag stops the lookup by name from choosing it again.
  if (special_found && text_of(member(action, "id")) == u"dog_cover_player" && target_of(resolution) == nullptr) {
    if (const std::optional<ThreatPick> threat = pick_top_threat(world)) {
      set_resolved_target(resolution, threat->entity, "nearbyActors", 0.9);
      decision.reason = u"covering the player from " + threat->name;
    } else {
      id.clear();
      action = nullptr;
      decision.reason = u"no live threat in sight; reassure the player";
      threat_search_failed = true;
    }
  }

  // Bite becomes attack for an actor-like target and eat otherwise, unless the intent declines the
  // action.
  if (action == nullptr && name == u"bite" && !intent_declines_action(&intent)) {
    action = find_catalog_action_by_semantic(catalog, is_actor_like(target_of(resolution)) ? u"attack" : u"eat");
    if (action != nullptr) id = id_text_of(action);
  }
  if (action == nullptr && id.empty() && !threat_search_failed && intent_maps_by_name(&intent)) {
    action = find_catalog_action_by_semantic(catalog, name);
    id = action != nullptr ? id_text_of(action) : std::string();
  }

  // A chase only fits an actor. A known non-actor kind switches to the catalogue's go_to action
  // when one exists, while an empty kind keeps the chase.
  if (text_of(member(action, "semantic")) == u"chase") {
    const std::u16string kind = js_text::lower(text_of(member(target_of(resolution), "kind")));
    if (!kind.empty() && kind != u"actor") {
      if (const Json* go_to = find_catalog_action_by_semantic(catalog, u"go_to")) {
        action = go_to;
        id = id_text_of(go_to);
        decision.reason = u"a chase at a non-actor becomes movement";
      }
    }
  }

  const Json* hint = member(&intent, "targetHint");
  // Only a player's bare "attack" command that landed on dog_attack with no target and no hint
  // (kind empty or "none") is repaired. Internal sources are left as they are.
  if (text_of(member(action, "id")) == u"dog_attack" && target_of(resolution) == nullptr &&
      text_of(member(&intent, "kind")) == u"command" && js_text::lower(name) == u"attack" &&
      !is_internal_source(&intent)) {
    const std::u16string hint_kind = js_text::lower(text_of(member(hint, "kind")));
    if (hint_kind.empty() || hint_kind == u"none") {
      std::optional<Json> recovered;
      // The player's current combat target is tried first. It is resolved again through a built
      // dog_attack intent that names it by entity id, and it counts only when it is a live
      // hostile.
      const std::u16string combat_target = text_of(member(member(world, "player"), "combatTargetEntityId"));
      if (!combat_target.empty()) {
        std::u16string source = text_of(member(&intent, "source"));
        if (source.empty()) source = u"targetless_attack";
        Json recovery = Json::object();
        recovery["kind"] = "command";
        recovery["intent"] = "attack";
        recovery["action"] = "dog_attack";
        recovery["actionArguments"] = {{"targetId", js_text::to_utf8(combat_target)}};
        recovery["targetHint"] = {{"text", nullptr}, {"kind", "none"}, {"strategy", "targetEntityId"}};
        recovery["source"] = js_text::to_utf8(source);
        const Json recovered_resolution = resolver.resolve(recovery);
        const Json* found = member(&recovered_resolution, "target");
        if (js_text::truthy(found) && is_live_hostile_target(found, world)) recovered = *found;
      }
      if (!recovered) {
        // Otherwise a nearby hostile is accepted only when it is the only one, so two hostiles
        // leave the target empty.
        const std::vector<const Json*> hostiles = nearby_hostiles(world);
        if (hostiles.size() == 1 && is_live_hostile_target(hostiles.front(), world)) recovered = *hostiles.front();
      }
      if (recovered) {
        set_resolved_target(resolution, &*recovered, "attackTargetRecovery", 0.85);
        // A recovered target clears the resolver's ambiguity so that later ambiguity checks do not
        // ask about it.
        resolution["ambiguous"] = false;
        resolution["ambiguity"] = nullptr;
        decision.reason = u"attacking " + display_name(&*recovered) + u", the clearest live threat";
      }
    }
  }

  // A required target that is still missing falls back to implicit_attack_target; when there is
  // none, the player is asked.
  if (js_text::is_true(member(target_parameter(action), "required")) && target_of(resolution) == nullptr) {
    if (const Json* implicit = implicit_attack_target(js_text::to_utf16(id), &intent, world)) {
      const Json copy = *implicit;
      set_resolved_target(resolution, &copy, "nearbyActors", 0.9);
      decision.reason = u"attacking " + display_name(&copy) + u", the clearest live threat";
    } else {
      decision.needs_clarification = true;
      decision.reason = u"target required but unresolved";
    }
  }

  // This covers actions whose target is optional but must resolve when named. A hint naming an
  // entity or role that found nothing asks the player instead of acting without a target.
  if (js_text::is_true(member(action, "namedTargetMustResolve")) && !decision.needs_clarification &&
      target_of(resolution) == nullptr && !text_of(member(hint, "text")).empty()) {
    const std::u16string hint_kind = text_of(member(hint, "kind"));
    if (hint_kind == u"entity" || hint_kind == u"role") {
      decision.needs_clarification = true;
      decision.reason = u"named target unresolved for optional-target action";
    }
  }

  // dog_use is checked for risky ambiguity even when its target is not required.
  if ((requires_target(action) || id == "dog_use") && !decision.needs_clarification) {
    const std::u16string objection = risky_target_ambiguity(id, &resolution);
    if (!objection.empty()) {
      decision.needs_clarification = true;
      decision.reason = objection;
    }
  }

  if (!id.empty() && !decision.needs_clarification) {
    // When no catalogue entry was chosen, the id is looked up again for the policy check.
    const Json* entry = action != nullptr ? action : find_catalog_action_by_id(catalog, js_text::to_utf16(id));
    decision.policy = check_command_policies(entry, target_of(resolution));
  }

  // A null policy means no objection, and only then is the action validated against the attack
  // evidence.
  if (!id.empty() && !decision.needs_clarification && decision.policy.is_null()) {
    const Json evidence = attack_evidence(js_text::to_utf16(id), &intent, &resolution, world);
    decision.validation =
        validate_semantic_action(action, id, target_of(resolution), member(&intent, "actionArguments"), &evidence,
                                 named_target_text(&intent), world);
    if (js_text::is_true(member(&decision.validation, "ok"))) {
      const std::u16string semantic = text_of(member(action, "semantic"));
      // Giving and dropping act on the companion's inventory. The resolution is rewritten to the
      // carried item that validation picked, or to a name-only target at 0.8 confidence when none
      // was found.
      if (semantic == u"give_item" || semantic == u"drop_object") {
        const Json* item = member(&decision.validation, "target");
        const bool found = js_text::truthy(item);
        const Json carried = found ? *item : Json(nullptr);
        set_resolved_target(resolution, found ? &carried : nullptr, found ? "companionInventory" : "companionInventoryName",
                            found ? 1.0 : 0.8);
        resolution["candidates"] = found ? Json::array({carried}) : Json::array();
        resolution["ambiguous"] = false;
        resolution["ambiguity"] = nullptr;
        resolution["repair"] = nullptr;
      }
      // The step carries the validated arguments, not the intent's raw ones.
      decision.steps.push_back({{"id", id}, {"arguments", decision.validation["arguments"]}});
    } else {
      decision.reason = text_of(member(&decision.validation, "reason"));
    }
  }

  // The resolution is returned even when no step was added, so the caller can see what was
  // targeted.
  decision.target = std::move(resolution);
  decision.action_id = id;
  return decision;
}

}  // namespace pimlet::game
