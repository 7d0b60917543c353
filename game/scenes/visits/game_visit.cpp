/*
 * Implements the general web-game visit along with the UTF-8 text helpers it uses. The constructor
 * keeps the last 8 recent lines, checks whether a trip was remembered before, and renders
 * handoff_block. start picks a departure line from one of three pools, avoiding the one remembered
 * last time. record_line keeps the rolling shared conversation and marks when the departure line
 * has been said, and arrival_section reads those flags to describe the arrival. update and
 * note_place follow the location and health. Lengths are counted in UTF-16 units, the way
 * JavaScript string length counts them.
 */
#include "game/scenes/visits/game_visit.h"

#include <cmath>
#include <cstdio>

#include "memory/memory_store.h"
#include "text/js_json.h"
#include "text/js_string.h"
#include "text/text_catalog.h"

namespace pimlet::game {
namespace {

using Json = nlohmann::ordered_json;

// Caps shared_conversation, both at construction and in record_line.
constexpr std::size_t shared_lines_kept = 8;
constexpr std::size_t line_units_kept = 600;
constexpr std::size_t place_units = 24;
constexpr std::size_t places_kept = 3;
constexpr double danger_range = 1050;

constexpr std::size_t arrival_spoken_entry = 134;
constexpr std::size_t arrival_settled_entry = 68;
constexpr std::size_t arrival_surprise_entry = 69;
constexpr std::size_t transition_out_entry = 70;
constexpr std::size_t return_departure_entry = 51;

// UTF-8 continuation bytes have the form 10xxxxxx.
bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Counts the lead byte plus the continuation bytes that follow it, e.g. "é" (C3 A9) gives 2.
std::size_t char_length(std::string_view text, std::size_t at) {
    std::size_t end = at + 1;
    while (end < text.size() && is_continuation(static_cast<unsigned char>(text[end]))) ++end;
    return end - at;
}

// A lead byte of 0xF0 or more starts a character outside the BMP, which needs a surrogate pair in
// UTF-16; e.g. an emoji counts 2 units.
std::size_t char_units(std::string_view text, std::size_t at) {
    return static_cast<unsigned char>(text[at]) >= 0xF0 ? 2 : 1;
}

// Builds {"role":…,"text":…} by hand with role first and absent members left out. String values go
// through quote_json_text, and others take their JavaScript JSON form.
std::string entry_line(const Json& entry) {
    const auto value_text = [](const Json& value) {
        return value.is_string() ? quote_json_text(value.get_ref<const std::string&>())
                                 : js_text::utf16_to_utf8(js_text::to_js_json(value));
    };
    const Json* role = js_text::member(&entry, "role");
    const Json* text = js_text::member(&entry, "text");
    std::string line = "{";
    if (role != nullptr) line += "\"role\":" + value_text(*role);
    if (role != nullptr && text != nullptr) line += ",";
    if (text != nullptr) line += "\"text\":" + value_text(*text);
    return line + "}";
}

// Only a string "key" member can match.
bool json_key_equals(const Json& entry, std::string_view key) {
    const Json* member = js_text::member(&entry, "key");
    return member != nullptr && member->is_string() && member->get_ref<const std::string&>() == key;
}

// A live hostile actor close enough to make leaving the jar a dangerous moment.
bool is_near_danger(const Json& actor) {
    if (!js_text::is_object(&actor)) return false;
    const Json* kind = js_text::member(&actor, "kind");
    if (kind == nullptr || !kind->is_string() || kind->get_ref<const std::string&>() != "actor") return false;
    const Json* relation = js_text::member(&actor, "relation");
    const bool hostile = js_text::is_true(js_text::member(&actor, "isHostile")) ||
                         (relation != nullptr && relation->is_string() && relation->get_ref<const std::string&>() == "hostile");
    if (!hostile || js_text::is_false(js_text::member(&actor, "isAlive"))) return false;
    const Json* health = js_text::member(&actor, "health");
    // A present, non-null health must be above 0; e.g. a health of 0, or one that reads as NaN,
    // excludes the actor.
    if (health != nullptr && !health->is_null() && !(js_text::value_to_number(health) > 0)) return false;
    return js_text::value_to_number(js_text::member(&actor, "distance")) <= danger_range;
}

const std::vector<std::string>& first_trip_pool() {
    static const std::vector<std::string> lines{
        "Wait\u2014my jar! Where did the glass go? You pulled me into a whole world!",
        "What did you DO? No glass. No walls. I\u2019m actually out here with you!",
        "You pulled me OUT? This is a whole world! Give me a moment\u2014look at it!"};
    return lines;
}

const std::vector<std::string>& return_pool() {
    static const std::vector<std::string> lines{
        catalog_text(return_departure_entry), "The Cinderlane! One moment behind glass, then THIS? Give me a moment!",
        "No glass again. Give me a moment. That's rather wonderful."};
    return lines;
}

const std::vector<std::string>& danger_pool() {
    static const std::vector<std::string> lines{"Out of the jar, straight into trouble. Stay close.",
                                                "No jar. Already trouble. You pick interesting walks."};
    return lines;
}

}  // namespace

// E.g. "a" followed by an emoji gives 1 + 2 = 3.
std::size_t text_units(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t at = 0; at < text.size(); at += char_length(text, at)) units += char_units(text, at);
    return units;
}

