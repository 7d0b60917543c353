#pragma once

// The rule-based fast classifier of the web game: an ordered cascade of phrase tests over the normalised
// words of one player utterance, where the first step that holds writes its outcome. It answers the
// cheap, unambiguous cases (sit, follow, fetch, greetings, a story, the speech budget) and hands the rest
// to the planner by a deferral or the closing chat outcome. No world state: the result depends on the
// utterance alone. Nothing is caught: a failure of the rule engine propagates and no record is returned.

#include <string_view>
#include <vector>

#include "game/commands/fast_intent.h"
#include "game/commands/speech_budget.h"

namespace pimlet::js_text {
class Rule;
}

namespace pimlet::game {

const PhraseSet& item_hold_phrase_set();
const PhraseSet& quiet_phrase_set();
const PhraseSet& talk_more_phrase_set();

const js_text::Rule& invocation_rule();
const js_text::Rule& banishment_rule();
const js_text::Rule& volitional_opener_rule();
const js_text::Rule& announced_action_verb_rule();
const js_text::Rule& negated_protection_rule();
const js_text::Rule& attack_verb_rule();
const js_text::Rule& is_that_allowed_rule();
const js_text::Rule& no_wait_rule();
const js_text::Rule& that_or_this_rule();
const js_text::Rule& stop_stealing_question_rule();
const js_text::Rule& stop_stealing_rule();
const js_text::Rule& no_behaviour_rule();
const js_text::Rule& past_act_question_rule();
const js_text::Rule& should_we_rule();
const js_text::Rule& be_quiet_rule();
const js_text::Rule& negated_follow_rule();
const js_text::Rule& coming_rule();
const js_text::Rule& dont_lag_behind_rule();
const js_text::Rule& port_to_me_rule();
const js_text::Rule& come_and_eat_rule();
const js_text::Rule& polite_sit_rule();
const js_text::Rule& to_glory_rule();
const js_text::Rule& to_deictic_rule();
const js_text::Rule& go_here_rule();
const js_text::Rule& get_object_rule();
const js_text::Rule& small_prey_rule();
const js_text::Rule& negated_attack_rule();
const js_text::Rule& chase_tail_rule();
const js_text::Rule& kill_praise_rule();
const js_text::Rule& have_some_rule();
const js_text::Rule& over_here_rule();
const js_text::Rule& get_that_rule();
const js_text::Rule& generic_object_word_rule();
const js_text::Rule& negated_transfer_rule();
const js_text::Rule& drop_unnamed_rule();
const js_text::Rule& give_it_straight_rule();
const js_text::Rule& give_it_here_rule();
const js_text::Rule& hand_it_over_rule();
const js_text::Rule& give_me_rule();
// "give me" or "hand me", then a determiner or number and a word, or up to three words and an item word.
const js_text::Rule& give_me_item_rule();
std::vector<const js_text::Rule*> classifier_rules();

FastIntent classify_fast_intent(std::u16string_view utterance);

}  // namespace pimlet::game
