/*
 * Compiles the 25 patterns of the rule table once, on first use, into a shared vector indexed by
 * rule number. find_game_rule runs one of them and reports the whole match and up to three groups
 * as byte offsets. replace_all and split_action_lines walk one rule's matches from left to right
 * to rebuild or cut a text. apply_game_rules chains split_action_list, rules 2 to 10 in numeric
 * order and the two-speech-line cleanup. rewrite_game_reply and game_reply_rejected both run
 * normalize_act_prefixes first and apply_game_rules after it, so their results depend on that
 * order.
 */
#include "brain/session/game_text_rules.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <new>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "text/code_units.h"
#include "text/native_rules.h"
#include "text/thread_match_data.h"

namespace pimlet::llama {

namespace {

// One rule: the pattern is compiled in PCRE2 UTF mode, caseless adds PCRE2_CASELESS, and role
// describes what a match stands for.
struct GameRuleRow {
  const char* pattern;
  bool caseless;
  const char* role;
};

// Every rule has at most three groups; the rules used for replacing (0, 2 to 10, 15, 24) and rule 19, the
// line separator, never match the empty string.
const std::array<GameRuleRow, game_rule_count> rule_table = {{
    // 0
    {R"((^|\n)([ \t]*ACT(?:(?!\sSAY:)[^\n;])*;(?:(?!\sSAY:)[^\n])*))", false,
     "an action line holding several actions glued with ';': group 1 the line start, group 2 the actions"},
    // 1
    {R"((?:^|\n)[ \t]*SAY[ \t]*:[ \t]*\S[^\n]*\n)", true,
     "a finished speech line: the game reply is complete and generation ends"},
    // 2
    {R"(^([ \t]*[\x{2460}-\x{2465}][ \t]*)(?=\n[ \t]*SAY[ \t]*:))", false,
     "a delivery token followed directly by the speech: the missing ACT:N:- goes after the token"},
    // 3
    {R"((?<![^\n])[ \t]*+(?>(?:[-+\x{2022}][ \t]+|\d{1,2}[.)][ \t]*|[*_`]+[ \t]*)+)((?:ACT|SAY)[ \t]*:[^\n]*?)[ \t]*+[*_`]*+[ \t]*+(?=\n|\z))",
     true, "an action or speech line dressed as a list item or in markup: group 1 is the bare line"},
    // 4
    {R"((?<![^\n])[ \t]*(?:`{3}[a-z]*|(?:actions?|speech|reply|response|answer)[ \t]*:)[ \t]*(?:\n|\z))", true,
     "a code fence or a bare heading line: removed"},
    // 5
    {R"(\n[ \t]*+ACT[ \t]*+:[ \t]*+(?:N|none|nothing)?[ \t]*+:?[ \t]*+(?:-|none)?[ \t]*+(?=\n|\z))", false,
     "an empty or spelled-out no-action line: becomes ACT:N:-"},
    // 6
    {R"(((?:^|\n)[ \t]*+)(?:[Aa]ctions?|ACTIONS?)[ \t]*+[:=-]?[ \t]*+(?=[A-Za-z][:=]))", false,
     "an action written after an \"Action:\" label: group 1 the line start, the label becomes ACT:"},
    // 7
    {R"(((?:^|\n)[ \t]*)([NhCFSTRMGPVDLEUIJOQKHAYBWXZubectsdpraw]:(?:-|player|o\d+)(?::\{[^\n]*\})?)[ \t]*(?=\n|\z))",
     false, "an action line without its ACT: prefix: group 1 the line start, group 2 the action"},
    // 8
    {R"((ACT:[A-Za-z]:[^\s:;]+(?::\{[^\n]*?\})?)[ \t]+()(?=ACT:|SAY:))", false,
     "an action followed on the same line by another action or the speech: a line break goes between"},
    // 9
    {R"((\nSAY:[ \t]*)["\x{201C}]([^"\x{201C}\x{201D}\n]*)["\x{201D}][ \t]*(?=\n|\z))", false,
     "speech wrapped in quotation marks: group 1 the SAY: prefix, group 2 the speech"},
    // 10
    {R"((?<![ \t])[ \t]*+(?:<\|?/?(?:turn|end_of_turn|start_of_turn|eos|bos)\|?>|</s>))", true,
     "special-token text written out: removed"},
    // 11
    {R"(\nSAY:)", false, "the reply has a speech line, whose text rule 12 checks"},
    // 12
    {R"((?:^|\s)(?:ACT|SAY)[ \t]*:|<\|?[a-z_]+\|?>)", false,
     "an action, a second speech label or a special token inside the speech: the reply is rejected"},
    // 13
    {R"((?<![^\n])[ \t]*ACT:)", false, "the first action line; the checked action lines start here"},
    // 14
    {R"(^ACT:([A-Za-z]+):([^:\s]+)(?::(.+))?\z)", false,
     "one action line: group 1 the code, group 2 the target, group 3 the JSON argument"},
    // 15
    {R"((\nSAY:[ \t]*)(?:\*\*)?(?:pimlet|dog)(?:\*\*)?[ \t]*:[ \t]*)", true,
     "a speaker label at the start of the speech (office game): group 1 is kept"},
    // 16
    {R"(\nSAY:[^\n]*\n[ \t]*ACT:)", false, "action lines written after the speech line (office game)"},
    // 17
    {R"(\n[ \t]*ACT:)", false, "where the action lines after the speech begin, in the speech text"},
    // 18
    {R"(^ACT:[A-Za-z]+:\S)", false, "an action line that is moved in front of the speech"},
    // 19
    {R"((?<![ \t\r])[ \t\r]*+\n[ \t\r\n]*+)", false, "the separator between action lines"},
    // 20
    {R"(-?(?:0[xX][0-9a-fA-F]+|(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?))", false,
     "a JavaScript number token in an argument object, read as 0"},
    // 21
    {R"((?:^|\n)[ \t]*SAY[ \t]*:[^\n]*)", false, "a speech line (counted)"},
    // 22
    {R"(^\n?[ \t]*SAY[ \t]*:[ \t]*\z)", false, "the first of two speech lines is empty"},
    // 23
    {R"(SAY[ \t]*:[ \t]*\S)", false, "the second of two speech lines has speech"},
    // 24
    {R"((?:^|\n)[ \t]*SAY[ \t]*:[ \t]*(?=\n))", false, "an empty speech line followed by another line: removed"},
}};

// Checked with find, so an action code passes when it is any run of adjacent letters here, not
// only one letter: "XYZ" and "hub" pass, while "ZY" does not.
constexpr std::string_view action_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZhubectsdpraw";
// These are the same letters as the class in rule 7. repair_say_line refuses to treat a line as
// speech when it opens with one of them standing alone or followed by ':' or '='.
constexpr std::string_view code_letters = "NhCFSTRMGPVDLEUIJOQKHAYBWXZubectsdpraw";

// Lets unique_ptr release a compiled pattern through pcre2_code_free.
struct CodeDeleter {
  void operator()(pcre2_code* code) const noexcept { pcre2_code_free(code); }
};
using Code = std::unique_ptr<pcre2_code, CodeDeleter>;

// Compiles in table order, so a rule's position in the vector equals its number. On the first
// failure the throw unwinds `rules`, which frees every pattern built so far.
std::vector<Code> compile_rules() {
  std::vector<Code> rules;
  rules.reserve(game_rule_count);
  for (const GameRuleRow& row : rule_table) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    const std::string_view pattern = row.pattern;
    // UTF mode reads both pattern and subject as UTF-8, so \x{...} escapes name code points while
    // match offsets stay in bytes.
    const uint32_t options = PCRE2_UTF | (row.caseless ? PCRE2_CASELESS : 0u);
    pcre2_code* code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error, &offset, nullptr);
    if (code == nullptr) throw std::runtime_error("Game rule compilation failed");
    rules.emplace_back(code);
  }
  return rules;
}

