/*
 * Splits request text into pieces the model can speak and cleans each piece for the tokenizer.
 * split_sentences first cuts the text after every mark that ends_sentence accepts, then split_long
 * cuts any sentence longer than kMaxPiece bytes at a clause mark, a space or a UTF-8 character
 * start. prepare_text removes quote characters, makes an ASCII first letter upper case, adds a
 * closing full stop and chooses the frames-after-end allowance. Every character class here is
 * ASCII, so a non-ASCII byte never counts as a space, letter or punctuation mark.
 */
#include "speech/engine/text_preparation.h"

#include <algorithm>
#include <array>

#include "text/ascii_text.h"

namespace pimlet::pocket_tts {
namespace {

constexpr std::size_t kMaxPiece = 300;

// Compared with the whole lowercased run of ASCII letters before the dot, so "MRS." matches while
// "Amr." gives "amr" and does not.
constexpr std::array<std::string_view, 20> kAbbreviations = {
    "mr",  "ms",  "dr",   "st",  "jr",  "sr",  "vs",  "mrs",  "etc", "inc",
    "ltd", "gen", "prof", "gov", "sgt", "cpl", "pvt", "capt", "lt",  "col",
};

// is_trim leaves out vertical tab and form feed, which is_space adds; the front trims use the
// narrower set.
bool is_trim(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_space(char c) { return is_trim(c) || c == '\v' || c == '\f'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_clause(char c) { return c == ',' || c == ':' || c == ';'; }

std::string_view trim_front(std::string_view s) {
  while (!s.empty() && is_trim(s.front())) s.remove_prefix(1);
  return s;
}

// A full stop after a title ("Dr.", "mrs.") does not end the sentence.
bool after_abbreviation(std::string_view text, std::size_t dot) {
  // With fewer than two bytes before the dot, no listed word fits.
  if (dot < 2) return false;
  std::size_t start = dot;
  while (start > 0 && is_alpha(text[start - 1])) --start;
  const std::string word = ascii_lower(text.substr(start, dot - start));
  return std::find(kAbbreviations.begin(), kAbbreviations.end(), word) != kAbbreviations.end();
}

bool ends_sentence(std::string_view text, std::size_t i) {
  const char c = text[i];
  if (c != '.' && c != '!' && c != '?') return false;
  if (c == '.') {
    // A dot beside another dot belongs to an ellipsis, and none of its dots end a sentence:
    // "Wait... then" stays whole.
    if ((i + 1 < text.size() && text[i + 1] == '.') || (i > 0 && text[i - 1] == '.')) return false;
    if (after_abbreviation(text, i)) return false;
  }
  // Otherwise a mark ends a sentence only at the end of the text or before a space or ASCII quote,
  // so "3.14" and a mark followed by a newline do not split.
  if (i + 1 == text.size()) return true;
  const char next = text[i + 1];
  return next == ' ' || next == '"' || next == '\'';
}

void add_piece(std::vector<std::string>& out, std::string_view piece) {
  piece = trim_front(piece);
  if (!piece.empty()) out.emplace_back(piece);
}

// Cuts one sentence into pieces of at most 300 bytes, preferring a clause mark, then a space.
void split_long(std::string_view s, std::vector<std::string>& out) {
  std::size_t k = 0;
  while (k < s.size() && is_space(s[k])) ++k;
  while (true) {
    if (s.size() - k <= kMaxPiece) {
      add_piece(out, s.substr(k));
      return;
    }
    const std::size_t limit = k + kMaxPiece;
    std::size_t cut = 0;
    // Scans back from the last byte in the window so the latest clause mark wins; the mark stays
    // with the first piece (a comma at 250 with k = 0 gives cut 251).
    for (std::size_t i = limit; i-- > k;) {
      if (is_clause(s[i])) {
        cut = i + 1;
        break;
      }
    }
    if (cut == 0) {
      // The search stops at k + 1, so a cut is always past k and the loop always advances.
      for (std::size_t i = limit; i-- > k + 1;) {
        if (is_space(s[i])) {
          cut = i;
          break;
        }
      }
    }
    if (cut == 0) {
      // A hard cut backs up to the start of a UTF-8 character, so neither piece carries half of one
      // (text without ASCII spaces, such as Japanese, is cut here).
      cut = limit;
      while (cut > k + 1 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
      if ((static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) cut = limit;
    }
    std::string_view piece = trim_front(s.substr(k, cut - k));
    while (!piece.empty() && is_space(piece.back())) piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    k = cut;
    while (k < s.size() && (is_space(s[k]) || is_clause(s[k]))) ++k;
  }
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

void erase_all(std::string& s, std::string_view what) {
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at)) s.erase(at, what.size());
}

}  // namespace

std::vector<std::string> split_sentences(std::string_view text) {
  std::vector<std::string> sentences;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!ends_sentence(text, i)) continue;
    // Each sentence keeps its closing mark; add_piece drops leading whitespace and blank
    // sentences.
    add_piece(sentences, text.substr(start, i + 1 - start));
    start = i + 1;
  }
  // Text after the last accepted mark becomes the final sentence.
  add_piece(sentences, text.substr(start));

  std::vector<std::string> pieces;
  for (const auto& sentence : sentences) split_long(sentence, pieces);
  return pieces;
}

PreparedText prepare_text(std::string_view sentence, std::int32_t frames_after_eos) {
  constexpr std::string_view kLeftDouble = "\xE2\x80\x9C", kRightDouble = "\xE2\x80\x9D";
  constexpr std::string_view kLeftSingle = "\xE2\x80\x98", kRightSingle = "\xE2\x80\x99";
  const bool automatic = frames_after_eos < 0;

  std::string t;
  t.reserve(sentence.size() + 1);
  for (const char c : sentence) {
    if (c != '"' && c != '`') t.push_back(c);
  }
  // The kLeftDouble and kRightDouble sequences go everywhere; apostrophes, backticks and the
  // single-quote sequences only at the two ends, so the apostrophe inside "don't" stays.
  erase_all(t, kLeftDouble);
  erase_all(t, kRightDouble);
  while (!t.empty() && (t.front() == '\'' || t.front() == '`')) t.erase(0, 1);
  while (!t.empty() && (t.back() == '`' || t.back() == '\'')) t.pop_back();
  while (t.size() >= 3 && starts_with(t, kLeftSingle)) t.erase(0, 3);
  while (t.size() >= 3 && starts_with(t, kRightSingle)) t.erase(0, 3);
  while (ends_with(t, kLeftSingle)) t.resize(t.size() - 3);
  while (ends_with(t, kRightSingle)) t.resize(t.size() - 3);

  // Trimmed after the quotes are removed, so spaces that were inside a quote at either end are
  // removed too.
  const std::string_view trimmed = trim_ascii(t, " \t\n\r");
  PreparedText out;
  if (trimmed.empty()) {
    // A blank sentence gives empty text; automatic mode gives 3 frames.
    out.frames_after_eos = automatic ? 3 : frames_after_eos;
    return out;
  }
  out.text.assign(trimmed);
  // Line breaks become spaces so the tokenizer sees a single line.
  std::replace_if(
      out.text.begin(), out.text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');

  int words = 0;
  for (std::size_t i = 0; i < out.text.size(); ++i) {
    // Counts the starts of non-space runs: "Hello there, friend" gives 3.
    if (!is_space(out.text[i]) && (i == 0 || is_space(out.text[i - 1]))) ++words;
  }
  char& first = out.text.front();
  if (first >= 'a' && first <= 'z') first = static_cast<char>(first - 'a' + 'A');
  const char last = out.text.back();
  // A full stop is added only after an ASCII letter or digit: "hi there" becomes "Hi there.",
  // while text ending in "?" or ")" keeps its end.
  if (is_alpha(last) || is_digit(last)) out.text.push_back('.');
  // Automatic mode gives sentences of at most four words 5 frames and longer ones 3; a
  // non-negative request is passed through unchanged.
  out.frames_after_eos = automatic ? (words <= 4 ? 5 : 3) : frames_after_eos;
  return out;
}

}  // namespace pimlet::pocket_tts
