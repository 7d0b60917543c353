/*
 * Merges an earlier transcript with a newer one taken over overlapping audio. Aligner prepares
 * each side as trimmed text, a comparison form and its words, then run picks a mode: 0 base, 1
 * repair, 2 revision, 3 forward, 4 rolling. base tries a fixed order of cases and returns the
 * first that fits as a numbered kind from 0 to 11; the other modes search for overlaps themselves
 * or rewrite a base result into kinds 11 to 21. Fuzzy word matching uses a bounded Levenshtein
 * distance that reuses the aligner's two scratch rows.
 */
#include "ear/turn/transcript_alignment.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <vector>

#include "ear/turn/scrambled_text.h"
#include "ear/turn/transcript_normalization.h"
#include "ear/turn/utterance_ending.h"

namespace pimlet {
namespace {

// A0 continues the previous sentence; A1 stands alone; A2/A3 end an old text that new joins (A2 keeps new's
// capital unless new starts with an A8 word); A4 starts a question; A5 is a class both words of a fuzzy pair
// must share (negation: "do" and "dont" are never one word misheard); A6 ends an old text that new joins when
// an A7 verb came before it; A9 is an old text that new simply replaces.
constexpr auto kA0 = scramble("and|but|or|so|because|then|which|too|also|plus");
constexpr auto kA1 = scramble("yes|no|yeah|yep|nope|ok|okay|sure|thanks|thank you|hello|hi|bye|goodbye|stop|wait");
constexpr auto kA2 = scramble("called|named|say|said|meet|visit");
constexpr auto kA3 = scramble("and|but|or|so|because|the|a|an|to|of|with|my|your|um|uh");
constexpr auto kA4 =
    scramble("what|where|when|why|who|whom|whose|which|how|is|are|can|could|do|does|did|will|would|should");
constexpr auto kA5 = scramble("not|no|never|dont|cant|wont|didnt|isnt|doesnt|wasnt|arent|shouldnt|couldnt");
constexpr auto kA6 = scramble("on|off|up|down|out|in|over");
constexpr auto kA7 = scramble("turn|switch|put|pick|take|set|look|find");
constexpr auto kA8 = scramble("the|a|an|and|but|so|then|it|this|that");
constexpr auto kA9 = scramble("never mind|sorry|no wait|actually|i mean|scratch that");

// Decoded once, on first use, into a function-local static.
const std::array<std::string, 10>& table() {
  static const std::array<std::string, 10> entries{kA0.decode(), kA1.decode(), kA2.decode(), kA3.decode(),
                                                   kA4.decode(), kA5.decode(), kA6.decode(), kA7.decode(),
                                                   kA8.decode(), kA9.decode()};
  return entries;
}

// A match means the text equals one whole alternative of the entry, byte for byte.
bool in_entry(int index, std::string_view text) { return alignment_list_contains(index, text); }

// ASCII only: bytes of 0x80 and above never count as word bytes.
bool is_word_byte(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_upper(char c) noexcept { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) noexcept { return c >= 'a' && c <= 'z'; }
char lower(char c) noexcept { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

using Words = std::vector<std::string_view>;

std::string_view trim_space(std::string_view text) {
  const std::size_t begin = utf8_skip_space(text, 0);
  const std::size_t end = utf8_trim_space_back(text, text.size(), begin);
  return text.substr(begin, end - begin);
}

// Every single ' ' splits, so an empty form gives no words and "a b" gives two.
Words split_at_spaces(std::string_view form) {
  Words words;
  if (form.empty()) return words;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = form.find(' ', start);
    if (end == std::string_view::npos) {
      words.push_back(form.substr(start));
      return words;
    }
    words.push_back(form.substr(start, end - start));
    start = end + 1;
  }
}

// Splits at runs of Unicode white space and keeps the original spelling and punctuation. Callers
// pass trimmed text, so no word comes out empty.
Words split_at_white_space(std::string_view text) {
  Words words;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const LenientCodePoint cp = decode_lenient(text, i);
    if (!is_unicode_space(cp.code_point)) {
      i += cp.length;
      continue;
    }
    words.push_back(text.substr(start, i - start));
    i = utf8_skip_space(text, i);
    start = i;
  }
  if (start < text.size()) words.push_back(text.substr(start));
  return words;
}

// end is clamped to the word count, so passing words.size() or more takes every remaining word.
std::string join_words(const Words& words, std::size_t begin, std::size_t end) {
  end = std::min(end, words.size());
  std::string out;
  for (std::size_t i = begin; i < end; ++i) {
    if (i > begin) out.push_back(' ');
    out.append(words[i]);
  }
  return out;
}

// Joins with one space, then passes the result through join_normalize.
std::string join_texts(std::string_view a, std::string_view b) {
  std::string joined;
  joined.reserve(a.size() + b.size() + 1);
  joined.append(a);
  joined.push_back(' ');
  joined.append(b);
  return join_normalize(joined);
}

// One closing quote, parenthesis or bracket may follow the . ! or ?: 'ok."' ends a sentence, while
// 'ok")' does not, since only one closer is removed.
bool ends_sentence(std::string_view text) {
  std::string_view t = trim_space(text);
  if (!t.empty() && (t.back() == '"' || t.back() == '\'' || t.back() == ')' || t.back() == ']')) t.remove_suffix(1);
  return !t.empty() && (t.back() == '.' || t.back() == '!' || t.back() == '?');
}

// Strips every trailing mark, so "wait?!" becomes "wait".
std::string_view strip_sentence_end(std::string_view text) {
  while (!text.empty() && (text.back() == '.' || text.back() == '!' || text.back() == '?')) text.remove_suffix(1);
  return text;
}

// Leading run of ASCII letters, lower-cased, and the byte after it.
std::string leading_letters(std::string_view text, char* next = nullptr) {
  std::string run;
  std::size_t i = 0;
  while (i < text.size() && (is_upper(text[i]) || is_lower(text[i]))) run.push_back(lower(text[i++]));
  if (next != nullptr) *next = i < text.size() ? text[i] : '\0';
  return run;
}

// "Can you?" qualifies through "can". A digit or underscore right after the letters, as in "how2
// ...?", rules the word out.
bool is_question_start(std::string_view text) {
  if (text.empty() || text.back() != '?') return false;
  char next = '\0';
  const std::string run = leading_letters(text, &next);
  if ((next >= '0' && next <= '9') || next == '_') return false;
  return in_entry(4, run);
}

// Matches gonna, wanna or gotta case-insensitively as a whole word, with boundaries set by ASCII
// word bytes.
bool has_contraction(std::string_view text) {
  for (std::size_t i = 0; i + 5 <= text.size(); ++i) {
    if (i > 0 && is_word_byte(text[i - 1])) continue;
    if (i + 5 < text.size() && is_word_byte(text[i + 5])) continue;
    std::string word(5, '\0');
    for (std::size_t j = 0; j < 5; ++j) word[j] = lower(text[i + j]);
    if (word == "gonna" || word == "wanna" || word == "gotta") return true;
  }
  return false;
}

struct IndexedWord {
  std::string_view word;
  std::size_t index;
};

// Each expanded word keeps its source index, so a match over expanded words can be mapped back to
// counts of original words.
std::vector<IndexedWord> expand_contractions(const Words& words) {
  std::vector<IndexedWord> out;
  out.reserve(words.size() + 8);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view w = words[i];
    if (w == "gonna") {
      out.push_back({"going", i});
      out.push_back({"to", i});
    } else if (w == "wanna") {
      out.push_back({"want", i});
      out.push_back({"to", i});
    } else if (w == "gotta") {
      out.push_back({"got", i});
      out.push_back({"to", i});
    } else {
      out.push_back({w, i});
    }
  }
  return out;
}

// Knuth-Morris-Pratt: a long hostile word that nearly occurs everywhere keeps the search linear, where a
// plain search compares the whole word at every position.
bool contains(std::string_view text, std::string_view part) {
  if (part.empty()) return true;
  if (part.size() > text.size()) return false;
  // border[i] is the length of the longest proper prefix of part[0..i] that is also its suffix; on
  // a mismatch the search falls back along it instead of restarting.
  std::vector<std::size_t> border(part.size(), 0);
  for (std::size_t i = 1, k = 0; i < part.size(); ++i) {
    while (k > 0 && part[i] != part[k]) k = border[k - 1];
    if (part[i] == part[k]) ++k;
    border[i] = k;
  }
  for (std::size_t i = 0, k = 0; i < text.size(); ++i) {
    while (k > 0 && text[i] != part[k]) k = border[k - 1];
    if (text[i] == part[k]) ++k;
    if (k == part.size()) return true;
  }
  return false;
}

// A 4-byte UTF-8 sequence is a surrogate pair and counts as two units; every other sequence counts
// as one.
std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const LenientCodePoint cp = decode_lenient(text, i);
    units += cp.length == 4 ? 2 : 1;
    i += cp.length;
  }
  return units;
}

