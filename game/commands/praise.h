#pragma once

// Praise ("good boy", "well done pimlet") and scolding ("bad dog", "shame on you") of the companion, and
// nothing more: praise that carries an order ("good boy, now sit") is no praise here, so the classifier
// can treat the order. A phrase may be wrapped in any number of filler words but in nothing else. Both
// matchers take the normalised words.

#include <string>
#include <string_view>
#include <vector>

namespace pimlet::js_text {
class Rule;
}

namespace pimlet::game {

// P a phrase alternation, F a filler alternation, both inserted as they are.
// The whole text is the phrase, with fillers before and after it.
std::u16string build_padded_phrase_pattern(std::u16string_view phrases, std::u16string_view fillers);
// The text begins with the phrase, after any fillers.
std::u16string build_leading_phrase_pattern(std::u16string_view phrases, std::u16string_view fillers);
// The phrase is followed within twelve characters by a command verb.
std::u16string build_phrase_object_pattern(std::u16string_view phrases, std::u16string_view fillers);

std::u16string_view praise_intensifiers();
std::u16string_view praise_adjectives();
std::u16string_view praise_fillers();
std::u16string_view scold_fillers();
// The phrase lists joined with "|".
const std::u16string& praise_phrases();
const std::u16string& scold_phrases();
const std::u16string& short_praise_phrases();
const std::u16string& short_scold_phrases();

const js_text::Rule& praise_rule();
const js_text::Rule& praise_lead_rule();
const js_text::Rule& praise_command_rule();
const js_text::Rule& scold_rule();
const js_text::Rule& scold_lead_rule();
const js_text::Rule& scold_command_rule();
const js_text::Rule& insult_rule();
const js_text::Rule& dog_word_rule();
std::vector<const js_text::Rule*> praise_rules();

bool is_praise(std::u16string_view text);
bool is_scolding(std::u16string_view text);

}  // namespace pimlet::game
