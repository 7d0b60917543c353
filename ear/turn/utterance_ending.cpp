/*
 * Judges whether the end of an English transcript reads as finished, and steps over Unicode white
 * space in UTF-8. classify_utterance_ending decodes leniently, trims trailing space and folds the
 * text into lower-case ASCII words, keeping only the last two. It then derives ends_open from word
 * lists, trailing punctuation and don't/do-not endings. A trailing question mark or certain word
 * pairs stop that from counting as unfinished. looks_complete needs a result that is not
 * unfinished plus three words or terminal punctuation. The space helpers share decode_lenient and
 * is_unicode_space.
 */
#include "ear/turn/utterance_ending.h"

#include <algorithm>
#include <string>
#include <vector>

#include "text/code_units.h"

namespace pimlet {
namespace {

// Single-space separated lists matched whole by in_list. Apostrophes are dropped before matching,
// so the entry is "dont".
constexpr std::string_view kAuxiliaries =
    "dont do does did is are am was were be been being have has had can could should would will may might must";
constexpr std::string_view kFunctionWords =
    "a an the my your his her their our its some any each every another but and or if because although unless "
    "until while to of for from into onto about through without toward towards against across along during "
    "within with that";
constexpr std::string_view kQuestionWords = "where when how what why which who whom whose";
constexpr std::string_view kCognitionVerbs = "know find tell figure remember understand see explain show wonder sure";
constexpr std::string_view kQuestionWordsBeforeTo = "where when how what which who whom";
constexpr std::string_view kSubjectWords = "i we you they he she it this that there";
constexpr std::string_view kGluedPronouns = "i we you they he she it";

// Whole-entry match in a list of words separated by single spaces.
bool in_list(std::string_view list, std::string_view word) noexcept {
  if (word.empty()) return false;
  std::size_t start = 0;
  // Using <= lets the last entry, which has no trailing space, be compared; start then passes the
  // size and the loop ends.
  while (start <= list.size()) {
    std::size_t end = list.find(' ', start);
    if (end == std::string_view::npos) end = list.size();
    if (list.substr(start, end - start) == word) return true;
    start = end + 1;
  }
  return false;
}

bool is_closing_mark(char32_t c) noexcept { return c == U'"' || c == U'\'' || c == U')' || c == 0x201D || c == 0x2019; }

}  // namespace

LenientCodePoint decode_lenient(std::string_view text, std::size_t at) noexcept {
  if (at >= text.size()) return {};
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {lead, 1};
  std::size_t continuation;
  char32_t value;
  // A lead byte up to 0xDF takes one continuation byte, up to 0xEF two, and anything higher three.
  // The lead's payload bits are masked accordingly.
  if (lead <= 0xDF) {
    continuation = 1;
    value = lead & 0x1F;
  } else if (lead <= 0xEF) {
    continuation = 2;
    value = lead & 0x0F;
  } else {
    continuation = 3;
    value = lead & 0x07;
  }
  // A sequence cut off by the end uses only the bytes present. The length is always at least 1
  // here, so callers always advance.
  const std::size_t available = std::min(continuation, text.size() - at - 1);
  for (std::size_t i = 1; i <= available; ++i) value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  return {value, available + 1};
}

bool is_unicode_space(char32_t c) noexcept {
  return (c >= 9 && c <= 13) || c == 32 || c == 160 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

bool matches_word_or_glued_pronoun(std::string_view word, std::string_view target) noexcept {
  if (word == target) return true;
  if (word.size() <= target.size() || !word.ends_with(target)) return false;
  // Example: "idont" against "dont" leaves the prefix "i", which is a glued pronoun, so it
  // matches.
  return in_list(kGluedPronouns, word.substr(0, word.size() - target.size()));
}

UtteranceEnding classify_utterance_ending(std::string_view text) {
  std::vector<char32_t> points;
  // There are never more code points than bytes.
  points.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const LenientCodePoint cp = decode_lenient(text, at);
    points.push_back(cp.code_point);
    at += cp.length;
  }
  while (!points.empty() && is_unicode_space(points.back())) points.pop_back();
  if (points.empty()) return {};

  // Only the last two words and whether a cognition verb came before the last are needed, so the walk keeps
  // those rather than every word.
  std::string current, last, before_last;
  std::size_t word_count = 0;
  bool cognition_before_last = false;
  auto end_word = [&] {
    if (current.empty()) return;
    if (word_count > 0 && in_list(kCognitionVerbs, last)) cognition_before_last = true;
    before_last = std::move(last);
    last = std::move(current);
    current.clear();
    ++word_count;
  };
  for (const char32_t c : points) {
    // Dropping apostrophes turns "don't" into "dont".
    if (c == U'\'' || c == 0x2019) continue;
    if (c >= U'A' && c <= U'Z') {
      current.push_back(static_cast<char>(c - U'A' + U'a'));
    } else if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9')) {
      current.push_back(static_cast<char>(c));
    } else if (c == 0x212A) {
      current.push_back('k');
    } else if (c == 0x0130) {
      current.push_back('i');
      end_word();
    } else {
      // Any other code point, including non-ASCII letters and punctuation, separates words.
      end_word();
    }
  }
  end_word();

