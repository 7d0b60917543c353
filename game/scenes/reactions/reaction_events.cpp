/*
 * Turns raw game events into reaction candidates. on_game_event dispatches on the event's "type"
 * string. Kills go to record_kill and item pickups go to offer_pickup. Types found in
 * event_aliases become a reaction kind, are checked according to that kind, and go to offer. When
 * offer returns a candidate, it is filled with the event's details. A held candidate is dropped
 * when the event makes it stale, for example a sprung trap or the opposite light state.
 */
#include <limits>

#include "game/scenes/reactions/game_reactions.h"
#include "text/js_json.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

using game::Json;

// Stands in for an unrecorded time. t - never is +infinity, so any spacing or cooldown check
// passes when nothing earlier was recorded.
constexpr double never = -std::numeric_limits<double>::infinity();
constexpr double item_repeat_ms = 300000;
constexpr double pickup_spacing_ms = 30000;
// A pickup of more named items than this is a haul either way.
constexpr std::size_t named_item_limit = 16;

// Raw types the engine accepts without a reaction of its own.
bool is_known_quiet_type(std::string_view type) {
    // These types return true from on_game_event even though event_aliases gives them no reaction
    // kind.
    static const game::KindSet known{"enemy_defeated", "combat_victory", "combat_started", "combat_end",
                                     "player_hit",     "companion_hit",  "location_changed"};
    return known.contains(type);
}

std::string kind_of(const Json& candidate) {
    const Json* kind = js_text::member(&candidate, "kind");
    return kind != nullptr && kind->is_string() ? kind->get<std::string>() : std::string();
}

// Opposite light states replace each other, and a reset replaces held progress. New progress
// replaces held progress or a held reset.
bool newer_state_cancels(std::string_view kind, std::string_view held) {
    return (kind == "light_returned" && held == "darkness") || (kind == "darkness" && held == "light_returned") ||
           (kind == "puzzle_reset" && held == "puzzle_progress") ||
           (kind == "puzzle_progress" && (held == "puzzle_progress" || held == "puzzle_reset"));
}

}  // namespace

namespace game {

bool item_has_tag(const Json* item, std::string_view tag) {
    const Json* tags = js_text::member(item, "tags");
    if (tags == nullptr || !tags->is_array()) return false;
    for (const Json& element : *tags) {
        if (json_string_equals(&element, tag)) return true;
    }
    return false;
}

}  // namespace game

// Collects the event's items from an "items" array, or from a single "item" when there is no
// array. It keeps the items with a non-blank name and drops those spoken about within the last
// 300000 ms. It then offers one pickup reaction, named after the first fresh item.
void GameReactions::offer_pickup(const Json* event) {
    if (!can_react()) return;
    const double t = now();
    std::vector<const Json*> items;
    const Json* listed = js_text::member(event, "items");
    if (listed != nullptr && listed->is_array()) {
        for (const Json& item : *listed) items.push_back(&item);
    } else {
        items.push_back(js_text::member(event, "item"));
    }
    std::vector<const Json*> named;
    for (const Json* item : items) {
        // At most 16 named items are kept. Any count of 2 or more already makes a haul.
        if (named.size() >= named_item_limit) break;
        const Json* name = js_text::member(item, "name");
        if (js_text::truthy(item) && name != nullptr && name->is_string() &&
            !js_text::trim_view(js_text::utf8_to_utf16(name->get_ref<const std::string&>())).empty())
            named.push_back(item);
    }
    std::vector<const Json*> fresh;
    Json keys = Json::array();
    for (const Json* item : named) {
        const Json* id = js_text::member(item, "id");
        // An item is keyed by its "id" when that is truthy, and otherwise by its name. The name is
        // known to exist because only named items reach this loop.
        const Json& key = js_text::truthy(id) ? *id : *js_text::member(item, "name");
        const double* talked = item_times.find(key);
        // For example, an item spoken about at 100000 ms is not fresh at 350000 ms, because 250000
        // < 300000.
        if (talked == nullptr || t - *talked >= item_repeat_ms) {
            fresh.push_back(item);
            keys.push_back(key);
        }
    }
    // Even a fresh item is not spoken about until at least 30000 ms have passed since
    // last_items_at.
    if (fresh.empty() || t - last_items_at.value_or(never) < pickup_spacing_ms) return;
    const Json* first = fresh.front();
    const Json* loot = js_text::member(first, "lootType");
    const char* kind = "pickup";
    // The kind follows the named count, not the fresh count. Two named items with one of them
    // stale still give "pickup_haul". Otherwise potion is checked before food.
    if (named.size() > 1)
        kind = "pickup_haul";
    else if (game::json_string_equals(loot, "potion") || game::item_has_tag(first, "potion"))
        kind = "pickup_potion";
    else if (game::json_string_equals(loot, "food") || game::item_has_tag(first, "food"))
        kind = "pickup_food";
    // offer can return null, and then nothing is filled in.
    if (Json* candidate = offer(kind, nullptr)) {
        (*candidate)["name"] = *js_text::member(first, "name");
        (*candidate)["observedEvent"] = true;
        (*candidate)["items"] = std::move(keys);
    }
}