// A function-local static is built once and shared by all threads. If compile_rules throws, the
// static stays uninitialised and the next call compiles again.
const std::vector<Code>& rules() {
  static const std::vector<Code> compiled = compile_rules();
  return compiled;
}

// A group that took no part is stored as (0, 0), so it yields an empty view instead of failing.
std::string_view group(std::string_view subject, const GameRuleMatch& match, std::size_t index) {
  const auto [start, end] = match.groups[index];
  return subject.substr(start, end - start);
}

bool matches(int number, std::string_view subject) { return find_game_rule(number, subject, 0).matched; }

// Rebuilds the text with every non-overlapping match of one rule passed to `replacement`, which
// appends its own text to out; unmatched stretches are copied unchanged. Each search resumes at
// the previous match's end with the whole text still passed in, so lookbehinds such as (?<![^\n])
// see the bytes before it, while ^ still means offset 0 only.
template <class Replacement>
std::string replace_all(int number, std::string_view text, Replacement replacement) {
  std::string out;
  std::size_t piece = 0;
  GameRuleMatch match = find_game_rule(number, text, 0);
  while (match.matched) {
    const auto [start, end] = match.groups[0];
    // An empty match would leave piece unchanged and find the same match again forever, so it is
    // refused. The replacing rules are written never to match the empty string.
    if (start == end) throw std::logic_error("Empty game replacement");
    out.append(text.substr(piece, start - piece));
    replacement(out, match);
    piece = end;
    match = find_game_rule(number, text, piece);
  }
  out.append(text.substr(piece));
  return out;
}

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
// This is the C isspace set: space plus tab, newline, vertical tab, form feed and carriage return
// (bytes 9 to 13).
bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An offset past the end gives false instead of letting substr throw std::out_of_range.
bool starts_with_at(std::string_view text, std::size_t at, std::string_view prefix) {
  return at <= text.size() && text.substr(at).starts_with(prefix);
}

