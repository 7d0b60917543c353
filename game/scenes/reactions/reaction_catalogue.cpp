/*
 * Supplies the fixed reaction data and the small JSON readers the reaction engine uses on a world
 * snapshot. Two per-kind tables, priority and cooldown, are derived from one row list. Kind sets
 * classify reactions, and event_aliases maps raw game event types to reaction kinds. Each table,
 * set and map is a function-local static: it is built on its first call and returned by reference
 * afterwards, so callers may keep the reference. The readers take pointers into the snapshot and
 * treat a null pointer as an absent value, so they can be chained on members that may be missing.
 */
#include "game/scenes/reactions/reaction_catalogue.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "game/scenes/reactions/game_reactions.h"
#include "game/world/value_accessors.h"
#include "text/js_json.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

// One row per reaction kind. Its priority and its cooldown in milliseconds are split into the two
// tables built below.
struct KindRow {
    const char* kind;
    double priority;
    double cooldown_ms;
};

// Kinds in the order of their definition; lookup is by kind.
constexpr KindRow kind_rows[] = {
    {"blood_trail", 25, 300000},       {"arrival", 16, 90000},
    {"pickup", 18, 30000},             {"pickup_food", 18, 30000},
    {"pickup_potion", 22, 30000},      {"pickup_haul", 20, 30000},
    {"pet_armed", 12, 60000},          {"rummage", 15, 45000},
    {"ate", 20, 30000},                {"trap", 75, 25000},
    {"ambush", 85, 30000},             {"darkness", 90, 30000},
    {"light_returned", 40, 30000},     {"puzzle_progress", 35, 9000},
    {"puzzle_reset", 45, 15000},       {"gate_open", 55, 12000},
    {"pet", 10, 20000},                {"reunion", 15, 120000},
    {"recovered", 20, 30000},          {"player_recovered", 25, 30000},
    {"revived", 85, 15000},            {"player_struck_dog", 90, 8000},
    {"enemy_near", 30, 25000},         {"combat_start", 40, 30000},
    {"enemy_wounded", 50, 14000},      {"enemy_down", 55, 8500},
    {"victory", 60, 12500},            {"companion_hurt", 70, 14000},
    {"player_hurt", 80, 14000},        {"player_critical", 100, 6500},
    {"charms_sanctum", 60, 300000},    {"charms_restored", 60, 300000},
    {"jar_departure", 20, 30000},      {"jar_departure_danger", 95, 30000},
    {"pet_after_danger", 13, 60000},   {"hunt", 35, 8500},
    {"innocent_killed", 65, 8500},     {"provoked_fight", 65, 8500},
    {"enemy_powerful", 88, 30000},     {"player_after_battle", 85, 60000},
    {"trap_near", 29, 14000},          {"bell", 25, 45000},
    {"wyrm_approach", 28, 300000},     {"crypt_entry", 16, 45000},
    {"deep_entry", 16, 45000},
};

}  // namespace

// Maps each kind to its priority, built once from kind_rows. emplace keeps the first row if a kind
// were ever listed twice. For example, "player_critical" reads 100 and "pet" reads 10.
const game::KindTable& GameReactions::priority_table() {
    static const game::KindTable table = [] {
        game::KindTable built;
        for (const KindRow& row : kind_rows) built.emplace(row.kind, row.priority);
        return built;
    }();
    return table;
}

// Reads the same rows and follows the same first-row rule, but takes the cooldown column. For
// example, "player_critical" reads 6500 ms and "blood_trail" reads 300000 ms.
const game::KindTable& GameReactions::cooldown_table() {
    static const game::KindTable table = [] {
        game::KindTable built;
        for (const KindRow& row : kind_rows) built.emplace(row.kind, row.cooldown_ms);
        return built;
    }();
    return table;
}

