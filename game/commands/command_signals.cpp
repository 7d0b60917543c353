/*
 * Exposes the command-signal rules and tests mostly as forwards to the memory lexicon's rules and
 * matchers. It adds only a caseless build of the punctuated command rule and the combined signal
 * test. Each accessor returns a reference to a lexicon rule or, for the imperative clause rule, to
 * a function-local static compiled on first call, so the pointers gathered by command_signal_rules
 * stay usable. has_command_signal tries six rules in turn and falls back to the loot-verb test.
 */
#include "game/commands/command_signals.h"

#include "game/commands/loot_verb.h"
#include "memory/lexicon/utterance_lexicon.h"
#include "memory/lexicon/utterance_matchers.h"
#include "text/js_rule.h"

namespace pimlet::game {

// The verb set and every rule but the caseless one are the memory lexicon's, word for word.
const WordSet& command_verb_words() { return pimlet::command_verbs(); }
const js_text::Rule& back_off_rule() { return pimlet::back_off_rule(); }
const js_text::Rule& negator_tail_rule() { return pimlet::negation_tail_rule(); }
const js_text::Rule& request_form_rule() { return pimlet::request_frame_rule(); }
const js_text::Rule& retreat_rule() { return pimlet::retreat_rule(); }
const js_text::Rule& call_name_command_rule() { return pimlet::named_command_rule(); }
const js_text::Rule& imperative_command_rule() { return pimlet::clause_command_rule(); }
// Built from the object phrase pattern, they come out as the memory lexicon's take rules.
const js_text::Rule& take_referent_down_rule() { return pimlet::take_out_rule(); }
const js_text::Rule& take_down_referent_rule() { return pimlet::take_down_rule(); }

const js_text::Rule& imperative_clause_rule() {
  // The memory lexicon's punctuated command rule, but caseless: it reads the utterance as spoken.
  static const js_text::Rule rule = js_text::Rule::from_js(pimlet::punctuated_command_source(), true);
  return rule;
}

std::vector<const js_text::Rule*> command_signal_rules() {
  return {&back_off_rule(),          &negator_tail_rule(),       &request_form_rule(),
          &retreat_rule(),           &call_name_command_rule(),  &imperative_command_rule(),
          &imperative_clause_rule(), &take_referent_down_rule(), &take_down_referent_rule()};
}

bool has_command_verb_word(std::u16string_view text) { return pimlet::has_command_verb(text); }

bool is_negated_at(const std::vector<std::u16string_view>& words, std::size_t k) {
  // The k > 0 guard answers false for the first word without calling the lexicon test, since no
  // word stands before it.
  return k > 0 && pimlet::is_negated_before(words, k);
}

bool has_unnegated_command_verb(const std::vector<std::u16string_view>& words, std::size_t start) {
  return pimlet::has_unnegated_command_verb(words, start);
}

bool has_request_form(std::u16string_view text) { return request_form_rule().test(text); }

bool is_take_down_request(std::u16string_view text) {
  return take_referent_down_rule().test(text) || take_down_referent_rule().test(text);
}

bool has_command_signal(std::u16string_view text) {
  // Returns on the first rule that tests true. The loot-verb check runs only when all six fail, so
  // an utterance whose only order is a loot verb still counts as a signal.
  for (const js_text::Rule* rule : {&take_referent_down_rule(), &take_down_referent_rule(), &retreat_rule(),
                                    &request_form_rule(), &call_name_command_rule(), &imperative_command_rule()}) {
    if (rule->test(text)) return true;
  }
  return loot_verb(text).verb;
}

}  // namespace pimlet::game