// Finds "SAY:" only at the start of a line after the first, returning the offset of its '\n';
// callers add 5 to reach the speech. A text that opens with "SAY:" gives npos.
std::size_t first_say_line(std::string_view text) {
  return text.size() < 5 ? std::string_view::npos : text.find("\nSAY:");
}

// Blank-only lines are passed over; returns the start of the next line with something on it, or npos
// when the text ends first.
std::size_t next_filled_line(std::string_view text, std::size_t line_end) {
  // line_end is the '\n' that ends the current line. Example: in "A\n  \nB" with line_end 1, the
  // line at 2 holds only blanks, so the scan moves on and returns 5, the start of "B".
  std::size_t start = line_end + 1;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    for (std::size_t i = start; i < end; ++i) {
      if (!is_blank(text[i])) return start;
    }
    if (end == text.size()) return std::string_view::npos;
    start = end + 1;
  }
  return std::string_view::npos;
}

// floor stops the trimming from eating the "\nSAY:" prefix when the speech itself is empty.
void trim_trailing_white(std::string& out, std::size_t floor) {
  while (out.size() > floor && is_white(out.back())) out.pop_back();
}

// Removes trailing lines that are exactly "ACT:N:" or "ACT:N:-" after the speech that starts at a + 5.
std::string drop_trailing_no_actions(std::string out, std::size_t a) {
  // a is the '\n' before "SAY:", so floor is the first byte of the speech. Example:
  // "ACT:x\nSAY:hi\nACT:N:-\n" with a of 5 loses its last line and trailing newline, leaving
  // "ACT:x\nSAY:hi". The next pass finds the line break at a, which belongs to the speech line,
  // and stops.
  const std::size_t floor = a + 5;
  while (true) {
    std::size_t end = out.size();
    while (end > floor && is_white(out[end - 1])) --end;
    if (end == 0) return out;
    const std::size_t lf = out.rfind('\n', end - 1);
    // A last line break at or before a means only the speech line is left.
    if (lf == std::string::npos || lf <= a) return out;
    std::size_t line = lf + 1;
    while (line < end && is_blank(out[line])) ++line;
    const std::string_view last(out.data() + line, end - line);
    if (last != "ACT:N:" && last != "ACT:N:-") return out;
    out.resize(lf);
    trim_trailing_white(out, floor);
  }
}

// A replaced number or word must stand as a whole JSON value: at the start, after whitespace, or
// after '[', '{', ':' or ','.
bool neighbour_before_ok(std::string_view text, std::size_t at) {
  if (at == 0) return true;
  const char c = text[at - 1];
  return is_white(c) || c == '[' || c == '{' || c == ':' || c == ',';
}

// It must also be followed by the end, whitespace, ']', '}' or ','. Otherwise is_json_object_text
// rejects the whole text, as it does for "1x" or "NaNa".
bool neighbour_after_ok(std::string_view text, std::size_t end) {
  if (end >= text.size()) return true;
  const char c = text[end];
  return is_white(c) || c == ']' || c == '}' || c == ',';
}

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// Checks against the table itself, so it answers without compiling any pattern.
std::string_view game_rule_pattern(int number) {
  if (number < 0 || number >= game_rule_count) throw std::out_of_range("Game rule number out of range");
  return rule_table[static_cast<std::size_t>(number)].pattern;
}

