#pragma once

// Whether an utterance carries an order for the companion: the command-verb words with a short negation
// window, the request form, the take-down phrases and the combined signal that praise, scolding and
// emotional bids use as a veto. All tests take the normalised words (lower case, single blanks), except
// the imperative clause rule, which only makes sense on the utterance as spoken.

#include <cstddef>
#include <string_view>
#include <vector>

#include "game/commands/command_lexicon.h"

namespace pimlet::js_text {
class Rule;
}

namespace pimlet::game {

// Base forms only: "bite" is one, "biting" is not.
const WordSet& command_verb_words();

const js_text::Rule& back_off_rule();
const js_text::Rule& negator_tail_rule();
const js_text::Rule& request_form_rule();
const js_text::Rule& retreat_rule();
const js_text::Rule& call_name_command_rule();
const js_text::Rule& imperative_command_rule();
// Caseless: an order after a punctuation mark ("thanks, now fetch it"), unless the verb is the subject of a
// linking verb ("fetch is fun").
const js_text::Rule& imperative_clause_rule();
// "take that bandit down", "take him out".
const js_text::Rule& take_referent_down_rule();
// "take down the wolf".
const js_text::Rule& take_down_referent_rule();
std::vector<const js_text::Rule*> command_signal_rules();

bool has_command_verb_word(std::u16string_view text);
// The up to three words before words[k] end in a negator ("do not attack"; not "never ever attack").
bool is_negated_at(const std::vector<std::u16string_view>& words, std::size_t k);
bool has_unnegated_command_verb(const std::vector<std::u16string_view>& words, std::size_t start);
bool has_request_form(std::u16string_view text);
bool is_take_down_request(std::u16string_view text);
bool has_command_signal(std::u16string_view text);

}  // namespace pimlet::game
