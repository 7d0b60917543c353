/*
 * Picks the entity or place a command points at, from the world JSON's "focus" block (lookTarget,
 * lookSurface, pointing, forwardTargets, heldItem) and the player's hands. Each public strategy
 * pulls candidates through the attention_sources helpers, keeps those that target_fits_intent
 * accepts, and builds its answer with make_resolution, using a fixed confidence and a strategy
 * name. attack_ladder and deictic_ladder try their sources in a fixed order, and the first hit
 * wins. Several results also carry a rejectedTarget, which is the first candidate that failed the
 * intent test. deictic_ladder returns no value when none of its sources applies. Surfaces
 * rewritten here are kept by resolver.store, so the returned pointers stay valid.
 */
#include <algorithm>
#include <cmath>
#include <string>

#include "game/world/attention_sources.h"
#include "game/world/entity_identity.h"
#include "game/world/entity_labels.h"
#include "game/world/entity_tests.h"
#include "game/world/intent_tests.h"
#include "game/world/named_referents.h"
#include "game/world/resolution_records.h"
#include "game/world/resolver_strategies.h"
#include "game/world/resolver_words.h"
#include "game/world/value_accessors.h"
#include "game/world/world_facts.h"
#include "text/js_json.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

// These confidences are fixed per source. pointing_cap bounds whatever the pointing read reports,
// so a read of 0.95 is written as 0.82 and a read of 0.6 stays 0.6.
constexpr double look_confidence = 0.93;
constexpr double pointing_cap = 0.82;
constexpr double surface_fallback_confidence = 0.78;
constexpr double thrown_confidence = 0.85;
constexpr double forward_confidence = 0.72;
constexpr double book_confidence = 0.82;
constexpr double combat_confidence = 0.9;
constexpr double antecedent_confidence = 0.8;
constexpr double nearby_actor_confidence = 0.76;
constexpr double held_confidence = 0.9;
constexpr double hand_confidence = 0.92;
// A surface nearer than this is "here", not "over there".
constexpr double far_surface_units = 150;
// The number of leading UTF-16 units cut from an id that vr_point_id_rule matches, before the rest
// is appended to "surface:vr-point:".
constexpr std::size_t vr_point_prefix_units = 9;

const Json* member(const Json* value, const char* name) { return js_text::member(value, name); }
std::u16string text_of(const Json* value) { return js_text::string_or(value, u""); }
const Json* focus_member(TargetResolver& resolver, const char* name) {
  return member_path(resolver.world_json(), "focus", name);
}

// Always sets "rejectedTarget", to JSON null when nothing was rejected, so readers of the record
// find the key either way.
Json with_rejected(Json record, const Json* rejected) {
  record["rejectedTarget"] = rejected != nullptr ? *rejected : Json(nullptr);
  return record;
}

// The surface's own confidence, else the fallback. The planner world writes 0 for a surface that came
// without one, and a chosen surface reported at 0 would read as nothing chosen, so 0 counts as none too.
double confidence_or(const Json* value, double fallback) {
  const double confidence = js_text::value_to_number(member(value, "confidence"));
  return std::isfinite(confidence) && confidence > 0 ? confidence : fallback;
}

// Built once on first use. The \b anchors make only the whole words "there" and "yonder" count, so
// "thereafter" does not.
const js_text::Rule& far_word_rule() {
  static const js_text::Rule rule = js_text::Rule::from_js(uR"(\b(?:there|yonder)\b)", true);
  return rule;
}

const js_text::Rule& here_word_rule() {
  static const js_text::Rule rule = js_text::Rule::from_js(uR"(\bhere\b)", true);
  return rule;
}

// The live record is merged first. surface_owner then sees the merged record and maps a surface id
// to the entity that owns it.
const Json* live_form(TargetResolver& resolver, const Json* entity) {
  return surface_owner(resolver, merge_live_record(resolver, entity));
}

}  // namespace

