#pragma once

// The fixed data behind the companion's spoken reactions in the web game: the kind sets, the raw event
// aliases, the entry cells, and the small JSON readers with which the reaction engine digests a world
// snapshot. Everything here is built once on first use and read-only afterwards.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace pimlet::game {

using Json = nlohmann::ordered_json;

using KindSet = std::set<std::string, std::less<>>;
using KindTable = std::map<std::string, double, std::less<>>;

const KindSet& danger_kinds();
const KindSet& battle_end_kinds();
const KindSet& urgent_kinds();
const KindSet& combat_kinds();
const KindSet& observed_event_kinds();
// Scene cell ids (not kinds) whose entry has its own reaction.
const KindSet& entry_locations();
// Raw game event type -> reaction kind.
const std::map<std::string, std::string, std::less<>>& event_aliases();

bool is_area_entry_kind(std::string_view kind);

// One entry of the snapshot's nearby actors. The pointers point into the snapshot, which must outlive
// the digest.
struct ActorDigest {
    const Json* actor = nullptr;
    const Json* id = nullptr;
    const Json* name = nullptr;
    const Json* tags = nullptr;
    const Json* kill_context = nullptr;
    bool is_actor = false;
    bool is_corpse = false;
    bool hostile = false;
    bool dead = false;
    bool has_health = false;
    bool health_zero = false;
    bool distance_known = false;
    double health;
    double distance;
    double level;
    std::string_view combat_strength;

    ActorDigest();

    bool is_live_hostile() const;
    bool is_down() const;
};

ActorDigest read_actor_digest(const Json& entry);

// hands: the player's "hands" object.
bool hands_hold_weapon(const Json& hands);

// Readers of single values; a null pointer is an absent value.
bool json_string_equals(const Json* value, std::string_view text);
bool same_value(const Json* a, const Json* b);
Json json_or_null(const Json* value);
std::string js_text_of(const Json* value);
bool is_whole_number(const Json* value);
bool is_finite_point(const Json* value);

// Replaces every occurrence of find; text coming from the replacement is never searched again.
std::string replace_all_literal(std::string text, std::string_view find, std::string_view replacement);

}  // namespace pimlet::game
