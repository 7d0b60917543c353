#pragma once

// The fixed English vocabulary with which the human's sentences are told apart before praise or scolding
// may move the companion's feelings: command words, the phrases that frame a request, and the rules that
// recognise commands, code-word commands, negations, retractions, chained commands, pleas for help and
// claims about what the companion carries. Every table is a process-wide constant; rules are matched on
// the normal form of a sentence (lower-case ASCII words, single blanks) unless marked raw.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "text/js_rule.h"

namespace pimlet {

// Membership is exact code-unit equality; std::less<> lets a view be looked up without a copy.
using WordSet = std::set<std::u16string, std::less<>>;
// Words compared one by one against the tokens that follow a position.
using TokenPhrase = std::vector<std::u16string>;

struct FlaggedRule {
  js_text::Rule rule;
  std::uint8_t flag = 0;
};

// Every rule of the lexicon: JavaScript source, caseless off, no Unicode mode.
js_text::Rule lexicon_rule(std::u16string_view source);

// Word sets.
const WordSet& command_verbs();
const WordSet& address_fillers();
const WordSet& address_words();
const WordSet& determiners();
const WordSet& object_pronouns();
const WordSet& loot_containers();
const WordSet& linking_verbs();

// Phrase lists, read in order: the first phrase that fits wins, so a longer one stands first.
const std::vector<TokenPhrase>& request_prefixes();
const std::vector<TokenPhrase>& request_suffixes();

// Commands.
const js_text::Rule& take_out_rule();
const js_text::Rule& take_down_rule();
const js_text::Rule& retreat_rule();
const js_text::Rule& request_frame_rule();
const js_text::Rule& named_command_rule();
const js_text::Rule& clause_command_rule();
const js_text::Rule& back_off_rule();
// Raw: matched on the sentence as given, letter case and punctuation kept.
const js_text::Rule& punctuated_command_rule();
// Its JavaScript source, for a peer that compiles the same words caseless.
std::u16string_view punctuated_command_source();

// Asks whether the up to three words before a verb end in a negation.
const js_text::Rule& negation_tail_rule();

// Commands set up for later. Flag 1: the words after the clause begin with the code word itself.
const std::vector<FlaggedRule>& conditional_command_rules();
const js_text::Rule& reported_speech_rule();
const js_text::Rule& question_head_rule();

// Conditions, code words and sequences.
const js_text::Rule& condition_word_rule();
const js_text::Rule& after_rule();
const js_text::Rule& codeword_rule();
const js_text::Rule& sequence_rule();
const js_text::Rule& and_rule();
const js_text::Rule& consume_verb_rule();

const js_text::Rule& retraction_rule();

// Pleas for help.
const js_text::Rule& pull_me_out_rule();
const js_text::Rule& help_me_rule();
const js_text::Rule& protect_me_rule();
const js_text::Rule& hurt_rule();

// Claims about what the companion carries.
const js_text::Rule& address_prefix_rule();
const js_text::Rule& question_start_rule();
const js_text::Rule& doubt_you_rule();
const js_text::Rule& you_have_rule();
const js_text::Rule& on_you_rule();
const js_text::Rule& article_rule();
const js_text::Rule& not_object_rule();
const js_text::Rule& can_you_rule();
const js_text::Rule& then_give_rule();
const js_text::Rule& good_time_rule();

// The JavaScript source of every rule of the lexicon, for peers that run the same patterns.
std::vector<std::u16string_view> lexicon_rule_sources();

// Builds every table of the lexicon once. It also runs before the entry point, so a pattern that does not
// compile stops start-up with the rule engine's error instead of failing a sentence later; each table is
// a function-local constant, so none depends on the order in which files are initialised.
void build_lexicon();

}  // namespace pimlet
