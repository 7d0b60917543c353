#pragma once

// The fixed vocabulary of the target resolver: the rules that recognise reading requests and special ids,
// the sound-folding steps of the sound keys, the fighter words, the stop words of heard target phrases,
// the kinds a pointed entity may have, the person words and the synonyms of tag words. Read-only once
// built; the rules compile without Unicode mode.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "game/world/word_classes.h"

namespace pimlet::js_text {
class Rule;
}

namespace pimlet::game {

using WordList = std::vector<std::u16string>;

// Cuts the words of split_words: "[a-z0-9']+", case-sensitive.
const js_text::Rule& word_token_rule();
const js_text::Rule& read_it_rule();
const js_text::Rule& what_it_says_rule();
const js_text::Rule& vr_point_id_rule();
const js_text::Rule& skyrim_form_id_rule();

struct SoundFold {
  const js_text::Rule* rule;
  std::u16string_view replacement;
};
// Applied in order to every key; the leading-vowel rule makes the second key only.
std::span<const SoundFold> sound_fold_rules();
const js_text::Rule& leading_vowels_rule();

bool in_words(std::span<const std::u16string_view> words, std::u16string_view word);
std::span<const std::u16string_view> spellcaster_words();
std::span<const std::u16string_view> ranged_words();
std::span<const std::u16string_view> melee_words();
std::span<const std::u16string_view> repair_stop_words();
std::span<const std::u16string_view> entity_kind_words();

struct WordRow {
  std::u16string_view word;
  std::vector<std::u16string_view> entries;
};
// A heard word and the class tags it stands for ("male" and "female" are gender tags).
std::span<const WordRow> person_class_words();
// A key and the tag or kind words it may stand for; the first row of a key counts.
std::span<const WordRow> tag_synonyms();

// Builds every table once; also runs before the entry point, so a rule that does not compile stops start-up.
void build_resolver_words();

}  // namespace pimlet::game
