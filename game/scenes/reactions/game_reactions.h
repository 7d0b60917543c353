#pragma once

// The reaction engine of the web game: producers offer candidates of named kinds, the engine keeps at
// most one (the held candidate) and settles conflicts by priorities, cooldowns, hold windows,
// per-enemy windows and a rate limit; the runtime's speaking tick asks whether the held reaction may
// interrupt and takes the due line. Transport thread only; no locks.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "game/scenes/reactions/keyed_list.h"
#include "game/scenes/reactions/reaction_catalogue.h"
#include "game/scenes/reactions/snapshot_digest.h"

namespace pimlet {

namespace game {

struct PendingArea {
    Json area;
    Json location;
    double at = 0;
    std::string kind;
};

struct SpeechLogEntry {
    double at = 0;
    bool danger = false;
};

// The reaction a kill earns from its killContext, or none when the context does not say.
std::optional<std::string> kill_reaction_kind(const Json* kill_context, bool hostiles_remain);
// Some previous actor with the same id was a live hostile with a health above 0.4.
bool was_healthy_hostile(const std::vector<ActorDigest>* previous, const ActorDigest& actor);
// The item's "tags" array holds exactly this string.
bool item_has_tag(const Json* item, std::string_view tag);
// A game position's coordinate in snapshot units (event positions are 70 times smaller).
double scaled_coordinate(const Json* position, const char* axis);

}  // namespace game

class GameReactions {
public:
    using Json = game::Json;
    using LinePools = std::map<std::string, std::vector<std::string>, std::less<>>;

    // Throws std::invalid_argument "GameReactions needs now and random" when either is empty.
    GameReactions(std::function<double()> now, std::function<double()> random);
    ~GameReactions();
    GameReactions(const GameReactions&) = delete;
    GameReactions& operator=(const GameReactions&) = delete;

    static const game::KindTable& priority_table();
    static const game::KindTable& cooldown_table();
    static const LinePools& reaction_lines();

    bool can_react() const;
    // The held candidate on acceptance (the caller may add members through it), null on refusal.
    Json* offer(std::string_view kind, const Json* actor);
    // current_reason: the reason of the speech now playing, empty when it has none.
    bool may_preempt(std::string_view current_reason);
    void drop_held();

    // Replaces the digest with the snapshot's and offers what changed since the previous one.
    void observe(std::shared_ptr<const Json> snapshot);
    // actor: the killed actor (an object) or null.
    void record_kill(const Json* actor, bool from_event);
    // Whether the raw game event was the engine's business; false leaves it to the runtime.
    bool on_game_event(const Json* event);
    // out: null, or the candidate to speak now (pooled kinds with "text" and "style").
    void take_line(Json& out, bool preempt);

    bool battle_just_ended() const;
    bool rate_limited(std::string_view kind, double t) const;
    bool too_soon(std::string_view kind, double t) const;
    bool preempt_rule(std::string_view held_kind, std::string_view current_reason) const;

    // The line for a due reaction of this kind: advances line_index and fills the placeholders from
    // the record. Throws std::runtime_error "no reaction lines for " + kind, before any change.
    std::string pick_line(std::string_view kind, const Json& record);

    std::function<double()> now;
    std::function<double()> random;
    std::unique_ptr<game::SnapshotDigest> digest;
    Json held_candidate;
    Json deferred_event;
    double last_line_at;
    double last_strike_at;
    double last_combat_line_at;
    std::int32_t strikes = 0;
    game::KeyedList<double> kind_times;
    game::KeyedList<double> enemy_times;
    game::KeyedList<double> area_times;
    game::KeyedList<double> item_times;
    game::KeyedList<std::uint64_t> line_index;
    game::KeyedList<bool> killed_ids;
    bool quiet = false;
    bool was_far = false;
    std::int64_t area_changes = 0;
    std::optional<double> far_since;
    std::optional<double> battle_at;
    std::optional<double> last_pet_danger_at;
    std::optional<double> last_pet_at;
    std::optional<double> last_items_at;
    std::vector<game::SpeechLogEntry> speech_log;
    std::optional<game::PendingArea> pending_area;

private:
    // Whether a held candidate is older than its kind's hold window.
    static bool is_stale(const Json& candidate, double t);
    bool victory_confirmed(const Json& held) const;
    void offer_pickup(const Json* event);
    // Whether the due candidate of this kind still fits the world of the current digest.
    bool still_true(std::string_view kind, bool in_fight) const;
};

}  // namespace pimlet
