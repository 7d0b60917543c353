/*
 * Holds a numbered table of regular-expression rules and texts used to clean a model's reply, both
 * while it streams and once it is finished. The rules are compiled once into js_text::Rule objects
 * and reached through reply_rules::find. The UTF-16 helpers strip leaked phrases, tags, the
 * human's turn, header lines, speaker labels and asterisk spans; while finished is false they also
 * hold back any tail that could still grow. The UTF-8 functions at the end do similar work with
 * the native rules, to set flags, to clean a reply for the history and to decide whether a reply
 * says nothing.
 */
#include "conversation/reply_rules.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "text/js_string.h"
#include "text/native_rules.h"
#include "text/stage_words.h"

namespace pimlet {

namespace {

// One table row: the pattern or text, whether it matches ignoring case, and a note of its role.
struct ReplyEntry {
  const char* text;  // ASCII pattern or text; non-ASCII characters are written as \x{...} escapes
  bool caseless;
  const char* role;
};

// Words that open a header or a speaker label, and every beginning of them (for the pending test).
#define PIMLET_HEADER_WORDS "(?:reply|response|answer|output|pimlet|assistant|model)"
// Each word is written as nested optional groups so that every non-empty beginning of it matches,
// e.g. r, re and rep for reply; the last alternative also covers the beginnings of dog, a word the
// label rule 2 accepts.
#define PIMLET_HEADER_PREFIXES                                                                                         \
  "(?:r(?:e(?:p(?:ly?)?|s(?:p(?:o(?:n(?:se?)?)?)?)?)?)?|a(?:n(?:s(?:w(?:er?)?)?)?|s(?:s(?:i(?:s(?:t(?:a(?:nt?)?)?)?)?" \
  ")?)?)?|"                                                                                                            \
  "o(?:u(?:t(?:p(?:ut?)?)?)?)?|p(?:i(?:m(?:l(?:et?)?)?)?)?|m(?:o(?:d(?:el?)?)?)?|d(?:og?)?)"

// Rules 9 and the rules that are stripped (5, 7) never match the empty string; rule 19 never does either,
// so a held-back last line always has something in it.
const std::array<ReplyEntry, reply_rules::entry_count> entries = {{
    // 0
    {"^" PIMLET_STAGE_WORDS "\\b", true, "a span's text that is a stage direction: the span is dropped"},
    // 1
    {"^[\\s\\x{a0}\\x{feff}\\x{200b}\\x{3000}]+", true, "leading white space before the head"},
    // 2
    {"^(?:[*_]{0,2}(?:pimlet|assistant|model|dog)[*_]{0,2}[ \\t]*+(?:\\([^)\\n]{0,24}\\))?[ \\t]*+:[*_]{0,2}|"
     "(?:model|assistant)[ \\t]*+\\r?\\n|`{3}[a-z]*[ \\t]*+\\r?\\n)",
     true, "a leading speaker label, turn name or code fence before the head"},
    // 3
    {"^[ \\t]*+(?:#{1,6}(?:[ \\t][^\\n]*)?|[*_`]{0,3}" PIMLET_HEADER_WORDS
     "(?:[ \\t]*+\\([^)\\n]{0,24}\\))?[*_]{0,2}[ \\t]*+:?[*_]{0,2}|`{3}[a-z]*)[ \\t]*+\\r?\\z",
     true, "a header line (tested on the text before the first line break)"},
    // 4
    {"^[ \\t]*#{1,6}(?:[ \\t][^\\n]*)?\\z", true, "a markdown heading still being written: the head waits"},
    // 5
    {"\\n[ \\t]*(?:\\*\\*)?(?:human|user)(?:\\*\\*)?[ \\t]*(?::|\\n|\\z)[\\s\\S]*", true,
     "the model started writing the human's turn: removed to the end"},
    // 6
    {"\\n[ \\t]*+(?:\\*\\*)?(?:h(?:u(?:m(?:an?)?)?)?|u(?:s(?:er?)?)?)(?:\\*\\*)?[ \\t]*+\\z", true,
     "a last line that may still become the human's label: held back while streaming"},
    // 7
    {"<\\|?/?[a-z_]+\\|?>", true, "special-token or tag text: removed"},
    // 8
    {"<[|/]?[a-z_]*\\|?\\z", true, "an unfinished token or tag at the very end: held back while streaming"},
    // 9
    {"(?<![A-Za-z0-9_*])(\\*+)(?=[^\\s*])([^*\\n]*)(\\*+|)", false,
     "an asterisk span: group 1 opens, group 2 is its text, group 3 closes (empty when unclosed)"},
    // 10
    {"\\n", false, "end of a header line"},
    // 11
    {"^[ \\t]*(?:[^\\s#*_`A-Za-z]|[A-Za-z]+[^A-Za-z \\t(:*_\\r\\n])", false,
     "a head that is complete: it cannot become a header or label any more"},
    // 12
    {"(?<=\\n)", false, "where the pending test stops looking: right after the first line break"},
    // 13
    {"^[ \\t]*[*_`]{0,3}(?:" PIMLET_HEADER_PREFIXES "[*_]{0,2}(?:[ \\t]*+\\([^)\\n]{0,24}\\)?)?[*_]{0,2}[ "
                                                    "\\t]*+:?[*_]{0,2}[ \\t]*+)?\\r?\\z|^`{3}[a-z]*[ \\t]*+\\r?\\z",
     true, "a head that may still become a header, speaker label or code fence: it needs more text"},
    // 14
    {"^\\s*([\\x{2460}-\\x{2473}])", false, "the delivery token; group 1 is the circled number"},
    // 15
    {"(?:^|\\n)[ \\t]*(?:ACT|WANT)[ \\t]*:", false, "start of the action section"},
    // 16
    {"^(?:`{3}[a-z]*|end|done|[-=*_.~#]+|(?:human|user)\\b.*|<[^>\\n]*>)\\z", true,
     "a trailing line of the action section to discard"},
    // 17
    {"^ACT[ \\t]*+:[ \\t]*+([A-Za-z][A-Za-z0-9_]*)[ \\t]*+(?::[ \\t]*+((?:[^\\n]*[^ \\t\\n])?))?[ \\t]*+\\z", false,
     "an action line: group 1 the action word, group 2 the target"},
    // 18
    {"^WANT[ \\t]*:[ \\t]*([A-Za-z])[ \\t]*:[ \\t]*([A-Za-z0-9_-]+)[ \\t]*:[ \\t]*(meal|return|quiet)[ \\t]*\\z", false,
     "a WANT line: groups 1, 2 and 3 the code, the target and the trigger"},
    // 19
    {"^[ \\t]*(?:A|AC|ACT[ \\t]*(?::[^\\n]*)?|W|WA|WAN|WANT[ \\t]*(?::[^\\n]*)?)\\z", false,
     "a last, unfinished line that may begin the action section: held back while streaming"},
    // 20
    {"N nothing|none\n"
     "C stop|cancel\n"
     "L look|watch\n"
     "M move|go\n"
     "F fetch|chase\n"
     "P pickup|pick_up\n"
     "D drop|release\n"
     "E eat|munch\n"
     "R drink|lap\n"
     "I investigate|inspect\n"
     "S sit\n"
     "A turn|spin\n"
     "Y lie|lie_down\n"
     "Z sleep|nap\n"
     "K scratch\n"
     "B bark|woof\n"
     "G growl\n"
     "W wag\n"
     "Q paw|paw_at\n"
     "X dig\n"
     "H hide\n"
     "V wander|roam\n"
     "U pee",
     false, "the action-word table: an action letter, a blank, a word and optionally | and a second word"},
    // 21
    {"My paws got tangled in that plan, so I stayed put.", false, "the plan-error message"},
}};

#undef PIMLET_HEADER_WORDS
#undef PIMLET_HEADER_PREFIXES

// Checks against entry_count, which also covers the text-only rows; the rule functions below check
// rule_count instead.
const ReplyEntry& entry(int number) {
  if (number < 0 || number >= reply_rules::entry_count) throw std::out_of_range("Reply rule entry out of range");
  return entries[static_cast<std::size_t>(number)];
}

// Compiles the first rule_count rows in order, so a rule's index in the vector is its entry
// number; rows past rule_count are only ever read as text.
std::vector<js_text::Rule> compile_rules() {
  std::vector<js_text::Rule> rules;
  rules.reserve(reply_rules::rule_count);
  for (int number = 0; number < reply_rules::rule_count; ++number) {
    rules.emplace_back(reply_rules::text(number), entry(number).caseless, false);
  }
  return rules;
}

// These phrases are removed from speech wherever they start a word, in any ASCII case. The queuing
// variants cover underscore, markdown-escaped underscore, space and hyphen forms, each in both
// spellings.
constexpr std::string_view success_phrase = "T_SUCCESS_D__Pimlet_";
constexpr std::string_view sits_phrase = "Almost sits_ugly_good.";
constexpr std::string_view interrupted_mark = "(interrupted)";
constexpr std::array<std::string_view, 8> queuing_variants = {
    "command_queuing", "command_queueing", "command\\_queuing", "command\\_queueing",
    "command queuing", "command queueing", "command-queuing",   "command-queueing"};

// Only ASCII word units count here, so any non-ASCII unit acts as a word boundary for these
// helpers.
template <class C>
bool is_word_unit(C c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

template <class C>
bool is_word_start(std::basic_string_view<C> text, std::size_t at) {
  return at == 0 || !is_word_unit(text[at - 1]);
}

template <class C>
C ascii_lower(C c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<C>(c + ('a' - 'A')) : c;
}

// The phrase (ASCII) at `at`, ignoring ASCII case; `length` limits it to a prefix.
template <class C>
bool phrase_at(std::basic_string_view<C> text, std::size_t at, std::string_view phrase) {
  // The bounds check comes first, so a phrase that would run past the end never matches; each unit
  // is lowered on both sides before the comparison.
  if (at + phrase.size() > text.size()) return false;
  for (std::size_t i = 0; i < phrase.size(); ++i) {
    if (ascii_lower(text[at + i]) != static_cast<C>(ascii_lower(phrase[i]))) return false;
  }
  return true;
}

template <class C>
std::size_t skip_spaces_and_tabs(std::basic_string_view<C> text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  return at;
}

// Every occurrence of the phrase that begins at a word start, with the spaces and tabs after it.
template <class C>
std::basic_string<C> remove_word_start_phrase(std::basic_string_view<C> text, std::string_view phrase) {
  // Only the start of the phrase is checked, not its end. With phrase P, "x P  y" becomes "x y"
  // and "xP y" stays, but a P followed directly by letters is still removed.
  std::basic_string<C> out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (is_word_start(text, i) && phrase_at(text, i, phrase)) {
      i = skip_spaces_and_tabs(text, i + phrase.size());
      continue;
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

// Whole-word occurrences of the command-queuing variants, with the spaces and tabs after them.
template <class C>
std::basic_string<C> remove_queuing_variants(std::basic_string_view<C> text) {
  // Unlike remove_word_start_phrase, a variant is removed only when no word unit follows it; the
  // first variant in list order that fits wins.
  std::basic_string<C> out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool removed = false;
    if (is_word_start(text, i)) {
      for (const std::string_view variant : queuing_variants) {
        const std::size_t end = i + variant.size();
        if (!phrase_at(text, i, variant) || (end < text.size() && is_word_unit(text[end]))) continue;
        i = skip_spaces_and_tabs(text, end);
        removed = true;
        break;
      }
    }
    if (removed) continue;
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

// Start of the longest beginning of the phrase (at most `longest` units, at least one) that ends the text,
// optionally only at a word start; npos when there is none.
std::size_t held_tail(std::u16string_view text, std::string_view phrase, std::size_t longest, bool at_word_start) {
  // Tries the longest length first, so the earliest start wins. Example: text "abc com", phrase
  // "command", longest 6. Lengths 6 to 4 start right after a word unit and are skipped, and length
  // 3 gives "com" at 4 after a space, so the result is 4. An empty text gives npos.
  for (std::size_t length = std::min(longest, text.size()); length >= 1; --length) {
    const std::size_t start = text.size() - length;
    if (at_word_start && !is_word_start(text, start)) continue;
    if (phrase_at(text, start, phrase.substr(0, length))) return start;
  }
  return std::u16string_view::npos;
}

// Each mark is removed together with the blanks and dots just before it. Example: "Wait...
// (interrupted) ok" has its mark at 8; the cut backs over the space to 7 and over the dots to 4,
// which gives "Wait" plus " ok", so "Wait ok".
std::u16string remove_interrupted_marks(std::u16string_view text) {
  std::u16string out;
  std::size_t copied = 0;
  std::size_t from = 0;
  while (true) {
    std::size_t mark = std::u16string_view::npos;
    for (std::size_t i = from; i + interrupted_mark.size() <= text.size(); ++i) {
      if (phrase_at(text, i, interrupted_mark)) {
        mark = i;
        break;
      }
    }
    if (mark == std::u16string_view::npos) break;
    // The order is blanks, then a run of dots, then blanks again; the cut never backs into text
    // that was already copied.
    std::size_t cut = mark;
    auto back_over_blanks = [&] {
      while (cut > copied && (text[cut - 1] == u' ' || text[cut - 1] == u'\t')) --cut;
    };
    back_over_blanks();
    if (cut > copied && text[cut - 1] == u'.') {
      while (cut > copied && text[cut - 1] == u'.') --cut;
      back_over_blanks();
    }
    out.append(text.substr(copied, cut - copied));
    copied = mark + interrupted_mark.size();
    from = copied;
  }
  out.append(text.substr(copied));
  return out;
}

// Truncates the text at the start of the rule's first match; without a match the text comes back
// whole.
std::u16string cut_at_rule(int rule, std::u16string text) {
  const js_text::Match match = reply_rules::find(rule, text, 0);
  if (match.matched) text.resize(match.groups[0].first);
  return text;
}

const js_text::Rule& starred_word_rule() {
  // Matches a whole token, ignoring case: bull followed by stars standing for later letters, such
  // as bulls**t or bull**.
  static const js_text::Rule rule(u"^bull(?:s\\*+t?|sh\\*+t?|shi\\*+|\\*{2,})$", true, false);
  return rule;
}

bool is_token_start(char16_t c) {
  // Units from 0x80 up join tokens, so a word with non-ASCII letters stays one token; a star can
  // continue a token but cannot start one.
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' || c >= 0x80;
}

bool is_token_unit(char16_t c) { return is_token_start(c) || c == u'*'; }

// A star left open is usually a stage direction the model forgot to close ("*sniffs"), but one that
// runs over several words that are not a stage direction is speech the model put a stray star before.
bool unclosed_speech(std::u16string_view trimmed) {
  // one_word is also true for empty text, so an unclosed span of a single word, or of none, is
  // always dropped.
  const bool one_word =
      std::none_of(trimmed.begin(), trimmed.end(), [](char16_t unit) { return js_text::is_space(unit); });
  return !one_word && !reply_rules::find(0, trimmed, 0).matched;
}

}  // namespace

namespace reply_rules {

// Entries are stored as UTF-8 and are converted on every call.
std::u16string text(int number) { return js_text::utf8_to_utf16(entry(number).text); }

// Unlike entry, this accepts only rule numbers below rule_count.
bool caseless(int rule) {
  if (rule < 0 || rule >= rule_count) throw std::out_of_range("Reply rule out of range");
  return entry(rule).caseless;
}

// Built on the first call; every later call shares the same vector.
const std::vector<js_text::Rule>& compile() {
  static const std::vector<js_text::Rule> rules = compile_rules();
  return rules;
}

// Compiles on first use, then rejects numbers outside the rules with std::out_of_range.
js_text::Match find(int rule, std::u16string_view view, std::size_t start) {
  const std::vector<js_text::Rule>& rules = compile();
  if (rule < 0 || rule >= rule_count) throw std::out_of_range("Reply rule out of range");
  return rules[static_cast<std::size_t>(rule)].match(view, start);
}

// Removes every match and joins the pieces between them. An empty match would leave piece where it
// was and loop forever, so it throws std::logic_error instead.
std::u16string strip_all(int rule, std::u16string_view view) {
  std::u16string out;
  std::size_t piece = 0;
  js_text::Match match = find(rule, view, 0);
  while (match.matched) {
    const auto [start, end] = match.groups[0];
    if (start == end) throw std::logic_error("Empty stream replacement");
    out.append(view.substr(piece, start - piece));
    piece = end;
    match = find(rule, view, piece);
  }
  out.append(view.substr(piece));
  return out;
}

// Leading white space (rule 1) and speaker labels (rule 2) are peeled off in any order until
// neither matches with a non-zero length. The first line is then tested as a header, but only once
// its line break has arrived or the reply is final. Example: "Reply:", a line break and "Hi" loses
// "Reply:" and keeps the line break and "Hi".
std::u16string_view trim_head(std::u16string_view view, bool final) {
  while (true) {
    js_text::Match match = find(1, view, 0);
    if (!match.matched || match.groups[0].second == 0) match = find(2, view, 0);
    if (!match.matched || match.groups[0].second == 0) break;
    view.remove_prefix(match.groups[0].second);
  }
  const js_text::Match end = find(10, view, 0);
  if (!final && !end.matched) return view;
  const std::size_t header = end.matched ? end.groups[0].first : view.size();
  if (find(3, view.substr(0, header), 0).matched) view.remove_prefix(header);
  return view;
}

bool head_pending(std::u16string_view view) {
  // Rule 11 ends the wait once the head is plainly ordinary text, e.g. "Hello,", where a comma
  // follows the letters. Otherwise only the text up to just after the first line break is tested.
  // It is pending when it may still become a header, label or code fence (rule 13), or when it is
  // a markdown heading still being written (rule 4).
  if (find(11, view, 0).matched) return false;
  const js_text::Match stop = find(12, view, 0);
  if (stop.matched) view = view.substr(0, stop.groups[0].first);
  return find(13, view, 0).matched || find(4, view, 0).matched;
}

std::u16string strip_spans(std::u16string_view view) {
  std::u16string out;
  std::size_t piece = 0;
  // Every asterisk span loses its stars. A closed span keeps its text unless the trimmed text is a
  // stage direction by rule 0; an unclosed span keeps its text only when unclosed_speech accepts
  // it. When kept, the untrimmed inner text is appended.
  js_text::Match match = find(9, view, 0);
  while (match.matched) {
    const auto [start, end] = match.groups[0];
    if (start == end) throw std::logic_error("Empty stream replacement");
    out.append(view.substr(piece, start - piece));
    const auto [close_start, close_end] = match.groups[3];
    const std::u16string_view inner = match.group(view, 2);
    const std::u16string_view trimmed = js_text::trim_view(inner);
    // Group 3 can be set but empty for an unclosed span, so only a non-zero length marks a close.
    if (close_start != js_text::Match::unset && close_end > close_start) {
      if (!find(0, trimmed, 0).matched) out.append(inner);
    } else if (unclosed_speech(trimmed)) {
      out.append(inner);
    }
    piece = end;
    match = find(9, view, piece);
  }
  out.append(view.substr(piece));
  return out;
}

}  // namespace reply_rules

// Example: "Bull**" has its star at 4 and a lower-case letter, so it gives "bullshit" with the
// first four units replaced by "Bull", i.e. "Bullshit"; "BULL**" gives "BULLSHIT". Text without
// any star is returned at once.
std::u16string restore_starred_profanity(std::u16string_view text, bool finished) {
  if (text.find(u'*') == std::u16string_view::npos) return std::u16string(text);
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_token_start(text[i])) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_token_unit(text[end])) ++end;
    const std::u16string_view token = text.substr(i, end - i);
    const std::size_t star = token.find(u'*');
    const bool after_star = i > 0 && text[i - 1] == u'*';
    // A token that comes straight after a star is left alone, as is any token that has no star or
    // does not match the starred rule.
    if (star != std::u16string_view::npos && !after_star && starred_word_rule().test(token)) {
      if (end == text.size() && !finished) {
        // The word may still be growing: keep what stands before the stars and wait.
        out.append(token.substr(0, star));
        return out;
      }
      // The case follows the token: any lower-case letter selects the lower-case word, and the
      // units before the first star are then copied back over its start.
      bool has_lower = false;
      for (const char16_t c : token) has_lower = has_lower || (c >= u'a' && c <= u'z');
      std::u16string word = has_lower ? u"bullshit" : u"BULLSHIT";
      word.replace(0, star, token.substr(0, star));
      out.append(word);
    } else {
      out.append(token);
    }
    i = end;
  }
  return out;
}

// Overload for callers that do not need to know whether the human's turn began.
std::u16string strip_leaked_phrases(std::u16string_view input, bool finished) {
  bool human_turn = false;
  return strip_leaked_phrases(input, finished, human_turn);
}

std::u16string strip_leaked_phrases(std::u16string_view input, bool finished, bool& human_turn) {
  std::u16string_view view = input;
  // While streaming, the view is first cut at the earliest tail that could still grow into a
  // phrase. That is at most one unit short of each whole phrase, but the full length for queuing
  // variants, because the unit that follows a variant decides whether it is a whole word.
  if (!finished) {
    std::size_t cut = view.size();
    auto lower = [&cut](std::size_t at) {
      if (at < cut) cut = at;
    };
    lower(held_tail(view, success_phrase, success_phrase.size() - 1, true));
    lower(held_tail(view, interrupted_mark, interrupted_mark.size() - 1, false));
    lower(held_tail(view, sits_phrase, sits_phrase.size() - 1, true));
    // Only the first variant in list order that has such a tail is used.
    for (const std::string_view variant : queuing_variants) {
      const std::size_t at = held_tail(view, variant, variant.size(), true);
      if (at != std::u16string_view::npos) {
        lower(at);
        break;
      }
    }
    view = view.substr(0, cut);
  }
  std::u16string text = remove_word_start_phrase(view, success_phrase);
  text = remove_word_start_phrase(std::u16string_view(text), sits_phrase);
  text = remove_queuing_variants(std::u16string_view(text));
  text = remove_interrupted_marks(text);
  // Unfinished tags (rule 8) and a possible human label (rule 6) are cut only while streaming;
  // finished text keeps them, and complete tags are stripped by rule 7 either way.
  if (!finished) text = cut_at_rule(8, std::move(text));
  text = reply_rules::strip_all(7, text);
  if (!finished) text = cut_at_rule(6, std::move(text));
  // human_turn is set on every call from the cleaned text; when it is true, everything from the
  // human's label on is removed.
  human_turn = reply_rules::find(5, text, 0).matched;
  return human_turn ? reply_rules::strip_all(5, text) : text;
}

// The single words and whole phrases count only at a word start that ends the text, so a text
// ending in "xcommand" gives false.
bool leaked_phrase_open(std::u16string_view text) {
  const auto ends_with_word = [text](std::string_view phrase) {
    if (text.size() < phrase.size()) return false;
    const std::size_t at = text.size() - phrase.size();
    return is_word_start(text, at) && phrase_at(text, at, phrase);
  };
  if (ends_with_word("command") || ends_with_word("almost") || ends_with_word(success_phrase)) return true;
  return std::any_of(queuing_variants.begin(), queuing_variants.end(), ends_with_word);
}

std::string strip_native_rules_0_1(std::string_view text) {
  // Native rule 0 runs again on the output of rule 1.
  return strip_native_rule(0, strip_native_rule(1, strip_native_rule(0, text)));
}

NativeRuleFlags native_rule_flags(std::string_view text) {
  const std::string cleaned = strip_native_rules_0_1(text);
  NativeRuleFlags flags;
  // rule_flag comes from rule 14 on the cleaned text. end_signal comes from rule 15 or 16 on the
  // cleaned text, or from rule 2 on the raw text.
  flags.rule_flag = find_native_rule(14, cleaned, 0).matched;
  flags.end_signal = find_native_rule(15, cleaned, 0).matched || find_native_rule(16, cleaned, 0).matched ||
                     find_native_rule(2, text, 0).matched;
  return flags;
}

std::string cut_at_native_rule2(std::string_view text) {
  // Rule 2's first group is empty and opens its match, so the end of group 1 is where the human's turn
  // begins.
  const NativeMatch match = find_native_rule(2, text, 0);
  if (!match.matched) return std::string(text);
  return std::string(text.substr(0, match.groups[1].second));
}

std::string clean_reply_for_history(std::string_view text) {
  // Only the speech before the native rule 5 match is cleaned; that match and everything after it
  // are appended unchanged. Without a match the whole text counts as speech.
  const NativeMatch section = find_native_rule(5, text, 0);
  const std::size_t actions = section.matched ? section.groups[0].first : text.size();
  const std::string_view speech = text.substr(0, actions);
  std::string cleaned = remove_queuing_variants(speech);
  cleaned = remove_word_start_phrase(std::string_view(cleaned), success_phrase);
  cleaned = strip_native_rule(4, strip_native_rule(3, cleaned));
  cleaned.append(text.substr(actions));
  return cleaned;
}

bool reply_is_blank(std::string_view text) {
  // Mirrors strip_spans on UTF-8 with native rule 7; a group that is unset reads as size_t(-1). A
  // closed span keeps its text unless native rule 6 matches it after rule 13. An unclosed span
  // uses the same unclosed_speech test, after conversion to UTF-16.
  const std::string cleaned = clean_reply_for_history(strip_native_rules_0_1(text));
  const std::string_view view = cleaned;
  std::string spans;
  std::size_t piece = 0;
  NativeMatch match = find_native_rule(7, view, 0);
  while (match.matched) {
    const auto [start, end] = match.groups[0];
    if (start == end) throw std::logic_error("Empty replacement rule");
    spans.append(view.substr(piece, start - piece));
    const auto [close_start, close_end] = match.groups[3];
    const auto [inner_start, inner_end] = match.groups[2];
    // A span without an inner group adds nothing.
    if (inner_start != static_cast<std::size_t>(-1)) {
      const std::string_view inner = view.substr(inner_start, inner_end - inner_start);
      if (close_start != static_cast<std::size_t>(-1) && close_end > close_start) {
        if (!find_native_rule(6, strip_native_rule_13(inner), 0).matched) spans.append(inner);
      } else if (unclosed_speech(js_text::trim_view(js_text::utf8_to_utf16(inner)))) {
        // The stream's own test: a reply whose words the stream keeps is never judged blank.
        spans.append(inner);
      }
    }
    piece = end;
    match = find_native_rule(7, view, piece);
  }
  spans.append(view.substr(piece));
  std::string rest = strip_native_rule(9, strip_native_rule(8, strip_native_rule(13, spans)));
  // The reply is not blank as soon as rule 10 matches what remains. Otherwise it is blank when
  // rule 12 finds nothing after rules 11 and 8.
  if (find_native_rule(10, rest, 0).matched) return false;
  rest = strip_native_rule(8, strip_native_rule(11, rest));
  return !find_native_rule(12, rest, 0).matched;
}

}  // namespace pimlet
