/*
 * Builds the CURRENT EMOTIONS block of the game prompt. It describes every emotion level in words
 * and states whether the bond is close or guarded. It then adds either a cue for the current
 * moment or the human's own words. The moment is picked in a fixed order: praise, scold, an
 * apology, low player health, then a question about enjoyment. Low companion health appends its
 * cue to whatever was picked, even to nothing.
 */
#include "game/scenes/reactions/emotion_prompt.h"

#include <nlohmann/json.hpp>

#include "memory/emotions/emotion_levels.h"
#include "text/js_json.h"
#include "text/js_rule.h"
#include "text/js_string.h"
#include "text/text_catalog.h"

namespace pimlet::game {
namespace {

using Json = nlohmann::ordered_json;

// Trust or affection at or above this makes a close bond. A missing value reads as NaN and never
// reaches it.
constexpr double close_bond = 0.55;
constexpr double low_health = 0.3;
// Longer words are not repeated into the prompt; the model has them in the conversation already.
constexpr std::size_t quoted_words_limit = 100;

constexpr std::size_t praised_entry = 46;
constexpr std::size_t scolded_entry = 47;
constexpr std::size_t player_low_entry = 48;
constexpr std::size_t enjoyment_entry = 49;
constexpr std::size_t companion_low_entry = 50;

const js_text::Rule& apology_rule() {
    static const js_text::Rule rule(u"^(?:(?:i am|i'm|i\u2019m) )?sorry\\b|^i apologi[sz]e\\b", true, false);
    return rule;
}

const js_text::Rule& enjoyment_rule() {
    static const js_text::Rule rule(
        u"^(?:are you (?:enjoying|happy|having fun)|how (?:are you feeling|do you (?:feel|like))|do you (?:like|enjoy))\\b",
        true, false);
    return rule;
}

// Zero or negative health is not low, so a character with no health left gets no low-health cue.
// Example: 0.3 is low, 0.31 is not. NaN is never low.
bool is_low(double health) { return health > 0 && health <= low_health; }

}  // namespace

std::u16string emotion_prompt(std::u16string_view words, const Json* world, const Json* emotions,
                              const std::optional<std::string>& word_kind) {
    const bool close = js_text::value_to_number(js_text::member(emotions, "trust")) >= close_bond ||
                       js_text::value_to_number(js_text::member(emotions, "affection")) >= close_bond;
    const std::u16string_view trimmed = js_text::trim_view(words);
    const double player_health =
        js_text::value_to_number(js_text::member(js_text::member(world, "player"), "health"));
    const double companion_health =
        js_text::value_to_number(js_text::member(js_text::member(world, "companion"), "health"));

    std::u16string moment;
    // A word kind that was classified overrides every text test. With no kind, the comparisons are
    // simply false.
    if (word_kind == "praise") {
        moment = catalog_wtext(praised_entry);
    } else if (word_kind == "scold") {
        moment = catalog_wtext(scolded_entry);
    } else if (apology_rule().test(trimmed)) {
        moment = u"Relief at making up. Meet the apology with a small, sincere connection.";
    } else if (is_low(player_health)) {
        moment = catalog_wtext(player_low_entry);
    } else if (enjoyment_rule().test(trimmed)) {
        moment = catalog_wtext(enjoyment_entry);
    }
    if (is_low(companion_health)) moment += catalog_wtext(companion_low_entry);

    NamedLevels levels;
    // Every member of the emotions object becomes a named level, in the object's stored order.
    for (const auto& [name, value] : js_text::as_object(emotions).items())
        levels.push_back({js_text::utf8_to_utf16(name), js_text::value_to_number(&value)});

    std::u16string out = u"\nCURRENT EMOTIONS\n";
    out += describe_emotions(levels);
    out += u". ";
    out += close ? u"Close bond." : u"Guarded bond.";
    out += u"\n";
    // The words are quoted only when no moment was chosen and they are at most 100 units long.
    // Longer words get a generic answer cue instead.
    if (!moment.empty()) {
        out += u"CURRENT MOMENT\n";
        out += js_text::trim_view(moment);
        out += u"\n";
    } else if (words.size() > quoted_words_limit) {
        out += u"CURRENT MOMENT\nAnswer the human's latest words.\n";
    } else {
        out += u"HUMAN\n";
        out += words;
        out += u"\n";
    }
    return out;
}

}  // namespace pimlet::game
