/*
 * Parses one spoken player command with a fixed set of JavaScript-syntax rules that are compiled
 * once and shared. strip_command_text normalises the words and removes the call name with an
 * optional "please", a trailing "please" and any leading fillers. It gives nothing when a negation
 * or condition word remains, and otherwise drops a "can you" opening. pick_up_object_text and
 * fetch_object_text start from that bare command, pull out the object phrase and refuse compound
 * phrases. words_name_entity and names_world_entity match a word list against entity names from
 * the snapshot.
 */
#include "game/actions/command_text.h"

#include <algorithm>

#include "game/actions/json_reads.h"
#include "game/actions/utterance_tokens.h"
#include "text/js_json.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

using js_text::Rule;

// Only the first match is removed, so a rule anchored with ^ or $ strips at most one stretch.
std::u16string remove_match(std::u16string_view text, const Rule& pattern) {
  return js_text::replace_first(text, pattern, u"");
}

// The rules are applied in a fixed order in strip_command_text: fillers are found only at the
// start once the call name and "please" are gone. For "pimlet please okay sit", the first rule
// takes "pimlet please " and the filler rule then takes "okay ".
struct CommandRules {
  Rule address_please = Rule::from_js(u"^(?:pimlet[, ]+)?(?:please )?", false);
  Rule trailing_please = Rule::from_js(u",? please$", false);
  Rule leading_filler =
      Rule::from_js(u"^(?:(?:no|nope|okay|ok|hey|dude|um|uh|so|now|well|alright|come on)[,!]*\\s+)+", false);
  // Any of these words anywhere in the command gives no command. The test runs after fillers are
  // removed, so "no, sit" still passes as "sit", while "sit unless you're tired" gives nothing.
  Rule negation_condition = Rule::from_js(u"\\b(?:don't|do not|not|unless|until|if|instead|no|actually)\\b", false);
  Rule can_you = Rule::from_js(u"^(?:can|could|would|will) you (?:please )?", false);
  // Group 1 holds the object of "pick up X" and group 2 that of "pick X up"; a match sets only one
  // of them.
  Rule pick_up = Rule::from_js(u"^(?:go (?:and )?)?pick (?:up (.+)|(.+) up)$", false);
  Rule compound_object = Rule::from_js(u"[.!?]|\\b(?:then|and|from)\\b", false);
  // The lazy group 1 leaves a trailing "back" or "back to me" outside the object. A bare "get"
  // counts only before "the", "this" or "that", so "get down" is no fetch.
  Rule fetch = Rule::from_js(
      u"^(?:(?:go (?:and )?)?(?:fetch|retrieve)|go (?:and )?get|get(?= (?:the|this|that) )|bring(?: me| back(?: to "
      u"me)?)?) (.+?)(?: back(?: to me)?)?$",
      false);
  // This rule is tested on the whole bare command, so "go get him" is refused even though the
  // fetch rule would take "him" as the object.
  Rule go_get_person = Rule::from_js(u"^go (?:and )?get (?:him|her|them)$", false);
  Rule again_object = Rule::from_js(u"^(?:again|once more)$", false);
  Rule trailing_again = Rule::from_js(u"(?: (?:again|once more|back(?: to me)?))+$", false);
};

// The function-local static is compiled on first use and shared by every later call.
const CommandRules& rules() {
  static const CommandRules compiled;
  return compiled;
}

std::u16string group_text(std::u16string_view text, const js_text::Match& match, std::size_t index) {
  return std::u16string(match.group(text, index));
}

// A group the match never entered keeps Match::unset as its start, which tells it apart from a
// group that matched empty text.
bool group_set(const js_text::Match& match, std::size_t index) {
  return match.groups[index].first != js_text::Match::unset;
}

}  // namespace

std::optional<std::u16string> strip_command_text(std::u16string_view text) {
  const CommandRules& r = rules();
  std::u16string command = normalize_utterance(text);
  command = remove_match(command, r.address_please);
  command = remove_match(command, r.trailing_please);
  command = remove_match(command, r.leading_filler);
  if (r.negation_condition.test(command)) return std::nullopt;
  return remove_match(command, r.can_you);
}