// A new text that starts with a capital followed by a lower-case letter continues a sentence in lower case.
std::string lower_leading_capital(std::string_view text) {
  std::string out(text);
  // "The" becomes "the", while "I" and "TV" are left alone.
  if (out.size() >= 2 && is_upper(out[0]) && is_lower(out[1])) out[0] = lower(out[0]);
  return out;
}

// Words longer than this are scored by equality alone, which keeps the fuzzy comparisons linear in the
// text's length however long a hostile word is; no spoken word comes near it.
constexpr std::size_t kMaxFuzzyWordBytes = 64;

// Levenshtein distance when at most k, else k + 1; only the diagonal band of width 2k + 1 is computed,
// and a row wholly above k ends the work.
template <typename Item>
std::uint64_t bounded_distance(std::span<const Item> a, std::span<const Item> b, std::uint64_t k,
                               std::vector<std::uint64_t>& previous, std::vector<std::uint64_t>& current) {
  const std::uint64_t over = k + 1;
  const std::size_t la = a.size(), lb = b.size();
  // Lengths that differ by more than k can never be within k edits.
  if ((la > lb ? la - lb : lb - la) > k) return over;
  // One empty side: the distance is the other side's length, which the check above has already
  // bounded by k.
  if (la == 0 || lb == 0) return std::max(la, lb);
  previous.assign(lb + 2, over);
  current.assign(lb + 2, over);
  // The first row is filled only inside the band; later rows treat every cell beyond the band as
  // over.
  for (std::size_t j = 0; j <= lb && j <= k; ++j) previous[j] = j;
  for (std::size_t i = 1; i <= la; ++i) {
    const std::size_t lo = i > k ? i - k : 1;
    const std::size_t hi = std::min<std::size_t>(lb, i + k);
    // The left edge of the band holds i while column 0 is inside the band, and over once the band
    // has moved right.
    current[lo - 1] = (lo == 1 && i <= k) ? i : over;
    std::uint64_t row_min = current[lo - 1];
    for (std::size_t j = lo; j <= hi; ++j) {
      std::uint64_t v = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      v = std::min(v, previous[j] + 1);
      v = std::min(v, current[j - 1] + 1);
      v = std::min(v, over);
      current[j] = v;
      row_min = std::min(row_min, v);
    }
    // The cell just right of the band is reset so the next row never reads a value left from an
    // earlier row.
    if (hi + 1 <= lb) current[hi + 1] = over;
    if (row_min > k) return over;
    std::swap(previous, current);
  }
  // After the last swap, previous holds the final row; "cat" against "cut" with k = 1 gives 1.
  return std::min(previous[lb], over);
}

