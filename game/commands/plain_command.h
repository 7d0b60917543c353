#pragma once

// Whether a command the fast classifier recognised may be carried out straight away: an exact stock
// command ("sit down") or a verb phrase of the intent with a short plain object ("fetch the stick"). A
// condition, a plan for later, a second sentence, a long or clause-laden object or an unclear use target
// leaves the utterance to the planner.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "game/commands/command_lexicon.h"

namespace pimlet::js_text {
class Rule;
}

namespace pimlet::game {

using Json = nlohmann::ordered_json;

// Phrase tables of the preamble, each entry ending (or, for the tails, starting) with a blank.
const std::vector<std::u16string_view>& preamble_words();
const std::vector<std::u16string_view>& address_words();
const std::vector<std::u16string_view>& request_openers();
const std::vector<std::u16string_view>& courtesy_tails();

const WordSet& clause_words();
const WordSet& subject_pronouns();
const WordSet& pickable_kinds();
const WordSet& pickable_tags();
const WordSet& unpickable_tags();
// Exact normalised utterances that are plain whatever the intent.
const WordSet& direct_command_phrases();

const js_text::Rule& trigger_time_rule();
const js_text::Rule& trigger_moment_rule();
const js_text::Rule& second_sentence_rule();
const js_text::Rule& take_object_down_rule();
const js_text::Rule& this_that_it_rule();
const js_text::Rule& collective_word_rule();
const js_text::Rule& plain_give_it_here_rule();
const js_text::Rule& use_object_rule();
const js_text::Rule& use_verb_rule();
std::vector<const js_text::Rule*> plain_command_rules();

// The intent's verb phrases, in the order tried; empty for an intent without a list.
const std::vector<std::u16string_view>& intent_verb_phrases(std::u16string_view intent);

bool is_plain_command(std::u16string_view text, const Json& intent, const Json& snapshot);

// Lower-case runs of a-z and 0-9 joined by single blanks.
std::u16string command_words(std::u16string_view text);
std::u16string strip_command_preamble(std::u16string_view text);
// One to six words, none a clause word or a subject pronoun.
bool is_plain_object_phrase(std::u16string_view text);
// A bare verb without an object never fits.
bool starts_with_verb_phrase(std::u16string_view text, const std::vector<std::u16string_view>& phrases);
bool is_take_down_phrase(std::u16string_view text);
// String(value) trimmed and lower-cased; empty for a missing value or null.
std::u16string json_text_lower(const Json* value);
std::u16string entity_id_text(const Json* entity);
std::vector<std::u16string> entity_tags(const Json* entity);
bool look_target_is_pickable(const Json& snapshot);
// drink, quaff, consume, use, activate, or empty.
std::u16string use_verb(std::u16string_view text);
// Nearby objects, the look target and the forward targets, each id once, at its first occurrence.
std::vector<std::pair<std::u16string, const Json*>> use_candidates(const Json& snapshot);
bool usable_with_verb(const Json& entity, std::u16string_view verb);
// Every word of the text is among the words of the entity's name, base name, kind and tags.
bool entity_matches_words(const Json& entity, std::u16string_view text);
bool is_direct_use_command(std::u16string_view text, const Json& intent, const Json& snapshot);

}  // namespace pimlet::game
