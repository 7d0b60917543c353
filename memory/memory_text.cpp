/*
 * Cleans UTF-16 memory text and turns it into keyword lists. collapse_whitespace trims the text,
 * joins white-space runs and caps it at 280 units. normalize_memory_text lower-cases that and
 * keeps only letters, digits and blanks. The two keyword functions split the result at blanks,
 * drop short words and stop words, then sort and deduplicate so that count_shared_keywords can
 * binary-search. Pure ASCII text takes a hand-written path, and any other text goes through the
 * Unicode rule. utf8_length measures text in UTF-8 bytes, and split_sentences cuts text at
 * sentence ends.
 */
#include "memory/memory_text.h"

#include <algorithm>
#include <array>

#include "text/code_units.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

// The cap counts UTF-16 units, so a surrogate pair uses two of the 280.
constexpr std::size_t kTextLimit = 280;

// These are the recall stop words; the selection list differs, adding "with" and "this" but
// lacking "you", "remember" and "about".
constexpr std::array<std::u16string_view, 12> kMemoryStopWords = {
    u"the", u"you", u"your", u"and", u"that", u"what", u"was", u"have", u"human", u"said", u"remember", u"about"};
constexpr std::array<std::u16string_view, 11> kSelectionStopWords = {
    u"the", u"and", u"that", u"have", u"human", u"said", u"what", u"your", u"was", u"with", u"this"};

template <std::size_t N>
bool contains(const std::array<std::u16string_view, N>& words, std::u16string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

const js_text::Rule& non_word_rule() {
  // Matches one unit that is neither a Unicode letter, a number nor a blank; an empty replacement
  // deletes it.
  static const js_text::Rule rule(u"[^\\p{L}\\p{N} ]", false, true);
  return rule;
}

bool is_ascii_digit(char16_t unit) { return unit >= u'0' && unit <= u'9'; }

// Words of the normalised text, split at every blank (consecutive blanks give empty words).
std::vector<std::u16string_view> blank_separated(std::u16string_view text) {
  std::vector<std::u16string_view> words;
  std::size_t start = 0;
  for (;;) {
    const std::size_t blank = text.find(u' ', start);
    if (blank == std::u16string_view::npos) {
      // The last word is pushed even when empty, so an empty text yields one empty word and a
      // trailing blank yields a final empty word.
      words.push_back(text.substr(start));
      return words;
    }
    words.push_back(text.substr(start, blank - start));
    start = blank + 1;
  }
}

}  // namespace

// Below 0x80 counts one byte and below 0x800 two; a valid high-low pair counts four and consumes
// both units. For example, u"é" (0xE9) gives 2 and an emoji pair gives 4.
std::size_t utf8_length(std::u16string_view text) {
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit < 0x80) {
      bytes += 1;
    } else if (unit < 0x800) {
      bytes += 2;
    } else if (is_high_surrogate(unit) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
      bytes += 4;
      ++i;
    } else {
      bytes += 3;
    }
  }
  return bytes;
}

