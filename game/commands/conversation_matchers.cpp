/*
 * Recognises speech that is not an order, mostly by reusing the memory lexicon's rules and
 * compiling a few local ones as function-local statics on first call. The emotional bid table
 * pairs the first 24 disclosure rules with the labels below, by index. match_emotional_bid
 * normalises the utterance, takes the first matching row, lets a negation void the three voidable
 * topics, and flags an accompanying order. conversation_matcher_rules gathers every rule reachable
 * here, table rows and negations included.
 */
#include "game/commands/conversation_matchers.h"

#include <array>

#include "game/commands/command_signals.h"
#include "game/commands/object_reference.h"
#include "game/commands/phrase_matchers.h"
#include "memory/lexicon/request_lexicon.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

using js_text::Rule;

Rule rule(std::u16string_view source) { return Rule::from_js(source, false); }

// rules.at throws std::out_of_range if the lexicon holds fewer disclosure rules than this; any
// extra ones are ignored.
constexpr std::size_t bid_row_count = 24;

struct BidLabel {
  std::u16string_view topic;
  std::u16string_view type;
};

// In the order of the memory lexicon's disclosure rules, whose texts are the bid rules word for word.
constexpr BidLabel bid_labels[bid_row_count] = {
    {u"grief", u"haunting_memory"},
    {u"grief", u"haunting_memory"},
    {u"guilt", u"regret"},
    {u"guilt", u"regret"},
    {u"guilt", u"regret"},
    {u"guilt", u"regret"},
    {u"shame", u"self_judgment"},
    {u"fear", u"fear"},
    {u"hurt", u"hurt"},
    {u"hurt", u"hurt"},
    {u"attachment", u"loss"},
    {u"grief", u"haunting_memory"},
    {u"grief", u"haunting_memory"},
    {u"existence", u"ontological_threat"},
    {u"existence", u"ontological_threat"},
    {u"existence", u"ontological_threat"},
    {u"existence", u"ontological_threat"},
    {u"gratitude", u"thanks"},
    {u"gratitude", u"thanks"},
    {u"warmth", u"affection"},
    {u"warmth", u"affection"},
    {u"warmth", u"affection"},
    {u"farewell", u"parting"},
    {u"farewell", u"parting"},
};

// Only these three topics can be cancelled by a negation rule; a grief, guilt or fear bid stands
// whatever negation it holds.
bool can_be_voided(std::u16string_view topic) {
  return topic == u"gratitude" || topic == u"warmth" || topic == u"farewell";
}

bool matches_after_prefix(const Rule& r, std::u16string_view text) { return r.test(strip_address_prefix(text)); }

}  // namespace

// The question, acknowledgement and negation rules are the memory lexicon's, word for word.
const Rule& wellbeing_question_rule() { return pimlet::wellbeing_question_rule(); }
const Rule& identity_question_rule() { return pimlet::identity_question_rule(); }
const Rule& backchannel_rule() { return pimlet::acknowledgement_rule(); }
const Rule& if_you_say_so_rule() { return pimlet::say_so_rule(); }
const std::vector<Rule>& bid_negation_rules() { return pimlet::warm_negation_rules(); }

const Rule& what_did_you_bring_rule() {
  // Anchored at both ends, so only the bare question with one listed tail matches: "what did you
  // bring me" does, "what did you bring the wolf" does not.
  static const Rule r = rule(
      uR"(^what did you (?:bring|fetch|grab|get|pick up)(?: (?:me|back|here|for me|this time|me this time|back for me))?$)");
  return r;
}

const Rule& what_have_you_brought_rule() {
  static const Rule r = rule(
      uR"(^what have you (?:brought|fetched|grabbed|got|picked up)(?: (?:me|back|here|for me|this time|me this time|back for me))?$)");
  return r;
}

std::span<const EmotionalBidRow> emotional_bid_table() {
  // Built once by an immediately invoked lambda; row i takes disclosure rule i and bid_labels[i].
  static const std::array<EmotionalBidRow, bid_row_count> table = [] {
    const std::vector<FlaggedRule>& rules = pimlet::disclosure_rules();
    std::array<EmotionalBidRow, bid_row_count> rows{};
    for (std::size_t i = 0; i < bid_row_count; ++i)
      rows[i] = {&rules.at(i).rule, bid_labels[i].topic, bid_labels[i].type};
    return rows;
  }();
  return table;
}

