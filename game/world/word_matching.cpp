/*
 * Turns heard text into words that can be compared with entity names. split_words pulls trimmed,
 * lower-cased tokens out with word_token_rule. word_forms adds de-pluralised variants of a word.
 * sound_keys folds a word through sound_fold_rules and leading_vowels_rule, and sounds_like_any
 * pairs those keys through within_one_edit to accept near-misses. Every text helper trims and
 * lower-cases its input first, so callers may pass raw text.
 */
#include "game/world/word_matching.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

std::u16string trimmed_lower(std::u16string_view text) { return js_text::lower(js_text::trim_view(text)); }

// Drops empty and already-listed forms, so a suffix rule that yields a form seen before adds
// nothing.
void add_form(WordList& forms, std::u16string form) {
  if (!form.empty() && !contains_word(forms, form)) forms.push_back(std::move(form));
}

}  // namespace

WordList split_words(std::u16string_view text) {
  const std::u16string lowered = trimmed_lower(text);
  WordList words;
  std::size_t at = 0;
  while (at <= lowered.size()) {
    const js_text::Match match = word_token_rule().match(lowered, at);
    if (!match.matched) break;
    // Group 0 is the whole token as [start, end) offsets into `lowered`, so the copy is taken from
    // the lowered text.
    const auto [start, end] = match.groups[0];
    words.emplace_back(lowered, start, end - start);
    // The token is never empty, so the search always moves on.
    at = end;
  }
  return words;
}

WordList word_forms(std::u16string_view word) {
  const std::u16string x = trimmed_lower(word);
  WordList forms;
  if (!x.empty()) forms.push_back(x);
  // The three suffix rules are tried independently, not as alternatives: "berries" (7 units) gives
  // "berries", then "berry", "berri" and "berrie".
  if (x.size() >= 5 && x.ends_with(u"ies")) add_form(forms, x.substr(0, x.size() - 3) + u"y");
  if (x.size() >= 5 && x.ends_with(u"es")) add_form(forms, x.substr(0, x.size() - 2));
  // Four units is the floor, so "bus" stays whole while "dogs" adds "dog".
  if (x.size() >= 4 && x.ends_with(u"s")) add_form(forms, x.substr(0, x.size() - 1));
  return forms;
}

WordList sound_keys(std::u16string_view word) {
  std::u16string key = trimmed_lower(word);
  // Each fold works on the result of the one before, so the order of sound_fold_rules decides the
  // key.
  for (const SoundFold& fold : sound_fold_rules()) key = js_text::replace_all(key, *fold.rule, fold.replacement);
  if (key.empty()) return {};
  WordList keys = {key};
  std::u16string second = js_text::replace_all(key, leading_vowels_rule(), u"");
  if (!second.empty() && second != key) keys.push_back(std::move(second));
  return keys;
}

bool within_one_edit(std::u16string_view a, std::u16string_view b) {
  // Linear rather than a full distance table: a typed line can hold a 30,000-unit word, and this runs
  // on the transport thread. Past the common prefix, one substitution, insertion or deletion must
  // leave equal tails.
  if (a.size() < b.size()) std::swap(a, b);
  // A length gap of two or more already needs at least two edits.
  if (a.size() - b.size() > 1) return false;
  const auto in_a = std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first;
  if (in_a == a.end()) return true;  // equal, or `a` is `b` plus one unit at the end
  const std::size_t at = static_cast<std::size_t>(in_a - a.begin());
  // With equal lengths the differing unit is a substitution and is skipped in both. Otherwise `a`
  // has one extra unit, skipped in `a` only: "cart" against "cat" differ at index 2, and "t"
  // equals "t", so the pair matches.
  const std::size_t skip_b = a.size() == b.size() ? 1 : 0;
  return a.substr(at + 1) == b.substr(at + skip_b);
}

bool sounds_like_any(std::u16string_view word, const WordList& list) {
  constexpr std::size_t min_units = 4;
  if (word.size() < min_units) return false;
  const WordList keys = sound_keys(word);
  for (const std::u16string& entry : list) {
    if (entry.size() < min_units) continue;
    // The prefix test uses the given strings as they are, not their sound keys: "bear" matches
    // "bears".
    if (entry.starts_with(word) || word.starts_with(entry)) return true;
    for (const std::u16string& key : keys) {
      // Up to two keys on each side, so at most four edit checks per entry.
      for (const std::u16string& other : sound_keys(entry)) {
        if (within_one_edit(key, other)) return true;
      }
    }
  }
  return false;
}

double score_to_confidence(double score) {
  // Thresholds are inclusive: a score of 3 gives 0.68, and zero or a negative score gives 0.
  if (score >= 6) return 0.95;
  if (score >= 4) return 0.85;
  if (score >= 2) return 0.68;
  if (score > 0) return 0.45;
  return 0;
}

std::vector<std::u16string_view> lookup_synonyms(std::u16string_view word) {
  const std::u16string key = trimmed_lower(word);
  for (const WordRow& row : tag_synonyms()) {
    // A linear scan where the first row whose word equals the trimmed, lower-cased key wins.
    if (row.word == key) return row.entries;
  }
  return {};
}

bool contains_word(const WordList& list, std::u16string_view word) {
  // Exact comparison: case and blanks are not normalised here.
  return std::find(list.begin(), list.end(), word) != list.end();
}

}  // namespace pimlet::game