// Yields nothing when lookTarget is falsy or is the companion, so the companion is never its own
// look target.
const Json* live_look_target(TargetResolver& resolver) {
  const Json* look = focus_member(resolver, "lookTarget");
  if (!js_text::truthy(look) || is_companion_entity(resolver, look)) return nullptr;
  return live_form(resolver, look);
}

// The order runs: a living look target, the pointed entity, then a pointed or looked-at surface.
// Deictic or explicitly targeted requests stop there. After that come the player's combat target,
// a named living actor, the nearest hostile nearby actor, and finally an empty
// "implicitAttackTarget" record.
Json attack_ladder(TargetResolver& resolver, const ResolveInput& in) {
  const bool kind_none = in.kind == u"none";
  const bool wants_pointing =
      kind_none || in.strategy == u"pointing" || in.strategy == u"lookTarget_or_forward_direction";
  // With strategy "pointing", the look target is skipped even if it is a living actor.
  if (in.strategy != u"pointing") {
    const Json* look = live_look_target(resolver);
    if (is_living_actor(look)) return make_resolution(look, look_confidence, u"lookTarget", {look});
  }

  std::optional<PointingRead> pointing;
  if (wants_pointing) pointing = read_pointing(resolver, focus_member(resolver, "pointing"));
  const Json* pointed = pointing ? pointing->entity : nullptr;
  // When kind is "none", a pointed entity counts only if it is living. Pointing at a crate then
  // falls through to the combat target.
  if (pointed != nullptr && !(kind_none && !is_living_actor(pointed))) {
    return make_resolution(pointed, std::min(pointing_cap, pointing->confidence), u"pointing", {pointed});
  }
  // Surfaces are tried only when no entity was pointed at and kind is not "none". The pointing
  // surface comes first, then lookSurface, but lookSurface is used only when the pointing record
  // is unstructured.
  if (pointed == nullptr && !kind_none) {
    const Json* place = nullptr;
    if (pointing && pointing->surface != nullptr) {
      place = pointing->surface;
    } else if (pointing && !pointing->structured) {
      place = focus_member(resolver, "lookSurface");
    }
    // place is non-null only when a pointing read exists, so the read's confidence is available
    // here. A surface keeps its confidence uncapped.
    if (js_text::truthy(place)) return make_resolution(place, pointing->confidence, u"pointing", {place});
    // A structured pointing that yielded nothing usable ends in an empty "pointing" record instead
    // of moving on to combat or nearby actors.
    if (wants_pointing && pointing && pointing->structured) return make_resolution(nullptr, 0, u"pointing", {});
  }
  // These requests end with an empty record under the requested strategy name, so they never pick
  // up a combat or bystander target.
  if (in.kind == u"deictic" || in.strategy == u"pointing" || in.strategy == u"lookTarget") {
    return make_resolution(nullptr, 0, in.strategy, {});
  }
  if (const Json* combat = player_combat_target(resolver)) {
    return make_resolution(combat, combat_confidence, u"playerCombatTarget", {combat});
  }
  const Json* mentioned = named_mention(resolver, in.intent, resolver.view().entities());
  if (mentioned != nullptr && is_other_living_actor(resolver, mentioned)) {
    return make_resolution(mentioned, antecedent_confidence, u"utteranceAntecedent", {mentioned});
  }
  std::vector<const Json*> actors;
  // Only actors.nearby is searched here. recentAttackers is not.
  for (const Json& actor : js_text::as_array(member_path(resolver.world_json(), "actors", "nearby"))) {
    if (is_other_living_actor(resolver, &actor)) actors.push_back(&actor);
  }
  if (const Json* hostile = nearest_live_hostile(actors)) {
    return make_resolution(hostile, nearby_actor_confidence, u"nearbyActors", {hostile});
  }
  return make_resolution(nullptr, 0, u"implicitAttackTarget", {});
}

