#pragma once

// Whether the player is really giving one order now: a plan for later ("when i whistle attack"), a
// retraction, several steps at once, conditional or code-word wording, a command verb only talked about
// ("why do you bark"), an idiom ("cut to the chase") or the player's own wish ("i want to hunt"). Each takes
// the normalised words; two also take the utterance as spoken, for an order after a punctuation mark.

#include <span>
#include <string_view>
#include <vector>

#include "memory/lexicon/utterance_lexicon.h"
#include "text/js_rule.h"

namespace pimlet::game {

// A trigger row's flag: the word after the trigger is the signal the player will say ("when i say go").
constexpr std::uint8_t skips_signal_word = 1;

const std::vector<FlaggedRule>& trigger_rules();
const js_text::Rule& reported_speech_rule();
const js_text::Rule& question_start_rule();
const js_text::Rule& retraction_rule();
const js_text::Rule& sequence_word_rule();
const js_text::Rule& and_rule();
const js_text::Rule& use_verb_word_rule();
const js_text::Rule& condition_word_rule();
const js_text::Rule& after_rule();
const js_text::Rule& code_word_rule();
const js_text::Rule& command_verb_mention_rule();
const js_text::Rule& do_you_rule();
const js_text::Rule& do_you_want_to_eat_rule();
const js_text::Rule& wh_start_rule();
const js_text::Rule& wh_you_rule();
const js_text::Rule& opinion_marker_rule();
const js_text::Rule& is_start_rule();
const js_text::Rule& you_habit_rule();
const js_text::Rule& can_you_sense_rule();
const js_text::Rule& can_you_ever_rule();
const js_text::Rule& verb_as_subject_rule();
const js_text::Rule& volition_rule();
const js_text::Rule& volition_activity_rule();
const std::vector<js_text::Rule>& idiom_rules();
std::vector<const js_text::Rule*> deferral_rules();

bool is_trigger_plan(std::u16string_view text);
bool is_contrast_or_retraction(std::u16string_view text);
bool is_multi_step_command(std::u16string_view text);
bool has_sequenced_command_language(std::u16string_view text);
bool is_command_verb_chatter(std::u16string_view text, std::u16string_view spoken);
bool is_verb_idiom(std::u16string_view text);
bool is_first_person_volition(std::u16string_view text, std::u16string_view spoken);

}  // namespace pimlet::game
