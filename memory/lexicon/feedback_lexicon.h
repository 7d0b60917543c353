#pragma once

// The vocabulary of praise and scolding: the phrases a human praises or scolds a dog with, the filler words
// that may stand around them, the rules built from both, and the cue table that says how far a recognised
// praise or scolding moves the companion's feelings and its bond with the human. Built once at start-up;
// every rule except the quote rule is matched on the normal form of a sentence.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text/js_rule.h"

#include "memory/emotions/emotion_levels.h"

namespace pimlet {

// Pieces of patterns.
std::u16string_view praise_intensifier();
std::u16string_view praise_adjectives();
std::u16string_view praise_fillers();
std::u16string_view scold_fillers();

// Each list's entries are alternation-ready pattern pieces, read in order.
const std::vector<std::u16string>& praise_phrases();
const std::vector<std::u16string>& scold_phrases();
const std::vector<std::u16string>& soft_praise_phrases();
const std::vector<std::u16string>& soft_scold_phrases();
std::u16string_view hostile_phrases();

// The whole sentence is one phrase of phrases, with filler words before and after, one blank apart.
std::u16string whole_feedback_pattern(std::u16string_view phrases, std::u16string_view fillers);
// The sentence opens with a phrase after any filler words.
std::u16string leading_feedback_pattern(std::u16string_view phrases, std::u16string_view fillers);
// The opening phrase is followed, within twelve word or blank characters, by a command verb.
std::u16string leading_feedback_command_pattern(std::u16string_view phrases, std::u16string_view fillers);

const js_text::Rule& praise_rule();
const js_text::Rule& scold_rule();
const js_text::Rule& hostile_rule();
const js_text::Rule& dog_word_rule();
const js_text::Rule& soft_praise_rule();
const js_text::Rule& soft_praise_command_rule();
const js_text::Rule& soft_scold_rule();
const js_text::Rule& soft_scold_command_rule();
const js_text::Rule& stop_stealing_request_rule();
const js_text::Rule& stop_stealing_rule();
const js_text::Rule& no_biting_rule();
// Raw: matched on the trimmed sentence as given, so an opening quotation mark is still there.
const js_text::Rule& quote_open_rule();

// Substrings that make a sentence a scolding; the last entry counts only as the whole sentence.
const std::vector<std::u16string>& dont_do_that_phrases();

// Each phrase's normal form with one blank before and after, so it is found only as whole words.
std::vector<std::u16string> pad_phrases(const std::vector<std::u16string>& phrases);

struct FeedbackCueRule {
  std::int32_t kind = 0;  // the verdict it belongs to: 1 praise, 2 scold
  std::vector<std::u16string> phrases;
  std::vector<std::u16string> words;
  NamedLevels emotion_deltas;
  NamedLevels relation_deltas;
  std::vector<std::u16string> padded_phrases;
};

// Praise, mild scolding, harsh scolding.
const std::vector<FeedbackCueRule>& feedback_cue_rules();
// What a scolding moves when no entry of the table applies to it.
const NamedLevels& default_scold_emotions();

// The JavaScript source of every feedback rule, for peers that run the same patterns.
std::vector<std::u16string_view> feedback_rule_sources();

void build_feedback_lexicon();

}  // namespace pimlet
