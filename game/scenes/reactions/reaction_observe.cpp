/*
 * Turns each new world snapshot into reaction candidates by comparing it with the one before.
 * observe swaps in a fresh digest and keeps the old one alive for the pass. It then works through
 * area changes, combat stamps, nearby hostiles, health changes, companion distance and actors that
 * went down, calling offer with a kind for each event worth a line. record_kill turns one downed
 * actor into a kill line; observe always passes from_event false. State shared across calls
 * includes the held candidate, the pending area, battle_at, far_since, was_far, killed_ids and the
 * enemy and area time maps.
 */
#include <cmath>
#include <limits>

#include "game/scenes/reactions/game_reactions.h"
#include "text/js_json.h"

namespace pimlet {
namespace {

using game::ActorDigest;
using game::Json;
using game::SnapshotDigest;

// A time that never happened: t minus it is +infinity, so a "less than N ms ago" test fails and an
// "at least N ms ago" test passes.
constexpr double never = -std::numeric_limits<double>::infinity();
// Live hostiles within this distance count as near; a kill reported by event must also fall inside
// it.
constexpr double fight_range = 1050;
// Closer than this an enemy is worth a warning.
constexpr double warning_range = 931;
// Powerful enemies are announced out to twice the fight range.
constexpr double powerful_range = 2100;
// A hostile at or below this health counts as wounded.
constexpr double wounded_health = 0.4;
// The player's health is critical at or below this value.
constexpr double critical_health = 0.3;
// Five minutes must pass since an area's recorded time before an ordinary arrival there is spoken
// again.
constexpr double area_revisit_ms = 300000;
// How long a pending area or a deferred event stays eligible to be offered.
constexpr double entry_hold_ms = 45000;

// Missing or non-string kinds give an empty string, so comparisons against named kinds simply
// fail.
std::string kind_of(const Json& candidate) {
    const Json* kind = js_text::member(&candidate, "kind");
    return kind != nullptr && kind->is_string() ? kind->get<std::string>() : std::string();
}

// Used to require that a kill was seen while the actor was still alive in the previous snapshot.
bool is_alive_actor(const ActorDigest& actor) {
    return actor.is_actor && !actor.dead && !actor.health_zero && !actor.is_corpse;
}

// The killContext an actor seen dying between two snapshots gets when it carries none of its own.
Json derived_kill_context(const ActorDigest& before) {
    Json context = Json::object();
    // wasHostile is left out when the actor was neither a live hostile nor explicitly not hostile;
    // kill_reaction_kind then yields no kind at all.
    if (before.is_live_hostile()) {
        context["wasHostile"] = true;
    } else if (js_text::is_false(js_text::member(before.actor, "isHostile"))) {
        context["wasHostile"] = false;
    }
    // wasAnimal is set only when a tags array exists; one animal, beast or prey tag makes it true.
    // Without tags a non-hostile kill gets no kind.
    if (before.tags != nullptr && before.tags->is_array()) {
        bool animal = false;
        for (const Json& tag : *before.tags) {
            animal = animal || game::json_string_equals(&tag, "animal") || game::json_string_equals(&tag, "beast") ||
                     game::json_string_equals(&tag, "prey");
        }
        context["wasAnimal"] = animal;
    }
    return context;
}

}  // namespace

namespace game {

// The order of tests decides the kind. A hostile the player did not provoke gives enemy_down while
// live hostiles remain, otherwise victory. A provoked hostile fight of 11 s or more gives
// provoked_fight. A provoked fight shorter than that falls through to the animal test like a
// non-hostile kill. Example: wasHostile true, playerStartedFight true, 8000 ms, wasAnimal true
// gives hunt.
std::optional<std::string> kill_reaction_kind(const Json* context, bool hostiles_remain) {
    const Json* was_hostile = js_text::member(context, "wasHostile");
    if (context == nullptr || !context->is_object() || was_hostile == nullptr || !was_hostile->is_boolean())
        return std::nullopt;
    const bool started = js_text::is_true(js_text::member(context, "playerStartedFight"));
    const bool hostile = was_hostile->get<bool>();
    const Json* combat_ms = js_text::member(context, "hostileCombatMs");
    // A missing, non-numeric or non-finite hostileCombatMs counts as a short fight.
    const bool long_fight = combat_ms != nullptr && combat_ms->is_number() && std::isfinite(combat_ms->get<double>()) &&
                            combat_ms->get<double>() >= 11000;
    if (hostile && started && long_fight) return "provoked_fight";
    if (hostile && !started) return hostiles_remain ? "enemy_down" : "victory";
    const Json* animal = js_text::member(context, "wasAnimal");
    if (js_text::is_true(animal)) return "hunt";
    if (js_text::is_false(animal)) return "innocent_killed";
    return std::nullopt;
}

// Requires the same id as a live hostile above wounded_health before. enemy_wounded therefore
// fires on the crossing to 0.4 or below, not on every snapshot while it stays low.
bool was_healthy_hostile(const std::vector<ActorDigest>* previous, const ActorDigest& actor) {
    if (previous == nullptr) return false;
    for (const ActorDigest& before : *previous) {
        if (same_value(before.id, actor.id) && before.is_live_hostile() && before.health > wounded_health) return true;
    }
    return false;
}

}  // namespace game

// Each call treats the stored digest as the immediately preceding state, so snapshots must arrive
// in order.
void GameReactions::observe(std::shared_ptr<const Json> snapshot) {
    // The previous digest lives until this pass ends: its pointers are read below.
    std::unique_ptr<SnapshotDigest> previous_digest = std::move(digest);
    digest = std::make_unique<SnapshotDigest>(std::move(snapshot));
    const SnapshotDigest* prev = previous_digest.get();
    const SnapshotDigest& cur = *digest;
    const double t = now();

    // Area bookkeeping needs a real previous snapshot; on the first call none of it runs.
    if (prev != nullptr && prev->snapshot && !prev->snapshot->is_null()) {
        // area_key joins cell and location, so moving between locations inside one cell counts as
        // a change here.
        if (prev->area_key != cur.area_key) {
            // same_cell is true only when the new cell is an entry location and the cell itself
            // did not change.
            const bool entry_cell = cur.cell_id != nullptr && cur.cell_id->is_string() &&
                                    game::entry_locations().contains(cur.cell_id->get_ref<const std::string&>());
            const bool same_cell = entry_cell && game::same_value(cur.cell_id, prev->cell_id);
            if (!held_candidate.is_null()) {
                const std::string held_kind = kind_of(held_candidate);
                // A held entry candidate still in the same entry cell is retargeted to the new
                // place. A held arrival or other held entry is dropped, because the place it names
                // is gone.
                if (game::is_area_entry_kind(held_kind) && same_cell)
                    held_candidate["place"] = cur.area_key;
                else if (held_kind == "arrival" || game::is_area_entry_kind(held_kind))
                    drop_held();
            }
            // A pending entry inside the same entry cell follows the player instead of being
            // replaced.
            if (pending_area && game::is_area_entry_kind(pending_area->kind) && same_cell) {
                pending_area->area = cur.area_key;
                pending_area->location = game::json_or_null(cur.location);
            } else {
                std::string entry_kind;
                // An entry kind appears only in the web game, when the cell itself changed into an
                // entry location; cell "x" would give "x_entry".
                if (cur.is_web_game && entry_cell && !game::same_value(cur.cell_id, prev->cell_id))
                    entry_kind = cur.cell_id->get<std::string>() + "_entry";
                if (area_changes++ == 0 && entry_kind.empty()) {
                    // The area the session starts in is never news.
                    pending_area.reset();
                    // Recorded with +infinity, so the first_visit test, t minus infinity, can
                    // never pass for this area.
                    area_times.set(Json(cur.area_key), std::numeric_limits<double>::infinity());
                } else if (!entry_kind.empty() || cur.notable) {
                    pending_area = game::PendingArea{Json(cur.area_key), game::json_or_null(cur.location), t,
                                                     entry_kind.empty() ? std::string("arrival") : entry_kind};
                } else {
                    pending_area.reset();
                }
            }
        }
        // area changes only with the cell, or with the location when there is no cell. Nulling
        // prev makes the rest of the pass act as if no previous snapshot existed. No health drop,
        // approach or kill is then read across the boundary.
        if (prev->area != cur.area) {
            drop_held();
            far_since.reset();
            was_far = false;
            killed_ids.clear();
            prev = nullptr;
        }
    }

    for (const ActorDigest& actor : cur.actors) {
        // An id seen up again is forgotten, so a later death of the same actor can be reported
        // anew.
        if (actor.is_actor && !actor.is_down() && actor.id != nullptr) killed_ids.erase(*actor.id);
    }
    std::vector<const ActorDigest*> near;
    for (const ActorDigest& actor : cur.actors) {
        // near points into cur.actors, which lives in digest for the whole pass.
        if (actor.is_live_hostile() && actor.distance_known && actor.distance <= fight_range) near.push_back(&actor);
    }
    const bool any_hostile = cur.has_live_hostile();

    // battle_at is stamped whenever a hostile is near while either side is in combat or lost
    // health since the last snapshot.
    if (!near.empty() && (cur.companion_in_combat || cur.player_in_combat ||
                          (prev != nullptr && (cur.companion_health < prev->companion_health ||
                                               cur.player_health < prev->player_health))))
        battle_at = t;

    // The bookkeeping above still runs while reactions are off, but held and deferred material is
    // discarded rather than kept.
    if (!can_react()) {
        drop_held();
        deferred_event = nullptr;
        return;
    }

    // Kept only while the player stands in its place (crypt for blood_trail, deep for any other
    // kind) within entry_hold_ms of its at time; the first snapshot failing either test drops it.
    if (!deferred_event.is_null()) {
        const std::string kind = kind_of(deferred_event);
        const char* place = kind == "blood_trail" ? "crypt" : "deep";
        if (game::json_string_equals(cur.cell_id, place) &&
            t - js_text::value_to_number(js_text::member(&deferred_event, "at")) <= entry_hold_ms) {
            if (Json* candidate = offer(kind, nullptr)) {
                // Every member of the deferred event is copied over the fresh candidate,
                // overriding what offer filled in.
                for (const auto& [key, value] : deferred_event.items()) (*candidate)[key] = value;
            }
        } else {
            deferred_event = nullptr;
        }
    }

    // Needs combat in the previous snapshot, critical health and a battle stamp under 20 s old;
    // with no stamp, t - never is infinite and the test fails.
    if (prev != nullptr && (prev->player_in_combat || prev->companion_in_combat) && battle_just_ended() &&
        cur.player_health <= critical_health && t - battle_at.value_or(never) < 20000) {
        const std::string held_kind = kind_of(held_candidate);
        // A held hurt line that came from a snapshot rather than an event gives way to the
        // after-battle line.
        if ((held_kind == "player_critical" || held_kind == "player_hurt" || held_kind == "companion_hurt") &&
            !js_text::truthy(js_text::member(&held_candidate, "observedEvent")))
            drop_held();
        offer("player_after_battle", nullptr);
    }

    if (!near.empty()) {
        if (prev != nullptr) {
            // Health drops count only while a hostile is near: 0.5 to 0.25 gives player_critical,
            // 0.5 to 0.35 gives player_hurt.
            if (cur.player_health < prev->player_health)
                offer(cur.player_health <= critical_health ? "player_critical" : "player_hurt", nullptr);
            if (cur.companion_health < prev->companion_health) offer("companion_hurt", nullptr);
        }
        // At most one enemy_wounded per snapshot: the first near enemy that crossed the threshold.
        for (const ActorDigest* actor : near) {
            if (actor->health <= wounded_health &&
                game::was_healthy_hostile(prev != nullptr ? &prev->actors : nullptr, *actor)) {
                offer("enemy_wounded", actor->actor);
                break;
            }
        }
        // Warns about at most one enemy: the first one that newly came within warning_range
        // without a warning for its key in the last 50 s. A powerful one still ends the loop, so
        // no weaker enemy is warned about instead.
        for (const ActorDigest* actor : near) {
            if (!(actor->distance <= warning_range)) continue;
            bool already_close = false;
            if (prev != nullptr) {
                for (const ActorDigest& before : prev->actors) {
                    already_close = already_close || (game::same_value(before.id, actor->id) &&
                                                      before.is_live_hostile() && before.distance <= warning_range);
                }
            }
            if (already_close) continue;
            // Enemies that share a name share one warning time.
            const double* warned = enemy_times.find(Json(game::enemy_memory_key(actor->name, actor->id)));
            if (warned != nullptr && t - *warned < 50000) continue;
            // A powerful enemy gets its own warning below instead.
            if (!cur.is_powerful_enemy(*actor)) offer("enemy_near", actor->actor);
            break;
        }
        bool powerful_near = false;
        for (const ActorDigest* actor : near) powerful_near = powerful_near || cur.is_powerful_enemy(*actor);
        // Fires only on the snapshot where the companion enters combat, targeting the first near
        // enemy; a near powerful enemy suppresses it.
        if (cur.companion_in_combat && (prev == nullptr || !prev->companion_in_combat) && !powerful_near)
            offer("combat_start", near.front()->actor);
    }

    // Picks the first powerful live hostile within powerful_range that is not already wounded and
    // has no "powerful:" time entry. An enemy with unknown health counts as unwounded.
    for (const ActorDigest& actor : cur.actors) {
        if (actor.is_live_hostile() && actor.distance_known && actor.distance <= powerful_range &&
            cur.is_powerful_enemy(actor) && !(actor.has_health && actor.health <= wounded_health) &&
            !enemy_times.contains(Json("powerful:" + game::js_text_of(actor.id)))) {
            offer("enemy_powerful", actor.actor);
            break;
        }
    }

    // A pending area waits at least 2 s after it was set before it can be offered.
    if (pending_area && t - pending_area->at >= 2000) {
        const double age = t - pending_area->at;
        const bool entry = game::is_area_entry_kind(pending_area->kind);
        const double* last_here = area_times.find(pending_area->area);
        // An ordinary arrival also needs a quiet moment and five minutes since the area's recorded
        // time; an unrecorded area counts as never visited.
        const bool first_visit = near.empty() && !cur.player_in_combat && !cur.companion_in_combat &&
                                 t - (last_here != nullptr ? *last_here : never) >= area_revisit_ms;
        // Entry kinds skip the quiet and revisit checks, but like arrivals need a truthy location
        // and an age within 45 s.
        if (age <= entry_hold_ms && js_text::truthy(&pending_area->location) && (entry || first_visit)) {
            if (Json* candidate = offer(pending_area->kind, nullptr)) {
                (*candidate)["name"] = pending_area->location;
                (*candidate)["place"] = pending_area->area;
            }
        }
        // An arrival gets one try and is cleared; an entry kind stays pending and is retried each
        // snapshot until 45 s have passed.
        if (!entry || age > entry_hold_ms) pending_area.reset();
    }

    if (prev != nullptr) {
        // Both readings must be present; fires when the companion's health goes from zero or below
        // back above zero.
        if (prev->companion_health_known && cur.companion_health_known && prev->companion_health <= 0 &&
            cur.companion_health > 0)
            offer("recovered", nullptr);
        // The jump must happen between two consecutive snapshots: 0.3 to 0.6 fires, but 0.3 to
        // 0.45 then 0.6 never does.
        if (prev->player_health_known && cur.player_health_known && prev->player_health <= critical_health &&
            cur.player_health > 0.5)
            offer("player_recovered", nullptr);
    }

    // Under 1150 clears the far timer; at 1150 or more it starts one, and 40 s of continuous
    // distance sets was_far. Between 180 and 1150 was_far is left as it is.
    if (cur.companion_distance_known) {
        if (cur.companion_distance < 1150) {
            far_since.reset();
            if (cur.companion_distance < 180) {
                const bool was = was_far;
                was_far = false;
                // was_far clears on any close approach, so each separation gets one 32% chance at
                // a reunion, lost if any hostile is alive.
                if (was && !any_hostile && random() < 0.32) offer("reunion", nullptr);
            }
        } else {
            if (!far_since) far_since = t;
            if (t - *far_since >= 40000) was_far = true;
        }
    }

    // Only an actor down now and alive under the same id before is recorded; after an area change
    // prev is null and nothing is.
    for (const ActorDigest& actor : cur.actors) {
        if (!actor.is_down() || prev == nullptr) continue;
        for (const ActorDigest& before : prev->actors) {
            if (!game::same_value(before.id, actor.id) || !is_alive_actor(before)) continue;
            Json event = *actor.actor;
            // The actor's own killContext wins, then the one it had before dying, then one derived
            // from how it looked.
            if (!js_text::truthy(actor.kill_context)) {
                event["killContext"] =
                    js_text::truthy(before.kill_context) ? *before.kill_context : derived_kill_context(before);
            }
            record_kill(&event, false);
            break;
        }
    }
}

// Ends with at most one kill line per killed_ids entry. The web game's ashwyrm, events outside
// fight_range and contexts with no kind are never spoken.
void GameReactions::record_kill(const Json* actor, bool from_event) {
    // Static, so read_actor_digest has an empty value to read when actor is null.
    static const Json nothing;
    const ActorDigest a = game::read_actor_digest(actor != nullptr ? *actor : nothing);
    if (!js_text::truthy(a.id) || !a.is_down()) return;
    // The boss's defeat is the runtime's own scene.
    if (digest && digest->is_web_game && game::json_string_equals(a.id, "enemy:ashwyrm")) return;
    // Only events need a known distance from 0 to fight_range; snapshot kills skip this check.
    if (from_event && !(a.distance_known && a.distance >= 0 && a.distance <= fight_range)) return;
    const auto kind = game::kill_reaction_kind(a.kill_context, digest && digest->has_live_hostile());
    if (!kind) return;
    bool keep_held = false;
    // A repeat id returns early, unless an event replaces an unspoken snapshot candidate for the
    // same target and one of the battle_end_kinds. The replacement inherits that candidate's held
    // flag.
    if (killed_ids.contains(*a.id)) {
        // Only an event may correct a snapshot's account of the same kill that is not spoken yet.
        const bool replaces = from_event && game::same_value(js_text::member(&held_candidate, "targetId"), a.id) &&
                              game::battle_end_kinds().contains(kind_of(held_candidate)) &&
                              !js_text::truthy(js_text::member(&held_candidate, "observedEvent"));
        if (!replaces) return;
        keep_held = js_text::is_true(js_text::member(&held_candidate, "held"));
        drop_held();
    }
    // The id is marked before can_react is checked, so a kill seen while reactions are off stays
    // unspoken when they come back.
    killed_ids.set(*a.id, true);
    killed_ids.trim();
    if (!can_react()) return;
    if (Json* candidate = offer(*kind, actor)) {
        if (keep_held) (*candidate)["held"] = true;
        (*candidate)["observedEvent"] = from_event;
        (*candidate)["playerStartedFight"] = js_text::is_true(js_text::member(a.kill_context, "playerStartedFight"));
    }
}

}  // namespace pimlet
