/*
 * Recognises item talk in one normalised utterance: give, hand and drop requests with counts,
 * questions and claims about what the companion carries, "go to X and eat it", and bans on eating.
 * Each rule is compiled on its first call and kept in a function-local static, and several are
 * borrowed from the memory lexicon instead of compiled here. The question and claim parsers strip
 * an address prefix, match the sentence, then peel tails and articles off the captured phrase and
 * veto it with request, idiom and fun-phrase rules, so only a non-empty item gets through. Item
 * names pass through object_name, so the object-reference cleanup of particles, fillers and
 * deictic words applies to them too.
 */
#include "game/commands/item_phrases.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "game/commands/command_lexicon.h"
#include "game/commands/object_reference.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

using js_text::Rule;

// Plurals with no final s; plural_word checks this list before its suffix test.
constexpr std::u16string_view irregular_plurals[] = {u"children", u"feet",   u"geese", u"men",
                                                     u"mice",     u"people", u"teeth", u"women"};

// Compiles JavaScript-style regex source with the js_text engine; every rule built here passes
// false as the second argument.
Rule rule(std::u16string_view source) { return Rule::from_js(source, false); }

// Only the first match is removed, so each call strips a single tail or article.
std::u16string remove_first(std::u16string_view text, const Rule& rule) {
  return js_text::replace_first(text, rule, u"");
}

// Judges plurality by spelling alone: "apples" and "gas" count as plural, while "moss", "bus",
// "axis" and any word of two letters or fewer do not.
bool plural_word(std::u16string_view word) {
  if (std::find(std::begin(irregular_plurals), std::end(irregular_plurals), word) != std::end(irregular_plurals)) {
    return true;
  }
  return word.size() > 2 && word.ends_with(u's') && !word.ends_with(u"ss") && !word.ends_with(u"us") &&
         !word.ends_with(u"is");
}

}  // namespace

// Each generated function compiles its pattern once, at its first call, and then returns that same
// object; C++ makes the first initialisation of a function-local static thread-safe.
#define PIMLET_ITEM_RULE(name, source)  \
  const Rule& name() {                  \
    static const Rule r = rule(source); \
    return r;                           \
  }

// Group 1 is the one word after "give me" or "hand me"; item_count_arguments reads a count from it
// when the phrase itself starts with none.
PIMLET_ITEM_RULE(give_me_count_rule, uR"(\b(?:give|hand)\s+me\s+([a-z0-9]+)\b)")
PIMLET_ITEM_RULE(companion_holding_rule, uR"(\b(?:you (?:re|are|were)|your) (?:holding|carrying)\b)")
PIMLET_ITEM_RULE(companion_pack_rule, uR"(\byour (?:pack|inventory|mouth|jaws)\b)")
PIMLET_ITEM_RULE(generic_item_name_rule, uR"(^(?:item|object|thing|something|anything|one|stuff)$)")
PIMLET_ITEM_RULE(item_word_rule, uR"(\b(?:item|object|thing|something|anything|one|weapons?)\b)")
PIMLET_ITEM_RULE(
    inventory_question_rule,
    uR"(^(?:what (?:are|were) you (?:carrying|holding)(?: now| right now| with you)?|what (?:do|did) you have (?:with you|in your (?:pack|inventory|mouth|jaws))|(?:what is|what s|whats) in your (?:pack|inventory|mouth|jaws))$)")
PIMLET_ITEM_RULE(item_question_rule,
                 uR"(^(?:(?:are|were) you (?:carrying|holding)|(?:do|did) you (?:have|carry|hold)|have you got) (.+)$)")
PIMLET_ITEM_RULE(with_you_tail_rule, uR"( (?:with you|in your (?:pack|inventory|mouth|jaws))$)")
PIMLET_ITEM_RULE(leading_article_rule, uR"(^(?:a|an|any|some|the) )")
PIMLET_ITEM_RULE(carry_idiom_rule,
                 uR"(^(?:on\b|back\b|(?:something|anything|it|that|this) (?:against|back|to)\b|(?:the )?weight\b))")
PIMLET_ITEM_RULE(generic_items_rule, uR"(^(?:items?|objects?|things?|something|anything|one)$)")
PIMLET_ITEM_RULE(weapons_rule, uR"(^(?:weapons?)$)")
PIMLET_ITEM_RULE(carry_verb_rule, uR"((?:carry|carrying|hold|holding))")
PIMLET_ITEM_RULE(pack_word_rule, uR"(\b(?:your|my) (?:pack|inventory|mouth|jaws)\b)")
PIMLET_ITEM_RULE(insisting_opener_rule, uR"(^(?:yes\b|no\b|actually\b|you do\b))")
PIMLET_ITEM_RULE(check_pack_rule, uR"(\bcheck (?:your|the) (?:pack|inventory|mouth|jaws)\b)")
PIMLET_ITEM_RULE(
    go_to_and_eat_rule,
    uR"(\b(?:go|head|move|walk|run)\s+(?:over\s+)?to\s+(.+?)\s+(?:and\s+)?(?:then\s+)?(?:eat|bite|snack\s+on)(?:\s+(?:it|that|this|them|em))?\s*$)")