// Stops before any character that would pass the limit, so a multi-byte character is never split.
// E.g. a limit of 2 on "a" plus an emoji gives "a".
std::string cut_to_units(std::string_view text, std::size_t limit) {
    std::size_t units = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t next = char_units(text, at);
        if (units + next > limit) break;
        units += next;
        at += char_length(text, at);
    }
    return std::string(text.substr(0, at));
}

// Whitespace is judged per UTF-16 unit by the JavaScript definition; empty text counts as blank.
bool is_blank(std::string_view text) {
    for (const char16_t unit : js_text::utf8_to_utf16(text)) {
        if (!js_text::is_space(unit)) return false;
    }
    return true;
}

// Bytes are replaced one by one. This never alters part of a character, because UTF-8 multi-byte
// sequences contain no ASCII bytes.
std::string field_text(const Json* value) {
    if (!js_text::truthy(value)) return "";
    std::string text = value->is_string() ? value->get<std::string>() : js_text::utf16_to_utf8(js_text::to_string(value));
    for (char& c : text) {
        if (c == '\r' || c == '\n' || c == '<' || c == '>') c = ' ';
    }
    return cut_to_units(text, 70);
}

std::string quote_json_text(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (byte < 0x20) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u00%02x", byte);
                    out += escape;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

GameVisit::GameVisit(MemoryStore& memory, VisitHooks visit_hooks) : store(memory), hooks(std::move(visit_hooks)) {
    if (hooks.recent.is_array()) {
        // E.g. 11 recent entries skip the first 3 and keep the last 8.
        const std::size_t skip = hooks.recent.size() > shared_lines_kept ? hooks.recent.size() - shared_lines_kept : 0;
        for (std::size_t i = skip; i < hooks.recent.size(); ++i) shared_conversation.push_back(hooks.recent[i]);
    }
    for (const MemoryRecord& record : store.records) trip_before = trip_before || record.key == u"world:game:trip";
    // handoff_block is a header, then one entry per line, then a trailing newline; it stays empty
    // when there is no conversation.
    if (!shared_conversation.empty()) {
        handoff_block = "RECENT SHARED CONVERSATION (before this handoff)\n";
        for (std::size_t i = 0; i < shared_conversation.size(); ++i) {
            if (i > 0) handoff_block += "\n";
            handoff_block += entry_line(shared_conversation[i]);
        }
        handoff_block += "\n";
    }
}

GameVisit::~GameVisit() = default;

// A linear search in insertion order. The returned pointer points into notes, so a later set_note
// or remove_note can invalidate it.
const std::string* GameVisit::note(std::string_view key) const {
    for (const auto& [name, text] : notes) {
        if (name == key) return &text;
    }
    return nullptr;
}

// An existing key is replaced in place, keeping its position; a new key is appended.
void GameVisit::set_note(std::string_view key, std::string text) {
    for (auto& [name, value] : notes) {
        if (name == key) {
            value = std::move(text);
            return;
        }
    }
    notes.emplace_back(std::string(key), std::move(text));
}

void GameVisit::remove_note(std::string_view key) {
    std::erase_if(notes, [key](const auto& entry) { return entry.first == key; });
}

// An empty key counts as no key. A keyed line first removes any earlier entry with the same key,
// so it moves to the end. Blank text is not stored but is still compared with the departure line.
// human_spoke is only set once started.
void GameVisit::record_line(std::string_view role, std::string_view text, std::optional<std::string_view> key) {
    if (key && key->empty()) key.reset();
    const bool blank = is_blank(text);
    if (started && role == "human" && !blank) human_spoke = true;
    if (!blank) {
        if (key) {
            std::erase_if(shared_conversation,
                          [&](const Json& entry) { return json_key_equals(entry, *key); });
        }
        Json entry = {{"role", std::string(role)}, {"text", cut_to_units(text, line_units_kept)}};
        if (key) entry["key"] = std::string(*key);
        shared_conversation.push_back(std::move(entry));
        if (shared_conversation.size() > shared_lines_kept)
            shared_conversation.erase(shared_conversation.begin(),
                                      shared_conversation.end() - static_cast<std::ptrdiff_t>(shared_lines_kept));
    }
    // An observation is written each time the dog says exactly the departure line.
    if (role == "dog" && departure_line && text == *departure_line) {
        departure_heard = true;
        store.remember_observation(u"When leaving his jar, Pimlet said: " + js_text::utf8_to_utf16(text),
                                   u"game:departure-voice");
    }
}

// The first branch that applies wins: not started, the human has spoken, more than 120 s have
// passed, the departure line was heard, already answered, and otherwise the fresh surprise.
std::string GameVisit::arrival_section() {
    if (!started) return "";
    if (human_spoke) return catalog_text(arrival_spoken_entry);
    if (now() - start_ms > 120000) return catalog_text(arrival_settled_entry);
    if (departure_heard) {
        return "ARRIVAL THIS VISIT\nThe surprise is settling. The human already heard: " +
               quote_json_text(departure_line.value_or("")) + "\n";
    }
    if (answered) return "ARRIVAL THIS VISIT\nAlready answered the human. Continue that conversation.\n";
    return std::string("ARRIVAL THIS VISIT\n") + catalog_text(arrival_surprise_entry) + "\n";
}

std::optional<Departure> GameVisit::start(const Json& snapshot) {
    if (started) return std::nullopt;
    start_ms = now();
    started = true;
    trophy.reset();
    // Betrayal state and the trophy are reset for each new trip.
    betrayed = fatal = false;
    remove_note("betrayal");
    location = field_text(js_text::member(js_text::member(&snapshot, "scene"), "location"));
    if (location.empty()) location = "The Cinderlane";
    const Json place(location);
    note_place(&place);
    store.remember_observation(catalog_wtext(transition_out_entry), u"game:transition");

    bool danger = false;
    const Json* nearby = js_text::member(js_text::member(&snapshot, "actors"), "nearby");
    if (nearby != nullptr && nearby->is_array()) {
        for (const Json& actor : *nearby) {
            if (is_near_danger(actor)) {
                danger = true;
                break;
            }
        }
    }
    // The danger pool beats the return pool, which beats the first-trip pool.
    const std::vector<std::string>& pool = danger ? danger_pool() : trip_before ? return_pool() : first_trip_pool();
    std::string previous;
    for (const MemoryRecord& record : store.records) {
        if (record.key == u"world:game:departure-voice") {
            previous = js_text::utf16_to_utf8(record.text);
            break;
        }
    }
    std::vector<const std::string*> candidates;
    for (const std::string& line : pool) {
        // The match is on a suffix so that a remembered text carrying a prefix still matches the
        // bare line.
        if (!previous.ends_with(line)) candidates.push_back(&line);
    }
    // If every line was filtered out, pick is 0, which fails pick < 0, so the first pool line is
    // used.
    const double pick = std::floor(static_cast<double>(candidates.size()) * draw());
    const bool in_range = pick >= 0 && pick < static_cast<double>(candidates.size());
    departure_line = in_range ? *candidates[static_cast<std::size_t>(pick)] : pool.front();
    if (danger) return Departure{"jar_departure_danger", *departure_line, "angry"};
    return Departure{"jar_departure", *departure_line, "happy"};
}

void GameVisit::update(const Json& snapshot) {
    if (!started) return;
    const std::string here = field_text(js_text::member(js_text::member(&snapshot, "scene"), "location"));
    if (!here.empty()) location = here;
    const Json place(location);
    note_place(&place);
    const auto badly_hurt = [](const Json* who) {
        const Json* health = js_text::member(who, "health");
        return health != nullptr && !health->is_null() && js_text::value_to_number(health) <= 0.3;
    };
    const Json* companion = js_text::member(&snapshot, "companion");
    const Json* player = js_text::member(&snapshot, "player");
    // Strained means the companion is at health 0.3 or less or explicitly dead, or the player is
    // at 0.3 or less; a missing or null health never counts.
    strained = (companion != nullptr && (badly_hurt(companion) || js_text::is_false(js_text::member(companion, "isAlive")))) ||
               (player != nullptr && badly_hurt(player));
}

// Non-strings are ignored. Runs of whitespace collapse to one space, then the name is trimmed and
// cut to 24 UTF-16 units. The name is deduplicated case-insensitively, and the default "The
// Cinderlane" is never recorded. Only the 3 newest names are kept, e.g. a fourth new place evicts
// the first.
void GameVisit::note_place(const Json* value) {
    if (value == nullptr || !value->is_string()) return;
    std::u16string wide = js_text::utf8_to_utf16(field_text(value));
    std::u16string collapsed;
    for (const char16_t unit : wide) {
        if (js_text::is_space(unit)) {
            if (collapsed.empty() || collapsed.back() != u' ') collapsed += u' ';
        } else {
            collapsed += unit;
        }
    }
    std::u16string_view name16 = js_text::trim_view(collapsed);
    name16 = name16.substr(0, place_units);
    if (name16.empty()) return;
    const std::string name = js_text::utf16_to_utf8(name16);
    const std::string key = js_text::utf16_to_utf8(js_text::lower(name16));
    if (key == "the cinderlane") return;
    for (const std::string& known : place_keys) {
        if (known == key) return;
    }
    place_names.push_back(name);
    place_keys.push_back(key);
    if (place_names.size() > places_kept) {
        place_names.erase(place_names.begin());
        place_keys.erase(place_keys.begin());
    }
}

}  // namespace pimlet::game