std::optional<std::u16string> pick_up_object_text(std::u16string_view text) {
  const CommandRules& r = rules();
  // A negated or conditional command becomes empty text, which no pick-up pattern matches.
  const std::u16string command = strip_command_text(text).value_or(u"");
  const js_text::Match match = r.pick_up.match(command, 0);
  if (!match.matched) return std::nullopt;
  std::u16string object = group_text(command, match, 1);
  // An empty group 1 means the "pick X up" form was used, so group 2 must be present and not
  // empty.
  if (object.empty()) {
    if (!group_set(match, 2)) return std::nullopt;
    object = group_text(command, match, 2);
    if (object.empty()) return std::nullopt;
  }
  // Punctuation or "then", "and" or "from" in the object marks more than one step or a source, as
  // in "pick up the ball and run".
  if (r.compound_object.test(object)) return std::nullopt;
  return object;
}

std::optional<std::u16string> fetch_object_text(std::u16string_view text) {
  const CommandRules& r = rules();
  const std::u16string command = strip_command_text(text).value_or(u"");
  const js_text::Match match = r.fetch.match(command, 0);
  if (!match.matched || r.go_get_person.test(command)) return std::nullopt;
  const std::u16string object = group_text(command, match, 1);
  if (r.compound_object.test(object)) return std::nullopt;
  // "fetch again" leaves "again" as the whole object, which is answered with the pronoun "it".
  if (r.again_object.test(object)) return u"it";
  // Repeated trailing words go as well: "bring the stick once more" gives "the stick".
  return remove_match(object, r.trailing_again);
}

bool words_name_entity(const std::vector<std::u16string>& words, const nlohmann::ordered_json& entity) {
  if (words.empty()) return false;
  const std::string name = json_string_or_empty(js_text::member(&entity, "name"));
  std::vector<std::u16string> tokens = utterance_tokens(js_text::to_utf16(name));
  if (entity_kind(&entity) == u"item" && has_tag(&entity, "ball")) tokens.push_back(u"ball");
  // Every word must be a name token, in any order and with repeats allowed. The empty list was
  // refused above because all_of would be true for it.
  return std::all_of(words.begin(), words.end(), [&](const std::u16string& word) {
    return std::find(tokens.begin(), tokens.end(), word) != tokens.end();
  });
}

bool names_world_entity(std::u16string_view text, const Snapshot& snapshot, std::u16string_view kind) {
  const std::vector<std::u16string> words = utterance_tokens(text);
  for (const Snapshot::Entry& entry : snapshot.entries) {
    // An empty kind lets every entry through.
    if (!kind.empty() && entity_kind(&entry.entity) != kind) continue;
    if (words_name_entity(words, entry.entity)) return true;
  }
  return false;
}

void set_go_to(std::optional<std::string>& action) { action = "go_to"; }

std::vector<PlannerCandidate>::iterator farmhouse_gap_target(std::vector<PlannerCandidate>::iterator first,
                                                             std::vector<PlannerCandidate>::iterator last) {
  // stable_partition keeps the relative order inside both parts; a missing or non-string id sends
  // a candidate to the back.
  return std::stable_partition(first, last, [](const PlannerCandidate& candidate) {
    const nlohmann::ordered_json* id = js_text::member(candidate.second, "id");
    return id != nullptr && id->is_string() && id->get_ref<const std::string&>() == "obj:farmhouse_gap";
  });
}

const js_text::Rule& plate_question_rule() {
  static const Rule compiled = Rule::from_js(u"^is there a plate (?:next to|near|beside) you$", false);
  return compiled;
}

const js_text::Rule& named_plate_rule() {
  // Group 1 leaves out the article.
  static const Rule compiled =
      Rule::from_js(u"\\b(?:the |a )?((?:moon|flame|wolf|counterweight) plate)\\b", false);
  return compiled;
}

}  // namespace pimlet::game
