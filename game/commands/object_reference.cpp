/*
 * Turns the words after a verb into an object name or a count. strip_trailing_particles does the
 * main work: it drops closing particles and filler words, tells deictic-only phrases apart, strips
 * leading deictic words, and refuses a generic noun that is only placed by a locative or a
 * landmark. The marker helpers cut the text after the first occurrence of a marker and pass the
 * remainder to it. count_word_value, strip_leading_count and strip_address_prefix read counts and
 * remove a leading form of address.
 */
#include "game/commands/object_reference.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "game/commands/command_lexicon.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

// A digit count above this value is read as exactly this value.
constexpr int max_count = 1'000'000'000;

// Word counts stop at twelve; larger amounts are read only from digits.
constexpr std::pair<std::u16string_view, int> count_words[] = {
    {u"one", 1},   {u"two", 2},   {u"three", 3}, {u"four", 4}, {u"five", 5},    {u"six", 6},
    {u"seven", 7}, {u"eight", 8}, {u"nine", 9},  {u"ten", 10}, {u"eleven", 11}, {u"twelve", 12},
};

// Like std::all_of, true for an empty list; the caller rules that case out beforehand.
bool all_in(const std::vector<std::u16string_view>& words, const WordSet& set) {
  return std::all_of(words.begin(), words.end(), [&](std::u16string_view word) { return in_set(set, word); });
}

}  // namespace

// Returns std::nullopt when no word survives, an empty std::optional<std::u16string> when only
// deictic words remain or a generic noun is placed, and otherwise the remaining words joined by
// single spaces.
ObjectReference strip_trailing_particles(std::u16string_view text) {
  const js_text::Words split = js_text::words(text);
  std::vector<std::u16string_view> words = split.words;

  // Particles are peeled repeatedly: "the apple too as well" loses "as well", then "too", leaving
  // "the apple".
  while (!words.empty()) {
    const std::u16string_view last = words.back();
    if (last == u"too" || last == u"also" || last == u"again") {
      words.pop_back();
    } else if (words.size() >= 2 && words[words.size() - 2] == u"as" && last == u"well") {
      words.resize(words.size() - 2);
    } else {
      break;
    }
  }

  // Filler words are removed wherever they stand, not only at the ends.
  std::erase_if(words, [](std::u16string_view word) { return in_set(filler_words(), word); });
  if (words.empty()) return std::nullopt;
  if (all_in(words, deictic_words())) return std::optional<std::u16string>();

  std::size_t first = 0;
  while (words.size() - first > 1 && in_set(deictic_words(), words[first])) ++first;
  words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(first));

  // A generic noun placed by a locative or a landmark ("the thing by the tree") names nothing usable.
  if (in_set(generic_object_words(), words.front())) {
    const bool placed =
        std::any_of(words.begin(), words.end(), [](std::u16string_view w) { return in_set(locative_words(), w); }) ||
        std::any_of(words.begin() + 1, words.end(), [](std::u16string_view w) { return in_set(landmark_words(), w); });
    if (placed) return std::optional<std::u16string>();
  }
  return std::optional<std::u16string>(js_text::join_range(words, 0, words.size(), u" "));
}

std::optional<std::u16string> object_name(std::u16string_view text) {
  ObjectReference reference = strip_trailing_particles(text);
  if (!reference) return std::nullopt;
  return std::move(*reference);
}

// Only the first occurrence counts. The result is a view into text, so text must outlive it. An
// empty marker returns the whole text.
std::optional<std::u16string_view> text_after_marker(std::u16string_view text, std::u16string_view marker) {
  if (marker.size() > text.size()) return std::nullopt;
  if (marker.empty()) return text;
  const std::optional<std::size_t> at = js_text::index_of(text, marker);
  if (!at) return std::nullopt;
  return text.substr(*at + marker.size());
}

std::optional<std::u16string> object_name_after_markers(std::u16string_view text,
                                                        const std::vector<std::u16string_view>& markers) {
  // A marker that appears but yields no name does not stop the search; the next marker is tried.
  for (const std::u16string_view marker : markers) {
    const std::optional<std::u16string_view> rest = text_after_marker(text, marker);
    if (!rest) continue;
    if (std::optional<std::u16string> name = object_name(*rest)) return name;
  }
  return std::nullopt;
}

std::optional<std::u16string> object_name_before_follow_up(std::u16string_view text,
                                                           const std::vector<std::u16string_view>& markers) {
  for (const std::u16string_view marker : markers) {
    std::optional<std::u16string_view> rest = text_after_marker(text, marker);
    if (!rest) continue;
    // The rest is cut where the follow-up match begins, so a trailing clause never becomes part of
    // the name.
    const js_text::Match follow_up = trailing_follow_up_rule().match(*rest, 0);
    if (follow_up.matched) rest = rest->substr(0, follow_up.groups[0].first);
    if (std::optional<std::u16string> name = object_name(*rest)) return name;
  }
  return std::nullopt;
}

ObjectReference object_reference_after_markers(std::u16string_view text,
                                               const std::vector<std::u16string_view>& markers) {
  // Unlike the two helpers above, the first marker found decides, even when its reference holds no
  // name.
  for (const std::u16string_view marker : markers) {
    if (const std::optional<std::u16string_view> rest = text_after_marker(text, marker)) {
      return strip_trailing_particles(*rest);
    }
  }
  return std::nullopt;
}

// A digit run is accumulated under the cap, so "12" gives 12 and any larger value gives the cap. A
// listed word gives its value. Anything else gives 0, which callers read as no count.
int count_word_value(std::u16string_view word) {
  if (count_digits_rule().test(word)) {
    // Wide enough for the cap times ten, so a long run of digits cannot wrap before it is capped.
    std::int64_t value = 0;
    for (const char16_t digit : word) value = std::min<std::int64_t>(value * 10 + (digit - u'0'), max_count);
    return static_cast<int>(value);
  }
  for (const auto& [name, value] : count_words) {
    if (name == word) return value;
  }
  return 0;
}

// "three apples" gives "apples", rejoined with single spaces; a lone "three", or text with no
// words, gives std::nullopt because no words are left.
std::optional<std::u16string> strip_leading_count(std::u16string_view text) {
  const js_text::Words split = js_text::words(text);
  if (split.words.empty()) return std::nullopt;
  const std::u16string_view head = split.words.front();
  const bool counted = count_digits_rule().test(head) || count_word_value(head) > 0;
  const std::size_t first = counted ? 1 : 0;
  if (first >= split.words.size()) return std::nullopt;
  return js_text::join_range(split.words, first, split.words.size(), u" ");
}

// Drops everything up to the end of the address-prefix match and trims the rest. If that leaves
// nothing, the original text comes back untrimmed, so a bare form of address is kept.
std::u16string strip_address_prefix(std::u16string_view text) {
  const js_text::Match prefix = address_prefix_rule().match(text, 0);
  const std::size_t end = prefix.matched ? prefix.groups[0].second : 0;
  const std::u16string_view rest = js_text::trim_view(text.substr(end));
  if (!rest.empty()) return std::u16string(rest);
  return std::u16string(text);
}

}  // namespace pimlet::game