// text views the caller's string, so a Side is valid only while that string lives; words view
// comparison, which the Side owns.
struct Side {
  std::string_view text;
  std::string comparison;
  Words words;
};

Side make_side(std::string_view text) {
  Side side;
  side.text = trim_space(text);
  side.comparison = comparison_form(side.text);
  side.words = split_at_spaces(side.comparison);
  return side;
}

struct Similarity {
  std::size_t count = 0;
  std::size_t exact = 0;
  double mean = 0;
};

struct Overlap {
  std::size_t words = 0;
  std::size_t exact = 0;
  double mean = 0;
};

// Holds both sides, the option bits and the scratch rows that every distance call shares.
class Aligner {
 public:
  Aligner(std::string_view old_text, std::string_view new_text, std::uint32_t options)
      : old_(make_side(old_text)), new_(make_side(new_text)), options_(options) {}

  AlignmentResult run(int mode) {
    switch (mode) {
      case 1:
        // Any bit in the second byte of options turns on the extended repairs.
        return repair(base(), (options_ & 0xFF00u) != 0);
      case 2:
        return revision();
      case 3:
        return forward();
      case 4:
        return rolling();
      default:
        return base();
    }
  }

 private:
  std::uint64_t char_edit_distance(std::string_view a, std::string_view b, std::uint64_t k) {
    return bounded_distance<char>(std::span<const char>(a.data(), a.size()), std::span<const char>(b.data(), b.size()),
                                  k, previous_, current_);
  }
  std::uint64_t word_edit_distance(std::span<const std::string_view> a, std::span<const std::string_view> b,
                                   std::uint64_t k) {
    return bounded_distance<std::string_view>(a, b, k, previous_, current_);
  }

