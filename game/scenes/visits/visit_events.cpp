/*
 * Turns the game events reported during a visit into keyed note sentences, betrayal flags, a
 * trophy and a single boss record, which the visit summary reads later. on_event does nothing
 * until the visit has started, then dispatches on the event's string "type". Strikes and deaths
 * caused by the player go to betrayal. Boss-related combat events go to record_boss, item pickups
 * go to note_loot, and Warden plate events rewrite the puzzle notes. Any other type is looked up
 * in a fixed table that gives the note key and its sentence.
 */
#include <cmath>
#include <map>

#include "game/scenes/visits/game_visit.h"
#include "text/js_json.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

using Json = nlohmann::ordered_json;

// Shared by betrayal() and the sacrifice_gate_opened branch, so both paths store exactly the same
// wording.
constexpr const char* fatal_betrayal = "The human killed Pimlet to open the sacrifice door.";

// Pairs the note key an event writes with its sentence. Several event types share the "fight" key.
struct TableNote {
    const char* key;
    const char* text;
};

// Built once, on first use, as a function-local static. The transparent comparator lets find take
// other string types without building a std::string.
const std::map<std::string, TableNote, std::less<>>& event_notes() {
    static const std::map<std::string, TableNote, std::less<>> table{
        {"combat_started", {"fight", "They fought enemies."}},
        {"companion_hit", {"fight", "Pimlet was hurt by an enemy on the road."}},
        {"companion_revived", {"revived", "The human helped Pimlet back onto his feet."}},
        {"gate_opened", {"gate", "A gate opened during their journey."}},
        {"enemy_defeated", {"fight", "An enemy was defeated."}},
        {"combat_victory", {"fight", "They witnessed a combat victory."}},
    };
    return table;
}

// True only for a present, finite number with no fractional part. For example, 3.0 passes, while
// 2.5, NaN and a null pointer fail.
bool is_whole(const Json* value) {
    return value != nullptr && value->is_number() && std::isfinite(value->get<double>()) &&
           value->get<double>() == std::floor(value->get<double>());
}

// An item counts only if it is an object whose "name" is a non-blank string.
bool is_named_item(const Json& item) {
    const Json* name = js_text::member(&item, "name");
    return item.is_object() && name != nullptr && name->is_string() && !is_blank(name->get_ref<const std::string&>());
}

}  // namespace

// Once fatal is set, it stays set for the visit. A later non-fatal strike then rewrites the note
// with the fatal wording rather than the hurt wording.
void GameVisit::betrayal(const Json& event, std::string_view type) {
    betrayed = true;
    // Example: a sacrificial strike without "fatal" leaves fatal false and stores the hurt
    // sentence. A later companion_died caused by the player sets fatal and switches the note to
    // fatal_betrayal.
    if (!fatal) fatal = js_text::is_true(js_text::member(&event, "fatal")) || type == "companion_died";
    set_note("betrayal", fatal ? fatal_betrayal : "The human attacked Pimlet with a weapon; he felt hurt and betrayed.");
}

// Keeps at most one boss, ranked victory (2) above encounter (1). An event without a non-empty
// string id or a non-blank name is ignored.
void GameVisit::record_boss(const Json& event, std::string_view type) {
    const Json* found = js_text::member(&event, "boss");
    const Json* id = js_text::member(found, "id");
    const Json* name = js_text::member(found, "name");
    if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty()) return;
    if (name == nullptr || !name->is_string() || is_blank(name->get_ref<const std::string&>())) return;
    const int rank = type == "combat_victory" ? 2 : 1;
    // An equal rank replaces the record, so a newer encounter overwrites an older one, but an
    // encounter never displaces a victory.
    if (boss && rank < boss->rank) return;
    const std::string who = cut_to_units(field_text(name), 24);
    const Json* kind_member = js_text::member(found, "kind");
    const std::string kind =
        kind_member != nullptr && kind_member->is_string() ? cut_to_units(field_text(kind_member), 20) : "";
    // Example: name "Ash King", kind "golem", victory gives "They defeated Ash King, a golem." An
    // encounter without a kind gives "They faced Ash King; no victory witnessed."
    std::string text = std::string("They ") + (rank == 2 ? "defeated" : "faced") + " " + who;
    if (!kind.empty()) text += ", a " + kind;
    text += rank == 2 ? "." : "; no victory witnessed.";
    boss = BossRecord{rank, std::move(text)};
}

