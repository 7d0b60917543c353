#pragma once

// Vocabulary of what the human says that sounds like praise or scolding but is something else: asking for
// quiet or for more talk, orders not to touch anything, rituals, thanks, confessions, farewells, idioms
// with a command verb in them, questions about the companion, requests for a story.

#include <string>
#include <vector>

#include "memory/lexicon/utterance_lexicon.h"
#include "text/js_rule.h"

namespace pimlet {

// Whole sentences in normal form; a sentence belongs when its normal form equals a member.
using PhraseSet = WordSet;

// Each phrase's normal form, in order; a repeated normal form adds nothing.
PhraseSet build_phrase_set(std::vector<std::u16string> phrases);
PhraseSet build_quiet_phrases();

// The phrases of the two sets before normalising, in order, and the durations the quiet phrases take.
const std::vector<std::u16string>& quiet_durations();
std::vector<std::u16string> quiet_phrase_list();
std::vector<std::u16string> talk_more_phrase_list();

const PhraseSet& dont_touch_phrases();
const PhraseSet& talk_more_phrases();
const PhraseSet& quiet_phrases();

// Searched as plain substrings of the normal form, not as whole words.
const std::vector<std::u16string>& story_requests();

const js_text::Rule& invocation_rule();
const js_text::Rule& banishment_rule();
const js_text::Rule& acknowledgement_rule();
const js_text::Rule& say_so_rule();
const js_text::Rule& wish_rule();
const js_text::Rule& verb_form_rule();
const js_text::Rule& self_intent_rule();
const js_text::Rule& action_verb_rule();
const js_text::Rule& dont_guard_rule();
const js_text::Rule& attack_verb_rule();
const js_text::Rule& allowed_question_rule();
const js_text::Rule& no_wait_rule();
const js_text::Rule& is_that_rule();
const js_text::Rule& wellbeing_question_rule();
const js_text::Rule& identity_question_rule();

// Flag 1 marks the warm disclosures (thanks, rescue, gladness, affection, friendship, farewell), which a
// match of warm_negation_rules cancels; flag 0 the disclosures of distress, guilt, fear, grief or endings.
const std::vector<FlaggedRule>& disclosure_rules();
const std::vector<js_text::Rule>& warm_negation_rules();
// Figures of speech that hold a command verb (drop the subject, bite the bullet).
const std::vector<js_text::Rule>& idiom_rules();

// The JavaScript source of every rule above; part of lexicon_rule_sources.
std::vector<std::u16string_view> request_rule_sources();

// Builds every table above once; part of build_lexicon.
void build_request_lexicon();

}  // namespace pimlet
