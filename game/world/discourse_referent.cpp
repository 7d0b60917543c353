/*
 * Resolves a pronoun-style reference to an entity the conversation or recent events point at,
 * trying sources in a fixed order. The order is: the remembered discourse entity, unless a newer
 * observation overrides it; then the top observed event entities (an ambiguous record if several);
 * the look target; the combat target for attacks; the closest readable item for inspect requests;
 * a named mention; and last the recently acted-on referent, or for attacks the hostile-first
 * nearby actors. Remembered referents pass through resolver.remap_remembered_referent and are
 * finished by completed. Every candidate must pass fits_pronoun, which excludes the companion and
 * the player.
 */
#include <algorithm>

#include "game/world/attention_sources.h"
#include "game/world/entity_identity.h"
#include "game/world/entity_tests.h"
#include "game/world/intent_tests.h"
#include "game/world/named_referents.h"
#include "game/world/planner_orderings.h"
#include "game/world/resolution_records.h"
#include "game/world/resolver_strategies.h"
#include "game/world/value_accessors.h"
#include "text/js_json.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

constexpr double discourse_confidence = 0.9;
constexpr double combat_confidence = 0.9;
constexpr double look_attack_confidence = 0.93;
constexpr double look_confidence = 0.82;
constexpr double book_confidence = 0.82;
constexpr double antecedent_confidence = 0.8;
constexpr double acted_confidence = 0.7;
constexpr double nearby_actor_confidence = 0.72;

// A remapped remembered referent, completed with the strategy's confidence and name.
Json completed(Json remapped, double confidence, std::u16string_view strategy) {
  // When the remap left no target, the confidence is forced to 0, so an empty answer never carries
  // a positive confidence.
  remapped["confidence"] = remapped["target"].is_null() ? 0.0 : confidence;
  remapped["strategy"] = js_text::utf16_to_utf8(strategy);
  return remapped;
}

}  // namespace