  const std::string_view l = last;
  const std::string_view p = word_count >= 2 ? std::string_view(before_last) : std::string_view();
  const char32_t final_point = points.back();

  bool ends_open = false;
  if (word_count > 0) {
    if (in_list(kAuxiliaries, l) || in_list(kFunctionWords, l)) {
      ends_open = true;
    } else if (final_point == U',' || final_point == U'-' || final_point == U':' || final_point == U';') {
      ends_open = true;
    } else if (matches_word_or_glued_pronoun(l, "dont") || (l == "t" && matches_word_or_glued_pronoun(p, "don")) ||
               (l == "not" && matches_word_or_glued_pronoun(p, "do"))) {
      ends_open = true;
    }
    if (in_list(kQuestionWords, l) && cognition_before_last) ends_open = true;
  }

  bool override_holds = false;
  {
    // Looks past closing marks and spaces for a question mark; such a question is never
    // unfinished.
    std::size_t i = points.size();
    while (i > 0 && is_closing_mark(points[i - 1])) --i;
    while (i > 0 && is_unicode_space(points[i - 1])) --i;
    if (i > 0 && points[i - 1] == U'?') {
      override_holds = true;
    } else if (l == "to" && in_list(kQuestionWordsBeforeTo, p)) {
      override_holds = true;
    } else if (in_list(kAuxiliaries, l) && in_list(kSubjectWords, p)) {
      override_holds = true;
    }
  }

  const bool unfinished = ends_open && !override_holds;

  bool terminal = false;
  {
    char32_t c = final_point;
    bool have = true;
    // Skips one trailing quote, parenthesis or bracket before looking for terminal punctuation.
    if (c == U'"' || c == U'\'' || c == U')' || c == U']') {
      have = points.size() >= 2;
      if (have) c = points[points.size() - 2];
    }
    terminal = have && (c == U'.' || c == U'!' || c == U'?');
  }
  // Example: "ok." is one word but terminal; "turn left now" has three words. Both look complete
  // unless unfinished.
  const bool looks_complete = !unfinished && (word_count >= 3 || terminal);

  UtteranceEnding result;
  // Any text left after trimming has content.
  result.value = UtteranceEnding::kHasContent;
  if (ends_open) result.value |= UtteranceEnding::kEndsOpen;
  if (unfinished) result.value |= UtteranceEnding::kUnfinished;
  if (looks_complete) result.value |= UtteranceEnding::kLooksComplete;
  return result;
}

std::size_t utf8_skip_space(std::string_view text, std::size_t at) noexcept {
  while (at < text.size()) {
    const LenientCodePoint cp = decode_lenient(text, at);
    if (!is_unicode_space(cp.code_point)) return at;
    at += cp.length;
  }
  return text.size();
}

std::size_t utf8_trim_space_back(std::string_view text, std::size_t end, std::size_t begin) noexcept {
  // An empty or inverted range returns end unchanged, before it is clamped to the text size.
  if (begin >= end) return end;
  end = std::min(end, text.size());
  const std::string_view head = text.substr(0, end);
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_utf8_continuation(head[start])) --start;
    // Decoding within the first end bytes keeps the code point from reading past end.
    const LenientCodePoint cp = decode_lenient(head.substr(0, end), start);
    if (!is_unicode_space(cp.code_point)) break;
    end = start;
  }
  return end;
}

}  // namespace pimlet
