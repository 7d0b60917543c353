/*
 * Defines the resolver's fixed vocabulary as function-local statics. It holds compiled rules for
 * reading requests and id prefixes, the ordered sound-folding steps, word lists for fighter roles,
 * stop words and entity kinds, and tables mapping heard words to person classes and tag synonyms.
 * Each accessor builds its table on its first call and returns a reference or span into it, so
 * every caller shares one copy. A namespace-scope initializer calls build_resolver_words, which
 * touches every table, so all of them are built during static initialization.
 */
#include "game/world/resolver_words.h"

#include <algorithm>
#include <array>

#include "text/js_rule.h"

namespace pimlet::game {
namespace {

using js_text::Rule;

}  // namespace

// Delegates to word_token, so the rule that splits words has one definition.
const Rule& word_token_rule() { return word_token(); }

const Rule& read_it_rule() {
  // Matches read, whitespace, then it, this, that, this one or that one, bounded as words; for
  // example, "read that one".
  static const Rule rule = Rule::from_js(uR"(\bread\s+(?:it|this|that|this one|that one)\b)", true);
  return rule;
}

const Rule& what_it_says_rule() {
  // Matches what does or tell me what, then it, this or that, then say or says; for example, "tell
  // me what it says".
  static const Rule rule = Rule::from_js(uR"(\b(?:what does|tell me what)\s+(?:it|this|that)\s+says?\b)", true);
  return rule;
}

const Rule& vr_point_id_rule() {
  // These two rules test prefixes only: they are anchored at the start, so any text after the
  // final colon passes.
  static const Rule rule = Rule::from_js(u"^vr:point:", true);
  return rule;
}

const Rule& skyrim_form_id_rule() {
  static const Rule rule = Rule::from_js(u"^skyrim:form:", true);
  return rule;
}

// Order matters: ph, ce at a word end, ci and cy are rewritten before bare c, so c becomes k only
// where no soft-c step took it. The last step removes any character outside lowercase letters and
// digits. For example, phence becomes fence and then fense.
std::span<const SoundFold> sound_fold_rules() {
  static const Rule ph = Rule::from_js(u"ph", false);
  static const Rule ce = Rule::from_js(uR"(ce\b)", false);
  static const Rule ci = Rule::from_js(u"ci", false);
  static const Rule cy = Rule::from_js(u"cy", false);
  static const Rule c = Rule::from_js(u"c", false);
  static const Rule other = Rule::from_js(u"[^a-z0-9]", false);
  static const std::array<SoundFold, 6> folds = {{
      {&ph, u"f"},
      {&ce, u"se"},
      {&ci, u"si"},
      {&cy, u"sy"},
      {&c, u"k"},
      {&other, u""},
  }};
  return folds;
}

const Rule& leading_vowels_rule() {
  // Matches a run of leading vowels only; y is not counted as a vowel.
  static const Rule rule = Rule::from_js(u"^[aeiou]+", false);
  return rule;
}

// Linear search; the lists in this file hold at most thirteen words.
bool in_words(std::span<const std::u16string_view> words, std::u16string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

std::span<const std::u16string_view> spellcaster_words() {
  static constexpr std::array<std::u16string_view, 10> words = {u"mage",     u"spellcaster", u"caster", u"wizard",
                                                                u"sorcerer", u"sorceress",   u"witch",  u"warlock",
                                                                u"conjurer", u"necromancer"};
  return words;
}

std::span<const std::u16string_view> ranged_words() {
  static constexpr std::array<std::u16string_view, 5> words = {u"ranged", u"archer", u"bowman", u"marksman", u"ranger"};
  return words;
}

std::span<const std::u16string_view> melee_words() {
  static constexpr std::array<std::u16string_view, 5> words = {u"melee", u"warrior", u"swordsman", u"brute",
                                                               u"bruiser"};
  return words;
}

// Words dropped from a heard target phrase, including the placeholders one and ones.
std::span<const std::u16string_view> repair_stop_words() {
  static constexpr std::array<std::u16string_view, 13> words = {
      u"a", u"an", u"the", u"that", u"this", u"to", u"near", u"nearby", u"by", u"at", u"around", u"one", u"ones"};
  return words;
}

std::span<const std::u16string_view> entity_kind_words() {
  static constexpr std::array<std::u16string_view, 11> words = {u"actor", u"corpse",    u"object",    u"item",
                                                                u"book",  u"container", u"activator", u"furniture",
                                                                u"door",  u"plant",     u"flora"};
  return words;
}

// Several heard words share a tag: elves and mer both give elf, and man gives human as well as
// male.
std::span<const WordRow> person_class_words() {
  static const std::vector<WordRow> rows = {
      {u"nord", {u"nord"}},         {u"breton", {u"breton"}},
      {u"redguard", {u"redguard"}}, {u"imperial", {u"imperial"}},
      {u"orc", {u"orc"}},           {u"elf", {u"elf"}},
      {u"elves", {u"elf"}},         {u"mer", {u"elf"}},
      {u"khajiit", {u"khajiit"}},   {u"cat", {u"khajiit"}},
      {u"argonian", {u"argonian"}}, {u"lizard", {u"argonian"}},
      {u"human", {u"human"}},       {u"man", {u"human", u"male"}},
      {u"men", {u"human"}},         {u"male", {u"male"}},
      {u"guy", {u"male"}},          {u"gentleman", {u"male"}},
      {u"woman", {u"female"}},      {u"women", {u"female"}},
      {u"female", {u"female"}},     {u"lady", {u"female"}},
      {u"girl", {u"female"}},
  };
  return rows;
}

// Rows are one-way: butterfly lists critter, but critter lists only animal and prey.
std::span<const WordRow> tag_synonyms() {
  static const std::vector<WordRow> rows = {
      {u"person", {u"people", u"actor", u"npc"}},
      {u"people", {u"person", u"actor", u"npc"}},
      {u"anyone", {u"person", u"people", u"actor", u"npc"}},
      {u"someone", {u"person", u"people", u"actor", u"npc"}},
      {u"somebody", {u"person", u"people", u"actor", u"npc"}},
      {u"lady", {u"woman", u"female"}},
      {u"ladies", {u"woman", u"female"}},
      {u"woman", {u"lady", u"female"}},
      {u"women", {u"woman", u"female"}},
      {u"girl", {u"woman", u"female"}},
      {u"female", {u"woman", u"lady"}},
      {u"man", {u"male", u"guy"}},
      {u"men", {u"man", u"male"}},
      {u"guy", {u"man", u"male"}},
      {u"gentleman", {u"man", u"male"}},
      {u"male", {u"man"}},
      {u"flower", {u"flowers", u"plant", u"plants", u"flora"}},
      {u"flowers", {u"flower", u"plant", u"plants", u"flora"}},
      {u"plant", {u"plants", u"flower", u"flowers", u"flora"}},
      {u"plants", {u"plant", u"flower", u"flowers", u"flora"}},
      {u"butterfly", {u"butterflies", u"moth", u"insect", u"critter"}},
      {u"butterflies", {u"butterfly", u"moth", u"insect", u"critter"}},
      {u"fox", {u"animal", u"creature"}},
      {u"food", {u"edible", u"ingredient", u"ingredients", u"drinkable"}},
      {u"folk", {u"person", u"people", u"actor"}},
      {u"folks", {u"person", u"people", u"actor"}},
      {u"everyone", {u"person", u"people", u"actor"}},
      {u"npc", {u"person", u"actor"}},
      {u"lass", {u"woman", u"female"}},
      {u"gal", {u"woman", u"female"}},
      {u"dame", {u"woman", u"female"}},
      {u"maiden", {u"woman", u"female"}},
      {u"madam", {u"woman", u"female"}},
      {u"lad", {u"man", u"male"}},
      {u"fella", {u"man", u"male"}},
      {u"bloke", {u"man", u"male"}},
      {u"boy", {u"man", u"male"}},
      {u"sir", {u"man", u"male"}},
      {u"critter", {u"animal", u"prey"}},
      {u"beast", {u"animal"}},
      {u"creature", {u"animal"}},
      {u"bunny", {u"rabbit", u"animal", u"prey"}},
      {u"hare", {u"rabbit", u"animal", u"prey"}},
      {u"herb", {u"plant", u"ingredient"}},
      {u"weed", {u"plant"}},
      {u"bloom", {u"plant", u"flower"}},
      {u"blossom", {u"plant", u"flower"}},
      {u"mushroom", {u"plant", u"ingredient"}},
      {u"shroom", {u"plant", u"ingredient"}},
      {u"snack", {u"food", u"ingredient"}},
      {u"meal", {u"food"}},
      {u"drink", {u"drinkable", u"potion"}},
      {u"beverage", {u"drinkable", u"potion"}},
      {u"elixir", {u"potion", u"drinkable"}},
      {u"draught", {u"potion", u"drinkable"}},
      {u"blade", {u"weapon"}},
      {u"sword", {u"weapon"}},
      {u"bow", {u"weapon"}},
      {u"axe", {u"weapon"}},
      {u"armour", {u"armor"}},
      {u"shield", {u"armor"}},
      {u"helmet", {u"armor"}},
      {u"chest", {u"container", u"lootable"}},
      {u"crate", {u"container", u"lootable"}},
      {u"barrel", {u"container", u"lootable"}},
      {u"sack", {u"container", u"lootable"}},
      {u"gate", {u"door"}},
      {u"doorway", {u"door"}},
      {u"lever", {u"activator", u"usable"}},
      {u"switch", {u"activator", u"usable"}},
      {u"handle", {u"activator", u"usable"}},
      {u"loot", {u"lootable", u"valuable"}},
      {u"treasure", {u"valuable"}},
      {u"gem", {u"valuable", u"soul_gem"}},
      {u"jewel", {u"valuable"}},
      {u"ground", {u"terrain", u"surface", u"dirt"}},
      {u"floor", {u"terrain", u"surface"}},
      {u"boulder", {u"rock", u"stone"}},
      {u"wall", {u"building", u"surface"}},
      {u"house", {u"building"}},
      {u"hut", {u"building"}},
  };
  return rows;
}

void build_resolver_words() {
  // Taking each table's address forces its accessor's first call and so its construction; the
  // array itself is never read.
  const void* const tables[] = {&word_token_rule(),          &read_it_rule(),        &what_it_says_rule(),
                                &vr_point_id_rule(),         &skyrim_form_id_rule(), sound_fold_rules().data(),
                                &leading_vowels_rule(),      &book_word_rule(),      &surface_id_rule(),
                                person_class_words().data(), tag_synonyms().data()};
  (void)tables;
}

namespace {

// The comma expression runs the builder while this file's statics are initialized before main, so
// no table is first built inside a resolve call.
[[maybe_unused]] const bool resolver_words_built = (build_resolver_words(), true);

}  // namespace

}  // namespace pimlet::game