// lookTarget wins over lookSurface whenever it is truthy, even if it then fails the intent. A seen
// candidate that fails is reported as rejectedTarget.
Json look_target_strategy(TargetResolver& resolver, const ResolveInput& in) {
  const bool has_look = js_text::truthy(focus_member(resolver, "lookTarget"));
  const char* name =
      has_look ? "lookTarget" : (js_text::truthy(focus_member(resolver, "lookSurface")) ? "lookSurface" : nullptr);
  const Json* seen = name != nullptr ? live_form(resolver, focus_member(resolver, name)) : nullptr;
  const Json* target = seen != nullptr && target_fits_intent(seen, in.intent) ? seen : nullptr;
  if (target == nullptr) return with_rejected(make_resolution(nullptr, 0, u"lookTarget", {}), seen);

  // An inspect request aimed at something unreadable is redirected to the closest readable item,
  // and the seen target is kept as the second candidate.
  if (is_inspect_request(in.intent) && !is_readable_item(target)) {
    if (const Json* book = closest_readable(resolver, resolver.view().entities())) {
      return make_resolution(book, book_confidence, u"closestBook", {book, target});
    }
  }
  if (has_look) return make_resolution(target, look_confidence, u"lookTarget", {target});
  // A lookSurface uses its own positive confidence, or 0.78 when it has none.
  return make_resolution(target, confidence_or(focus_member(resolver, "lookSurface"), surface_fallback_confidence),
                         u"lookSurface", {target});
}

// The candidate order is the pointed entity, then the pointed surface, then lookSurface.
// lookSurface is used only for an unstructured pointing record. A candidate that fails the intent
// becomes rejectedTarget on the empty result.
Json pointing_strategy(TargetResolver& resolver, const ResolveInput& in) {
  const std::optional<PointingRead> pointing = read_pointing(resolver, focus_member(resolver, "pointing"));
  const Json* x = nullptr;
  if (pointing && pointing->entity != nullptr) {
    x = pointing->entity;
  } else if (pointing && pointing->surface != nullptr) {
    x = pointing->surface;
  } else if (pointing && !pointing->structured) {
    x = focus_member(resolver, "lookSurface");
  }
  if (target_fits_intent(x, in.intent)) {
    return with_rejected(make_resolution(x, std::min(pointing_cap, pointing->confidence), u"pointing", {x}), nullptr);
  }
  return with_rejected(make_resolution(nullptr, 0, u"pointing", {}), js_text::truthy(x) ? x : nullptr);
}

