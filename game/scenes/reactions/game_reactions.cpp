/*
 * Holds the reaction engine's core decisions: whether the companion may react at all, whether a
 * new candidate displaces the held one, and whether the held one may cut into current speech.
 * offer first applies per-enemy and per-kind cooldowns. It then weighs the newcomer against the
 * held candidate through staleness, victory rules, combat hand-over and priority. may_preempt
 * combines preempt_rule with a window after combat lines. Every time comes from the injected now
 * function and is compared against the kind_times, enemy_times and speech_log fields.
 */
#include "game/scenes/reactions/game_reactions.h"

#include <limits>
#include <stdexcept>

#include "text/js_json.h"

namespace pimlet {
namespace {

// Using minus infinity makes "t minus never" infinite, so a kind never recorded passes every
// elapsed-time test.
constexpr double never = -std::numeric_limits<double>::infinity();
// Within this distance (game units) a live hostile keeps a fight going.
constexpr double fight_range = 1050;
// A given enemy is announced as near at most once per 50 seconds.
constexpr double enemy_near_window_ms = 50000;
// For 7 seconds after a combat line, a held combat reaction never interrupts; may_preempt marks it
// held or drops it instead.
constexpr double combat_interrupt_window_ms = 7000;

double time_or_never(const game::KeyedList<double>& list, const game::Json& key) {
    const double* found = list.find(key);
    return found == nullptr ? never : *found;
}

std::string_view kind_of(const game::Json& candidate) {
    const game::Json* kind = js_text::member(&candidate, "kind");
    return kind != nullptr && kind->is_string() ? std::string_view(kind->get_ref<const std::string&>())
                                                 : std::string_view();
}

// Example windows: 12 s for a strike or charms_sanctum; 45 s for area entries, blood_trail,
// wyrm_approach and charms_restored; 4 s for every other kind.
double hold_window_ms(std::string_view kind) {
    if (kind == "player_struck_dog" || kind == "charms_sanctum") return 12000;
    if (game::is_area_entry_kind(kind) || kind == "blood_trail" || kind == "wyrm_approach" ||
        kind == "charms_restored")
        return 45000;
    return 4000;
}

// The held kinds that a newly offered victory is allowed to replace.
bool is_victory_held_over(std::string_view held) {
    return held == "enemy_near" || held == "enemy_powerful" || held == "ambush" || held == "combat_start" ||
           held == "enemy_wounded" || held == "companion_hurt" || held == "player_hurt" ||
           held == "player_critical";
}

}  // namespace

GameReactions::GameReactions(std::function<double()> now_fn, std::function<double()> random_fn)
    : held_candidate(nullptr),
      deferred_event(nullptr),
      last_line_at(never),
      last_strike_at(never),
      last_combat_line_at(never) {
    if (!now_fn || !random_fn) throw std::invalid_argument("GameReactions needs now and random");
    now = std::move(now_fn);
    random = std::move(random_fn);
}

GameReactions::~GameReactions() = default;

bool GameReactions::is_stale(const Json& candidate, double t) {
    // A missing or non-numeric "at" gives NaN, and NaN never exceeds the window, so such a
    // candidate is never stale.
    const double age = t - js_text::value_to_number(js_text::member(&candidate, "at"));
    return age > hold_window_ms(kind_of(candidate));
}

bool GameReactions::can_react() const {
    // No reaction happens until a digest exists. A known health that is zero, negative or NaN
    // blocks reactions, as does a dead companion.
    if (quiet || !digest) return false;
    if (digest->player_health_known && !(digest->player_health > 0)) return false;
    if (digest->companion_health_known && !(digest->companion_health > 0)) return false;
    return !digest->companion_dead;
}

bool GameReactions::battle_just_ended() const {
    // True for 90 s after battle_at, but only once no one is fighting and no hostile is within
    // fight_range. No digest counts as ended. An unset battle_at gives an infinite gap and fails.
    if (!(now() - battle_at.value_or(never) <= 90000)) return false;
    if (!digest) return true;
    return !digest->player_in_combat && !digest->companion_in_combat && !digest->hostile_within(fight_range);
}

// Counts lines from the last 60 s. Six of any kind block everything. Danger kinds ignore the calm
// cap, while other kinds stop at four calm lines.
bool GameReactions::rate_limited(std::string_view kind, double t) const {
    int recent = 0;
    int calm = 0;
    for (const game::SpeechLogEntry& entry : speech_log) {
        if (t - entry.at < 60000) {
            ++recent;
            if (!entry.danger) ++calm;
        }
    }
    if (recent >= 6) return true;
    if (game::danger_kinds().contains(kind)) return false;
    return calm >= 4;
}

bool GameReactions::too_soon(std::string_view kind, double t) const {
    // combat_start within 4 s of the last enemy_near is too soon. A hurt reaction within 2 s of
    // the last spoken line is too soon.
    if (kind == "combat_start") return t - time_or_never(kind_times, Json("enemy_near")) < 4000;
    if (kind == "player_hurt" || kind == "companion_hurt") return t - last_line_at < 2000;
    return false;
}

// Only urgent held kinds may preempt. With no reason or a non-urgent one, they always may. Between
// two danger kinds they never may. Otherwise a held priority above the reason's table priority
// wins; failing that, a danger kind beats a non-danger reason.
bool GameReactions::preempt_rule(std::string_view held_kind, std::string_view reason) const {
    const auto& urgent = game::urgent_kinds();
    const auto& danger = game::danger_kinds();
    if (!urgent.contains(held_kind)) return false;
    if (reason.empty() || !urgent.contains(reason)) return true;
    if (danger.contains(held_kind) && danger.contains(reason)) return false;
    const Json* held_priority = js_text::member(&held_candidate, "priority");
    const auto reason_row = priority_table().find(reason);
    if (held_priority != nullptr && reason_row != priority_table().end() &&
        js_text::value_to_number(held_priority) > reason_row->second)
        return true;
    return danger.contains(held_kind) && !danger.contains(reason);
}

// Confirmed when the target is down in the digest. Otherwise it needs observedEvent to be true and
// the target to be absent from the digest; having no digest also counts as absent.
bool GameReactions::victory_confirmed(const Json& held) const {
    const game::ActorDigest* target =
        digest ? digest->find_actor(js_text::member(&held, "targetId")) : nullptr;
    if (target != nullptr && target->is_down()) return true;
    return js_text::is_true(js_text::member(&held, "observedEvent")) && target == nullptr;
}

game::Json* GameReactions::offer(std::string_view kind, const Json* actor) {
    const double t = now();
    const Json* id = js_text::member(actor, "id");
    const Json* name = js_text::member(actor, "name");

    if (kind == "enemy_near") {
        if (t - time_or_never(enemy_times, Json(game::enemy_memory_key(name, id))) < enemy_near_window_ms)
            return nullptr;
    }
    // enemy_powerful is offered at most once per enemy id, for as long as its "powerful:" entry
    // stays in enemy_times.
    if (kind == "enemy_powerful" && enemy_times.contains(Json("powerful:" + game::js_text_of(id)))) return nullptr;

    const auto cooldown_row = cooldown_table().find(kind);
    if (cooldown_row != cooldown_table().end()) {
        double cooldown = cooldown_row->second;
        const bool struck = kind == "player_struck_dog";
        // The strike cooldown shrinks by 1.5 s per strike, down to a floor of 2 s: 0 strikes gives
        // 8000, 2 strikes give 5000, 4 give 2000. From the fourth strike on, the cooldown is
        // skipped entirely.
        if (struck) cooldown = std::max(2000, 8000 - 1500 * strikes);
        const double since = t - time_or_never(kind_times, Json(std::string(kind)));
        // Kinds without a cooldown row skip this check.
        if (cooldown > since && !(struck && strikes >= 4)) return nullptr;
    }

    Json candidate = Json::object();
    candidate["kind"] = std::string(kind);
    if (id != nullptr) candidate["targetId"] = *id;
    if (name != nullptr) candidate["name"] = *name;
    candidate["at"] = t;
    const auto priority_row = priority_table().find(kind);
    if (priority_row != priority_table().end()) candidate["priority"] = priority_row->second;

    // The returned pointer always addresses the held_candidate field, so a later replacement
    // changes what it points at.
    const auto replace = [&](bool mark_held) {
        if (mark_held) candidate["held"] = true;
        held_candidate = std::move(candidate);
        return &held_candidate;
    };

    // An empty or stale slot always takes the newcomer, unmarked.
    if (held_candidate.is_null() || is_stale(held_candidate, t)) return replace(false);

    const std::string_view held_kind = kind_of(held_candidate);
    // The victory rules apply only while victory itself is not rate limited. A victory takes over
    // a held combat-type candidate and keeps its held mark. A confirmed held victory turns away
    // hurt reactions once no live hostile remains.
    if ((kind == "victory" || held_kind == "victory") && !rate_limited("victory", t)) {
        if (kind == "victory" && is_victory_held_over(held_kind))
            return replace(js_text::is_true(js_text::member(&held_candidate, "held")));
        if (held_kind == "victory" && (kind == "player_hurt" || kind == "companion_hurt") &&
            victory_confirmed(held_candidate) && !(digest && digest->has_live_hostile()))
            return nullptr;
    }

    // A candidate that may_preempt marked held gives way to any combat kind. The exceptions are
    // when the newcomer is too soon, or when the held one is player_critical and a hostile is
    // still within range.
    if (js_text::is_true(js_text::member(&held_candidate, "held")) && game::combat_kinds().contains(kind)) {
        if (too_soon(kind, t)) return nullptr;
        if (held_kind == "player_critical" && kind != "player_critical" && digest &&
            digest->hostile_within(fight_range))
            return nullptr;
        return replace(true);
    }

    // Otherwise only a strictly higher priority displaces the held candidate. An equal priority,
    // or a kind with no priority, keeps it.
    const Json* held_priority = js_text::member(&held_candidate, "priority");
    if (priority_row != priority_table().end() && held_priority != nullptr &&
        priority_row->second > js_text::value_to_number(held_priority))
        return replace(false);
    return nullptr;
}

bool GameReactions::may_preempt(std::string_view reason) {
    if (held_candidate.is_null()) return false;
    const std::string held_kind(kind_of(held_candidate));
    // A strike reaction interrupts only from the second strike on, and never over another strike
    // line or over dying words.
    if (held_kind == "player_struck_dog") {
        if (strikes < 2) return false;
        if (reason.empty()) return true;
        return reason != "player_struck_dog" && reason != "dying words";
    }
    const bool allowed = preempt_rule(held_kind, reason);
    // For non-combat kinds, or once 7 s have passed since the last combat line, preempt_rule's
    // answer stands.
    if (!game::combat_kinds().contains(held_kind) || now() - last_combat_line_at >= combat_interrupt_window_ms)
        return allowed;
    if (!allowed) return false;
    // Too close behind a line that already cut in: wait for the current speech instead.
    if (too_soon(held_kind, js_text::value_to_number(js_text::member(&held_candidate, "at"))))
        held_candidate = nullptr;
    else
        held_candidate["held"] = true;
    // Inside the window, the held combat reaction never interrupts; the current speech always
    // continues.
    return false;
}

void GameReactions::drop_held() { held_candidate = nullptr; }

}  // namespace pimlet
