#pragma once

// The shared command lexicon that the phrase rules of the fast classifier are built from: the word sets
// of referring phrases, the item alternations, the object phrase group and the rules that embed them.
// Every set, text and rule sits behind an accessor holding a function-local constant, so a rule is never
// compiled from a text that is not built yet, whatever order the files are initialised in. Rules are
// written for lower-case text; a set is tested by exact equality of a whole word.

#include <string>
#include <string_view>
#include <vector>

#include "memory/lexicon/utterance_lexicon.h"
#include "text/js_rule.h"

namespace pimlet::game {

using WordSet = pimlet::WordSet;

bool in_set(const WordSet& set, std::u16string_view word);

// Words a referring phrase may carry around its name.
const WordSet& filler_words();
const WordSet& deictic_words();
// Holds "sting", not "string".
const WordSet& generic_object_words();
const WordSet& locative_words();
const WordSet& landmark_words();

// "(?:" the words by length, longest first (ties keep their order), joined by "|", ")"; nothing escaped.
std::u16string build_word_alternation(std::vector<std::u16string> words);

const std::u16string& item_noun_alternation();
const std::u16string& item_category_alternation();
const std::u16string& item_reference_alternation();
// One to four words with an optional leading the, that or this.
const std::u16string& object_phrase_pattern();
// A capturing group: a pronoun, a deictic or an object phrase.
const std::u16string& object_reference_group();

const js_text::Rule& carried_item_have_rule();
const js_text::Rule& you_have_item_rule();
const js_text::Rule& item_noun_rule();
const js_text::Rule& trailing_follow_up_rule();
const js_text::Rule& count_digits_rule();
// Leading interjections and the companion's call word.
const js_text::Rule& address_prefix_rule();

// Every rule of the command lexicon, each built on first use.
std::vector<const js_text::Rule*> command_rules();

// Builds every table once. It also runs before the entry point, so a pattern that does not compile stops
// start-up with the rule engine's error instead of failing an utterance later.
void build_command_lexicon();

}  // namespace pimlet::game