namespace game {

const KindSet& danger_kinds() {
    static const KindSet set{"jar_departure_danger", "enemy_near", "companion_hurt", "player_hurt",
                             "player_critical",      "trap",       "ambush",         "darkness",
                             "enemy_powerful",       "player_after_battle"};
    return set;
}

const KindSet& battle_end_kinds() {
    static const KindSet set{"enemy_down", "victory", "hunt", "innocent_killed", "provoked_fight"};
    return set;
}

// Built from copies: every danger kind, four more kinds, then every battle-end kind. Calling the
// other two getters here builds their statics first if they do not exist yet.
const KindSet& urgent_kinds() {
    static const KindSet set = [] {
        KindSet built = danger_kinds();
        built.insert({"player_struck_dog", "bell", "combat_start", "enemy_wounded"});
        built.insert(battle_end_kinds().begin(), battle_end_kinds().end());
        return built;
    }();
    return set;
}

// Also adds every battle-end kind, so a kind such as "victory" counts both as combat and as battle
// end.
const KindSet& combat_kinds() {
    static const KindSet set = [] {
        KindSet built{"enemy_near",     "enemy_powerful", "ambush",          "combat_start",
                      "enemy_wounded",  "companion_hurt", "player_hurt",     "player_critical",
                      "player_after_battle"};
        built.insert(battle_end_kinds().begin(), battle_end_kinds().end());
        return built;
    }();
    return set;
}

const KindSet& observed_event_kinds() {
    static const KindSet set{"charms_sanctum", "charms_restored", "blood_trail",    "bell",
                             "jar_departure",  "jar_departure_danger", "rummage",  "ate",
                             "trap",           "ambush",          "darkness",       "light_returned",
                             "puzzle_progress", "puzzle_reset",   "gate_open"};
    return set;
}

const KindSet& entry_locations() {
    static const KindSet set{"crypt", "deep"};
    return set;
}

// Some types map to a kind of the same name (for example "light_returned"), so those types are
// accepted under their own name. A raw type missing from this map gets no reaction of its own.
const std::map<std::string, std::string, std::less<>>& event_aliases() {
    static const std::map<std::string, std::string, std::less<>> aliases{
        {"charms_sanctum_entered", "charms_sanctum"},
        {"charms_restored", "charms_restored"},
        {"blood_trail_noticed", "blood_trail"},
        {"wyrm_approach", "wyrm_approach"},
        {"trap_spotted", "trap_near"},
        {"bell_rung", "bell"},
        {"container_opened", "rummage"},
        {"companion_ate", "ate"},
        {"trap_triggered", "trap"},
        {"ambush_sprung", "ambush"},
        {"darkness_fell", "darkness"},
        {"light_returned", "light_returned"},
        {"warden_plate_pressed", "puzzle_progress"},
        {"warden_reset", "puzzle_reset"},
        {"gate_opened", "gate_open"},
        {"companion_hit", "companion_hurt"},
        {"player_pet_companion", "pet"},
        {"companion_revived", "revived"},
        {"companion_struck_by_player", "player_struck_dog"},
    };
    return aliases;
}

bool is_area_entry_kind(std::string_view kind) { return kind == "crypt_entry" || kind == "deep_entry"; }

// The NaN defaults make any numeric comparison false until the snapshot supplies a number. For
// example, distance < 10 is false when "distance" is missing.
ActorDigest::ActorDigest()
    : health(std::numeric_limits<double>::quiet_NaN()),
      distance(std::numeric_limits<double>::quiet_NaN()),
      level(std::numeric_limits<double>::quiet_NaN()) {}

// Health is checked only when the entry has a non-null "health". A hostile actor with no health
// field and not marked dead counts as live. A health that converts to NaN fails health > 0, so
// that actor does not count as live.
bool ActorDigest::is_live_hostile() const {
    return is_actor && hostile && !dead && (!has_health || health > 0);
}

// health_zero is set only for a JSON number equal to 0. A health that merely converts to 0, such
// as a string, does not mark the actor as down.
bool ActorDigest::is_down() const { return dead || health_zero || is_corpse; }

// Reads each member once and ignores unknown keys. A non-object entry returns a digest with only
// actor set. All of its flags stay false and its numbers stay NaN.
ActorDigest read_actor_digest(const Json& entry) {
    ActorDigest digest;
    digest.actor = &entry;
    if (!entry.is_object()) return digest;
    for (const auto& [key, value] : entry.items()) {
        if (key == "id") {
            digest.id = &value;
        } else if (key == "name") {
            digest.name = &value;
        } else if (key == "tags") {
            digest.tags = &value;
        } else if (key == "killContext") {
            digest.kill_context = &value;
        } else if (key == "kind") {
            // A non-string kind leaves both is_actor and is_corpse false.
            if (!value.is_string()) continue;
            const auto& text = value.get_ref<const std::string&>();
            digest.is_actor = text == "actor";
            digest.is_corpse = text == "corpse";
        } else if (key == "level") {
            digest.level = game::level_value(&value).value_or(std::numeric_limits<double>::quiet_NaN());
        } else if (key == "health") {
            // A null health leaves has_health false, so is_live_hostile ignores the health value
            // entirely.
            digest.has_health = !value.is_null();
            digest.health = js_text::value_to_number(&value);
            digest.health_zero = value.is_number() && value.get<double>() == 0.0;
        } else if (key == "isAlive") {
            // Only an explicit false marks the actor dead. A missing or non-boolean "isAlive"
            // leaves dead false.
            digest.dead = value.is_boolean() && !value.get<bool>();
        } else if (key == "distance") {
            digest.distance = js_text::value_to_number(&value);
            // distance_known is stricter than distance: it needs a finite JSON number. A distance
            // that only converts to a number keeps distance_known false.
            digest.distance_known = value.is_number() && std::isfinite(value.get<double>());
        } else if (key == "relation") {
            // "relation" and "isHostile" can each set hostile, and neither ever clears it.
            if (json_string_equals(&value, "hostile")) digest.hostile = true;
        } else if (key == "isHostile") {
            if (value.is_boolean() && value.get<bool>()) digest.hostile = true;
        } else if (key == "combatStrength") {
            // The view points into the snapshot's own string, so it is valid only while the
            // snapshot lives.
            if (value.is_string()) digest.combat_strength = value.get_ref<const std::string&>();
        }
    }
    return digest;
}

// Returns true as soon as any hand slot's equipped item has a "weapon" tag. A slot without such an
// item or without a tags array is skipped.
bool hands_hold_weapon(const Json& hands) {
    if (!hands.is_object()) return false;
    for (const auto& [slot, hand] : hands.items()) {
        const Json* tags = js_text::member(js_text::member(&hand, "equippedItem"), "tags");
        if (tags == nullptr || !tags->is_array()) continue;
        for (const Json& tag : *tags) {
            if (json_string_equals(&tag, "weapon")) return true;
        }
    }
    return false;
}

bool json_string_equals(const Json* value, std::string_view text) {
    return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// Both missing counts as equal only when both are the same kind of absence. Two null pointers are
// equal, and two JSON nulls are equal. A null pointer against a JSON null is not equal.
bool same_value(const Json* a, const Json* b) {
    const bool a_missing = a == nullptr || a->is_null();
    const bool b_missing = b == nullptr || b->is_null();
    if (a_missing || b_missing) return a_missing && b_missing && (a == nullptr) == (b == nullptr);
    // The library compares numbers by value across integer, unsigned and floating kinds.
    return *a == *b;
}

Json json_or_null(const Json* value) { return value == nullptr ? Json(nullptr) : *value; }

// A null pointer gives "undefined" and JSON null gives "null". Strings come back raw, without
// quotes. Any other value goes through js_text::to_string and is converted from UTF-16 to UTF-8.
std::string js_text_of(const Json* value) {
    if (value == nullptr) return "undefined";
    if (value->is_null()) return "null";
    if (value->is_string()) return value->get<std::string>();
    return js_text::utf16_to_utf8(js_text::to_string(value));
}

// For example, 3 and 3.0 are whole numbers, while 2.5, infinity, strings and null are not.
bool is_whole_number(const Json* value) {
    if (value == nullptr || !value->is_number()) return false;
    const double number = value->get<double>();
    return std::isfinite(number) && number == std::floor(number);
}

// All three axes must be present finite numbers. A point with only x and y fails.
bool is_finite_point(const Json* value) {
    if (value == nullptr) return false;
    for (const char* axis : {"x", "y", "z"}) {
        const Json* coordinate = js_text::member(value, axis);
        if (coordinate == nullptr || !coordinate->is_number() || !std::isfinite(coordinate->get<double>()))
            return false;
    }
    return true;
}

std::string replace_all_literal(std::string text, std::string_view find, std::string_view replacement) {
    // An empty search text would match everywhere; leave the text alone.
    if (find.empty()) return text;
    std::size_t at = text.find(find);
    while (at != std::string::npos) {
        text.replace(at, find.size(), replacement);
        // The search resumes after the inserted text. Replacing "a" with "aa" in "a" therefore
        // gives "aa" and ends, instead of searching its own output forever.
        at = text.find(find, at + replacement.size());
    }
    return text;
}

}  // namespace game
}  // namespace pimlet
