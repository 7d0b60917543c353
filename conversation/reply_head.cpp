/*
 * Recognizes the word that may open a jar reply in UTF-16 text that may still be growing.
 * parse_mood_word matches one of six mood words in any letter case and hands the rest to
 * mood_after_word, which decides from the separator whether the word counts. parse_style_word
 * matches lowercase style words, which may be chained by slashes. Each returns an empty HeadWord
 * for no match, or a need_more one when only more text could decide; a final call never returns
 * need_more.
 */
#include "conversation/reply_head.h"

#include <array>

#include "text/js_string.h"

namespace pimlet {

namespace {

struct MoodWord {
  std::u16string_view word;
  std::uint32_t level;
};

constexpr std::array<MoodWord, 6> mood_words = {
    {{u"neutral", 1}, {u"annoyed", 2}, {u"angry", 3}, {u"happy", 4}, {u"playful", 5}, {u"quiet", 6}}};

constexpr std::array<std::u16string_view, 11> style_words = {u"neutral", u"plain",      u"annoyed", u"angry",
                                                             u"happy",   u"excited",    u"playful", u"teasing",
                                                             u"gentle",  u"reassuring", u"quiet"};

// Folds ASCII capitals only; every other unit compares as it is.
char16_t fold(char16_t unit) { return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit + 32) : unit; }

bool capital(char16_t unit) { return unit >= u'A' && unit <= u'Z'; }

// Carriage return counts as blank here, so a style word followed by "\r\n" still reaches the
// line-feed test.
bool blank(char16_t unit) { return unit == u' ' || unit == u'\t' || unit == u'\r'; }

HeadWord need_more() {
  HeadWord word;
  word.need_more = 1;
  return word;
}

// What follows a mood word written out in full, from `at`: the separator decides whether it counts.
HeadWord mood_after_word(std::u16string_view view, std::size_t at, const MoodWord& mood, bool exact, bool final) {
  // A bare word at the very end of final text does not count.
  if (at == view.size()) return final ? HeadWord{} : need_more();
  bool separated = false;
  // "Happy: hi" gives {4, 7, 0}: the word, the colon and the space are consumed.
  if (view[at] == u':') {
    separated = true;
    ++at;
  } else if (!js_text::is_space(view[at])) {
    return {};
  }
  while (at < view.size() && js_text::is_space(view[at])) {
    // Only a colon or a line break separates; spaces alone leave the decision to the next unit.
    if (view[at] == u'\n' || view[at] == u'\r') separated = true;
    ++at;
  }
  if (at == view.size()) {
    if (!final) return need_more();
    return separated ? HeadWord{mood.level, at, 0} : HeadWord{};
  }
  if (!separated) {
    const char16_t next = view[at];
    const bool quoted = next == u'"' || next == u'\u201c';
    // Unseparated, the word counts only before a quote, or before a capital when typed all
    // lowercase: "happy Yes" gives {4, 6, 0}, "Happy Yes" gives nothing.
    if (!quoted && !(exact && capital(next))) return {};
  }
  return {mood.level, at, 0};
}

}  // namespace

HeadWord parse_mood_word(std::u16string_view view, bool final) {
  std::size_t start = 0;
  while (start < view.size() && js_text::is_space(view[start])) ++start;
  for (const MoodWord& mood : mood_words) {
    std::size_t k = 0;
    bool exact = true;
    while (k < mood.word.size() && start + k < view.size() && fold(view[start + k]) == mood.word[k]) {
      exact = exact && view[start + k] == mood.word[k];
      ++k;
    }
    if (k < mood.word.size()) {
      // The text stops inside this word, as "hap" does mid-stream, so only more text can tell.
      if (start + k == view.size() && !final) return need_more();
      continue;
    }
    return mood_after_word(view, start + k, mood, exact, final);
  }
  return {};
}

HeadWord parse_style_word(std::u16string_view view, bool final) {
  std::size_t at = 0;
  while (at < view.size() && blank(view[at])) ++at;
  bool colon = false;
  while (true) {
    const std::u16string_view rest = view.substr(at);
    bool found = false;
    for (std::u16string_view word : style_words) {
      // Case-sensitive prefix match; the first table word that fits is taken.
      if (rest.substr(0, word.size()) == word) {
        at += word.size();
        found = true;
        break;
      }
    }
    if (!found) {
      for (std::u16string_view word : style_words) {
        // An empty rest, such as after a trailing slash, is a prefix of every word, so it also
        // waits for more.
        if (rest.size() < word.size() && word.substr(0, rest.size()) == rest) return final ? HeadWord{} : need_more();
      }
      return {};
    }
    if (at < view.size() && view[at] == u'/') {
      ++at;
      continue;
    }
    if (at < view.size() && view[at] == u':') {
      colon = true;
      ++at;
    }
    break;
  }
  const std::size_t after_word = at;
  while (at < view.size() && blank(view[at])) ++at;
  if (at == view.size()) return final ? HeadWord{} : need_more();
  // "gentle\nHi" consumes through the line feed: {0, 7, 0}.
  if (view[at] == u'\n') return {0, at + 1, 0};
  // Without a colon, at least one blank and then a capital: "happy Yes" gives {0, 6, 0}. After a
  // colon, only a line break qualifies.
  if (!colon && at > after_word && capital(view[at])) return {0, at, 0};
  return {};
}

}  // namespace pimlet
