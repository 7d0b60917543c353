/*
 * Holds the text rules that prepare a spoken office order, plus the helpers that apply them.
 * normalise_instruction runs a fixed pipeline: lower-case, straighten apostrophes and trim; strip
 * closing marks and a trailing please; collapse spaces; drop address words; rewrite -ing verbs;
 * drop corrections; note and strip urgency; then expand short forms into full movement orders.
 * parse_conditional_wait separately splits "wait until X passes, then Y" into subject, event and
 * follow-up. Each named rule is a function-local static compiled on first use, and hide_phrase is
 * shared text spliced into both hide rules.
 */
#include "game/scenes/office/instruction_rules.h"

#include <stdexcept>

#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game::office {
namespace {

using js_text::Rule;

// Uses only non-capturing groups, so splicing it in leaves the group numbers of the surrounding
// rule unchanged.
constexpr std::u16string_view hide_phrase =
    u"(?:hide(?: there)?(?: (?:under|underneath|beneath) (?:the|a|your|its|that) (?:desk|workstation))?|hiding|"
    u"duck(?: down)?|get down|(?:stay|keep|remain) (?:hidden|low|out of (?:sight|view))|(?:get )?out of "
    u"(?:sight|view)|keep your head down|get (?:under|underneath|beneath) (?:the|a|your|its|that) "
    u"(?:desk|workstation))";

Rule compile(std::u16string_view source, bool caseless = false) { return Rule::from_js(source, caseless); }

// Produces head, then the hide phrase, then tail as one rule, compiled case-sensitive.
Rule joined(std::u16string_view head, std::u16string_view tail) {
  std::u16string source(head);
  source += hide_phrase;
  source += tail;
  return compile(source);
}

void remove_first(std::u16string& text, const Rule& rule) { replace_first_in_place(text, rule, u""); }

// The text becomes the group's text when the rule matches; true when it did.
bool keep_group(std::u16string& text, const Rule& rule, std::size_t group) {
  const js_text::Match found = rule.exec(text, 0);
  if (!found.matched) return false;
  text = std::u16string(found.group(text, group));
  return true;
}

}  // namespace

const std::u16string_view office_hide_phrase = hide_phrase;

// Caseless and repeated, so a stack of openers such as "okay pimlet, could you please " is removed
// in one match.
const Rule& office_address_prefix() {
  static const Rule rule = compile(
      u"^(?:(?:okay|ok|dude|pimlet|quib(?:dog)?|please|now)[, ]+|(?:would you mind |(?:can|could|will|would) you )"
      u"(?:please )?|i (?:want|need) you to |you (?:have|need) to )+",
      true);
  return rule;
}

const Rule& office_urgency_suffix() {
  // Removes one or more trailing urgency words with optional commas, e.g. "go left, now quickly"
  // becomes "go left".
  static const Rule rule = compile(u"(?:,?\\s+(?:right now|now|quickly|hurry))+$");
  return rule;
}

const Rule& office_hide_tail() {
  // Needs a joining word before the hide phrase at the end, e.g. " and then duck"; movement uses
  // it to detect and strip a trailing hide.
  static const Rule rule = joined(u" (?:and(?: then)?|then|to) ", u"$");
  return rule;
}

const Rule& office_hide_clause() {
  // Also accepts the start of the text or a punctuation break before the hide phrase.
  static const Rule rule = joined(u"(?:^|[.,;]\\s*| (?:and(?: then)?|then|to) )", u"$");
  return rule;
}

const Rule& office_wait_address_prefix() {
  static const Rule rule = compile(u"^(?:(?:okay|ok|pimlet|please)[, ]+)+", true);
  return rule;
}

const Rule& office_wait_request_prefix() {
  static const Rule rule = compile(u"^(?:can|could|would|will) you (?:please )?", true);
  return rule;
}

// Group 1 is the subject, 2 the event, 3 the optional follow-up: "wait until the patrol passes,
// then go to 2b" gives "patrol", "passes" and "go to 2b".
const Rule& office_conditional_wait() {
  static const Rule rule = compile(
      u"^(?:please )?(?:wait (?:here )?until|stay hidden until|hold (?:position )?until|when|once|after|if) "
      u"(?:the |that )?(paired patrol|patrol|pair|desk inspector|inspector|robots|officers|robot|officer|they|he|it|"
      u"animal control|robot [123]) (?:has |have |is |are )?(passes|pass|passed|leaves|leave|gone|clear|"
      u"moves? (?:away|past)|out of the way)(?:[, ]+(?:and )?(?:then )?(.+))?$",
      true);
  return rule;
}

const Rule& office_spoken_number() {
  static const Rule rule = compile(u"\\b(one|two|three|four)\\b");
  return rule;
}

const Rule& office_spoken_letter() {
  // There is no spoken form for "a", so that letter passes through as written; "two see" becomes
  // "2 c" after both maps.
  static const Rule rule = compile(u"\\b(bee|see|dee)\\b");
  return rule;
}

const WordMap& number_words() {
  static const WordMap map = {{u"one", u"1"}, {u"two", u"2"}, {u"three", u"3"}, {u"four", u"4"}};
  return map;
}

const WordMap& letter_words() {
  static const WordMap map = {{u"bee", u"b"}, {u"see", u"c"}, {u"dee", u"d"}};
  return map;
}

// Without this, "don't move" typed with a curly apostrophe would miss the rules written with a
// straight one.
std::u16string straighten_apostrophes(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& unit : out) {
    if (unit == u'\u2019') unit = u'\'';
  }
  return out;
}

