/*
 * Cleans raw speech-recognition transcripts through numbered passes and builds a comparison form
 * for matching two transcripts. normalize_transcript dispatches one pass by number, while
 * normalize_asr_text and join_normalize chain fixed sequences of passes. Passes 0 to 3 share a
 * word table that is decoded once on first use and then only read. Word matching is ASCII
 * case-insensitive, with word bytes limited to ASCII letters, digits and underscore, while white
 * space goes through the UTF-8 helpers, so multibyte spaces count too.
 */
#include "ear/turn/transcript_normalization.h"

#include <array>

#include "ear/turn/scrambled_text.h"
#include "ear/turn/utterance_ending.h"

namespace pimlet {
namespace {

// T0: a filler removed with the punctuation after it; T1: a speaker label; T2 and T3: "i T2 T3" is heard
// for "i T2 back".
constexpr auto kT0 = scramble("um");
constexpr auto kT1 = scramble("speaker");
constexpr auto kT2 = scramble("came");
constexpr auto kT3 = scramble("bag");

// The function-local static is built on the first call and reused afterwards. Its indexes 0 to 3
// follow kT0 to kT3, which is the order normalization_table_entry exposes.
const std::array<std::string, 4>& table() {
  static const std::array<std::string, 4> entries{kT0.decode(), kT1.decode(), kT2.decode(), kT3.decode()};
  return entries;
}

bool is_word_byte(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_alnum_byte(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_sentence_punct(char c) noexcept { return c == '!' || c == ',' || c == '.' || c == ':' || c == ';' || c == '?'; }
char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Bytes of 0x80 and above are not word bytes, so a word directly after a multibyte letter still
// counts as starting.
bool word_start(std::string_view text, std::size_t at) noexcept {
  return at < text.size() && is_word_byte(text[at]) && (at == 0 || !is_word_byte(text[at - 1]));
}

// Length of `word` matched case-insensitively at `at`, or 0.
std::size_t match_at(std::string_view text, std::size_t at, std::string_view word) noexcept {
  // `at` may equal the size, and the subtraction runs only after that check, so it cannot wrap.
  if (word.empty() || at > text.size() || text.size() - at < word.size()) return 0;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (lower(text[at + i]) != lower(word[i])) return 0;
  return word.size();
}

// Same as match_at, and the match must not run on into a word character.
std::size_t match_word_at(std::string_view text, std::size_t at, std::string_view word) noexcept {
  const std::size_t n = match_at(text, at, word);
  if (n == 0) return 0;
  // For example, the word "bag" matches in "bag," but not in "bags".
  if (at + n < text.size() && is_word_byte(text[at + n])) return 0;
  return n;
}

// Length of the white space starting at `at` (0 when none).
std::size_t space_run(std::string_view text, std::size_t at) noexcept {
  const std::size_t end = utf8_skip_space(text, at);
  return end - at;
}

std::string phrase_fix(std::string_view text) {
  const std::string& t2 = table()[2];
  const std::string& t3 = table()[3];
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (word_start(text, i) && lower(text[i]) == 'i') {
      const std::size_t s1 = space_run(text, i + 1);
      if (s1 > 0) {
        const std::size_t at2 = i + 1 + s1;
        const std::size_t n2 = match_at(text, at2, t2);
        if (n2 > 0) {
          const std::size_t s2 = space_run(text, at2 + n2);
          if (s2 > 0) {
            const std::size_t at3 = at2 + n2 + s2;
            const std::size_t n3 = match_word_at(text, at3, t3);
            if (n3 > 0) {
              // The original bytes up to the third word are copied, so the case of the first two
              // words is kept and only the replacement is lower case.
              out.append(text.substr(i, at3 - i));
              out.append("back");
              i = at3 + n3;
              continue;
            }
          }
        }
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

// Passes 1 to 3: a table word (with what must follow it) is cut out and the white space around it becomes one
// space. `tail` measures what follows the word and returns how much of it goes too, or npos for no match.
template <typename Tail>
std::string remove_word(std::string_view text, std::string_view word, Tail tail) {
  std::string out;
  out.reserve(text.size());
  std::size_t resumed = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (word_start(text, i)) {
      const std::size_t n = match_word_at(text, i, word);
      if (n > 0) {
        const std::size_t after = tail(text, i + n);
        if (after != std::string_view::npos) {
          // Trailing white space is trimmed, but not back past `resumed`, so the single space left
          // by the previous removal stays. For example, pass 1 on "well, um, okay" trims "well, "
          // to "well,", adds one space and skips ", ", giving "well, okay". A leading match leaves
          // one leading space for a later trim.
          out.resize(utf8_trim_space_back(out, out.size(), resumed));
          out.push_back(' ');
          resumed = out.size();
          i = i + n + after;
          continue;
        }
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

// This consumes any mix of sentence punctuation and white space. It returns 0 when there is none
// and never npos, so a filler word is removed even with nothing after it.
std::size_t punct_and_space_tail(std::string_view text, std::size_t at) {
  std::size_t i = at;
  while (i < text.size()) {
    if (is_sentence_punct(text[i])) {
      ++i;
      continue;
    }
    const std::size_t s = space_run(text, i);
    if (s == 0) break;
    i += s;
  }
  return i - at;
}

auto label_tail(char mark) {
  return [mark](std::string_view text, std::size_t at) -> std::size_t {
    std::size_t i = at + space_run(text, at);
    // A label is removed only when the mark follows it, optionally after white space. "Speaker:
    // hello" becomes " hello", while a bare "speaker" stays.
    if (i >= text.size() || text[i] != mark) return std::string_view::npos;
    ++i;
    i += space_run(text, i);
    return i - at;
  };
}

std::string drop_double_stop(std::string_view text) {
  const std::size_t n = text.size();
  // A trailing ".." becomes ".", but an ellipsis "..." is kept. The n >= 3 guard keeps text[n - 3]
  // in range, so a text of exactly ".." is returned unchanged.
  if (n >= 3 && text[n - 1] == '.' && text[n - 2] == '.' && text[n - 3] != '.')
    return std::string(text.substr(0, n - 1));
  return std::string(text);
}

// Length of a word of letters and digits with at most one inner apostrophe at `at`, or 0.
std::size_t repeatable_word(std::string_view text, std::size_t at) noexcept {
  std::size_t i = at;
  bool apostrophe = false;
  while (i < text.size()) {
    if (is_alnum_byte(text[i])) {
      ++i;
      continue;
    }
    if (!apostrophe) {
      std::size_t mark = 0;
      if (text[i] == '\'')
        mark = 1;
      else if (text.substr(i, 3) == "\xE2\x80\x99")
        mark = 3;
      // Either the ASCII apostrophe or the three-byte one counts, and only when a letter or digit
      // follows it, so "don't" is one word but "dogs'" ends before the mark.
      if (mark > 0 && i + mark < text.size() && is_alnum_byte(text[i + mark])) {
        apostrophe = true;
        i += mark;
        continue;
      }
    }
    break;
  }
  return i - at;
}

// A word followed by punctuation, white space and the same word (case-insensitive) keeps only the
// first copy, and its punctuation and space are dropped. "No. no more" becomes "No more". Each run
// handles one repeat per word position.
std::string drop_repeated_word(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (word_start(text, i) && is_alnum_byte(text[i])) {
      const std::size_t n = repeatable_word(text, i);
      std::size_t j = i + n;
      const std::size_t punct_start = j;
      while (j < text.size() && is_sentence_punct(text[j])) ++j;
      if (j > punct_start) {
        const std::size_t s = space_run(text, j);
        if (s > 0) {
          j += s;
          const std::size_t m = match_word_at(text, j, text.substr(i, n));
          if (m > 0) {
            out.append(text.substr(i, n));
            i = j + m;
            continue;
          }
        }
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

// Passes 6 and 8: runs of white space become one space; `keep_single` leaves a lone white-space character.
std::string collapse_space(std::string_view text, bool keep_single) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t run_end = i;
    std::size_t count = 0;
    while (run_end < text.size()) {
      // Runs are counted in code points, so a single multibyte space counts as a run of one.
      const LenientCodePoint cp = decode_lenient(text, run_end);
      if (!is_unicode_space(cp.code_point)) break;
      run_end += cp.length;
      ++count;
    }
    if (count == 0) {
      const std::size_t len = decode_lenient(text, i).length;
      out.append(text.substr(i, len));
      i += len;
    } else {
      // With keep_single, a lone tab or other single space character survives as it was, while
      // runs of two or more become one ASCII space. Pass 8 turns every run into one space.
      if (count == 1 && keep_single)
        out.append(text.substr(i, run_end - i));
      else
        out.push_back(' ');
      i = run_end;
    }
  }
  return out;
}

std::string trim_space(std::string_view text) {
  const std::size_t begin = utf8_skip_space(text, 0);
  const std::size_t end = utf8_trim_space_back(text, text.size(), begin);
  return std::string(text.substr(begin, end - begin));
}

}  // namespace

std::string normalize_transcript(int pass, std::string_view text) {
  switch (pass) {
    case 0:
      return phrase_fix(text);
    case 1:
      return remove_word(text, table()[0], punct_and_space_tail);
    case 2:
      return remove_word(text, table()[1], label_tail(':'));
    case 3:
      return remove_word(text, table()[1], label_tail('.'));
    case 4:
      return drop_double_stop(text);
    case 5:
      return drop_repeated_word(text);
    case 6:
      return collapse_space(text, true);
    case 7:
      return trim_space(text);
    case 8:
      return collapse_space(text, false);
    default:
      return std::string(text);
  }
}

NormalizedText normalize_asr_text(std::string_view text, bool continuation) {
  std::string out = normalize_transcript(2, normalize_transcript(1, text));
  if (continuation) out = normalize_transcript(3, out);
  // Unchanged input is returned exactly, with the space cleanup skipped. Otherwise the text is
  // collapsed, then trimmed, and only then has a final ".." cut, so trailing white space cannot
  // hide the stops. Pass 0 is not applied here.
  if (out == text) return {std::string(text), false};
  out = normalize_transcript(4, normalize_transcript(7, normalize_transcript(6, out)));
  return {std::move(out), true};
}

std::string join_normalize(std::string_view text) {
  std::string out = normalize_transcript(7, normalize_transcript(8, text));
  // Pass 5 is repeated until the text stops changing. "a. a. a" becomes "a. a" and then "a". The
  // loop ends because each change makes the text shorter.
  while (!out.empty()) {
    std::string next = normalize_transcript(5, out);
    if (next == out) break;
    out = std::move(next);
  }
  return out;
}

std::string comparison_form(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending = false;
  auto put = [&](char c) {
    if (pending && !out.empty()) out.push_back(' ');
    out.push_back(c);
    pending = false;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const std::string_view rest = text.substr(i);
    // Apostrophes are dropped without splitting the word, so "don't" becomes "dont".
    if (c == '\'') {
      ++i;
    } else if (rest.starts_with("\xE2\x80\x99")) {
      i += 3;
    } else if (rest.starts_with("\xE2\x84\xAA")) {
      put('k');
      i += 3;
    } else if (rest.starts_with("\xC4\xB0")) {
      // This two-byte sequence yields "i" and then forces a separator, so the letters after it
      // start a new word.
      put('i');
      pending = true;
      i += 2;
    } else if (c >= 'A' && c <= 'Z') {
      put(lower(c));
      ++i;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      put(c);
      ++i;
    } else {
      // Any other byte, including punctuation and remaining multibyte bytes, only marks a pending
      // separator. A space is written only before a later kept character and never first, so
      // "Hello, World!" becomes "hello world".
      pending = true;
      ++i;
    }
  }
  return out;
}

std::size_t comparison_word_count(std::string_view text) {
  const std::string form = comparison_form(text);
  if (form.empty()) return 0;
  std::size_t spaces = 0;
  for (const char c : form) spaces += c == ' ' ? 1 : 0;
  // The form holds single spaces with none at either end, so words are the spaces plus one, and
  // empty text gives 0.
  return spaces + 1;
}

std::string_view normalization_table_entry(int index) {
  if (index < 0 || index > 3) return {};
  return table()[static_cast<std::size_t>(index)];
}

}  // namespace pimlet
