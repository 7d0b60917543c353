/*
 * Exposes the praise and scolding matchers to the command classifier by forwarding the pattern
 * builders, vocabulary texts and rules to the memory lexicon, so both share one definition. The
 * phrase lists are joined into "|"-separated alternations once, on first use, and kept in function
 * statics. is_praise and is_scolding combine the rules in a fixed order: a whole-text match
 * decides at once, while a leading match counts only when neither the command rule nor a command
 * signal finds an order after it.
 */
#include "game/commands/praise.h"

#include "game/commands/command_signals.h"
#include "memory/lexicon/feedback_lexicon.h"
#include "memory/lexicon/utterance_matchers.h"
#include "text/js_rule.h"

namespace pimlet::game {

// The builders, texts and rules are the memory lexicon's praise and scolding vocabulary, word for word:
// one definition for the jar and the games.
std::u16string build_padded_phrase_pattern(std::u16string_view phrases, std::u16string_view fillers) {
  return pimlet::whole_feedback_pattern(phrases, fillers);
}

std::u16string build_leading_phrase_pattern(std::u16string_view phrases, std::u16string_view fillers) {
  return pimlet::leading_feedback_pattern(phrases, fillers);
}

std::u16string build_phrase_object_pattern(std::u16string_view phrases, std::u16string_view fillers) {
  return pimlet::leading_feedback_command_pattern(phrases, fillers);
}

std::u16string_view praise_intensifiers() { return pimlet::praise_intensifier(); }
std::u16string_view praise_adjectives() { return pimlet::praise_adjectives(); }
std::u16string_view praise_fillers() { return pimlet::praise_fillers(); }
std::u16string_view scold_fillers() { return pimlet::scold_fillers(); }

// Built on the first call and kept for the program's lifetime, so callers may hold the returned
// reference.
const std::u16string& praise_phrases() {
  static const std::u16string text = pimlet::join_phrases(pimlet::praise_phrases(), u"|");
  return text;
}

const std::u16string& scold_phrases() {
  static const std::u16string text = pimlet::join_phrases(pimlet::scold_phrases(), u"|");
  return text;
}

const std::u16string& short_praise_phrases() {
  static const std::u16string text = pimlet::join_phrases(pimlet::soft_praise_phrases(), u"|");
  return text;
}

const std::u16string& short_scold_phrases() {
  static const std::u16string text = pimlet::join_phrases(pimlet::soft_scold_phrases(), u"|");
  return text;
}

const js_text::Rule& praise_rule() { return pimlet::praise_rule(); }
const js_text::Rule& praise_lead_rule() { return pimlet::soft_praise_rule(); }
const js_text::Rule& praise_command_rule() { return pimlet::soft_praise_command_rule(); }
const js_text::Rule& scold_rule() { return pimlet::scold_rule(); }
const js_text::Rule& scold_lead_rule() { return pimlet::soft_scold_rule(); }
const js_text::Rule& scold_command_rule() { return pimlet::soft_scold_command_rule(); }
const js_text::Rule& insult_rule() { return pimlet::hostile_rule(); }
const js_text::Rule& dog_word_rule() { return pimlet::dog_word_rule(); }

// Lists all eight rules so that callers can reach every rule this file uses in one place.
std::vector<const js_text::Rule*> praise_rules() {
  return {&praise_rule(),     &praise_lead_rule(),   &praise_command_rule(), &scold_rule(),
          &scold_lead_rule(), &scold_command_rule(), &insult_rule(),         &dog_word_rule()};
}

// A whole-text praise match wins outright. Otherwise the text must begin with praise, and both the
// praise command rule and has_command_signal must find no order after it. So praise with an order
// behind it, like "good boy, now sit", is refused here and the order is left to the classifier.
bool is_praise(std::u16string_view text) {
  if (praise_rule().test(text)) return true;
  if (!praise_lead_rule().test(text)) return false;
  if (praise_command_rule().test(text)) return false;
  return !has_command_signal(text);
}

// Scolding works like praise, with one extra path: an insult counts only when the dog-word rule
// also matches the same text. An insult alone is not scolding.
bool is_scolding(std::u16string_view text) {
  if (scold_rule().test(text)) return true;
  if (scold_lead_rule().test(text) && !scold_command_rule().test(text) && !has_command_signal(text)) return true;
  return insult_rule().test(text) && dog_word_rule().test(text);
}

}  // namespace pimlet::game
