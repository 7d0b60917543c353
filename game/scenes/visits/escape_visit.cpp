/*
 * Runs the office escape game as a visit on top of GameVisit. The constructor copies the
 * handed-over conversation into before_game_dialogue, with each text cut to 600 units. start
 * records the start time and a transition observation but never returns a departure. update
 * follows the office result from each snapshot and keeps abandoned once it is set. finish turns
 * the result and abandonment into two memory observations and a return summary, then clears
 * started so that a second finish returns nothing.
 */
#include "game/scenes/visits/escape_visit.h"

#include <cmath>

#include "memory/memory_store.h"
#include "text/js_json.h"
#include "text/js_string.h"
#include "text/text_catalog.h"

namespace pimlet::game {
namespace {

using Json = nlohmann::ordered_json;

// floor(size × r), falling back to 0 when that lands outside the pool: size 5 with r 0.99 gives 4,
// while r 1.0 gives 5 and then 0, and NaN fails both comparisons and gives 0.
std::size_t pool_index(std::size_t size, double r) {
    const double index = std::floor(static_cast<double>(size) * r);
    return index >= 0 && index < static_cast<double>(size) ? static_cast<std::size_t>(index) : 0;
}

const std::vector<std::string>& caught_pool() {
    static const std::vector<std::string> lines{catalog_text(64), catalog_text(65), catalog_text(66), catalog_text(67),
                                                "Mandatory team-building is a ridiculous euphemism for the robot chase."};
    return lines;
}

const std::vector<std::string>& left_pool() {
    static const std::vector<std::string> lines{
        "Enjoy having no work to do: a dog should not need to earn his nap.", catalog_text(62), catalog_text(63)};
    return lines;
}

}  // namespace

EscapeVisit::EscapeVisit(MemoryStore& memory, VisitHooks visit_hooks)
    : GameVisit(memory, std::move(visit_hooks)), office_result(nullptr), before_game_dialogue(Json::array()) {
    // The role is copied only when present; a missing or non-string text becomes "".
    for (const Json& entry : shared_conversation) {
        Json line = Json::object();
        if (const Json* role = js_text::member(&entry, "role")) line["role"] = *role;
        const Json* text = js_text::member(&entry, "text");
        line["text"] = text != nullptr && text->is_string() ? cut_to_units(text->get_ref<const std::string&>(), 600) : "";
        before_game_dialogue.push_back(std::move(line));
    }
}

std::optional<Departure> EscapeVisit::start(const Json& snapshot) {
    // A second start while started is ignored.
    if (started) return std::nullopt;
    start_ms = now();
    started = true;
    // Runs update first so that office_result reflects the opening snapshot.
    update(snapshot);
    store.remember_observation(catalog_wtext(80), u"game:transition");
    return std::nullopt;
}

void EscapeVisit::update(const Json& snapshot) {
    const Json* office = js_text::member(&snapshot, "office");
    const Json* result = js_text::member(office, "result");
    // A falsy result resets office_result to null, so it always mirrors the latest snapshot.
    // abandoned only ever turns on.
    office_result = js_text::truthy(result) ? *result : Json(nullptr);
    abandoned = abandoned || js_text::is_true(js_text::member(office, "abandoned"));
}

std::optional<Json> EscapeVisit::finish(bool quiet) {
    if (!started) return std::nullopt;
    const auto result_is = [this](const char* word) {
        return office_result.is_string() && office_result.get_ref<const std::string&>() == word;
    };
    std::string sentence;
    // Abandonment wins over any result; an unrecognised or null result gets the generic "left
    // before finished" sentence.
    if (abandoned) sentence = catalog_text(result_is("caught") ? 81 : 82);
    else if (result_is("escaped")) sentence = "The human guided him safely to the service lift.";
    else if (result_is("caught")) sentence = "Animal Control robots caught him during the game.";
    else if (result_is("timeout")) sentence = "The office went into lockdown before he escaped.";
    else sentence = "They left before the escape was finished.";

    store.remember_observation(js_text::utf8_to_utf16(std::string(catalog_text(83)) + sentence + " He returned to his jar."),
                               u"game:trip");
    store.remember_observation(
        js_text::utf8_to_utf16("Pimlet is back in his jar after Tallyhall with the same human. " + sentence),
        u"game:transition");
    // Cleared after both observations are written, so a later finish returns nullopt.
    started = false;

    const bool escaped = !abandoned && result_is("escaped");
    const bool caught = !abandoned && result_is("caught");
    const bool timed_out = !abandoned && result_is("timeout");
    std::string return_line;
    // An abandoned visit gets no return line.
    if (abandoned) {
    } else if (escaped) {
        return_line = catalog_text(84);
    } else if (caught) {
        // A random caught line is wrapped between two catalog texts.
        return_line = std::string(catalog_text(85)) + caught_pool()[pool_index(caught_pool().size(), draw())] +
                      catalog_text(86);
    } else if (timed_out) {
        return_line = catalog_text(87);
    } else {
        return_line = std::string(catalog_text(88)) + left_pool()[pool_index(left_pool().size(), draw())];
    }

    Json summary = Json::object();
    // E.g. timeout gives mood "sad" and style "quiet"; caught gives "sad" and "playful";
    // abandonment gives "angry" and "annoyed".
    summary["mood"] = abandoned ? "angry" : (caught || timed_out) ? "sad" : "happy";
    summary["outcome"] = office_result;
    summary["prompt"] = catalog_text(89);
    summary["reason"] = abandoned ? "tallyhall_abandoned" : "tallyhall";
    summary["style"] = abandoned ? "annoyed" : caught ? "playful" : timed_out ? "quiet" : "playful";
    summary["quiet"] = quiet;
    summary["at"] = now();
    summary["dialogue"] = Json::array();
    // dialogue holds the conversation as it stands now, including lines recorded during the visit;
    // beforeGameDialogue is the copy taken at construction.
    for (const Json& entry : shared_conversation) summary["dialogue"].push_back(entry);
    summary["beforeGameDialogue"] = before_game_dialogue;
    summary["context"] = "RETURN FROM TALLYHALL\nBack in the jar after the office escape game. " + sentence + "\n" +
                         return_line + (abandoned ? catalog_text(90) : "") + "\n";
    return summary;
}

}  // namespace pimlet::game
