/*
 * Holds the word sets and regex pieces shared by the command matchers, and builds them all at load
 * time. The alternation strings are composed into the rules defined here, and command_rules
 * gathers this file's rules and every group's rules into one list. build_command_lexicon calls
 * each accessor, so its function-local statics are created during static initialization.
 */
#include "game/commands/command_lexicon.h"

#include <algorithm>

#include "game/commands/command_signals.h"
#include "game/commands/conversation_matchers.h"
#include "game/commands/deferral_tests.h"
#include "game/commands/fast_intent_classifier.h"
#include "game/commands/item_phrases.h"
#include "game/commands/phrase_matchers.h"
#include "game/commands/plain_command.h"
#include "game/commands/praise.h"
#include "game/commands/referents.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

using js_text::Rule;

// The head must open a non-capturing group and end with "|"; the ")" added here closes that group,
// with categories listed before nouns.
std::u16string item_alternation_body(std::u16string_view head) {
  std::u16string text(head);
  text += item_category_alternation();
  text += u"|";
  text += item_noun_alternation();
  text += u")";
  return text;
}

}  // namespace

bool in_set(const WordSet& set, std::u16string_view word) { return set.find(word) != set.end(); }

const WordSet& filler_words() {
  static const WordSet set = {u"a",    u"an",  u"the",   u"to",  u"at",     u"please", u"now",
                              u"out",  u"up",  u"for",   u"me",  u"us",     u"just",   u"would",
                              u"will", u"can", u"could", u"you", u"kindly", u"aloud"};
  return set;
}

const WordSet& deictic_words() {
  static const WordSet set = {u"there", u"here", u"that", u"this",  u"it",   u"them",
                              u"him",   u"her",  u"one",  u"those", u"these"};
  return set;
}

const WordSet& generic_object_words() {
  static const WordSet set = {u"thing", u"object", u"item", u"one", u"stuff", u"sting"};
  return set;
}

const WordSet& locative_words() {
  static const WordSet set = {u"by", u"near", u"beside", u"next", u"around"};
  return set;
}

const WordSet& landmark_words() {
  static const WordSet set = {u"barrel", u"barrels", u"chest", u"door", u"gate",  u"bridge",
                              u"table",  u"rock",    u"tree",  u"wall", u"corner"};
  return set;
}

// Longer words come first because a JavaScript alternation takes the first alternative that
// matches. That makes it prefer "apples" over "apple" and "soul gems" over "soul gem". The stable
// sort keeps the given order among words of equal length.
std::u16string build_word_alternation(std::vector<std::u16string> words) {
  std::stable_sort(words.begin(), words.end(),
                   [](const std::u16string& a, const std::u16string& b) { return a.size() > b.size(); });
  return u"(?:" + js_text::join(words, u"|") + u")";
}

const std::u16string& item_noun_alternation() {
  static const std::u16string text = build_word_alternation({
      u"amulet",   u"amulets",   u"apple",  u"apples",  u"arrow",  u"arrows",  u"axe",        u"axes",
      u"bolt",     u"bolts",     u"bow",    u"bows",    u"bowl",   u"bowls",   u"bread",      u"breads",
      u"cheese",   u"cheeses",   u"dagger", u"daggers", u"flower", u"flowers", u"ingot",      u"ingots",
      u"lavender", u"lavenders", u"mace",   u"maces",   u"meat",   u"meats",   u"nightshade", u"nightshades",
      u"nirnroot", u"nirnroots", u"ring",   u"rings",   u"shield", u"shields", u"snowberry",  u"snowberries",
      u"staff",    u"staffs",    u"staves", u"sword",   u"swords", u"thistle", u"thistles",
  });
  return text;
}

const std::u16string& item_category_alternation() {
  static const std::u16string text = build_word_alternation({
      u"weapon",  u"weapons", u"armor",    u"armors",    u"armour", u"armours",    u"potion",
      u"potions", u"poison",  u"poisons",  u"food",      u"foods",  u"ingredient", u"ingredients",
      u"scroll",  u"scrolls", u"soul gem", u"soul gems", u"ammo",   u"ammunition", u"book",
      u"books",   u"key",     u"keys",     u"light",     u"lights", u"misc",       u"miscellaneous",
  });
  return text;
}

