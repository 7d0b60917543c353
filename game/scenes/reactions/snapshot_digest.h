#pragma once

// The reaction engine's reading of one world-state snapshot: the few members its rules look at, with
// the nearby actors digested. Members of the wrong type keep their defaults (NaN numbers compare false,
// so no rule fires on them).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "game/scenes/reactions/reaction_catalogue.h"

namespace pimlet::game {

struct SnapshotDigest {
    std::shared_ptr<const Json> snapshot;
    bool is_web_game = false;
    const Json* cell_id = nullptr;
    const Json* location = nullptr;
    bool notable = false;
    std::string area_key;
    Json area;
    double player_health;
    double player_level;
    double companion_health;
    double companion_distance;
    bool player_health_known = false;
    bool companion_health_known = false;
    bool companion_distance_known = false;
    bool player_in_combat = false;
    bool companion_in_combat = false;
    bool companion_dead = false;
    bool player_armed = false;
    const Json* player_position = nullptr;
    std::vector<ActorDigest> actors;

    explicit SnapshotDigest(std::shared_ptr<const Json> snapshot);
    // The pointers point into the shared snapshot; a copy would keep them valid but is never needed.
    SnapshotDigest(const SnapshotDigest&) = delete;
    SnapshotDigest& operator=(const SnapshotDigest&) = delete;

    const ActorDigest* find_actor(const Json* id) const;
    bool hostile_within(double distance) const;
    bool has_live_hostile() const;
    bool is_powerful_enemy(const ActorDigest& actor) const;
};

// "type:" and the actor's trimmed, lower-cased name, or its id when the name gives nothing.
std::string enemy_memory_key(const Json* name, const Json* id);

}  // namespace pimlet::game