// Group 0 spans the whole match, so only that span is replaced.
void replace_first_in_place(std::u16string& text, const Rule& rule, std::u16string_view replacement) {
  const js_text::Match found = rule.exec(text, 0);
  if (!found.matched) return;
  const auto [start, end] = found.groups[0];
  text.replace(start, end - start, replacement);
}

// Copies the text between matches and the mapped word for each match; with no match at all the
// input comes back unchanged. For an empty match, the character at its position is copied and the
// position steps past it, so the loop cannot stall on the same spot.
std::u16string replace_by_word_map(std::u16string_view text, const Rule& rule, const WordMap& map) {
  std::u16string out;
  std::size_t position = 0;
  while (true) {
    const js_text::Match found = rule.match(text, position);
    if (!found.matched) {
      if (position == 0) return std::u16string(text);
      if (position < text.size()) out += text.substr(position);
      break;
    }
    const auto [start, end] = found.groups[0];
    out += text.substr(position, start - position);
    const auto entry = map.find(found.group(text, 1));
    if (entry == map.end()) throw std::out_of_range("replace_by_word_map: a word outside the map");
    out += entry->second;
    position = end;
    if (start == end) {
      if (start < text.size()) out += text[start];
      position = start + 1;
    }
    if (position > text.size()) break;
  }
  return out;
}

// A run of address words is removed first, then one request prefix, so "ok, could you wait until
// he passes" reaches the rule as "wait until he passes".
std::optional<ConditionalWait> parse_conditional_wait(std::u16string_view text) {
  std::u16string copy(text);
  remove_first(copy, office_wait_address_prefix());
  remove_first(copy, office_wait_request_prefix());
  const js_text::Match found = office_conditional_wait().exec(copy, 0);
  if (!found.matched) return std::nullopt;
  ConditionalWait wait{std::u16string(found.group(copy, 1)), std::u16string(found.group(copy, 2)), std::nullopt};
  // The follow-up is set only when group 3 took part; otherwise it stays empty.
  if (found.groups[3].first != js_text::Match::unset) wait.then = std::u16string(found.group(copy, 3));
  return wait;
}

NormalisedInstruction normalise_instruction(std::u16string_view clause) {
  static const Rule closing_marks = compile(u"[.!?]+$");
  static const Rule closing_please = compile(u",?\\s+please$");
  static const Rule spaces = compile(u"\\s+");
  static const Rule moving = compile(u"^moving ");
  static const Rule going = compile(u"^going ");
  static const Rule hiding = compile(u"^hiding ");
  // The lookahead keeps the order itself, so "no, go left" becomes "go left".
  static const Rule correction =
      compile(u"^(?:no|actually)[, ]+(?=(?:go|walk|run|move|head|right|left|forward|back|[1-4][a-d])\\b)");
  // Keeps only the direction phrase, e.g. "go left instead" becomes "go left".
  static const Rule direction_instead =
      compile(u"^((?:(?:go|walk|run|move|head) )?(?:right|left|forwards?|backwards?|back|ahead)) instead$");
  static const Rule urgency = compile(u"\\b(?:now|quickly|hurry)\\b");
  static const Rule commas = compile(u",\\s*");
  static const Rule bare_move = compile(u"^(?:go|run|move)$");
  static const Rule repeated = compile(u"^(hide|stop|wait|freeze)(?:\\s+\\1)+$");
  static const Rule bare_code = compile(u"^((?:cubicle |desk )?[1-4][a-d])(?: (go|run|walk)(?: there)?(?: now)?)?$");
  static const Rule bare_direction = compile(u"^(?:right|left|forwards?|backwards?|back|ahead)$");

  NormalisedInstruction result;
  std::u16string& text = result.text;
  text = js_text::trim(straighten_apostrophes(js_text::lower(clause)));
  remove_first(text, closing_marks);
  remove_first(text, closing_please);
  text = js_text::replace_all_text(text, spaces, u" ");
  remove_first(text, office_address_prefix());
  replace_first_in_place(text, moving, u"move ");
  replace_first_in_place(text, going, u"go ");
  replace_first_in_place(text, hiding, u"hide ");
  remove_first(text, correction);
  keep_group(text, direction_instead, 1);
  // Urgency is tested anywhere in the text before the suffix is stripped, so "go left now" and
  // "quickly go left" are both urgent, though only the trailing word is removed.
  result.urgent = urgency.test(text);
  remove_first(text, office_urgency_suffix());
  text = js_text::replace_all_text(text, commas, u" ");
  // A bare verb said urgently becomes "go next", which movement reads as the next cubicle; "go
  // now" ends up this way.
  if (result.urgent && bare_move.test(text)) text += u" next";
  // A repeated single command folds to one word, e.g. "hide hide hide" becomes "hide".
  keep_group(text, repeated, 1);
  // A bare code becomes a full order: "3c" gives "go to 3c", and "cubicle 2a run there" gives "run
  // to cubicle 2a".
  if (const js_text::Match code = bare_code.exec(text, 0); code.matched) {
    const std::u16string place(code.group(text, 1));
    const std::u16string verb =
        code.groups[2].first == js_text::Match::unset ? u"go" : std::u16string(code.group(text, 2));
    text = verb + u" to " + place;
  }
  // A lone direction gets a verb, e.g. "left" becomes "go left".
  if (bare_direction.test(text)) text.insert(0, u"go ");
  return result;
}

}  // namespace pimlet::game::office
