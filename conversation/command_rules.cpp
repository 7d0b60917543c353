/*
 * Turns the human's words into a direct command using a fixed table of 34 entries: entries 0 to 20
 * are regex patterns and the rest are plain texts. normalize_command_text trims the words,
 * collapses white space and folds case. It then strips the first match of each noise rule 1 to 4,
 * in that order. command_from_words and answer_play_dead test the result against anchored
 * whole-string rules. All patterns are compiled once, on first use, by rules(), and every lookup
 * checks its number before indexing.
 */
#include "conversation/command_rules.h"

#include <array>
#include <stdexcept>
#include <vector>

#include "text/js_string.h"

namespace pimlet {

namespace {

// One table slot: the pattern or text, whether its rule matches without regard to case, and a role
// string that only describes the slot.
struct CommandEntry {
  const char* text;
  bool caseless;
  const char* role;
};

// The human's words reach rules 1 to 7 and 18 to 20 lower-cased, so those patterns are written in lower
// case; 15 reads the reply's own words and 17 a part of the human's, both caseless. The noise rules are
// removed with their first match, so none of them matches the empty string.
#define PIMLET_NEVER "(?!)"
// The array index is the rule or entry number used everywhere else. The always-failing lookahead
// fills the rule slots that have no pattern, so find on them reports no match instead of throwing.
const std::array<CommandEntry, command_rules::entry_count> entries = {{
    // 0
    {PIMLET_NEVER, false, "unused"},
    // 1
    {"^(?:(?:hey|hi|ok|okay|alright|now|come on|oh|so|well|um+|uh+)[,!.]? )+", false,
     "noise: interjections that open the words"},
    // 2
    {"^(?:pimlet|buddy|doggy|doggo|puppy|pup|boy)[,!.]? |,? (?:pimlet|buddy|doggy|doggo|puppy|pup|boy)(?=[ .!?]*$)",
     false, "noise: the companion addressed by name, at the start or the end"},
    // 3
    {"^(?:(?:can|could|would|will) you (?:please )?|please |i want you to |let's |lets )", false,
     "noise: the frame of a polite request"},
    // 4
    // A run of marks is matched only from its start, so a long run that does not end the words costs
    // one pass, not one per mark.
    {"(?:,? please[ .!?,]*|(?<![ .!?,])[ .!?,]+)$", false, "noise: a trailing please and end punctuation"},
    // 5
    {"^(?:stop(?: it| that| now| talking| barking)?|enough|that's enough|cut it out|be quiet|quiet|hush|shush|"
     "halt|never ?mind)$",
     false, "the words ask the companion to stop"},
    // 6
    {"^(?:roll over|do a roll|roll)$", false, "the words ask the companion to roll over"},
    // 7
    {"^(?:turn around|turn round|spin|spin around|do a spin|turn)$", false,
     "the words ask the companion to turn around"},
    // 8 .. 14
    {PIMLET_NEVER, false, "unused"},
    {PIMLET_NEVER, false, "unused"},
    {PIMLET_NEVER, false, "unused"},
    {PIMLET_NEVER, false, "unused"},
    {PIMLET_NEVER, false, "unused"},
    {PIMLET_NEVER, false, "unused"},
    {PIMLET_NEVER, false, "unused"},
    // 15
    {"\\b(?:no|nope|nah|not|never|won't|wont|don't|dont|can't|cant|cannot|refuse|rather not|later)\\b", true,
     "the reply's words refuse or put off: the plan is not repaired"},
    // 16
    {PIMLET_NEVER, true, "unused"},
    // 17
    {"\\b(?:no|not|never|don't|dont|do not|stop|quit)\\b", true, "a negation in the first part of the words"},
    // 18
    {"\\b(?:wander|roam|explore|stroll|look around|walk around|sniff around|have a look around|"
     "take a look around)\\b",
     false, "the words ask for a wander after moving"},
    // 19
    {"^(?:(?:go |go and |go to |time to )?(?:sleep|nap|snooze|bed|bedtime|take a nap|have a nap)"
     "(?: (?:in|inside) (?:your|the) castle)?|bedtime)$",
     false, "the words ask the companion to sleep"},
    // 20
    {"^(.+?)(?:,? and then|,? and|,? then|,) (.+)$", false,
     "the words in two parts: group 1 before the joining word, group 2 after it"},
    // 21
    {"bone:t0|bones:t0|ball:t1|toy:t1|bowl:t2|food:t2|kibble:t2|food bowl:t2|kibble bowl:t2|dinner:t2|water:t3|"
     "water bowl:t3|drink:t3|castle:t4|house:t4|home:t4|bed:t4|tree:t5|circle:t6|summoning circle:t6",
     false, "target aliases"},
    // 22
    {"none|nothing|around|here|there|me|you|human|user|screen|camera|ahead|away|somewhere|anywhere", false,
     "words that name no target for L and M"},
    // 23
    {"look at me", false, "the fixed phrase"},
    // 24 .. 33
    {"", false, "unused"},
    {"", false, "unused"},
    {"", false, "unused"},
    {"", false, "unused"},
    {"", false, "unused"},
    {"", false, "unused"},
    {"", false, "unused"},
    {"", false, "unused"},
    {"", false, "unused"},
    {"", false, "unused"},
}};
#undef PIMLET_NEVER

// Checked against entry_count (34), so texts 21 to 33 are reachable here even though find accepts
// only numbers below rule_count (21).
const CommandEntry& entry(int number) {
  if (number < 0 || number >= command_rules::entry_count) throw std::out_of_range("Command rule entry out of range");
  return entries[static_cast<std::size_t>(number)];
}

const std::vector<js_text::Rule>& rules() {
  // A function-local static, so the first caller compiles all 21 patterns and later callers share
  // them; the language runs this initialisation once, even across threads.
  static const std::vector<js_text::Rule> compiled = [] {
    std::vector<js_text::Rule> out;
    out.reserve(command_rules::rule_count);
    for (int number = 0; number < command_rules::rule_count; ++number) {
      // Each pattern goes through text(), so it is converted from UTF-8 to UTF-16 before
      // compiling, and it carries its entry's caseless flag.
      out.emplace_back(command_rules::text(number), entry(number).caseless, false);
    }
    return out;
  }();
  return compiled;
}

// Counted in UTF-16 units of the raw words, before trimming, so leading and trailing white space
// count toward the limit.
constexpr std::size_t input_limit = 65536;

// Only ASCII A to Z shift by 32 (for example 'H' 0x48 becomes 'h' 0x68), and U+212A becomes 'k';
// any other letter, such as 'É', is kept as it is.
char16_t fold_command_unit(char16_t unit) {
  if (unit >= u'A' && unit <= u'Z') return static_cast<char16_t>(unit + 32);
  if (unit == u'\u212a') return u'k';
  return unit;
}

// Erases only the first match, searching from offset 0. The text is taken by value and returned,
// so normalize_command_text can chain the rules by moving one string through them. An empty match
// throws logic_error, the case the table's comment rules out.
std::u16string remove_first(int rule, std::u16string text) {
  const js_text::Match match = command_rules::find(rule, text, 0);
  if (match.matched) {
    const auto [start, end] = match.groups[0];
    if (start == end) throw std::logic_error("Empty stream replacement");
    text.erase(start, end - start);
  }
  return text;
}

}  // namespace

namespace command_rules {

// Converts the entry afresh on every call; nothing is cached.
std::u16string text(int number) { return js_text::utf8_to_utf16(entry(number).text); }

bool caseless(int rule) {
  // Limited to rule numbers, so 21 to 33 throw here although entry would accept them.
  if (rule < 0 || rule >= rule_count) throw std::out_of_range("Command rule out of range");
  return entry(rule).caseless;
}

js_text::Match find(int rule, std::u16string_view view, std::size_t start) {
  // rules() runs before the range check, so even a bad number compiles the table first.
  const std::vector<js_text::Rule>& compiled = rules();
  if (rule < 0 || rule >= rule_count) throw std::out_of_range("Command rule out of range");
  return compiled[static_cast<std::size_t>(rule)].match(view, start);
}

// Reports only whether the rule matches somewhere from offset 0; rules 5 to 7 are anchored at both
// ends, which makes them whole-string tests.
bool matches(int rule, std::u16string_view view) { return find(rule, view, 0).matched; }

}  // namespace command_rules

std::u16string normalize_command_text(std::u16string_view words) {
  if (words.size() > input_limit) throw std::length_error("Action input limit exceeded");
  const std::u16string_view trimmed = js_text::trim_view(words);
  std::u16string text;
  text.reserve(trimmed.size());
  // A run of white space becomes one space, pushed only before the next kept unit; with the ends
  // already trimmed, the text never starts or ends with a space.
  bool in_space = false;
  for (char16_t unit : trimmed) {
    if (js_text::is_space(unit)) {
      in_space = true;
      continue;
    }
    if (in_space) text.push_back(u' ');
    in_space = false;
    text.push_back(fold_command_unit(unit));
  }
  // Each noise rule runs once, in order. For example, "hey pimlet, can you roll over please!"
  // loses "hey " to rule 1, then "pimlet, " to rule 2, then "can you " to rule 3, then " please!"
  // to rule 4, leaving "roll over".
  for (int rule = 1; rule <= 4; ++rule) text = remove_first(rule, std::move(text));
  return text;
}

std::optional<ReplyAction> command_from_words(std::u16string_view words) {
  const std::u16string text = normalize_command_text(words);
  // Tried in the order stop, roll over, turn around; "roll over" gives T, but "roll over now"
  // matches none of them and gives nothing.
  if (command_rules::matches(5, text)) return ReplyAction{u"C", std::nullopt};
  if (command_rules::matches(6, text)) return ReplyAction{u"T", std::nullopt};
  if (command_rules::matches(7, text)) return ReplyAction{u"A", std::nullopt};
  return std::nullopt;
}

std::optional<ReplyAction> answer_play_dead(std::u16string_view words, double trust, double fear, double irritation) {
  // Needs an exact match after normalising: "Please play dead!" loses "please " to rule 3 and "!"
  // to rule 4, so it passes.
  if (normalize_command_text(words) != u"play dead") return std::nullopt;
  // The bounds are inclusive: trust 0.6 with fear and irritation at 0.35 gives Y, while trust 0.59
  // gives N.
  const bool willing = trust >= 0.6 && fear <= 0.35 && irritation <= 0.35;
  return ReplyAction{willing ? u"Y" : u"N", std::nullopt};
}

}  // namespace pimlet