Json discourse_referent(TargetResolver& resolver, const ResolveInput& in) {
  const Json* intent = in.intent;
  const PronounReading pronoun = read_pronoun(in.hint);
  const bool explicit_attack = is_explicit_attack(intent);
  const bool attack = is_attack_intent(intent);

  // Only actors and corpses can agree. An empty gender on either side counts as agreement, so
  // "him" matches an actor whose gender is unknown.
  const auto genders_agree = [&](const Json* x) {
    const std::u16string kind = referent_kind(x);
    if (kind != u"actor" && kind != u"corpse") return false;
    const std::u16string gender = entity_gender(x);
    return pronoun.gender.empty() || gender.empty() || gender == pronoun.gender;
  };
  const auto fits_pronoun = [&](const Json* x) {
    if (!js_text::truthy(x) || is_companion_entity(resolver, x) || is_player_entity(resolver, x)) return false;
    if (explicit_attack && !is_other_living_actor(resolver, x)) return false;
    if (!pronoun.refersToActor) return true;
    return genders_agree(x);
  };
  // Unlike fits_pronoun, this always requires a living actor other than the companion and player.
  // It is used to prune the attack bystander list.
  const auto unfit_pronoun_actor = [&](const Json* x) {
    if (!js_text::truthy(x) || is_companion_entity(resolver, x) || is_player_entity(resolver, x) ||
        !is_other_living_actor(resolver, x)) {
      return true;
    }
    if (!pronoun.refersToActor) return false;
    return !genders_agree(x);
  };

  // The combat target is consulted only for attack intents.
  const Json* combat = attack ? player_combat_target(resolver) : nullptr;
  const auto [recent, recent_at] = resolver.view().recent_entity();

  std::vector<const WorldView::Observation*> events;
  for (const WorldView::Observation* observation : resolver.view().observations()) {
    if (fits_pronoun(&observation->entity)) events.push_back(observation);
  }
  std::vector<const Json*> members;
  // The referent group is every fitting observation that shares the first fitting one's weight and
  // time. Duplicates are merged, so two events about the same wolf make one member.
  const WorldView::Observation* top = events.empty() ? nullptr : events.front();
  if (top != nullptr) {
    std::vector<const Json*> group;
    for (const WorldView::Observation* event : events) {
      if (event->weight == top->weight && event->at == top->at) group.push_back(&event->entity);
    }
    members = unique_entities(group);
  }
  const Json* event_target = members.size() == 1 ? members.front() : nullptr;
  const bool several = members.size() > 1;
  const bool recent_fits = fits_pronoun(recent);
  // A newer observation beats the remembered entity only if it names several entities or a
  // different single one. For example, with recent at 5 and a top event at 7 about another actor,
  // the event wins.
  const bool event_overrides = recent_fits && top != nullptr && top->at > recent_at &&
                               (several || (event_target != nullptr && !same_entity(event_target, recent)));

  if (recent_fits && !event_overrides) {
    // When the combat target is the remembered entity, the record is labelled "playerCombatTarget"
    // at the same 0.9 confidence.
    if (fits_pronoun(combat) && same_entity(combat, recent)) {
      return make_resolution(combat, combat_confidence, u"playerCombatTarget", {combat});
    }
    if (std::optional<Json> remapped = resolver.remap_remembered_referent(recent, intent)) {
      return completed(std::move(*remapped), discourse_confidence, u"discourseTarget");
    }
    return make_resolution(recent, discourse_confidence, u"discourseTarget", {recent});
  }
  if (several) {
    Json record = make_resolution(nullptr, 0, u"eventReferent", members);
    record["ambiguous"] = true;
    record["ambiguity"] = make_ambiguity(members, u"multiple_event_referents");
    return record;
  }
  if (event_target != nullptr) {
    Json evidence = Json::object();
    evidence["source"] = js_text::utf16_to_utf8(top->reason);
    evidence["role"] = js_text::utf16_to_utf8(top->theme);
    // A weight of 0.5 gives 0.85. Any weight of 1 or more is capped at 0.9.
    const double confidence = std::min(0.9, 0.8 + 0.1 * top->weight);
    Json record;
    if (std::optional<Json> remapped = resolver.remap_remembered_referent(event_target, intent)) {
      record = completed(std::move(*remapped), confidence, u"eventReferent");
    } else {
      record = make_resolution(event_target, confidence, u"eventReferent", {event_target});
    }
    record["evidence"] = std::move(evidence);
    return record;
  }

  const Json* look = member_path(resolver.world_json(), "focus", "lookTarget");
  // Only the live record is merged here. Unlike the deictic strategies, no surface is mapped to
  // its owner.
  const Json* live_look =
      js_text::truthy(look) && !is_companion_entity(resolver, look) ? merge_live_record(resolver, look) : nullptr;
  if (fits_pronoun(live_look)) {
    if (is_inspect_request(intent) && !is_readable_item(live_look)) {
      if (const Json* book = closest_readable(resolver, resolver.view().entities())) {
        return make_resolution(book, book_confidence, u"closestBook", {book, live_look});
      }
    }
    // Attacking a living look target earns 0.93. Any other look target gets 0.82.
    const double confidence = attack && is_living_actor(live_look) ? look_attack_confidence : look_confidence;
    return make_resolution(live_look, confidence, u"lookTarget", {live_look});
  }
  if (attack && fits_pronoun(combat)) {
    return make_resolution(combat, combat_confidence, u"playerCombatTarget", {combat});
  }
  if (is_inspect_request(intent)) {
    if (const Json* book = closest_readable(resolver, resolver.view().entities())) {
      return make_resolution(book, book_confidence, u"closestBook", {book});
    }
  }
  const Json* mentioned = named_mention(resolver, intent, resolver.view().entities());
  if (fits_pronoun(mentioned)) {
    return make_resolution(mentioned, antecedent_confidence, u"utteranceAntecedent", {mentioned});
  }
  if (!attack) {
    const Json* acted = resolver.view().recent_acted_referent();
    if (fits_pronoun(acted)) {
      if (std::optional<Json> remapped = resolver.remap_remembered_referent(acted, intent)) {
        return completed(std::move(*remapped), acted_confidence, u"recentActedReferent");
      }
      return make_resolution(acted, acted_confidence, u"recentActedReferent", {acted});
    }
  } else {
    std::vector<const Json*> actors;
    // Nearby actors and recent attackers are merged and deduplicated. Entries that are not fitting
    // living actors are removed. The stable sort puts hostiles first while keeping the list order
    // among equals.
    for (const char* list : {"nearby", "recentAttackers"}) {
      for (const Json& actor : js_text::as_array(member_path(resolver.world_json(), "actors", list))) {
        actors.push_back(&actor);
      }
    }
    actors = unique_entities(actors);
    std::erase_if(actors, unfit_pronoun_actor);
    std::stable_sort(actors.begin(), actors.end(), order_hostile_first);
    if (!actors.empty()) {
      return make_resolution(actors.front(), nearby_actor_confidence, u"nearbyActors", {actors.front()});
    }
  }
  return make_resolution(nullptr, 0, u"discourseTarget", {});
}

}  // namespace pimlet::game