bool game_rule_caseless(int number) {
  if (number < 0 || number >= game_rule_count) throw std::out_of_range("Game rule number out of range");
  return rule_table[static_cast<std::size_t>(number)].caseless;
}

// Throws before any match when the number is out of range; the first call also compiles the whole
// set.
GameRuleMatch find_game_rule(int number, std::string_view subject, std::size_t start) {
  const std::vector<Code>& compiled = rules();
  if (number < 0 || static_cast<std::size_t>(number) >= compiled.size()) {
    throw std::out_of_range("Game rule number out of range");
  }
  pcre2_match_data* data = thread_match_data();
  static const char empty[] = "";
  // An empty string_view may carry a null data pointer, so a static empty array is passed instead
  // and pcre2_match always gets a real address.
  const char* bytes = subject.empty() ? empty : subject.data();
  const int result = pcre2_match(compiled[static_cast<std::size_t>(number)].get(), reinterpret_cast<PCRE2_SPTR>(bytes),
                                 subject.size(), start, 0, data, nullptr);
  GameRuleMatch match;
  if (result == PCRE2_ERROR_NOMATCH) return match;
  // A result of 0 means the match data had too few pairs, and a negative result is a PCRE2 error;
  // both throw.
  if (result < 1) throw std::runtime_error("Game rule match failed");
  match.matched = true;
  const PCRE2_SIZE* vector = pcre2_get_ovector_pointer(data);
  // result is one more than the highest group that was set, so at most the whole match and groups
  // 1 to 3 are copied. Unset groups keep (0, 0).
  for (int i = 0; i < result && i < 4; ++i) {
    if (vector[2 * i] == PCRE2_UNSET) continue;
    match.groups[static_cast<std::size_t>(i)] = {vector[2 * i], vector[2 * i + 1]};
  }
  return match;
}

// Example: "\nACT:a:-  \n\nACT:b:-\n" gives "", "ACT:a:-" and "ACT:b:-". Rule 19's lookbehind
// makes each separator begin at the first blank after text, and the empty remainder after the
// final separator is dropped.
std::vector<std::string_view> split_action_lines(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t piece = 0;
  GameRuleMatch match = find_game_rule(19, text, 0);
  while (match.matched) {
    const auto [start, end] = match.groups[0];
    pieces.push_back(text.substr(piece, start - piece));
    piece = end;
    match = find_game_rule(19, text, piece);
  }
  if (piece < text.size()) pieces.push_back(text.substr(piece));
  return pieces;
}

// Works only on rule 0 matches. Group 1, the line start, is copied; then group 2 is walked byte by
// byte, tracking whether the walk is inside a JSON string (with backslash escapes) and how deep it
// is in braces. Only a ';' outside strings at depth 0 becomes '\n'. Example:
// ACT:a:-;ACT:b:o1:{"k":";"} becomes two lines, with the quoted ';' kept.
std::string split_action_list(std::string_view text) {
  return replace_all(0, text, [text](std::string& out, const GameRuleMatch& match) {
    out.append(group(text, match, 1));
    bool in_string = false;
    bool escaped = false;
    int depth = 0;
    for (const char c : group(text, match, 2)) {
      if (in_string) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = false;
        }
        out.push_back(c);
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{') {
        ++depth;
      } else if (c == '}') {
        --depth;
      } else if (c == ';' && depth == 0) {
        out.push_back('\n');
        continue;
      }
      out.push_back(c);
    }
  });
}

// Groups missing from a rule read as empty views. Rule 8's second group is the empty (), so its
// case appends the action and a line break and drops the blanks; the following ACT: or SAY: sits
// in a lookahead and stays in the text. Rule 2's case puts "\nACT:N:-" after the token, ahead of
// the kept "\nSAY:".
void game_rule_replacement(int number, std::string_view subject, const GameRuleMatch& match, std::string& out) {
  const std::string_view g1 = group(subject, match, 1);
  const std::string_view g2 = group(subject, match, 2);
  switch (number) {
    case 2:
      out.append(g1).append("\nACT:N:-");
      break;
    case 3:
      out.append(g1);
      break;
    case 5:
      out.append("\nACT:N:-");
      break;
    case 6:
      out.append(g1).append("ACT:");
      break;
    case 7:
      out.append(g1).append("ACT:").append(g2);
      break;
    case 8:
      out.append(g1).append("\n").append(g2);
      break;
    case 9:
      out.append(g1).append(g2);
      break;
    default:  // 4, 10 and anything else: removed
      break;
  }
}