std::optional<Json> deictic_ladder(TargetResolver& resolver, const ResolveInput& in) {
  // The first truthy text among intent.rawText, intent.text and hint.text supplies the distance
  // words.
  const std::u16string text = text_of(
      js_text::first_truthy({member(in.intent, "rawText"), member(in.intent, "text"), member(in.hint, "text")}));
  // "Go over there" reads as far. "There, right here" does not, because "here" cancels the far
  // words.
  const bool far = far_word_rule().test(text) && !here_word_rule().test(text);
  const bool go_to = text_of(member(in.intent, "action")) == u"dog_go_to";
  const bool far_go_to = far && go_to;

  std::vector<const Json*> rejected;
  // Every failing candidate is remembered in the order it was tried, except the companion and the
  // player. Those two are therefore never reported as rejectedTarget.
  const auto accept = [&](const Json* x) -> const Json* {
    if (!js_text::truthy(x)) return nullptr;
    if (!target_fits_intent(x, in.intent)) {
      if (!is_companion_entity(resolver, x) && !is_player_entity(resolver, x)) rejected.push_back(x);
      return nullptr;
    }
    return x;
  };
  // For a far go-to, an object must carry at least one real name among its raw, top-level or
  // skyrim baseName fields. Form-id-like, generic and marker names do not count. Unnamed objects
  // are dropped here before accept, so they are not recorded as rejected.
  const auto accept_entity = [&](const Json* x) -> const Json* {
    if (far_go_to && js_text::truthy(x) && lowered_text(member(x, "kind")) == u"object") {
      const Json* names[] = {member_path(x, "raw", "name"),
                             member_path(x, "raw", "baseName"),
                             member(member_path(x, "raw", "game", "skyrim"), "baseName"),
                             member(x, "name"),
                             member(x, "baseName"),
                             member_path(x, "game", "skyrim", "baseName")};
      const bool named = std::any_of(std::begin(names), std::end(names), [](const Json* value) {
        const std::u16string name = text_of(value);
        return !name.empty() && !looks_like_form_id(name) && !is_generic_label(name) && !is_marker_name(name);
      });
      if (!named) return nullptr;
    }
    return accept(x);
  };
  // For a far go-to, surfaces closer than 150 units are dropped, so a distance of 90 is discarded
  // and 200 is kept. A missing, null, empty-string or non-finite distance does not count as near,
  // and such a surface is kept.
  const auto accept_surface = [&](const Json* x) -> const Json* {
    if (far_go_to) {
      const Json* distance = member(x, "distance");
      const bool near_place = distance != nullptr && !distance->is_null() &&
                              !(distance->is_string() && distance->get_ref<const std::string&>().empty()) &&
                              std::isfinite(js_text::value_to_number(distance)) &&
                              js_text::value_to_number(distance) < far_surface_units;
      if (!js_text::truthy(x) || near_place) x = nullptr;
    }
    // A go-to on a matching VR point id is copied with its id and targetEntityId rewritten. The
    // copy is handed to resolver.store, which returns the pointer used from here on.
    if (go_to && js_text::truthy(x) && vr_point_id_rule().test(text_of(member(x, "id")))) {
      const std::u16string id = text_of(member(x, "id"));
      Json surface = *x;
      const std::string surface_id = js_text::utf16_to_utf8(u"surface:vr-point:" + id.substr(vr_point_prefix_units));
      surface["id"] = surface_id;
      surface["targetEntityId"] = surface_id;
      x = resolver.store(std::move(surface));
    }
    return accept(x);
  };

  // All candidates are passed through the filters up front, so rejected gathers failures in this
  // order: look, pointed entity, pointed surface, look surface, forward. The thrown item is
  // considered only for fetch intents, and pointing is read only when neither a look target nor a
  // thrown item was found.
  const Json* look = accept_entity(live_look_target(resolver));
  const Json* thrown = look == nullptr && is_fetch_intent(in.intent) ? resolver.view().thrown_item() : nullptr;
  std::optional<PointingRead> pointing;
  if (look == nullptr && thrown == nullptr) pointing = read_pointing(resolver, focus_member(resolver, "pointing"));
  const Json* pointed_entity = accept_entity(pointing ? pointing->entity : nullptr);
  const Json* pointed_surface = accept_surface(pointing ? pointing->surface : nullptr);
  const Json* look_surface = accept_surface(focus_member(resolver, "lookSurface"));
  const Json& forward = js_text::as_array(focus_member(resolver, "forwardTargets"));
  const Json* ahead = accept_entity(forward.empty() ? nullptr : &forward[0]);
  const Json* first_rejected = rejected.empty() ? nullptr : rejected.front();
  const bool structured = pointing && pointing->structured;

  // A structured pointing where some candidate failed and no look, thrown or pointed entity was
  // accepted ends in an empty "pointing" record naming the first failure.
  if (!rejected.empty() && look == nullptr && thrown == nullptr && pointed_entity == nullptr && structured) {
    return with_rejected(make_resolution(nullptr, 0, u"pointing", {}), first_rejected);
  }

  struct Choice {
    const Json* entity;
    std::u16string_view strategy;
    double confidence;
    bool place;
  };
  std::optional<Choice> choice;
  const double pointing_confidence = pointing ? std::min(pointing_cap, pointing->confidence) : 0;
  // The priority order is: look target, thrown item, pointed entity, pointed surface, look
  // surface, then the first forward target. Both pointing choices share the capped pointing
  // confidence.
  if (look != nullptr) {
    choice = Choice{look, u"lookTarget", look_confidence, false};
  } else if (thrown != nullptr) {
    choice = Choice{live_form(resolver, thrown), u"thrownItem", thrown_confidence, false};
  } else if (pointed_entity != nullptr) {
    choice = Choice{pointed_entity, u"pointing", pointing_confidence, false};
  } else if (pointed_surface != nullptr) {
    choice = Choice{pointed_surface, u"pointing", pointing_confidence, true};
  } else if (look_surface != nullptr) {
    choice = Choice{live_form(resolver, look_surface), u"lookSurface",
                    confidence_or(look_surface, surface_fallback_confidence), true};
  } else if (ahead != nullptr) {
    choice = Choice{live_form(resolver, ahead), u"forwardTargets", forward_confidence, false};
  }

  if (!choice && structured) return with_rejected(make_resolution(nullptr, 0, u"pointing", {}), first_rejected);
  if (choice && choice->entity != nullptr) {
    const Json* entity = choice->entity;
    // Only entity choices are redirected to a readable item. Surfaces (place set) are kept as they
    // are.
    if (!choice->place && is_inspect_request(in.intent) && !is_readable_item(entity)) {
      if (const Json* book = closest_readable(resolver, resolver.view().entities())) {
        return make_resolution(book, book_confidence, u"closestBook", {book, entity});
      }
    }
    return with_rejected(make_resolution(entity, choice->confidence, choice->strategy, {entity}), first_rejected);
  }
  // Nothing was chosen but something failed, so the empty record reports that failure under the
  // combined strategy name.
  if (!rejected.empty()) {
    return with_rejected(make_resolution(nullptr, 0, u"lookTarget_or_forward_direction", {}), first_rejected);
  }
  if (is_inspect_request(in.intent)) {
    if (const Json* book = closest_readable(resolver, resolver.view().entities())) {
      return make_resolution(book, book_confidence, u"closestBook", {book});
    }
  }
  // There is no attention cue at all and no readable fallback.
  return std::nullopt;
}