const Rule& object_blank_run_rule() {
  static const Rule r = rule(uR"(\s+)");
  return r;
}

const Rule& trailing_call_word_rule() {
  // The leading blanks and end anchor cut only a final call word: "a hug buddy" becomes "a hug".
  static const Rule r = rule(uR"(\s+(?:pimlet|dog|boy|girl|buddy|pup|puppy)$)");
  return r;
}

const Rule& abstract_object_rule() {
  // The whole phrase must be an optional article, an optional adjective from the three listed and
  // one noun: "your honest opinion" matches, "a long story" and "the sword" do not.
  static const Rule r = rule(
      uR"(^(?:a |an |the |some |your )?(?:(?:full|honest|undivided) )?(?:story|tale|joke|break|advice|opinion|thoughts?|answer|reason|moment|second|minute|time|hand|chance|kiss|hug|smile|attention|sign|light|truth|space|creeps|word|look|clue|hint|rest)$)");
  return r;
}

const Rule& opinion_object_rule() {
  static const Rule r = rule(uR"(^(?:your )?(?:thoughts?|opinions?|advice) (?:on|about)\b)");
  return r;
}

const Rule& knowledge_object_rule() {
  static const Rule r = rule(uR"(^(?:all )?(?:you )?(?:know|remember) about\b)");
  return r;
}

std::vector<const Rule*> conversation_matcher_rules() {
  std::vector<const Rule*> rules = {
      &wellbeing_question_rule(), &identity_question_rule(), &what_did_you_bring_rule(), &what_have_you_brought_rule(),
      &backchannel_rule(),        &if_you_say_so_rule(),     &object_blank_run_rule(),   &trailing_call_word_rule(),
      &abstract_object_rule(),    &opinion_object_rule(),    &knowledge_object_rule()};
  for (const EmotionalBidRow& row : emotional_bid_table()) rules.push_back(row.rule);
  for (const Rule& r : bid_negation_rules()) rules.push_back(&r);
  return rules;
}

bool is_wellbeing_question(std::u16string_view text) { return matches_after_prefix(wellbeing_question_rule(), text); }

bool is_identity_question(std::u16string_view text) { return matches_after_prefix(identity_question_rule(), text); }

bool is_delivery_question(std::u16string_view text) {
  const std::u16string t = strip_address_prefix(text);
  return what_did_you_bring_rule().test(t) || what_have_you_brought_rule().test(t);
}

bool is_backchannel(std::u16string_view text) {
  return backchannel_rule().test(text) || if_you_say_so_rule().test(text);
}

std::optional<EmotionalBid> match_emotional_bid(std::u16string_view spoken) {
  const js_text::Words normal = js_text::words(spoken);
  const std::u16string_view w = normal.text;
  // An empty normalised text returns before the table is tried.
  if (w.empty()) return std::nullopt;

  const EmotionalBidRow* found = nullptr;
  for (const EmotionalBidRow& row : emotional_bid_table()) {
    if (row.rule->test(w)) {
      found = &row;
      break;
    }
  }
  if (found == nullptr) return std::nullopt;
  // Negation is checked only after a row is chosen, so it never moves the match to a later row; it
  // either keeps the bid or drops it.
  if (can_be_voided(found->topic)) {
    for (const Rule& negation : bid_negation_rules()) {
      if (negation.test(w)) return std::nullopt;
    }
  }

  EmotionalBid bid;
  bid.topic = found->topic;
  bid.type = found->type;
  // The clause rule takes the spoken text because it reads the punctuation and case as spoken; the
  // other two tests take the normalised words.
  bid.explicitCommand = has_command_signal(w) || imperative_clause_rule().test(spoken) || is_help_plea(w);
  return bid;
}

bool is_abstract_object_phrase(std::u16string_view object) {
  // Trims, lowers and collapses blank runs, then drops one trailing call word, so "  A   Hug
  // Pimlet" becomes "a hug" before the rules run.
  std::u16string t = js_text::replace_all(js_text::lower(js_text::trim_view(object)), object_blank_run_rule(), u" ");
  t = js_text::replace_first(t, trailing_call_word_rule(), u"");
  if (abstract_object_rule().test(t) || opinion_object_rule().test(t) || knowledge_object_rule().test(t)) return true;
  // The one phrase outside the three rules, matched exactly.
  return t == u"health report";
}

}  // namespace pimlet::game
