/*
 * Builds a SnapshotDigest from one shared JSON snapshot in a single pass over its top-level
 * members, reading scene, player, companion and nearby-actor fields. It then derives area_key and
 * area from the cell id and location. The stored Json pointers point into the shared snapshot the
 * digest holds. The query methods scan the digested actors linearly, and enemy_memory_key builds
 * the per-name key used for warning times.
 */
#include "game/scenes/reactions/snapshot_digest.h"

#include <cmath>
#include <limits>

#include "game/world/value_accessors.h"
#include "text/ascii_text.h"
#include "text/js_json.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

bool is_finite_number(const Json& value) { return value.is_number() && std::isfinite(value.get<double>()); }

}  // namespace

// player_health_known records only that health was present and not null. companion_distance_known
// needs a finite number.
SnapshotDigest::SnapshotDigest(std::shared_ptr<const Json> shared)
    : snapshot(std::move(shared)),
      area(nullptr),
      player_health(nan),
      player_level(nan),
      companion_health(nan),
      companion_distance(nan) {
    // ":" also results for an object snapshot with no truthy cell or location, so moving between
    // such snapshots is no area change.
    area_key = ":";
    if (!snapshot || !snapshot->is_object()) return;
    for (const auto& [key, value] : snapshot->items()) {
        if (key == "gameId") {
            is_web_game = json_string_equals(&value, "pimlet_web");
        } else if (key == "scene" && value.is_object()) {
            for (const auto& [name, member] : value.items()) {
                if (name == "cellId") cell_id = &member;
                else if (name == "location") location = &member;
                else if (name == "notable") notable = member.is_boolean() && member.get<bool>();
            }
        } else if (key == "player" && value.is_object()) {
            for (const auto& [name, member] : value.items()) {
                if (name == "health") {
                    player_health = js_text::value_to_number(&member);
                    player_health_known = !member.is_null();
                } else if (name == "level") {
                    player_level = level_value(&member).value_or(nan);
                } else if (name == "isInCombat") {
                    player_in_combat = member.is_boolean() && member.get<bool>();
                } else if (name == "position") {
                    player_position = &member;
                } else if (name == "hands" && member.is_object()) {
                    player_armed = hands_hold_weapon(member);
                }
            }
        } else if (key == "companion" && value.is_object()) {
            for (const auto& [name, member] : value.items()) {
                if (name == "health") {
                    companion_health = js_text::value_to_number(&member);
                    companion_health_known = !member.is_null();
                } else if (name == "isInCombat") {
                    companion_in_combat = member.is_boolean() && member.get<bool>();
                } else if (name == "isAlive") {
                    companion_dead = member.is_boolean() && !member.get<bool>();
                } else if (name == "distanceToPlayer") {
                    companion_distance = js_text::value_to_number(&member);
                    companion_distance_known = is_finite_number(member);
                }
            }
        } else if (key == "actors") {
            const Json* nearby = js_text::member(&value, "nearby");
            if (nearby != nullptr && nearby->is_array()) {
                // Only actors.nearby is read; a missing or non-array list leaves actors empty.
                actors.clear();
                for (const Json& entry : *nearby) actors.push_back(read_actor_digest(entry));
            }
        }
    }
    area_key.clear();
    // Cell "a" with location "b" gives "a:b"; with no cell it gives ":b".
    if (js_text::truthy(cell_id)) area_key = js_text::utf16_to_utf8(js_text::to_string(cell_id));
    area_key += ':';
    if (js_text::truthy(location)) area_key += js_text_of(location);
    // area prefers the cell, so location changes inside one cell leave area unchanged. With
    // neither present it stays null.
    if (js_text::truthy(cell_id)) area = *cell_id;
    else if (location != nullptr) area = *location;
}

const ActorDigest* SnapshotDigest::find_actor(const Json* id) const {
    for (const ActorDigest& actor : actors) {
        if (same_value(actor.id, id)) return &actor;
    }
    return nullptr;
}

// Unlike observe's near list this does not check distance_known; a NaN distance fails <= and is
// skipped.
bool SnapshotDigest::hostile_within(double limit) const {
    for (const ActorDigest& actor : actors) {
        if (actor.is_live_hostile() && actor.distance <= limit) return true;
    }
    return false;
}

bool SnapshotDigest::has_live_hostile() const {
    for (const ActorDigest& actor : actors) {
        if (actor.is_live_hostile()) return true;
    }
    return false;
}

// Otherwise both levels must be positive and the player must be under 65% of the actor's level and
// more than 9 levels below. Player 10 against 20 gives 0.5 and -10, so it is powerful. Player 30
// against 40 gives 0.75, so it is not. A NaN player level fails.
bool SnapshotDigest::is_powerful_enemy(const ActorDigest& actor) const {
    if (actor.combat_strength == "well_beyond" || actor.combat_strength == "overwhelming") return true;
    return player_level > 0 && actor.level > 0 && player_level / actor.level < 0.65 &&
           player_level - actor.level < -9;
}

std::string enemy_memory_key(const Json* name, const Json* id) {
    std::string text;
    // Pure ASCII names are trimmed and lower-cased bytewise; any other string goes through UTF-16
    // for the same steps.
    if (name != nullptr && name->is_string()) {
        const auto& raw = name->get_ref<const std::string&>();
        bool ascii = true;
        for (const char c : raw) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        if (ascii) {
            text = ascii_lower(trim_ascii(raw));
        } else {
            const std::u16string wide = js_text::utf8_to_utf16(raw);
            text = js_text::utf16_to_utf8(js_text::lower(js_text::trim_view(wide)));
        }
    } else if (name != nullptr && !name->is_null()) {
        const std::u16string wide = js_text::to_string(name);
        text = js_text::utf16_to_utf8(js_text::lower(js_text::trim_view(wide)));
    }
    // An empty or whitespace-only name falls back to the id's text.
    if (text.empty()) text = js_text_of(id);
    return "type:" + text;
}

}  // namespace pimlet::game
