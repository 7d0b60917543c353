/*
 * Decides whether a normalised utterance defers an order or only talks about one, using the memory
 * lexicon's rules plus local rules compiled once each by PIMLET_GAME_RULE. is_trigger_plan finds
 * the earliest trigger match and looks for an unnegated command verb before or after it.
 * is_contrast_or_retraction and has_sequenced_command_language build on it and on the command-verb
 * tests of command_signals. The chatter and volition tests also take the spoken text, so an
 * imperative after punctuation overrides them.
 */
#include "game/commands/deferral_tests.h"

#include <algorithm>

#include "game/commands/command_signals.h"
#include "game/commands/object_reference.h"
#include "memory/lexicon/request_lexicon.h"
#include "memory/lexicon/utterance_matchers.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

using js_text::Rule;

Rule rule(std::u16string_view source) { return Rule::from_js(source, false); }

// Returns the index of the first word equal to any wanted word, or words.size() when none is.
// Callers compare the result with size before using it; for "if you attack" and {"you"} it gives
// 1.
std::size_t first_of(const std::vector<std::u16string_view>& words, std::initializer_list<std::u16string_view> wanted) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (std::find(wanted.begin(), wanted.end(), words[i]) != wanted.end()) return i;
  }
  return words.size();
}

// A command verb after the first of the wanted words, when there is one.
bool verb_after_first(const std::vector<std::u16string_view>& words,
                      std::initializer_list<std::u16string_view> wanted) {
  const std::size_t at = first_of(words, wanted);
  // The verb search starts after the found word, so "you attack" can count but "attack you"
  // cannot; no found word gives false.
  return at < words.size() && has_unnegated_command_verb(words, at + 1);
}

}  // namespace

// Trigger rows, the sequencing, condition and retraction rules, volition and idioms are the memory
// lexicon's, word for word.
const std::vector<FlaggedRule>& trigger_rules() { return pimlet::conditional_command_rules(); }
const Rule& reported_speech_rule() { return pimlet::reported_speech_rule(); }
const Rule& question_start_rule() { return pimlet::question_head_rule(); }
const Rule& retraction_rule() { return pimlet::retraction_rule(); }
const Rule& sequence_word_rule() { return pimlet::sequence_rule(); }
const Rule& and_rule() { return pimlet::and_rule(); }
const Rule& use_verb_word_rule() { return pimlet::consume_verb_rule(); }
const Rule& condition_word_rule() { return pimlet::condition_word_rule(); }
const Rule& after_rule() { return pimlet::after_rule(); }
const Rule& code_word_rule() { return pimlet::codeword_rule(); }
const Rule& volition_rule() { return pimlet::wish_rule(); }
const Rule& volition_activity_rule() { return pimlet::verb_form_rule(); }
const std::vector<Rule>& idiom_rules() { return pimlet::idiom_rules(); }

// Each use defines an accessor holding a function-local static rule, compiled on the first call
// and shared by all later ones.
#define PIMLET_GAME_RULE(name, source)         \
  const Rule& name() {                         \
    static const Rule compiled = rule(source); \
    return compiled;                           \
  }

// Matches command verbs and many of their -ing forms as whole words, marking an utterance that
// mentions a verb at all.
PIMLET_GAME_RULE(
    command_verb_mention_rule,
    uR"(\b(?:attack|attacking|fight|fighting|kill|killing|hunt|hunting|chase|chasing|bite|biting|fetch|fetching|retrieve|retrieving|follow|following|bark|barking|growl|growling|sniff|sniffing|smell|smelling|scent|track|tracking|trail|sit|sitting)\b)")
PIMLET_GAME_RULE(do_you_rule, uR"(\bdo you\b)")
PIMLET_GAME_RULE(do_you_want_to_eat_rule, uR"(\bdo you (?:want to|wanna) eat\b)")
PIMLET_GAME_RULE(wh_start_rule, uR"(^(?:tell me )?(?:why|how|when|where|what|whether)\b)")
PIMLET_GAME_RULE(wh_you_rule, uR"(\b(?:why|how|when|where|whether) you\b)")
PIMLET_GAME_RULE(opinion_marker_rule,
                 uR"(\b(?:i (?:think|wonder|remember|believe)|people say|the way you|we should talk|sometimes i)\b)")
PIMLET_GAME_RULE(is_start_rule, uR"(^is\b)")
PIMLET_GAME_RULE(you_habit_rule, uR"(^you\b.*\b(?:because|as though|as if|without|always|usually|often|sometimes)\b)")
PIMLET_GAME_RULE(can_you_sense_rule, uR"(^(?:can|could) you (?:smell|scent|track)\b)")
PIMLET_GAME_RULE(
    can_you_ever_rule,
    uR"(^(?:can|could|will|would) you\b.*\b(?:ever|forever|whether|someone you|anyone you|something you|anything you)\b)")
PIMLET_GAME_RULE(
    verb_as_subject_rule,
    uR"(^(?:attack|fight|kill|hunt|chase|fetch|retrieve|follow|heel|bark|growl|sniff|smell|scent|track|trail|bite) (?:is|are|was|were|means?|meant|seems?|sounds?|feels?|makes?|tells?|shows?|proves?|solves?|becomes?|became|has|had)\b)")

#undef PIMLET_GAME_RULE