// Each rule runs on the output of the one before, so an earlier repair can create or remove text
// that a later rule matches. Example for the final step: "SAY:\nSAY: hi" has two speech lines and
// the first is empty, so rule 24 removes it and leaves "\nSAY: hi".
std::string apply_game_rules(std::string_view input) {
  std::string text(input);
  if (text.find(';') != std::string::npos) text = split_action_list(text);
  for (int number = 2; number <= 10; ++number) {
    // text is moved into subject so replace_all can read a stable copy while its result is
    // assigned back to text. The lambda holds a reference to subject, which outlives the call.
    const std::string subject = std::move(text);
    text = replace_all(number, subject, [&subject, number](std::string& out, const GameRuleMatch& match) {
      game_rule_replacement(number, subject, match, out);
    });
  }
  std::vector<GameRuleMatch> speech_lines;
  std::size_t from = 0;
  // Collecting stops at three because only exactly two speech lines lead to the cleanup.
  while (speech_lines.size() < 3) {
    const GameRuleMatch match = find_game_rule(21, text, from);
    if (!match.matched) break;
    speech_lines.push_back(match);
    // Rule 21 stops before the line's '\n', so the next search can use that '\n' to begin the next
    // speech line.
    from = match.groups[0].second;
  }
  if (speech_lines.size() == 2 && matches(22, group(text, speech_lines[0], 0)) &&
      matches(23, group(text, speech_lines[1], 0))) {
    // An empty replacement deletes every match of rule 24.
    text = replace_all(24, text, [](std::string&, const GameRuleMatch&) {});
  }
  return text;
}

// At a word start, "ACT" followed by a run of separators (space, tab, ':' or '_'), one ASCII
// letter, a second run and then a non-space byte is rewritten to "ACT:<letter>:", and copying
// resumes at that byte. A line already written with exactly one ':' in each place is copied
// unchanged. Example: "ACT _ N : player" becomes "ACT:N:player"; "ACTION" and "ACT:Nx:-" stay as
// they are, since no separator follows ACT or the letter.
std::string normalize_act_prefixes(std::string_view text) {
  auto separator = [](char c) { return c == ' ' || c == ':' || c == '_' || c == '\t'; };
  std::string out;
  out.reserve(text.size());
  std::size_t j = 0;
  while (j < text.size()) {
    const bool word_start = j == 0 || text[j - 1] == '\t' || text[j - 1] == '\n' || text[j - 1] == ' ';
    if (word_start && starts_with_at(text, j, "ACT")) {
      std::size_t k = j + 3;
      std::size_t first_run = 0;
      bool first_colon = false;
      for (; k < text.size() && separator(text[k]); ++k, ++first_run) first_colon = text[k] == ':';
      if (first_run >= 1 && k < text.size() && is_ascii_letter(text[k])) {
        const char letter = text[k];
        std::size_t i = k + 1;
        std::size_t second_run = 0;
        bool second_colon = false;
        for (; i < text.size() && separator(text[i]); ++i, ++second_run) second_colon = text[i] == ':';
        if (second_run >= 1 && i < text.size() && !is_c_space(text[i])) {
          // first_colon and second_colon record whether the last byte of each run is ':', so with
          // a run length of 1 they mean the run is exactly ":".
          const bool canonical = first_run == 1 && first_colon && second_run == 1 && second_colon;
          if (!canonical) {
            out.append("ACT:").push_back(letter);
            out.push_back(':');
            j = i;
            continue;
          }
        }
      }
    }
    out.push_back(text[j]);
    ++j;
  }
  return out;
}