  // Equal words score 1. Differing words of 3 bytes or less, or over 64 bytes, score 0. Other
  // pairs within k = max(floor(0.34 * longer length), 1) edits score 1 - d / longer length:
  // "running" against "runing" gives k = 2, d = 1, score 0.857.
  Similarity prefix_similarity(std::size_t o, std::size_t n, std::size_t count) {
    Similarity s;
    s.count = count;
    double total = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string_view a = old_.words[o + i];
      const std::string_view b = new_.words[n + i];
      if (a == b) {
        total += 1;
        ++s.exact;
        continue;
      }
      const std::size_t longer = std::max(a.size(), b.size());
      if (longer <= 3 || longer > kMaxFuzzyWordBytes) continue;
      const std::uint64_t k =
          std::max<std::uint64_t>(static_cast<std::uint64_t>(0.34 * static_cast<double>(longer)), 1);
      const std::uint64_t d = char_edit_distance(a, b, k);
      if (d > k) continue;
      total += std::max(1.0 - static_cast<double>(d) / static_cast<double>(longer), 0.0);
    }
    s.mean = count == 0 ? 0 : total / static_cast<double>(count);
    return s;
  }

  // Returns the largest n from min(max, oc, nc - start) down to 2 for which old's last n words
  // equal new's words from start, or 0; a one-word overlap is never reported.
  std::size_t exact_overlap(std::size_t start, std::size_t max) {
    const std::size_t oc = old_.words.size(), nc = new_.words.size();
    if (start >= nc) return 0;
    for (std::size_t n = std::min({max, oc, nc - start}); n >= 2; --n) {
      if (std::equal(old_.words.end() - static_cast<std::ptrdiff_t>(n), old_.words.end(),
                     new_.words.begin() + static_cast<std::ptrdiff_t>(start)))
        return n;
    }
    return 0;
  }

  Overlap fuzzy_overlap(std::size_t start, std::size_t max) {
    const std::size_t oc = old_.words.size(), nc = new_.words.size();
    if (start >= nc) return {};
    const std::size_t available = nc - start;
    for (std::size_t n = std::min({max, oc, available}); n >= 3; --n) {
      // Overlaps of 11 words or more count only when new has words beyond the overlap.
      if (n >= 11 && !(n < available)) continue;
      const std::size_t o = oc - n;
      bool agree = true;
      // Paired words must agree on membership in the negation class.
      for (std::size_t i = 0; i < n && agree; ++i)
        agree = in_entry(5, old_.words[o + i]) == in_entry(5, new_.words[start + i]);
      if (!agree) continue;
      const Similarity s = prefix_similarity(o, start, n);
      // Longer overlaps need a higher mean, from 0.66 for 3 words up to 0.85 for more than 10, and
      // always at least 2 exact words.
      const double need = n == 3 ? 0.66 : n <= 5 ? 0.68 : n <= 10 ? 0.70 : 0.85;
      if (s.mean >= need && s.exact >= 2) return {n, s.exact, s.mean};
    }
    return {};
  }

  std::string merge_after_overlap(std::size_t n) {
    const Words words = split_at_white_space(new_.text);
    if (n >= words.size()) return std::string(old_.text);
    const bool ended = n > 0 && ends_sentence(words[n - 1]);
    const std::string_view head = ended ? old_.text : strip_sentence_end(old_.text);
    return join_texts(head, join_words(words, n, words.size()));
  }

  // Drops old's last n words and appends all of new, lowering new's capital when the remaining
  // head does not end a sentence.
  std::string merge_replace_tail(std::size_t n) {
    const Words words = split_at_white_space(old_.text);
    const std::string head = n >= words.size() ? std::string() : join_words(words, 0, words.size() - n);
    if (!head.empty() && !ends_sentence(head)) return join_texts(head, lower_leading_capital(new_.text));
    return join_texts(head, new_.text);
  }

  std::string merge_append() {
    const std::string_view head = strip_sentence_end(old_.text);
    if (!head.empty() && !ends_sentence(head)) return join_texts(head, lower_leading_capital(new_.text));
    return join_texts(head, new_.text);
  }

  static AlignmentResult result(std::int32_t kind, std::string text) {
    AlignmentResult r;
    r.kind = kind;
    r.text = std::move(text);
    return r;
  }

  std::string_view first_new_word() const { return new_.words.empty() ? std::string_view() : new_.words.front(); }

  AlignmentResult base() {
    const std::size_t oc = old_.words.size(), nc = new_.words.size();
    // Kinds 0 and 1: one side is empty, so the other side is the result.
    if (old_.text.empty()) return result(0, std::string(new_.text));
    if (new_.text.empty()) return result(1, std::string(old_.text));
    // Kind 2: same comparison form, so old stands and new is covered.
    if (old_.comparison == new_.comparison) {
      AlignmentResult r = result(2, std::string(old_.text));
      r.covered = true;
      return r;
    }
    // Kind 3: new's comparison form begins with old's, as a string prefix rather than by words,
    // and new is not shorter in UTF-16 units.
    if (std::string_view(new_.comparison).starts_with(old_.comparison) &&
        utf16_length(new_.text) >= utf16_length(old_.text))
      return result(3, std::string(new_.text));
    if (oc >= 2 && oc <= 12 && nc > oc) {
      const Similarity s = prefix_similarity(0, 0, oc);
      // Old texts of 4 or more words need half of them exact, by integer division; shorter ones
      // need one: 5 old words need 2.
      const std::size_t need = oc >= 4 ? oc / 2 : 1;
      if (s.mean >= 0.62 && s.exact >= need) {
        AlignmentResult r = result(4, std::string(new_.text));
        r.similarity = round_to_thousandths(s.mean);
        r.exact_words = s.exact;
        return r;
      }
    }
    // Kind 5: new has at most 3 words and appears inside old's comparison string. It counts as
    // covered only when new equals old's last words.
    if (nc <= 3 && contains(old_.comparison, new_.comparison)) {
      AlignmentResult r = result(5, std::string(old_.text));
      r.covered = nc >= 1 && nc <= oc &&
                  std::equal(new_.words.begin(), new_.words.end(), old_.words.end() - static_cast<std::ptrdiff_t>(nc));
      return r;
    }
    // Kind 6: old's last words and new's first words are the same 2 to 8 words.
    if (const std::size_t h = exact_overlap(0, 8); h > 0) {
      AlignmentResult r = result(6, merge_after_overlap(h));
      r.overlap_words = h;
      r.covered = h == nc;
      return r;
    }
    if (has_contraction(old_.text) || has_contraction(new_.text)) {
      const std::vector<IndexedWord> eo = expand_contractions(old_.words);
      const std::vector<IndexedWord> en = expand_contractions(new_.words);
      // Tries 12 down to 4 expanded words. diff counts original old words from the first matched
      // one, so an expanded "gonna" still counts as one; both old and new must contribute more
      // than one word.
      for (std::size_t i = std::min({std::size_t{12}, eo.size(), en.size()}); i >= 4; --i) {
        const std::size_t first = eo.size() - i;
        bool equal = true;
        for (std::size_t j = 0; j < i && equal; ++j) equal = eo[first + j].word == en[j].word;
        if (!equal) continue;
        const std::size_t diff = oc - eo[first].index;
        const std::size_t t = en[i - 1].index + 1;
        if (diff > 1 && t > 1) {
          AlignmentResult r = result(7, merge_replace_tail(diff));
          r.overlap_words = i;
          r.dropped_words = diff;
          r.new_end = t;
          return r;
        }
      }
    }
    // Kind 8: a fuzzy overlap of up to 24 words, where new replaces old's matched tail.
    if (const Overlap f = fuzzy_overlap(0, 24); f.words > 0) {
      AlignmentResult r = result(8, merge_replace_tail(f.words));
      r.similarity = round_to_thousandths(f.mean);
      r.exact_words = f.exact;
      r.overlap_words = f.words;
      return r;
    }
    // The remaining kinds: 9 old ends open, 10 old is unfinished and new begins in lower case
    // without a question, 11 new simply replaces old.
    if (classify_utterance_ending(old_.text).ends_open()) return result(9, open_join());
    if (!ends_sentence(old_.text) && !is_question_start(new_.text)) {
      const auto letter =
          std::find_if(new_.text.begin(), new_.text.end(), [](char c) { return is_upper(c) || is_lower(c); });
      if (letter != new_.text.end() && is_lower(*letter)) return result(10, join_texts(old_.text, new_.text));
    }
    return result(11, std::string(new_.text));
  }

  // The join after an old text that ends open.
  std::string open_join() {
    const std::size_t oc = old_.words.size();
    const std::string_view last = oc > 0 ? old_.words.back() : std::string_view();
    bool joinable = false;
    if (oc >= 2 && in_entry(6, last))
      joinable =
          std::any_of(old_.words.begin(), old_.words.end() - 1, [](std::string_view w) { return in_entry(7, w); });
    std::string_view old_used = old_.text;
    if (in_entry(3, last) || in_entry(2, last) || joinable) {
      if (in_entry(0, first_new_word())) {
        joinable = false;
      } else {
        joinable = true;
        old_used = strip_sentence_end(old_.text);
      }
    } else {
      joinable = false;
    }
    const std::string leading = leading_letters(new_.text);
    const bool keep_capital = in_entry(2, last) && !leading.empty() && !in_entry(8, leading);
    if (joinable && !old_used.empty() && !keep_capital && !ends_sentence(old_used))
      return join_texts(old_used, lower_leading_capital(new_.text));
    return join_texts(old_used, new_.text);
  }

  AlignmentResult repair(AlignmentResult r, bool extended) {
    const std::size_t oc = old_.words.size(), nc = new_.words.size();
    // An open old text followed by a standalone reply becomes a replacement.
    if (r.kind == 9 && in_entry(1, new_.comparison)) return result(11, std::string(new_.text));
    // Every other case repairs only kind 11.
    if (r.kind != 11) return r;
    if (in_entry(0, first_new_word())) return result(12, join_texts(old_.text, new_.text));
    if (extended && in_entry(9, old_.comparison) && nc >= 2) return result(13, std::string(new_.text));
    const bool question = is_question_start(new_.text);
    // Kind 15: a short old text of 1 to 4 words followed by a statement of 2 or more words.
    if (oc >= 1 && oc <= 4 && nc >= 2 && !question) return result(15, merge_append());
    if (extended && nc > 0 && !question && !in_entry(1, new_.comparison))
      return result(16, join_texts(old_.text, new_.text));
    return r;
  }

  AlignmentResult revision() {
    const std::size_t oc = old_.words.size(), nc = new_.words.size();
    if (oc >= 2 && nc >= 2) {
      bool found = false;
      std::size_t best_start = 0, best_words = 0, best_exact = 0;
      double best_weight = 0;
      std::int64_t best_score = 0;
      // Overlaps may start at new word 0 up to min((nc - 2) / 2, 6). Each start tries an exact
      // overlap of up to 32 words first, then a fuzzy one weighted by its mean.
      const std::size_t last_start = std::min<std::size_t>((nc - 2) / 2, 6);
      for (std::size_t s = 0; s <= last_start; ++s) {
        std::size_t e = exact_overlap(s, 32);
        double weight = 1.0;
        std::size_t exact = e;
        if (e == 0) {
          const Overlap f = fuzzy_overlap(s, 32);
          e = f.words;
          weight = f.mean;
          exact = f.exact;
        }
        if (e < 2) continue;
        // The score is round(words * weight). A tie goes to more words, then to the earlier start:
        // 5 fuzzy words at 0.8 score 4 and beat 4 exact words that also score 4.
        const auto score = static_cast<std::int64_t>(std::floor(static_cast<double>(e) * weight + 0.5));
        if (!found || score > best_score || (score == best_score && e > best_words)) {
          found = true;
          best_start = s;
          best_words = e;
          best_exact = exact;
          best_weight = weight;
          best_score = score;
        }
      }
      if (found) {
        AlignmentResult r = result(17, merge_after_overlap(best_start + best_words));
        r.similarity = round_to_thousandths(best_weight);
        r.exact_words = best_exact;
        r.overlap_words = best_words;
        r.new_end = best_start + best_words;
        r.new_start = best_start;
        // Covered only by an exact overlap that starts new and runs to its end.
        r.covered = best_start == 0 && best_weight == 1.0 && best_start + best_words == nc;
        return r;
      }
    }
    // Kind 18: a single shared word where the two texts meet.
    if (oc > 0 && nc > 0 && old_.words.back() == new_.words.front()) {
      AlignmentResult r = result(18, merge_after_overlap(1));
      r.overlap_words = 1;
      r.covered = nc == 1;
      return r;
    }
    AlignmentResult r = base();
    // Base's overlap and similarity kinds, and an uncovered containment, become kind 19, a plain
    // join.
    if (r.kind == 4 || r.kind == 6 || r.kind == 7 || r.kind == 8 || (r.kind == 5 && r.covered != true))
      return result(19, join_texts(old_.text, new_.text));
    if (r.kind == 11) {
      AlignmentResult m = repair(std::move(r), true);
      // A repair that leaves kind 11 becomes a join, unless new is a standalone reply, which keeps
      // replacing.
      if (m.kind != 11 || in_entry(1, new_.comparison)) return m;
      return result(19, join_texts(old_.text, new_.text));
    }
    return r;
  }

  AlignmentResult forward() {
    AlignmentResult r = base();
    // Kind 20: new begins with a continuing word, so the texts are joined rather than replaced.
    if (r.kind == 11 && in_entry(0, first_new_word())) return result(20, join_texts(old_.text, new_.text));
    return r;
  }

  // True when every white-space word makes exactly one comparison word.
  bool single_word_each(std::string_view text) {
    for (const std::string_view w : split_at_white_space(text))
      if (comparison_word_count(w) != 1) return false;
    return true;
  }

  AlignmentResult rolling() {
    // The third byte of options selects forward over base; the fourth enables the search for a
    // cut-off tail.
    AlignmentResult r = (options_ & 0xFF0000u) != 0 ? forward() : base();
    const std::size_t oc = old_.words.size(), nc = new_.words.size();
    if ((options_ & 0xFF000000u) != 0 && (r.kind == 11 || r.kind == 20)) {
      if (!single_word_each(old_.text) || !single_word_each(new_.text)) return r;
      // The overlap may use up to 12 words but must leave at least one new word after it; n ranges
      // down to 6, and n = 6 gives similarity 4 / 6, rounded to 0.667.
      const std::size_t top = nc == 0 ? 0 : std::min({std::size_t{12}, oc, nc - 1});
      for (std::size_t n = top; n >= 6; --n) {
        if (rolling_tail_matches(n)) {
          r = result(8, merge_replace_tail(n));
          r.similarity = round_to_thousandths(static_cast<double>(n - 2) / static_cast<double>(n));
          r.exact_words = n - 2;
          r.overlap_words = n;
          break;
        }
      }
    }
    // Word distance q compares old's last n words with new's first n. Shorter tails of old, from
    // max(3, n - 2) words, are then tried, and the first within q makes kind 21, which keeps old
    // whole and drops new's first n words.
    if (r.kind == 8 && r.overlap_words.value_or(0) >= 4) {
      const std::size_t n = *r.overlap_words;
      const std::span<const std::string_view> old_words(old_.words);
      const std::span<const std::string_view> new_head =
          std::span<const std::string_view>(new_.words).first(std::min(n, nc));
      auto old_tail = [&](std::size_t i) { return old_words.last(std::min(oc, i)); };
      const std::uint64_t q = word_edit_distance(old_tail(n), new_head, n);
      for (std::size_t i = std::max<std::size_t>(3, n - 2); i < n; ++i) {
        if (word_edit_distance(old_tail(i), new_head, n) <= q) {
          const std::string text = merge_after_overlap(n);
          r.kind = 21;
          r.text = text;
          r.dropped_words = i;
          r.new_end = n;
          break;
        }
      }
    }
    return r;
  }

  // The last n old words against new's first n: old's last word is a cut-off start of new word n - 1, and the
  // words between the ends agree exactly.
  bool rolling_tail_matches(std::size_t n) {
    const std::size_t oc = old_.words.size();
    const std::string_view w = old_.words.back();
    const std::string_view x = new_.words[n - 1];
    // Old's last word must have at least 3 bytes and be strictly shorter than new word n - 1, and
    // be within one edit of that word's start.
    if (w.size() < 3 || x.size() <= w.size()) return false;
    if (char_edit_distance(w, x.substr(0, w.size()), 1) > 1) return false;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string_view a = old_.words[oc - n + i];
      const std::string_view b = new_.words[i];
      if (in_entry(5, a) != in_entry(5, b)) return false;
      if (a == b) continue;
      // Only the first and last pairs may differ, and neither word may end in "nt".
      if (a.ends_with("nt") || b.ends_with("nt")) return false;
      if (i != 0 && i != n - 1) return false;
    }
    return true;
  }

  Side old_;
  Side new_;
  std::uint32_t options_;
  std::vector<std::uint64_t> previous_;
  std::vector<std::uint64_t> current_;
};

}  // namespace