PIMLET_ITEM_RULE(
    negated_eating_rule,
    uR"(\b(?:don\s?t|dont|do not|never|wouldn\s?t|wouldnt|won\s?t|wont|shouldn\s?t|shouldnt|can\s?t|cant|cannot|no need to|not)\b[\s\w]{0,18}?\b(?:eat|bite|snack)\b)")
PIMLET_ITEM_RULE(
    not_supposed_to_eat_rule,
    uR"(\b(?:wasn\s?t|wasnt|weren\s?t|werent|isn\s?t|isnt|aren\s?t|arent|ain\s?t|aint|not)\s+supposed\s+to\s+(?:eat|bite|snack)\b)")

#undef PIMLET_ITEM_RULE

// These rules are the memory lexicon's, word for word and with the same flags: one definition for both.
const Rule& fun_phrase_rule() { return pimlet::good_time_rule(); }
const Rule& request_opener_rule() { return pimlet::can_you_rule(); }
const Rule& question_opener_rule() { return pimlet::question_start_rule(); }
const Rule& doubt_rule() { return pimlet::doubt_you_rule(); }
const Rule& you_carry_rule() { return pimlet::you_have_rule(); }
const Rule& on_you_tail_rule() { return pimlet::on_you_rule(); }
const Rule& leading_article_space_rule() { return pimlet::article_rule(); }
const Rule& non_item_opener_rule() { return pimlet::not_object_rule(); }
const Rule& then_command_rule() { return pimlet::then_give_rule(); }

// Each rule captures the item lazily as group 1, so the capture ends at the first carrying or
// giving clause: "give me some of the apples you re holding" and "you re holding the apples can
// you give me some" both capture "apples".
const std::array<const Rule*, 4>& carried_item_rules() {
  static const Rule give = rule(
      uR"(\b(?:give|hand)(?:\s+me)?\s+(?:one|some|any|it|them)?\s*(?:of\s+)?(?:the\s+)?(.+?)\s+(?:you\s+(?:re|are|were)|your)\s+(?:holding|carrying)\b)");
  static const Rule give_have = rule(uR"(\b(?:give|hand)(?:\s+me)?\s+(.+?)\s+you\s+(?:have|ve\s+got|got)\b)");
  static const Rule drop = rule(
      uR"(\bdrop\s+(?:one|some|any|it|them)?\s*(?:of\s+)?(?:the\s+)?(.+?)\s+(?:you\s+(?:re|are|were)|your)\s+(?:holding|carrying)\b)");
  static const Rule holding_give = rule(
      uR"(\b(?:you\s+(?:re|are|were)|your)\s+(?:holding|carrying)\s+(?:the\s+)?(.+?)\s+(?:(?:can|could|will|would)\s+you\s+)?(?:give|hand)\s+me\s+(?:one|some|any|it|them)\b)");
  static const std::array<const Rule*, 4> rules = {&give, &give_have, &drop, &holding_give};
  return rules;
}

// Collects every rule this file compiles or borrows, with the carried-item rules appended last.
std::vector<const Rule*> item_phrase_rules() {
  std::vector<const Rule*> rules = {
      &give_me_count_rule(),
      &companion_holding_rule(),
      &companion_pack_rule(),
      &generic_item_name_rule(),
      &item_word_rule(),
      &fun_phrase_rule(),
      &inventory_question_rule(),
      &item_question_rule(),
      &with_you_tail_rule(),
      &leading_article_rule(),
      &request_opener_rule(),
      &carry_idiom_rule(),
      &generic_items_rule(),
      &weapons_rule(),
      &question_opener_rule(),
      &doubt_rule(),
      &you_carry_rule(),
      &on_you_tail_rule(),
      &leading_article_space_rule(),
      &non_item_opener_rule(),
      &then_command_rule(),
      &carry_verb_rule(),
      &pack_word_rule(),
      &insisting_opener_rule(),
      &check_pack_rule(),
      &go_to_and_eat_rule(),
      &negated_eating_rule(),
      &not_supposed_to_eat_rule(),
  };
  for (const Rule* carried : carried_item_rules()) rules.push_back(carried);
  return rules;
}