// Mode 2 first drops a speaker label at the start of the speech with rule 15. After the common
// repairs it moves action lines found after the speech (rule 16) ahead of it. Example:
// "ACT:a:-\nSAY:hi\nACT:b:o1" becomes "ACT:a:-\nACT:b:o1\nSAY:hi"; the empty piece before the
// first separator, and any piece not matching rule 18, are dropped.
std::string rewrite_game_reply(std::string_view text, int mode) {
  if (mode == 0) return std::string(text);
  std::string t = normalize_act_prefixes(text);
  if (mode == 2) {
    const std::string subject = std::move(t);
    t = replace_all(15, subject,
                    [&subject](std::string& out, const GameRuleMatch& match) { out.append(group(subject, match, 1)); });
  }
  t = apply_game_rules(t);
  if (mode == 2) {
    const std::size_t s = first_say_line(t);
    if (s != std::string::npos && matches(16, t)) {
      const std::string_view tail = std::string_view(t).substr(s + 5);
      const GameRuleMatch moved = find_game_rule(17, tail, 0);
      if (moved.matched) {
        // m is the offset in tail of the '\n' that opens the first trailing action line, so
        // tail.substr(0, m) is the speech alone.
        const std::size_t m = moved.groups[0].first;
        std::string head = t.substr(0, s);
        for (const std::string_view piece : split_action_lines(tail.substr(m))) {
          if (matches(18, piece)) head.append("\n").append(piece);
        }
        head.append("\nSAY:").append(tail.substr(0, m));
        return head;
      }
    }
  }
  return t;
}

// A speech line, when present, is checked first. The text after its "SAY:" up to the end must hold
// no action, second label or special token (rule 12); it is then cut off, so only the part before
// it is parsed as actions. A reply with no action line at all is rejected.
bool game_reply_rejected(std::string_view text) {
  std::string t = apply_game_rules(normalize_act_prefixes(text));
  const std::size_t s = first_say_line(t);
  if (s != std::string::npos && matches(11, t)) {
    if (matches(12, std::string_view(t).substr(s + 5))) return true;
    t.resize(s);
  }
  const GameRuleMatch first_action = find_game_rule(13, t, 0);
  if (!first_action.matched) return true;
  // Actions are read from the first ACT: line to the end of the cut text.
  const std::string body = strip_native_rule_13(std::string_view(t).substr(first_action.groups[0].first));
  const std::vector<std::string_view> pieces = split_action_lines(body);
  // Between one and eight action lines are accepted.
  if (pieces.empty() || pieces.size() > 8) return true;
  for (const std::string_view piece : pieces) {
    const GameRuleMatch line = find_game_rule(14, piece, 0);
    // Rule 14 is anchored at both ends, so the whole piece must be one action line.
    if (!line.matched) return true;
    const std::string_view code = group(piece, line, 1);
    const std::string_view target = group(piece, line, 2);
    const std::string_view argument = group(piece, line, 3);
    if (code.size() > action_alphabet.size()) return true;
    if (!code.empty() && action_alphabet.find(code) == std::string_view::npos) return true;
    // N and C must be the only action line and must target "-": "ACT:N:-" alone passes, while
    // "ACT:N:-\nACT:h:o1" is rejected.
    if ((code == "N" || code == "C") && (pieces.size() != 1 || target != "-")) return true;
    if (!argument.empty() && !is_json_object_text(argument)) return true;
  }
  return false;
}

// Builds a copy in which each JavaScript-only value outside strings becomes 0: NaN, Infinity,
// -Infinity, or a rule 20 number such as 0x1F, 007 or 1. Then nlohmann::json::accept judges the
// copy, which must be one complete value; since the text opens with '{', that value is an object.
// Example: {"a":0x10,"b":NaN} is checked as {"a":0,"b":0} and passes.
bool is_json_object_text(std::string_view text) {
  if (text.empty() || text.front() != '{') return false;
  static constexpr std::string_view words[] = {"-Infinity", "Infinity", "NaN"};
  std::string clean;
  clean.reserve(text.size());
  bool in_string = false;
  bool escaped = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (in_string) {
      if (escaped && c == 'u' && i + 4 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]) &&
          is_hex(text[i + 3]) && is_hex(text[i + 4])) {
        clean.append("u0000");
        i += 5;
        escaped = false;
        continue;
      }
    } else {
      bool replaced = false;
      for (const std::string_view word : words) {
        if (!starts_with_at(text, i, word)) continue;
        if (!neighbour_before_ok(text, i) || !neighbour_after_ok(text, i + word.size())) return false;
        clean.push_back('0');
        i += word.size();
        replaced = true;
        break;
      }
      if (replaced) continue;
      // Rule 20 is searched from i and used only when its match begins at i. A '-' or digit that
      // starts no number is copied as it is.
      if (c == '-' || is_digit(c)) {
        const GameRuleMatch number = find_game_rule(20, text, i);
        if (number.matched && number.groups[0].first == i) {
          const std::size_t end = number.groups[0].second;
          if (!neighbour_before_ok(text, i) || !neighbour_after_ok(text, end)) return false;
          clean.push_back('0');
          i = end;
          continue;
        }
      }
    }
    // String state is tracked on the original bytes, so digits and words inside a quoted key or
    // value are never replaced.
    if (!in_string) {
      if (c == '"') in_string = true;
    } else if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      in_string = false;
    }
    clean.push_back(c);
    ++i;
  }
  return nlohmann::json::accept(clean);
}