// focus.heldItem wins when it fits the intent. Otherwise the grabbed items that fit are gathered.
// If two grabbed items both fit, the result is an ambiguous record with no target that lists both.
Json held_item_strategy(TargetResolver& resolver, const ResolveInput& in) {
  const Json* held = focus_member(resolver, "heldItem");
  if (!js_text::truthy(held) || !target_fits_intent(held, in.intent)) held = nullptr;
  std::vector<const Json*> list;
  if (held != nullptr) {
    list.push_back(held);
  } else {
    for (const Json* item : grabbed_items(resolver)) {
      if (target_fits_intent(item, in.intent)) list.push_back(item);
    }
  }
  if (held == nullptr && list.size() > 1) {
    Json record = make_resolution(nullptr, 0, u"heldItem", list);
    record["ambiguous"] = true;
    record["ambiguity"] = make_ambiguity(list, u"multiple_held_items");
    return record;
  }
  const Json* item = held != nullptr ? held : (list.empty() ? nullptr : list.front());
  if (item == nullptr) return make_resolution(nullptr, 0, u"heldItem", {});
  return make_resolution(item, held_confidence, u"heldItem", {item});
}

Json hand_item_strategy(TargetResolver& resolver, const ResolveInput& in) {
  // Only "leftHeldItem" reads the left hand. Any other strategy name reads the right hand, and the
  // strategy name is echoed into the record.
  const char* side = in.strategy == u"leftHeldItem" ? "left" : "right";
  const Json* grabbed = member_path(resolver.world_json(), "player", "hands", side);
  grabbed = member(grabbed, "grabbedItem");
  if (js_text::truthy(grabbed) && target_fits_intent(grabbed, in.intent)) {
    return make_resolution(grabbed, hand_confidence, in.strategy, {grabbed});
  }
  return make_resolution(nullptr, 0, in.strategy, {});
}

}  // namespace pimlet::game