double round_to_thousandths(double value) {
  if (value == 0) return 0.0;
  if (!std::isfinite(value)) return value;
  const double product = value * 1000.0;
  // fma gives the exact rounding error of the product, so halves are judged on the exact value:
  // 0.6666... becomes 666.66..., which rounds to 667 and returns 0.667.
  const double error = std::fma(value, 1000.0, -product);  // what the rounded product lost
  double whole = std::floor(product);
  double rest = (product - whole) + error;
  if (rest < 0) {  // the product was rounded up onto a whole number
    whole -= 1;
    rest += 1;
  }
  // A remainder of at least one half rounds up.
  if (rest >= 0.5) whole += 1;
  return whole / 1000.0;
}

std::uint64_t char_edit_distance(std::string_view a, std::string_view b, std::uint64_t k) {
  // Uses scratch rows local to the call, so it needs no aligner.
  std::vector<std::uint64_t> previous, current;
  return bounded_distance<char>(std::span<const char>(a.data(), a.size()), std::span<const char>(b.data(), b.size()), k,
                                previous, current);
}

std::string_view alignment_table_entry(int index) {
  // An empty view for any index outside 0 to 9, which alignment_list_contains treats as no match.
  if (index < 0 || index > 9) return {};
  return table()[static_cast<std::size_t>(index)];
}

bool alignment_list_contains(int index, std::string_view text) {
  const std::string_view entry = alignment_table_entry(index);
  if (entry.empty()) return false;
  std::size_t start = 0;
  // Setting start to end + 1 after the last alternative moves it past the size, which ends the
  // loop.
  while (start <= entry.size()) {
    std::size_t end = entry.find('|', start);
    if (end == std::string_view::npos) end = entry.size();
    if (entry.substr(start, end - start) == text) return true;
    start = end + 1;
  }
  return false;
}

AlignmentResult align_transcripts(std::string_view old_text, std::string_view new_text, int mode,
                                  std::uint32_t options) {
  // A new aligner for each call, so no scratch rows or sides are shared between calls.
  Aligner aligner(old_text, new_text, options);
  return aligner.run(mode);
}

}  // namespace pimlet