// Skips leading whitespace and an optional leading delivery token, taken as three bytes. A text
// that does not then open with "ACT:" comes back unchanged, and one that already has a "\nSAY:"
// line only loses its trailing no-action lines.
std::string repair_say_line(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t p = 0;
  while (p < n && is_white(text[p])) ++p;
  if (delivery_token_at(text, p)) {
    p += 3;
    while (p < n && is_white(text[p])) ++p;
  }
  if (n - p < 4 || !starts_with_at(text, p, "ACT:")) return std::string(text);

  if (const std::size_t say = text.find("\nSAY:"); say != std::string_view::npos) {
    return drop_trailing_no_actions(std::string(text), say);
  }

  // Walks the action lines. A "SAY:" after a blank inside an action line splits it there: "ACT:N:-
  // SAY: hi" becomes "ACT:N:-\nSAY: hi". Otherwise the next filled line is taken as another action
  // line or judged as the speech.
  while (true) {
    std::size_t e = text.find('\n', p);
    if (e == std::string_view::npos) e = n;
    if (e - p >= 5) {
      for (std::size_t j = p + 1; j + 4 <= e; ++j) {
        if (!is_blank(text[j - 1]) || !starts_with_at(text, j, "SAY:")) continue;
        std::size_t a = j;
        while (a > p && is_blank(text[a - 1])) --a;
        std::string out(text.substr(0, a));
        out.append("\nSAY:").append(text.substr(j + 4));
        return drop_trailing_no_actions(std::move(out), a);
      }
    }
    // Reaching the last line without finding speech leaves the text unchanged.
    if (e == n) return std::string(text);
    const std::size_t next = next_filled_line(text, e);
    if (next == std::string_view::npos) return std::string(text);
    std::size_t q = next;
    while (q < n && is_blank(text[q])) ++q;
    if (starts_with_at(text, q, "ACT:")) {
      p = q;
      continue;
    }
    // The speech line: only one that opens with a delivery token joins the actions.
    if (!delivery_token_at(text, q)) return std::string(text);
    std::size_t r = q + 3;
    while (r < n && is_blank(text[r])) ++r;
    std::size_t r_end = text.find('\n', r);
    if (r_end == std::string_view::npos) r_end = n;
    const std::string_view rest = text.substr(r, r_end - r);
    if (rest.empty() || rest.front() == ':') return std::string(text);
    // Compares as many of the first four bytes as exist, so a speech of "SA" or "ACT" is refused.
    // "Sam says" passes this test and the next, since the 'a' after the code letter 'S' is neither
    // ':' nor '='.
    const std::size_t head = rest.size() < 4 ? rest.size() : 4;
    if (rest.substr(0, head) == std::string_view("ACT:").substr(0, head) ||
        rest.substr(0, head) == std::string_view("SAY:").substr(0, head)) {
      return std::string(text);
    }
    if (code_letters.find(rest.front()) != std::string_view::npos &&
        (rest.size() == 1 || rest[1] == ':' || rest[1] == '=')) {
      return std::string(text);
    }
    // Lines between the last action line and the speech line are dropped:
    // "ACT:h:o1\n\n<token>hello" becomes "ACT:h:o1\nSAY:<token>hello", with the token kept in the
    // speech.
    std::string out(text.substr(0, e));
    out.append("\nSAY:").append(text.substr(q));
    return drop_trailing_no_actions(std::move(out), e);
  }
}

}  // namespace pimlet::llama