const std::u16string& item_reference_alternation() {
  // Gives "(?:items?|objects?|things?|something|anything|one|" followed by the categories, "|",
  // the nouns and ")".
  static const std::u16string text = item_alternation_body(u"(?:items?|objects?|things?|something|anything|one|");
  return text;
}

const std::u16string& object_phrase_pattern() {
  // An optional determiner followed by one to four words, as in "the rusty iron sword".
  static const std::u16string text = uR"((?:(?:the|that|this)\s+)?[a-z0-9]+(?:\s+[a-z0-9]+){0,3})";
  return text;
}

const std::u16string& object_reference_group() {
  // A capturing group in which the pronoun choices come before the general phrase.
  static const std::u16string text =
      u"(that one|this one|it|that|this|them|em|him|her|" + object_phrase_pattern() + u")";
  return text;
}

const Rule& carried_item_have_rule() {
  // In "give me the potion you have", this matches "potion you have".
  static const Rule rule = Rule::from_js(uR"(\b)" + item_reference_alternation() + uR"( you (?:have|ve|got)\b)", false);
  return rule;
}

const Rule& you_have_item_rule() {
  static const Rule rule =
      Rule::from_js(uR"(\byou (?:have|ve|got) (?:a |an |any |some |the )?)" + item_reference_alternation() +
                        uR"((?: (?:with you|in your (?:pack|inventory|mouth|jaws)))?$)",
                    false);
  return rule;
}

const Rule& item_noun_rule() {
  static const Rule rule = Rule::from_js(uR"(\b)" + item_noun_alternation() + uR"(\b)", false);
  return rule;
}

const Rule& trailing_follow_up_rule() {
  static const Rule rule = Rule::from_js(
      uR"(\s+(?:and(?: then)?|then)\s+(?:please\s+)?(?:follow(?: me)?|sit(?: down)?|wait(?: here)?|stay(?: here)?|come(?: here)?|bark)$)",
      true);
  return rule;
}

const Rule& count_digits_rule() {
  static const Rule rule = Rule::from_js(u"^[0-9]+$", false);
  return rule;
}

// The same words and flags as the memory lexicon's sentence rule: one definition for both.
const Rule& address_prefix_rule() { return pimlet::address_prefix_rule(); }

// This file's own rules come first, then the referent, item-phrase and other groups in this order;
// duplicates are not removed.
std::vector<const Rule*> command_rules() {
  std::vector<const Rule*> rules = {
      &carried_item_have_rule(),  &you_have_item_rule(), &item_noun_rule(),
      &trailing_follow_up_rule(), &count_digits_rule(),  &address_prefix_rule(),
  };
  for (const Rule* rule : referent_rules()) rules.push_back(rule);
  for (const Rule* rule : item_phrase_rules()) rules.push_back(rule);
  for (const auto& group : {command_signal_rules(), phrase_matcher_rules(), conversation_matcher_rules(),
                            deferral_rules(), praise_rules(), plain_command_rules(), classifier_rules()}) {
    rules.insert(rules.end(), group.begin(), group.end());
  }
  return rules;
}

void build_command_lexicon() {
  // The table addresses exist only to make each accessor run; the void casts silence unused-value
  // warnings.
  const void* const tables[] = {&filler_words(),     &deictic_words(),       &generic_object_words(),
                                &locative_words(),   &landmark_words(),      &item_hold_phrase_set(),
                                &quiet_phrase_set(), &talk_more_phrase_set()};
  (void)tables;
  (void)command_rules();
}

namespace {

// Initializing this flag runs build_command_lexicon during dynamic initialization of this file.
// Every table is a function-local static, so one needed earlier by another file is still built on
// demand.
[[maybe_unused]] const bool command_lexicon_built = (build_command_lexicon(), true);

}  // namespace

}  // namespace pimlet::game