std::u16string collapse_whitespace(std::u16string_view text) {
  std::u16string out;
  out.reserve(std::min(text.size(), kTextLimit));
  bool pending_blank = false;
  for (const char16_t unit : text) {
    if (js_text::is_space(unit)) {
      // The blank is only remembered once output exists, which drops leading white space; trailing
      // white space is never written because a blank is emitted only before the next non-space
      // unit.
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out.push_back(u' ');
    pending_blank = false;
    out.push_back(unit);
    if (out.size() >= kTextLimit) break;
  }
  // One step can append both a blank and a unit, taking the size from 279 to 281; the resize
  // restores the 280 cap.
  if (out.size() > kTextLimit) out.resize(kTextLimit);
  return out;
}

std::u16string normalize_memory_text(std::u16string_view text) {
  std::u16string collapsed = collapse_whitespace(text);
  const bool ascii = std::all_of(collapsed.begin(), collapsed.end(), [](char16_t unit) { return unit < 0x80; });
  // Deleting punctuation between blanks leaves two blanks, so "a - b" becomes "a  b".
  if (!ascii) return replace_all_matches(js_text::lower(collapsed), non_word_rule(), u"");
  std::u16string out;
  out.reserve(collapsed.size());
  // ASCII path: A–Z shift to lower case, and blanks, digits and a–z stay, so "Hi, Bob!" becomes
  // "hi bob".
  for (const char16_t unit : collapsed) {
    if (unit >= u'A' && unit <= u'Z') {
      out.push_back(static_cast<char16_t>(unit - u'A' + u'a'));
    } else if (unit == u' ' || is_ascii_digit(unit) || (unit >= u'a' && unit <= u'z')) {
      out.push_back(unit);
    }
  }
  return out;
}

std::u16string replace_all_matches(std::u16string_view text, const js_text::Rule& rule,
                                   std::u16string_view replacement) {
  std::u16string out;
  out.reserve(text.size());
  // Here, copied marks the end of the input already copied to the output. After an empty match one
  // unit is copied by hand so the search moves on. With an empty-matching rule and "-" as the
  // replacement, "ab" becomes "-a-b-".
  std::size_t copied = 0;
  std::size_t at = 0;
  while (at <= text.size()) {
    const js_text::Match found = rule.match(text, at);
    if (!found.matched) break;
    const auto [begin, end] = found.groups[0];
    out.append(text.substr(copied, begin - copied));
    out.append(replacement);
    copied = end;
    if (end == begin) {
      // An empty match at the very end ends the loop; the loop runs while at <= size so that this
      // last position is tried.
      if (end >= text.size()) break;
      out.push_back(text[end]);
      copied = end + 1;
    }
    at = copied;
  }
  if (copied < text.size()) out.append(text.substr(copied));
  return out;
}

std::vector<std::u16string> split_sentences(std::u16string_view text) {
  // A text shorter than two units is returned whole as one piece, even when empty.
  if (text.size() < 2) return {std::u16string(text)};
  std::vector<std::u16string> pieces;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i + 1 < text.size()) {
    const char16_t unit = text[i];
    // A sentence ends only where '.', '!' or '?' meets white space, so "3.5" is not split. For
    // example, "Hi. Bye" gives {"Hi.", "Bye"}, and "Hi.  " gives {"Hi.", ""}.
    if ((unit == u'.' || unit == u'!' || unit == u'?') && js_text::is_space(text[i + 1])) {
      pieces.emplace_back(text.substr(start, i + 1 - start));
      std::size_t next = i + 1;
      while (next < text.size() && js_text::is_space(text[next])) ++next;
      start = next;
      i = next;
      continue;
    }
    ++i;
  }
  pieces.emplace_back(text.substr(std::min(start, text.size())));
  return pieces;
}

void sort_unique_words(std::vector<std::u16string>& words) {
  std::sort(words.begin(), words.end());
  // std::unique removes only adjacent copies, so the sort must come first; the sorted order is
  // also what count_shared_keywords' binary_search needs.
  words.erase(std::unique(words.begin(), words.end()), words.end());
}

std::vector<std::u16string> memory_keywords(std::u16string_view text) {
  const std::u16string normal = normalize_memory_text(text);
  std::vector<std::u16string> words;
  for (const std::u16string_view word : blank_separated(normal)) {
    if (word.size() < 2) continue;
    // A two-unit word survives only as 'i' plus a digit, such as "i5"; "hi" is dropped, as are
    // empty words.
    if (word.size() == 2 && !(word[0] == u'i' && is_ascii_digit(word[1]))) continue;
    if (contains(kMemoryStopWords, word)) continue;
    words.emplace_back(word);
  }
  sort_unique_words(words);
  return words;
}

std::vector<std::u16string> selection_keywords(std::u16string_view text) {
  const std::u16string normal = normalize_memory_text(text);
  std::vector<std::u16string> words;
  for (const std::u16string_view word : blank_separated(normal)) {
    // Words under three units go here, so "i5" is never a selection keyword.
    if (word.size() < 3 || contains(kSelectionStopWords, word)) continue;
    words.emplace_back(word);
  }
  sort_unique_words(words);
  return words;
}

std::size_t count_shared_keywords(const std::vector<std::u16string>& a, const std::vector<std::u16string>& b) {
  std::size_t shared = 0;
  // Each word of a found in b counts once; a must hold no duplicates, or a repeated word would
  // count twice. For example, {"cat","dog"} against {"cat","fish"} gives 1.
  for (const std::u16string& word : a) shared += std::binary_search(b.begin(), b.end(), word) ? 1 : 0;
  return shared;
}

}  // namespace pimlet