// The count comes from the first word of phrase, or else from the word after "give me" in the
// whole utterance. Two or more sets itemCount. Zero, with a plural last word in name, sets
// allItems. Exactly one adds nothing beyond targetName. Example: utterance "give me apples" with
// phrase and name "apples" finds 0 in both places, and since "apples" is plural, allItems becomes
// true.
Json item_count_arguments(std::u16string_view utterance, std::u16string_view phrase, std::u16string_view name) {
  Json arguments = Json::object();
  arguments["targetName"] = js_text::utf16_to_utf8(name);

  const js_text::Words phrase_words = js_text::words(phrase);
  int count = phrase_words.words.empty() ? 0 : count_word_value(phrase_words.words.front());
  if (count == 0) {
    const js_text::Match give_me = give_me_count_rule().match(utterance, 0);
    count = count_word_value(give_me.matched ? give_me.group(utterance, 1) : std::u16string_view());
  }

  if (count >= 2) {
    arguments["itemCount"] = count;
  } else if (count == 0) {
    const js_text::Words name_words = js_text::words(name);
    if (!name_words.words.empty() && plural_word(name_words.words.back())) arguments["allItems"] = true;
  }
  return arguments;
}

// True as soon as any of four rules matches: the companion holding or carrying, the companion's
// pack or mouth, or two carried-item rules from the lexicon.
bool mentions_companion_inventory(std::u16string_view text) {
  for (const Rule* r :
       {&companion_holding_rule(), &companion_pack_rule(), &carried_item_have_rule(), &you_have_item_rule()}) {
    if (r->test(text)) return true;
  }
  return false;
}

// A rule that matches but whose cleaned name is missing or generic, such as "thing", does not end
// the search; the next rule is tried.
std::optional<std::u16string> carried_item_name(std::u16string_view text) {
  for (const Rule* r : carried_item_rules()) {
    const js_text::Match match = r->match(text, 0);
    if (!match.matched) continue;
    std::optional<std::u16string> name = object_name(match.group(text, 1));
    if (name && !generic_item_name_rule().test(*name)) return name;
  }
  return std::nullopt;
}

bool mentions_item_word(std::u16string_view text) { return item_word_rule().test(text) || item_noun_rule().test(text); }

// After the address prefix goes, a whole-inventory question returns "item". Traced: "are you
// carrying any weapons with you" captures "any weapons with you", loses the tail and then the
// article, and "weapons" maps to "weapon". A capture that ends up empty, reads as a request, is a
// carry idiom such as "on" in "are you holding on", or is a fun phrase, gives an empty result.
std::u16string inventory_question_item(std::u16string_view text) {
  const std::u16string t = strip_address_prefix(text);
  if (inventory_question_rule().test(t)) return u"item";
  const js_text::Match question = item_question_rule().match(t, 0);
  if (!question.matched) return {};

  std::u16string x = remove_first(question.group(t, 1), with_you_tail_rule());
  x = remove_first(x, leading_article_rule());
  x = js_text::trim(x);
  if (x.empty()) return {};
  for (const Rule* r : {&request_opener_rule(), &carry_idiom_rule(), &fun_phrase_rule()}) {
    if (r->test(x)) return {};
  }
  if (generic_items_rule().test(x)) return u"item";
  if (weapons_rule().test(x)) return u"weapon";
  return x;
}

// Questions and doubts are rejected before the claim rule runs. Group 1 of the claim is the verb
// and group 2 the item text, cleaned like an inventory question's capture. speaks_of_carrying
// looks for carry or hold in the verb and for a pack word anywhere in the text. insists looks for
// an opening yes, no, actually or "you do", or for "check your pack".
std::optional<InventoryClaim> parse_inventory_claim(std::u16string_view text) {
  const std::u16string t = strip_address_prefix(text);
  if (question_opener_rule().test(t) || doubt_rule().test(t)) return std::nullopt;
  const js_text::Match claim = you_carry_rule().match(t, 0);
  if (!claim.matched) return std::nullopt;
  const std::u16string_view verb = claim.group(t, 1);

  std::u16string x = remove_first(claim.group(t, 2), on_you_tail_rule());
  x = remove_first(x, leading_article_space_rule());
  x = js_text::trim(x);
  if (x.empty()) return std::nullopt;
  for (const Rule* r : {&non_item_opener_rule(), &request_opener_rule(), &then_command_rule(), &fun_phrase_rule()}) {
    if (r->test(x)) return std::nullopt;
  }

  InventoryClaim result;
  result.item = std::move(x);
  result.speaks_of_carrying = carry_verb_rule().test(verb) || pack_word_rule().test(t);
  result.insists = insisting_opener_rule().test(t) || check_pack_rule().test(t);
  return result;
}

// In "go over to the berries and eat them" the lazy group 1 is "the berries", which object_name
// then cleans.
std::optional<std::u16string> go_to_and_eat_target(std::u16string_view text) {
  const js_text::Match match = go_to_and_eat_rule().match(text, 0);
  if (!match.matched) return std::nullopt;
  return object_name(match.group(text, 1));
}

// A negation may stand up to 18 word or space characters before the eating verb, so "don t ever
// eat that" counts and a far-off "not" does not.
bool is_negated_eating(std::u16string_view text) {
  return negated_eating_rule().test(text) || not_supposed_to_eat_rule().test(text);
}

}  // namespace pimlet::game