// Uses the "items" array when it is present. Otherwise it falls back to a single "item" member.
void GameVisit::note_loot(const Json& event) {
    std::vector<const Json*> items;
    const Json* listed = js_text::member(&event, "items");
    if (listed != nullptr && listed->is_array()) {
        for (const Json& item : *listed) items.push_back(&item);
    } else if (const Json* single = js_text::member(&event, "item")) {
        items.push_back(single);
    }
    std::vector<std::string> names;
    std::size_t counted = 0;
    for (const Json* item : items) {
        if (!is_named_item(*item)) continue;
        // Counting continues past two so that "and more" reflects the extra valid items. Entries
        // without a usable name are neither counted nor named.
        if (++counted <= 2) names.push_back(cut_to_units(field_text(js_text::member(item, "name")), 24));
    }
    // Also reached when the event carries no items at all.
    if (counted == 0) {
        set_note("loot", "The human acquired items.");
        return;
    }
    // Example: named items A, B and C give "The human collected A and B and more."
    std::string text = "The human collected " + names[0];
    if (names.size() > 1) text += " and " + names[1];
    if (counted > 2) text += " and more";
    set_note("loot", text + ".");
}

void GameVisit::on_event(const Json& event) {
    if (!started) return;
    const Json* type_member = js_text::member(&event, "type");
    // A missing or non-string type becomes "", which matches no branch and no table row.
    const std::string type = type_member != nullptr && type_member->is_string() ? type_member->get<std::string>() : "";

    // A strike without "sacrificial" falls through every later branch and has no table row, so it
    // records nothing.
    if (type == "companion_struck_by_player" && js_text::is_true(js_text::member(&event, "sacrificial"))) {
        betrayal(event, type);
        return;
    }
    // A death from any source other than "player" is dropped here, not passed on to the table.
    if (type == "companion_died") {
        const Json* source = js_text::member(&event, "source");
        if (source != nullptr && source->is_string() && source->get_ref<const std::string&>() == "player") {
            betrayal(event, type);
        }
        return;
    }
    if (type == "sacrifice_gate_opened") {
        // Sets both flags and the trophy directly instead of going through betrayal(), so the note
        // is always the fatal one.
        betrayed = fatal = true;
        set_note("betrayal", fatal_betrayal);
        trophy = "cinderlane-selfie";
        set_note("gate", "The sacrifice door opened after the human killed Pimlet.");
        return;
    }
    if (type == "place_visited") {
        if (const Json* place = js_text::member(&event, "place")) note_place(place);
        return;
    }
    // No return here, so combat_started and combat_victory also reach the table lookup below and
    // store their "fight" note.
    if (type == "boss_encountered" || type == "combat_started" || type == "combat_victory") record_boss(event, type);
    if (type == "warden_plate_pressed") {
        const Json* progress = js_text::member(&event, "progress");
        const Json* total = js_text::member(&event, "total");
        // Example: progress 2 of total 5 stores "They pressed 2 of 5 Warden plates." under
        // "puzzle". Progress 5 of 5 stores "They completed 5 of 5…" under "puzzle_solved".
        // Progress 0, progress above total, or a total above 100 is ignored.
        if (!is_whole(progress) || !is_whole(total)) return;
        const double done = progress->get<double>();
        const double all = total->get<double>();
        if (done < 1 || done > all || all > 100) return;
        // Both notes are removed first, so only one of the two puzzle notes exists after any
        // press.
        remove_note("puzzle");
        remove_note("puzzle_solved");
        const bool solved = done == all;
        set_note(solved ? "puzzle_solved" : "puzzle",
                 std::string("They ") + (solved ? "completed" : "pressed") + " " +
                     js_text::utf16_to_utf8(js_text::number_to_string(done)) + " of " +
                     js_text::utf16_to_utf8(js_text::number_to_string(all)) + " Warden plates.");
        return;
    }
    if (type == "warden_reset") {
        // A reset drops a solved state and leaves only the unfinished note.
        remove_note("puzzle_solved");
        set_note("puzzle", "The Warden plates reset; the sequence was unfinished.");
        return;
    }
    if (type == "player_took_item" || type == "player_took_items") {
        note_loot(event);
        return;
    }
    const auto row = event_notes().find(type);
    if (row != event_notes().end()) set_note(row->second.key, row->second.text);
}

}  // namespace pimlet::game