std::vector<const Rule*> deferral_rules() {
  std::vector<const Rule*> rules = {&reported_speech_rule(),
                                    &question_start_rule(),
                                    &retraction_rule(),
                                    &sequence_word_rule(),
                                    &and_rule(),
                                    &use_verb_word_rule(),
                                    &condition_word_rule(),
                                    &after_rule(),
                                    &code_word_rule(),
                                    &command_verb_mention_rule(),
                                    &do_you_rule(),
                                    &do_you_want_to_eat_rule(),
                                    &wh_start_rule(),
                                    &wh_you_rule(),
                                    &opinion_marker_rule(),
                                    &is_start_rule(),
                                    &you_habit_rule(),
                                    &can_you_sense_rule(),
                                    &can_you_ever_rule(),
                                    &verb_as_subject_rule(),
                                    &volition_rule(),
                                    &volition_activity_rule()};
  // Trigger rows and idioms are appended after the fixed list, so the length follows the lexicon's
  // tables.
  for (const FlaggedRule& row : trigger_rules()) rules.push_back(&row.rule);
  for (const Rule& r : idiom_rules()) rules.push_back(&r);
  return rules;
}

bool is_trigger_plan(std::u16string_view text) {
  const FlaggedRule* found = nullptr;
  js_text::Match earliest;
  for (const FlaggedRule& row : trigger_rules()) {
    const js_text::Match match = row.rule.match(text, 0);
    // Keeps the trigger whose match starts earliest; on equal starts the earlier row stays, since
    // only a strictly smaller start replaces it.
    if (match.matched && (found == nullptr || match.groups[0].first < earliest.groups[0].first)) {
      found = &row;
      earliest = match;
    }
  }
  if (found == nullptr) return false;

  // The prefix tests run in order: reported speech rejects, then a leading command verb or an
  // unnegated verb after "you", "but", "only" or "then" accepts, and only after that does a
  // question start reject.
  const std::u16string_view prefix = js_text::trim_view(text.substr(0, earliest.groups[0].first));
  if (reported_speech_rule().test(prefix)) return false;
  const js_text::Words p = js_text::words(prefix);
  if (!p.words.empty() && in_set(command_verb_words(), p.words.front())) return true;
  if (verb_after_first(p.words, {u"you"}) || verb_after_first(p.words, {u"but", u"only", u"then"})) return true;
  if (question_start_rule().test(prefix)) return false;

  // The suffix is the text after the whole trigger match; the same verb tests are repeated there.
  const js_text::Words s = js_text::words(js_text::trim_view(text.substr(earliest.groups[0].second)));
  const std::size_t you_at = first_of(s.words, {u"you"});
  if (you_at < s.words.size() && has_unnegated_command_verb(s.words, you_at + 1)) return true;
  if (verb_after_first(s.words, {u"then"})) return true;
  // Starting at index 1 for a flagged row means the signal word itself is never taken as the
  // order.
  return has_unnegated_command_verb(s.words, (found->flag & skips_signal_word) != 0 ? 1 : 0);
}

bool is_contrast_or_retraction(std::u16string_view text) {
  if (retraction_rule().test(text)) return true;
  const std::vector<std::u16string_view> pieces = js_text::split_spaces(text);
  const std::size_t but_at = first_of(pieces, {u"but"});
  // A "but" at index 0, or none, rules out a contrast. Otherwise a trigger plan wins, and a
  // contrast needs a command verb among the words before the first "but".
  if (but_at == 0 || but_at >= pieces.size()) return false;
  if (is_trigger_plan(text)) return false;
  return has_command_verb_word(js_text::join_range(pieces, 0, but_at, u" "));
}

bool is_multi_step_command(std::u16string_view text) { return pimlet::is_multi_step_command(text); }

bool has_sequenced_command_language(std::u16string_view text) {
  // The after rule sees the text as rewritten by mark_go_after. Condition or after wording counts
  // only together with a command verb, and so does a code word.
  const bool conditional = condition_word_rule().test(text) || after_rule().test(pimlet::mark_go_after(text));
  if (conditional && has_command_verb_word(text)) return true;
  if (code_word_rule().test(text) && has_command_verb_word(text)) return true;
  return is_multi_step_command(text);
}

bool is_command_verb_chatter(std::u16string_view text, std::u16string_view spoken) {
  if (!command_verb_mention_rule().test(text)) return false;
  // An imperative clause in the spoken text overrides every chatter test below.
  if (imperative_clause_rule().test(spoken)) return false;
  // The want-to-eat form only escapes this test; the later rules can still call it chatter.
  if (do_you_rule().test(text) && !do_you_want_to_eat_rule().test(text)) return true;
  for (const Rule* r : {&wh_start_rule(), &wh_you_rule(), &opinion_marker_rule(), &is_start_rule(), &you_habit_rule(),
                        &can_you_sense_rule(), &can_you_ever_rule()}) {
    if (r->test(text)) return true;
  }
  // The address is stripped first because this rule is anchored at the start.
  return verb_as_subject_rule().test(strip_address_prefix(text));
}

bool is_verb_idiom(std::u16string_view text) {
  const std::vector<Rule>& rules = idiom_rules();
  return std::any_of(rules.begin(), rules.end(), [&](const Rule& r) { return r.test(text); });
}

bool is_first_person_volition(std::u16string_view text, std::u16string_view spoken) {
  const js_text::Match wish = volition_rule().match(text, 0);
  if (!wish.matched) return false;
  if (request_form_rule().test(text)) return false;
  if (imperative_clause_rule().test(spoken)) return false;
  // Only the text after the wish match is searched for an activity verb, and a request form or an
  // imperative clause vetoes before that.
  return volition_activity_rule().test(text.substr(wish.groups[0].second));
}

}  // namespace pimlet::game
