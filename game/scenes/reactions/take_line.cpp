/*
 * Decides whether the held candidate reaction is spoken now and, if it is, turns it into the
 * outgoing line. take_line drops the candidate when the companion cannot react, it is stale, its
 * kind-specific position checks fail, still_true no longer holds against the snapshot digest, it
 * repeats too soon or a rate limit applies. It returns without dropping when only the gap since
 * the last line is too short. A taken candidate updates the kind, area, item and enemy time maps
 * and the speech log, which later offers and takes read. Pooled kinds also get text and a style.
 * digest must point at a current snapshot digest before still_true or take_line runs.
 */
#include <cmath>
#include <limits>

#include "game/scenes/reactions/game_reactions.h"
#include "text/js_json.h"

namespace pimlet {
namespace {

using game::Json;

// Distance in player units within which a hostile counts as near, for arrival and for targeted
// kinds in still_true.
constexpr double fight_range = 1050;
// Event positions are multiplied by this before they are compared with the player position, e.g.
// an event x of 10 becomes 700.
constexpr double game_unit_scale = 70;

// A missing or non-string kind gives "", which matches no named kind and falls through to the
// generic checks.
std::string kind_of(const Json& candidate) {
    const Json* kind = js_text::member(&candidate, "kind");
    return kind != nullptr && kind->is_string() ? kind->get<std::string>() : std::string();
}

// substr clamps to the text's length, so a prefix longer than the text compares unequal instead of
// throwing.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Bond kinds hold whatever enemies are about, except that reunion needs every hostile gone (see
// still_true).
bool is_bond_kind(std::string_view kind) {
    static const game::KindSet bond{"pet",      "pet_after_danger", "revived", "recovered", "player_recovered",
                                    "reunion", "player_struck_dog"};
    return bond.contains(kind);
}

// Quick kinds need only 1500 ms since the last line instead of 6500.
bool is_quick_kind(std::string_view kind) {
    return kind == "combat_start" || kind == "victory" || kind == "gate_open" || kind == "player_after_battle" ||
           kind == "wyrm_approach";
}

// Kinds whose words come from their producer or the runtime, not from a pool.
bool is_unpooled_kind(std::string_view kind) {
    return starts_with(kind, "jar_departure") || kind == "blood_trail" || kind == "wyrm_approach" ||
           kind == "charms_restored" || game::is_area_entry_kind(kind);
}

// Applied only to pooled kinds; any kind not listed, such as "enemy_near", gets "neutral".
const char* style_of(std::string_view kind) {
    if (kind == "bell") return "annoyed";
    if (kind == "victory" || kind == "enemy_down" || kind == "charms_sanctum") return "happy";
    if (kind == "companion_hurt" || kind == "combat_start") return "angry";
    if (kind == "pet" || kind == "pet_after_danger" || kind == "revived" || kind == "reunion" ||
        kind == "innocent_killed" || kind == "provoked_fight" || kind == "player_after_battle")
        return "quiet";
    return "neutral";
}

struct Offset {
    double x, y, z;
    // horizontal ignores the height y, which the trap and gate checks limit separately.
    double horizontal() const { return std::hypot(x, z); }
    double full() const { return std::sqrt(x * x + y * y + z * z); }
};

// Player position minus 70 times the event position; NaN members compare false everywhere.
Offset offset_from(const Json* player, const Json* event_position) {
    const auto at = [](const Json* p, const char* axis) { return js_text::value_to_number(js_text::member(p, axis)); };
    return {at(player, "x") - game::scaled_coordinate(event_position, "x"),
            at(player, "y") - game::scaled_coordinate(event_position, "y"),
            at(player, "z") - game::scaled_coordinate(event_position, "z")};
}

}  // namespace

namespace game {

// Reads the axis as a number and scales it by 70, e.g. a z of 1.5 gives 105.
double scaled_coordinate(const Json* position, const char* axis) {
    return js_text::value_to_number(js_text::member(position, axis)) * game_unit_scale;
}

}  // namespace game

// Re-checks the held candidate against the current digest, and the first matching test decides. So
// a "pickup..." kind returns observed before the observed-event set is consulted, and an
// unobserved "companion_hurt" falls through to the later tests. in_fight only matters for arrival.
bool GameReactions::still_true(std::string_view k, bool in_fight) const {
    const game::SnapshotDigest& world = *digest;
    const Json& held = held_candidate;
    const bool observed = js_text::is_true(js_text::member(&held, "observedEvent"));
    const bool has_target = js_text::truthy(js_text::member(&held, "targetId"));
    const Json* place = js_text::member(&held, "place");
    const bool same_place = place != nullptr && place->is_string() && place->get_ref<const std::string&>() == world.area_key;
    const game::ActorDigest* target = world.find_actor(js_text::member(&held, "targetId"));
    const bool target_hostile = target != nullptr && target->is_live_hostile();
    const bool hostile_left = world.has_live_hostile();

    // These two only need the event to have been seen first-hand; take_line has already done their
    // distance checks.
    if (k == "wyrm_approach" || k == "trap_near") return observed;
    if (k == "player_after_battle") return world.player_health <= 0.3 && battle_just_ended();
    if (game::is_area_entry_kind(k)) return same_place;
    // Arrival needs the same area, no combat and no hostile within 1050.
    if (k == "arrival") return same_place && !in_fight && !world.hostile_within(fight_range);
    if (starts_with(k, "pickup")) return observed;
    if (game::observed_event_kinds().contains(k)) return observed;
    if (k == "pet_armed") return world.player_armed;
    if (k == "companion_hurt" && observed) return true;
    if (is_bond_kind(k)) return k != "reunion" || !hostile_left;
    if (game::battle_end_kinds().contains(k)) {
        // With a target still in the digest, the target must be down; without one, the event must
        // have been observed. After that, victory needs no live hostile left, enemy_down needs one
        // left, and the other battle-end kinds pass.
        if (target != nullptr ? !target->is_down() : !observed) return false;
        if (k == "victory") return !hostile_left;
        if (k == "enemy_down") return hostile_left;
        return true;
    }
    if (k == "combat_start") return target_hostile && world.companion_in_combat;
    // target_hostile guarantees target is non-null before it is dereferenced. A target with no
    // health reading counts as strong enough.
    if (k == "enemy_powerful")
        return target_hostile && target->distance <= 2100 && (!target->has_health || target->health > 0.4) &&
               world.is_powerful_enemy(*target);
    // Same 0.4 line as enemy_powerful, from the other side: a target at exactly 0.4 is wounded but
    // not powerful.
    if (k == "enemy_wounded") return target_hostile && target->health <= 0.4;
    // Any other targeted kind needs its target hostile and within fight_range; untargeted kinds
    // only need some hostile within it.
    if (has_target) return target_hostile && target->distance <= fight_range;
    return world.hostile_within(fight_range);
}

// out stays null unless the candidate is taken. drop() clears held_candidate for good, while a
// plain return keeps it for a later call. preempt lets an urgent kind cut into the gap after the
// last line.
void GameReactions::take_line(Json& out, bool preempt) {
    out = nullptr;
    if (held_candidate.is_null()) return;
    const double t = now();
    const std::string k = kind_of(held_candidate);
    const bool entry = game::is_area_entry_kind(k);
    const auto drop = [this] { held_candidate = nullptr; };

    // drop returns void, so "return drop();" clears the candidate and leaves in one step.
    if (!can_react() || is_stale(held_candidate, t)) return drop();
    const Json* danger_at = js_text::member(&held_candidate, "dangerAt");
    // The pet must answer the fight that just ended. With dangerAt, it must equal battle_at;
    // without it, no battle may be recorded. Either way battle_just_ended must hold.
    if (k == "pet_after_danger") {
        const bool answers_fight = danger_at != nullptr ? battle_at && js_text::value_to_number(danger_at) == *battle_at
                                                        : !battle_at;
        if (!battle_just_ended() || !answers_fight) return drop();
    }
    const game::SnapshotDigest& world = *digest;
    if (k == "charms_sanctum" && !(game::json_string_equals(world.cell_id, "deep") &&
                                   game::json_string_equals(world.location, "the last chamber")))
        return drop();

    const bool in_fight = world.player_in_combat || world.companion_in_combat;
    const Json* pos = world.player_position;
    // The blood trail needs the crypt cell, both positions, a full 3-D distance of at most 700,
    // and no fight. E.g. an offset of (600, 0, 400) is about 721 and is dropped.
    if (k == "blood_trail") {
        const Json* trail = js_text::member(&held_candidate, "trailPosition");
        if (!game::json_string_equals(world.cell_id, "crypt") || !js_text::truthy(pos) || !js_text::truthy(trail) ||
            offset_from(pos, trail).full() > 700 || in_fight)
            return drop();
    } else if (k == "trap_near") {
        const Json* place = js_text::member(&held_candidate, "place");
        const Json* trap = js_text::member(&held_candidate, "trapPosition");
        // place is compared as JSON with the area key, so a non-string place never matches.
        if (place == nullptr || *place != Json(world.area_key) || !js_text::truthy(pos) || !js_text::truthy(trap))
            return drop();
        const Offset d = offset_from(pos, trap);
        // E.g. a trap 400 away horizontally but 120 above or below the player is dropped.
        if (d.horizontal() > 420 || std::abs(d.y) > 105 || in_fight) return drop();
    } else if (k == "wyrm_approach") {
        const Json* gate = js_text::member(&held_candidate, "gatePosition");
        if (!game::json_string_equals(world.cell_id, "deep") || !js_text::truthy(pos) || !js_text::truthy(gate))
            return drop();
        const Offset d = offset_from(pos, gate);
        // The gate is approached from the low-x side only.
        if (js_text::value_to_number(js_text::member(pos, "x")) >= game::scaled_coordinate(gate, "x") ||
            d.horizontal() > 980 || std::abs(d.y) > 140 || in_fight)
            return drop();
    }

    if (!still_true(k, in_fight)) return drop();

    const bool was_held = js_text::is_true(js_text::member(&held_candidate, "held"));
    // A held candidate is judged by the time it was first offered ("at"); a fresh one by now.
    if (too_soon(k, was_held ? js_text::value_to_number(js_text::member(&held_candidate, "at")) : t)) return drop();

    // Log entries 60 s old or older are pruned here, before the rate check, even on calls that
    // later drop or keep the candidate.
    std::erase_if(speech_log, [t](const game::SpeechLogEntry& entry) { return t - entry.at >= 60000; });
    const bool unlimited = k == "player_struck_dog" || k == "charms_sanctum" || k == "blood_trail" ||
                           k == "wyrm_approach" || entry;
    if (!unlimited && rate_limited(k, t)) return drop();

    // E.g. a quick kind offered 1000 ms after the last line is held back, because its gap is 1500.
    double gap = is_quick_kind(k) ? 1500 : 6500;
    if (k == "player_struck_dog") {
        const double* struck_at = kind_times.find(Json(k));
        // A second strike line within 2000 ms of the last one stays held rather than being
        // dropped.
        if (struck_at != nullptr && t - *struck_at < 2000) return;
        gap = 2000;
    }
    // player_critical ignores the gap. Any other kind inside the gap proceeds only if it is
    // preempting or was held earlier, and it must also be urgent; otherwise it stays held.
    if (t - last_line_at < gap && k != "player_critical") {
        if (!preempt && !was_held) return;
        if (!game::urgent_kinds().contains(k)) return;
    }

    // Taken: record everything later offers and takes depend on.
    if (entry) pending_area.reset();
    // A deferred event of the kind just spoken is cleared.
    if (!deferred_event.is_null() && kind_of(deferred_event) == k) deferred_event = nullptr;
    Json taken = std::move(held_candidate);
    // Reset explicitly so the member has a defined null state after the move.
    held_candidate = nullptr;
    last_line_at = t;
    kind_times.set(Json(k), t);
    // last_combat_line_at moves only when a combat kind cuts in by preempting.
    if (preempt && game::combat_kinds().contains(k)) last_combat_line_at = t;
    if (k == "pet" || starts_with(k, "pet_")) last_pet_at = t;
    // Remembers which fight the pet answered, or clears that when the candidate carried no
    // dangerAt.
    if (k == "pet_after_danger") {
        const Json* answered = js_text::member(&taken, "dangerAt");
        if (answered != nullptr) last_pet_danger_at = js_text::value_to_number(answered);
        else last_pet_danger_at.reset();
    }
    // A strike line resets the strike count and is not logged. Every other kind logs its time,
    // flagged by whether it is a danger kind.
    if (k == "player_struck_dog") strikes = 0;
    else speech_log.push_back({t, game::danger_kinds().contains(k)});
    // An area entry also counts as an arrival, so arrival's repeat timing starts now.
    if (entry) kind_times.set(Json("arrival"), t);
    if (k == "arrival" || entry) {
        area_times.set(game::json_or_null(js_text::member(&taken, "place")), t);
        area_times.trim();
    }
    // Any items member sets last_items_at, but only an array sets per-item times.
    if (const Json* items = js_text::member(&taken, "items")) {
        last_items_at = t;
        if (items->is_array()) {
            for (const Json& item : *items) item_times.set(item, t);
        }
        item_times.trim();
    }
    if (k == "enemy_near" || k == "enemy_powerful") {
        const game::ActorDigest* target = world.find_actor(js_text::member(&taken, "targetId"));
        // If the target has left the digest, the key is built from nulls.
        const std::string near_key = game::enemy_memory_key(target != nullptr ? target->name : nullptr,
                                                            target != nullptr ? target->id : nullptr);
        // enemy_powerful also stores a separate "powerful:"-prefixed time keyed on the target id
        // text.
        if (k == "enemy_powerful")
            enemy_times.set(Json("powerful:" + game::js_text_of(js_text::member(&taken, "targetId"))), t);
        enemy_times.set(Json(near_key), t);
        enemy_times.trim();
    }

    // Unpooled kinds keep the text their producer supplied and get no style here.
    if (!is_unpooled_kind(k)) {
        std::string text = pick_line(k, taken);
        taken["text"] = std::move(text);
        taken["style"] = style_of(k);
    }
    out = std::move(taken);
}

}  // namespace pimlet
