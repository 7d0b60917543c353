/*
 * Closes a visit and produces the summary the companion returns with. It builds a short trip story
 * from place names and the recorded notes, then stores that story and a transition line as
 * observations in the memory store. It picks a reason word and assembles the return prompt, mood
 * and dialogue into a JSON object. Calling it clears started, so any further finish call returns
 * nullopt and on_event ignores events until the visit starts again.
 */
#include "game/scenes/visits/game_visit.h"

#include "memory/memory_store.h"
#include "text/js_string.h"
#include "text/text_catalog.h"

namespace pimlet::game {
namespace {

using Json = nlohmann::ordered_json;

// The story stays short enough to be recalled whole into the jar's prompts.
constexpr std::size_t story_limit = 280;
// A trip with no notes that ends sooner than 20 seconds after start_ms is "brief" rather than
// "peaceful".
constexpr double brief_trip_ms = 20000;

// Maps a reason word to the catalog entry holding its mood line.
struct Outcome {
    const char* word;
    std::size_t mood_entry;
};

constexpr Outcome outcomes[] = {{"revived", 52}, {"strained", 53},     {"gate", 54},  {"fight", 55},
                                {"puzzle", 56},  {"puzzle_solved", 57}, {"loot", 58}, {"brief", 59},
                                {"peaceful", 60}};

// An unknown word gives an empty mood line. "betrayal" has no row, but the betrayal path builds
// its own line and never calls this.
const char* mood_line_of(std::string_view word) {
    for (const Outcome& outcome : outcomes) {
        if (word == outcome.word) return catalog_text(outcome.mood_entry);
    }
    return "";
}

}  // namespace

std::optional<Json> GameVisit::finish(bool quiet) {
    if (!started) return std::nullopt;
    std::vector<std::string> candidates;
    // Priority order for the reason word: the first key that has a note wins.
    for (const char* key : {"revived", "gate", "puzzle_solved", "fight", "puzzle", "loot"}) {
        if (note(key) != nullptr) candidates.emplace_back(key);
    }

    std::string story = "Pimlet and the human visited The Cinderlane";
    if (!place_names.empty()) {
        story += "; places: ";
        for (std::size_t i = 0; i < place_names.size(); ++i) story += (i > 0 ? ", " : "") + place_names[i];
    }
    story += ".";
    const std::string tail = " They returned to his jar.";
    std::vector<std::string> details;
    if (const std::string* text = note("betrayal")) details.push_back(*text);
    if (boss) details.push_back(boss->text);
    // Detail order differs from the reason order. The "fight" note is skipped when a boss record
    // exists, because the boss sentence already covers the fight.
    for (const char* key : {"revived", "puzzle_solved", "gate", "fight", "puzzle", "loot"}) {
        if (std::string_view(key) == "fight" && boss) continue;
        if (const std::string* text = note(key)) details.push_back(*text);
    }
    // Appends at most two details. A detail that would push story plus tail past story_limit is
    // skipped, but a shorter one later in the list may still fit. The +1 counts the joining space.
    int appended = 0;
    for (const std::string& detail : details) {
        if (appended >= 2) break;
        if (text_units(story) + text_units(detail) + text_units(tail) + 1 > story_limit) continue;
        story += " " + detail;
        ++appended;
    }
    store.remember_observation(js_text::utf8_to_utf16(story + tail), u"game:trip");
    store.remember_observation(catalog_wtext(71), u"game:transition");

    // Reason precedence is betrayal, then strained, then the first noted outcome, then brief or
    // peaceful. Example: no notes and a 12 s trip give "brief".
    const double t = now();
    std::string word;
    if (betrayed) word = "betrayal";
    else if (strained) word = "strained";
    else if (candidates.empty()) word = t - start_ms < brief_trip_ms ? "brief" : "peaceful";
    else word = candidates.front();
    // Only a betrayal can be annoyed, and only when draw() returns below 0.6.
    const bool annoyed = betrayed && draw() < 0.6;
    const std::string mood_line =
        betrayed ? std::string(catalog_text(fatal ? 72 : 73)) + " " + catalog_text(annoyed ? 74 : 75)
                 : std::string(mood_line_of(word));
    const std::string closing = betrayed ? "No threats, retaliation or instant forgiveness." : catalog_text(78);
    const std::string prompt = std::string(catalog_text(76)) + mood_line + catalog_text(77) + closing +
                               " No invented adventure, victory or new body action: ACT:N:-.";
    // Cleared before the summary is built, once the memory writes have returned.
    started = false;

    Json summary = Json::object();
    summary["prompt"] = prompt;
    summary["reason"] = word;
    // A fatal betrayal gives three return turns, and any other outcome gives two.
    summary["returnTurns"] = fatal ? 3 : 2;
    summary["style"] = annoyed ? "annoyed" : "quiet";
    if (annoyed) summary["mood"] = "angry";
    summary["quiet"] = quiet;
    summary["at"] = t;
    summary["dialogue"] = Json::array();
    for (const Json& entry : shared_conversation) summary["dialogue"].push_back(entry);
    summary["context"] = std::string(catalog_text(betrayed ? 79 : 61)) + mood_line + "\n";
    if (trophy) summary["trophy"] = *trophy;
    return summary;
}

}  // namespace pimlet::game