// Returns false only for a type that has no alias and is not a known quiet type. Every other path
// returns true, including ones that end up offering nothing.
bool GameReactions::on_game_event(const Json* event) {
    const Json* type_member = js_text::member(event, "type");
    const std::string type = type_member != nullptr && type_member->is_string() ? type_member->get<std::string>() : "";
    if (type == "actor_killed") {
        record_kill(&js_text::as_object(js_text::member(event, "victim")), true);
        return true;
    }
    // The hit time is recorded, but the event still goes on to the alias lookup, which maps it to
    // "companion_hurt".
    if (type == "companion_hit") battle_at = now();
    if (type == "player_took_item" || type == "player_took_items") {
        offer_pickup(event);
        return true;
    }
    // A held warning about a trap is dropped once that same trap, matched by trapId, has gone off.
    if (type == "trap_triggered" && kind_of(held_candidate) == "trap_near" &&
        game::same_value(js_text::member(event, "trapId"), js_text::member(&held_candidate, "trapId")))
        drop_held();

    const auto alias = game::event_aliases().find(type);
    if (alias == game::event_aliases().end()) return is_known_quiet_type(type);
    if (!can_react()) return true;
    const double t = now();
    std::string kind = alias->second;

    if (kind == "player_struck_dog") {
        // A strike the player makes to save the companion is no betrayal.
        if (js_text::is_true(js_text::member(event, "sacrificial"))) return true;
        // The strike count starts over after a gap of more than 8000 ms and is capped at 4. For
        // example, strikes at 0, 5000 and 9000 ms give counts 1, 2, 3. A next strike at 20000 ms
        // gives 1 again.
        if (t - last_strike_at > 8000) strikes = 0;
        last_strike_at = t;
        strikes = std::min(strikes + 1, 4);
    } else if (kind == "blood_trail" || kind == "wyrm_approach") {
        const char* position_key = kind == "blood_trail" ? "trailPosition" : "gatePosition";
        const Json* position = js_text::member(event, position_key);
        if (!game::is_finite_point(position)) return true;
        // The event is also kept as deferred_event, with its position, and it still goes on to be
        // offered below.
        deferred_event = Json::object();
        deferred_event["kind"] = kind;
        deferred_event["at"] = t;
        deferred_event["observedEvent"] = true;
        deferred_event[position_key] = *position;
    } else if (kind == "trap_near") {
        if (!js_text::truthy(js_text::member(event, "trapId")) ||
            !game::is_finite_point(js_text::member(event, "trapPosition")))
            return true;
    } else if (kind == "pet") {
        // Petting within the "pet" cooldown (20000 ms) gets no reaction at all.
        if (t - last_pet_at.value_or(never) < cooldown_table().at("pet")) return true;
        // After a battle, the comfort line is used only once per battle_at. After that, an armed
        // player gets "pet_armed" at most once per 60000 ms.
        if (battle_just_ended() && battle_at != last_pet_danger_at) {
            kind = "pet_after_danger";
        } else if (digest && digest->player_armed) {
            const double* armed_at = kind_times.find(Json("pet_armed"));
            if (t - (armed_at != nullptr ? *armed_at : never) >= cooldown_table().at("pet_armed")) kind = "pet_armed";
        }
    }

    // This runs after the kind may have changed, so the final kind decides whether the held
    // candidate is stale.
    if (newer_state_cancels(kind, kind_of(held_candidate))) drop_held();

    const Json* progress = js_text::member(event, "progress");
    const Json* total = js_text::member(event, "total");
    if (kind == "puzzle_progress") {
        // Both values must be whole numbers with 1 <= progress <= total. For example, 3 of 5
        // passes, while 0 of 5 and 6 of 5 are ignored.
        if (!game::is_whole_number(progress) || !game::is_whole_number(total)) return true;
        const double done = progress->get<double>();
        if (done < 1 || done > total->get<double>()) return true;
    }

    if (Json* candidate = offer(kind, nullptr)) {
        (*candidate)["observedEvent"] = true;
        if (kind == "blood_trail") (*candidate)["trailPosition"] = *js_text::member(event, "trailPosition");
        if (kind == "wyrm_approach") (*candidate)["gatePosition"] = *js_text::member(event, "gatePosition");
        if (kind == "trap_near") {
            (*candidate)["trapId"] = *js_text::member(event, "trapId");
            (*candidate)["trapPosition"] = *js_text::member(event, "trapPosition");
            (*candidate)["place"] = digest ? digest->area_key : std::string(":");
        }
        // Records which battle this comfort belongs to, so the check above can tell whether that
        // battle was already answered.
        if (kind == "pet_after_danger" && battle_at) (*candidate)["dangerAt"] = *battle_at;
        if (kind == "puzzle_progress") {
            (*candidate)["progress"] = *progress;
            (*candidate)["total"] = *total;
        }
    }
    return true;
}

}  // namespace pimlet
