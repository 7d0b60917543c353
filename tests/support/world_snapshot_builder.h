#pragma once

// World-state snapshots of the web game as the game page sends them, built member by member:
// a player and a companion at full health in the overworld, actors added one at a time.

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace pimlet::test {

class WorldSnapshotBuilder {
public:
    using Json = nlohmann::ordered_json;

    WorldSnapshotBuilder() {
        snapshot_ = {{"gameId", "pimlet_web"},
                     {"scene", {{"cellId", "overworld"}, {"location", "the road"}, {"notable", false}}},
                     {"player", {{"health", 1.0}, {"isInCombat", false}, {"position", {{"x", 0}, {"y", 0}, {"z", 0}}}}},
                     {"companion", {{"health", 1.0}, {"isInCombat", false}, {"distanceToPlayer", 100}}},
                     {"actors", {{"nearby", Json::array()}}}};
    }

    WorldSnapshotBuilder& game(const std::string& id) { return set("gameId", id); }
    WorldSnapshotBuilder& scene(Json cell, Json location, bool notable = false) {
        snapshot_["scene"] = {{"cellId", std::move(cell)}, {"location", std::move(location)}, {"notable", notable}};
        return *this;
    }
    WorldSnapshotBuilder& player_health(Json health) { return player("health", std::move(health)); }
    WorldSnapshotBuilder& player_level(double level) { return player("level", level); }
    WorldSnapshotBuilder& player_fighting(bool fighting = true) { return player("isInCombat", fighting); }
    WorldSnapshotBuilder& player_at(double x, double y, double z) {
        return player("position", Json{{"x", x}, {"y", y}, {"z", z}});
    }
    WorldSnapshotBuilder& armed() {
        return player("hands", Json{{"right", {{"equippedItem", {{"name", "Sword"}, {"tags", {"weapon"}}}}}}});
    }
    WorldSnapshotBuilder& companion_health(Json health) { return companion("health", std::move(health)); }
    WorldSnapshotBuilder& companion_fighting(bool fighting = true) { return companion("isInCombat", fighting); }
    WorldSnapshotBuilder& companion_away(Json distance) { return companion("distanceToPlayer", std::move(distance)); }

    // A hostile actor at a distance, with a health when it is not null.
    WorldSnapshotBuilder& hostile(const std::string& id, const std::string& name, double distance,
                                  Json health = 1.0) {
        Json actor = {{"id", id}, {"name", name}, {"kind", "actor"}, {"relation", "hostile"}};
        if (!health.is_null()) actor["health"] = std::move(health);
        actor["distance"] = distance;
        return actor_json(std::move(actor));
    }
    // Any actor record, as given.
    WorldSnapshotBuilder& actor_json(Json actor) {
        snapshot_["actors"]["nearby"].push_back(std::move(actor));
        return *this;
    }
    // The last actor added gets this member.
    WorldSnapshotBuilder& with(const std::string& key, Json value) {
        snapshot_["actors"]["nearby"].back()[key] = std::move(value);
        return *this;
    }

    const Json& json() const { return snapshot_; }
    // The snapshot as the page sends it whole: a full "world_state" message of that sequence number.
    Json message(std::int64_t seq = 1) const {
        Json made = snapshot_;
        made["type"] = "world_state";
        made["full"] = true;
        made["seq"] = seq;
        return made;
    }
    std::shared_ptr<const Json> share() const { return std::make_shared<const Json>(snapshot_); }

private:
    WorldSnapshotBuilder& set(const char* key, Json value) {
        snapshot_[key] = std::move(value);
        return *this;
    }
    WorldSnapshotBuilder& player(const char* key, Json value) {
        snapshot_["player"][key] = std::move(value);
        return *this;
    }
    WorldSnapshotBuilder& companion(const char* key, Json value) {
        snapshot_["companion"][key] = std::move(value);
        return *this;
    }

    Json snapshot_;
};

}  // namespace pimlet::test
