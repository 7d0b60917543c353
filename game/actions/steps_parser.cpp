/*
 * Turns a player's short command into a bounded list of companion steps, or into nothing when any
 * part of it is not understood. parse_steps splits the text into sentences, first inserting a
 * break after a plate word that is directly followed by another "step on", "stand on" or "press".
 * It then parses a single sentence whole, or parses each sentence by recursing. parse_sentence
 * splits one sentence on "then" joints and hands each clause to parse_clause, which appends to a
 * shared step vector. A moved flag threads through the clauses of one sentence, so that a bare
 * plate name, or a clause starting "on ...", after a movement is read as another move.
 */
#include "game/actions/steps_parser.h"

#include <unordered_map>

#include "game/actions/action_catalog.h"
#include "game/actions/command_text.h"
#include "game/actions/json_reads.h"
#include "game/actions/utterance_tokens.h"
#include "text/js_json.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

using Json = nlohmann::ordered_json;
using js_text::Rule;

// Caps both the number of "then" clauses and the number of steps produced. A bring-from clause
// adds two steps, so five of them give ten steps and are rejected even though five clauses pass
// the clause check.
constexpr std::size_t kMaxSteps = 8;

// Every pattern is written in JavaScript regex syntax and compiled by js_text::Rule. The boolean
// second argument is chosen per rule and differs between them.
struct ParserRules {
  Rule sentence_break = Rule::from_js(u"[.!?]+\\s+(?=\\S)", false);
  Rule determiner_phrase = Rule::from_js(u"^(?:the|that|this) [a-z0-9]+(?:[ -][a-z0-9]+)*$", false);
  Rule i_threw_it = Rule::from_js(u"^i (?:just )?threw(?: it)?[.!?]*$", true);
  Rule correction = Rule::from_js(u"^\\s*(?:no|nope|actually|wait)\\b", true);
  Rule do_it_again = Rule::from_js(u"^(?:again|once more|do (?:it|that) again)$", false);
  Rule then = Rule::from_js(u",?\\s+(?:and\\s+)?then\\s+", false);
  Rule leading_and = Rule::from_js(u"^(?:and )", false);
  Rule bring_from = Rule::from_js(u"^(?:bring|give) me (.+) from (.+)$", false);
  Rule all_the = Rule::from_js(u"^(?:all )?(?:the )?", false);
  Rule lead_out = Rule::from_js(
      u"^(?:lead (?:the way|us|me) out(?: of here)?|take me out(?: of here)?|get (?:us|me) out of here|show me the "
      u"way out|find the way out)$",
      false);
  Rule go_there = Rule::from_js(u"^(?:go|walk|run) (?:over )?there$", false);
  Rule emote = Rule::from_js(u"^(?:stretch|shake|wag|lie down|bark)$", false);
  Rule go_to = Rule::from_js(u"^(?:go(?: stand)? (?:to|on)|step on|stand on|walk to|run to) (.+)$", false);
  Rule plate_word_end = Rule::from_js(u"\\b(?:plate|played|play)$", false);
  Rule step_on = Rule::from_js(u"^(?:step on|stand on)", false);
  Rule it_that = Rule::from_js(u"^(?:it|that)$", false);
  Rule verb_object = Rule::from_js(
      u"^(?:sniff|inspect|investigate|attack|chase|fetch|pick up|eat|use|pull|activate|press) (.+)$", false);
  Rule tell_inside = Rule::from_js(u" and tell me what is inside$", false);
  // Strips joining words and an optional movement verb from a sentence that failed on its own,
  // leaving the plate name in group 1.
  Rule plate_continuation = Rule::from_js(
      u"^(?:and |then |now |next )*(?:do |press |step on |stand on |go to )?(.+)$", false);
  // Used with "$1. " to keep the plate word and add a sentence break. For example, "step on the
  // moon plate step on the wolf plate" becomes "step on the moon plate. step on the wolf plate",
  // and each half is then parsed alone.
  Rule plate_break = Rule::from_js(u"\\b(plate|played|play)\\s*,?\\s+(?=(?:step on|stand on|press)\\s)", true);
  Rule bare_it = Rule::from_js(u"^(?:it|that|that thing|that item)$", false);
};

// A function-local static, so the rules are compiled once on the first call and every later call
// reuses them.
const ParserRules& rules() {
  static const ParserRules compiled;
  return compiled;
}

// Maps the verb matched by verb_object to a step name, and several verbs share one: "inspect"
// becomes "sniff", while "pull" and "activate" become "use". "press" is absent because
// parse_clause decides it separately.
const std::unordered_map<std::u16string, std::u16string>& verb_step_names() {
  static const std::unordered_map<std::u16string, std::u16string> names{
      {u"sniff", u"sniff"},   {u"inspect", u"sniff"}, {u"investigate", u"investigate"}, {u"attack", u"attack"},
      {u"chase", u"chase"},   {u"fetch", u"fetch"},   {u"pick up", u"pick_up"},         {u"eat", u"eat"},
      {u"use", u"use"},       {u"pull", u"use"},      {u"activate", u"use"},
  };
  return names;
}

// Maps spoken loot words to the singular type sent in lootTypes and itemTypes; for example,
// "coins" gives "gold".
const std::unordered_map<std::u16string, std::string>& loot_type_words() {
  static const std::unordered_map<std::u16string, std::string> words{
      {u"potion", "potion"}, {u"potions", "potion"}, {u"food", "food"},     {u"gold", "gold"},
      {u"coins", "gold"},    {u"weapons", "weapon"}, {u"armor", "armor"},   {u"scrolls", "scroll"},
  };
  return words;
}

// True only when the id resolves to an entity carrying the "plate" tag.
bool is_plate(const StepContext& context, const std::optional<std::string>& id) {
  return has_tag(find_entity_by_id(context, id), "plate");
}

// One clause of a sentence; false rejects the whole text.
bool parse_clause(std::u16string clause, const StepContext& context, std::vector<Step>& steps, bool& moved) {
  const ParserRules& r = rules();
  // A leading "and " left over by the split is dropped. After a movement, a leading "on " is
  // dropped too, so "then on the wolf plate" is read as "the wolf plate".
  clause = js_text::replace_first(clause, r.leading_and, u"");
  if (moved && clause.starts_with(u"on ")) clause.erase(0, 3);

  // The source must resolve to a container kind or to a corpse-tagged entity. For "bring me all
  // the potions from the chest", stripping "all the" leaves "potions", which gives a carried loot
  // of type "potion" followed by a give of all matches.
  if (const js_text::Match loot = r.bring_from.match(clause, 0); loot.matched) {
    const std::optional<std::string> source = resolve_referent(loot.group(clause, 2), context);
    const Json* entity = find_entity_by_id(context, source);
    if (!source || (entity_kind(entity) != u"container" && !has_tag(entity, "corpse"))) return false;
    const std::u16string item = js_text::replace_first(loot.group(clause, 1), r.all_the, u"");
    if (const auto type = loot_type_words().find(item); type != loot_type_words().end()) {
      steps.push_back(make_step(u"loot", source,
                                {{"lootMode", "types"}, {"lootTypes", type->second}, {"lootDisposition", "carry"}}));
      steps.push_back(make_step(u"give", std::nullopt, {{"itemTypes", type->second}, {"allMatches", true}}));
    } else if (item == u"everything" || item == u"all" || item == u"all items" || item == u"items") {
      steps.push_back(make_step(u"loot", source, {{"lootMode", "all"}, {"lootDisposition", "carry"}}));
      steps.push_back(make_step(u"give", std::nullopt, {{"allItems", true}}));
    } else {
      return false;
    }
    // Each non-movement step clears moved, so a later bare plate name is no longer taken as a
    // move.
    moved = false;
    return true;
  }

  if (const std::optional<std::u16string> object = pick_up_object_text(clause)) {
    const std::optional<std::string> item = resolve_referent(*object, context);
    if (entity_kind(find_entity_by_id(context, item)) != u"item") return false;
    steps.push_back(make_step(u"pick_up", item));
    moved = false;
    return true;
  }

  if (const std::optional<std::u16string> object = fetch_object_text(clause)) {
    steps.push_back(make_step(u"fetch", fetch_referent(*object, context)));
    moved = false;
    return true;
  }

  // The alias is looked up first, but the play-bow phrases are tested before it is used, so they
  // always become the two-second playbow animation. Animation and emote steps leave moved
  // unchanged.
  const std::optional<std::u16string> alias = actions::find_action_alias(clause);
  if (clause == u"play bow" || clause == u"do a play bow" || clause == u"let\u2019s play" || clause == u"let's play") {
    steps.push_back(make_step(u"animation", std::nullopt, {{"animationEvent", "playbow"}, {"durationMs", 2000}}));
    return true;
  }
  if (alias && !alias->empty()) {
    steps.push_back(make_step(*alias, std::nullopt));
    moved = false;
    return true;
  }

  // Leading out needs exactly one exit; with none or with several, the whole text is rejected
  // instead of guessing.
  if (r.lead_out.test(clause)) {
    const std::vector<std::string> exits = exit_keys(context);
    if (exits.size() != 1) return false;
    steps.push_back(make_step(u"lead", exits.front()));
    moved = true;
    return true;
  }

  if (r.go_there.test(clause)) {
    const std::optional<std::string> target = look_target_or_surface(context);
    if (!target) return false;
    // run is true only for the "run" verb, as in "run over there".
    steps.push_back(make_step(u"go", target, {{"run", clause.starts_with(u"run ")}}));
    moved = true;
    return true;
  }

  if (r.emote.test(clause)) {
    steps.push_back(make_step(u"emote", std::nullopt,
                              {{"emote", clause == u"lie down" ? std::string("lie") : js_text::to_utf8(clause)}}));
    return true;
  }

  // The place comes from an explicit go-to phrase. Right after a move, it can also come from a
  // clause ending in "plate", "play" or "played".
  std::optional<std::u16string> place;
  if (const js_text::Match go = r.go_to.match(clause, 0); go.matched) {
    place = std::u16string(go.group(clause, 1));
  } else if (moved && r.plate_word_end.test(clause)) {
    place = clause;
  }
  if (place) {
    // "step on it" or "stand on that" go to the plate under discussion; any other place resolves
    // as an ordinary referent.
    const std::optional<std::string> target =
        r.step_on.test(clause) && r.it_that.test(*place) ? discussed_plate(context) : resolve_referent(*place, context);
    if (!target) return false;
    steps.push_back(make_step(u"go", target, {{"run", clause.starts_with(u"run ")}}));
    moved = true;
    return true;
  }

  if (const js_text::Match verb_object = r.verb_object.match(clause, 0); verb_object.matched) {
    const std::u16string_view object_text = verb_object.group(clause, 1);
    // The verb is whatever precedes the object group. For "sniff the old chest", the object is
    // "the old chest" and the verb is "sniff". A trailing "and tell me what is inside" is cut from
    // the object before it is resolved.
    const std::u16string verb =
        js_text::trim(std::u16string_view(clause).substr(0, clause.size() - object_text.size()));
    const std::u16string object = js_text::replace_first(object_text, r.tell_inside, u"");
    const std::optional<std::string> target = resolve_referent(object, context);
    if (!target) return false;
    std::u16string name;
    // "press" becomes a go step on a plate, so the companion stands on it; on anything else it
    // becomes a use step.
    if (verb == u"press") {
      name = is_plate(context, target) ? u"go" : u"use";
    } else {
      name = verb_step_names().at(verb);
    }
    steps.push_back(make_step(name, target));
    moved = false;
    return true;
  }
  return false;
}

std::optional<std::vector<Step>> parse_sentence(std::u16string_view text, const StepContext& context) {
  const ParserRules& r = rules();
  // The cleaned command must be non-empty. "again" or "do it again" repeats a fetch of the last
  // fetched item, and fails when there is none.
  const std::optional<std::u16string> command = strip_command_text(text);
  if (!command || command->empty()) return std::nullopt;
  if (r.do_it_again.test(*command)) {
    const std::optional<std::string> item = last_fetched_item(context);
    if (!item) return std::nullopt;
    return std::vector<Step>{make_step(u"fetch", item)};
  }
  // moved starts false for each sentence, so a movement does not carry over into the next sentence
  // through this function.
  const std::vector<std::u16string> clauses = js_text::split(*command, r.then);
  if (clauses.size() > kMaxSteps) return std::nullopt;
  std::vector<Step> steps;
  bool moved = false;
  for (const std::u16string& clause : clauses) {
    if (!parse_clause(clause, context, steps, moved)) return std::nullopt;
  }
  // A sentence that yields no steps is treated as not understood.
  if (steps.empty() || steps.size() > kMaxSteps) return std::nullopt;
  return steps;
}

}  // namespace

// The target is stored as UTF-16 text, with "-" meaning no target.
Step make_step(std::u16string_view name, const std::optional<std::string>& id, nlohmann::ordered_json args) {
  return {std::u16string(name), id ? js_text::to_utf16(*id) : std::u16string(u"-"),
          args.is_object() ? std::move(args) : Json::object()};
}

namespace cinderlane {

std::optional<std::vector<Step>> parse_steps(std::u16string_view text, const StepContext& context) {
  const ParserRules& r = rules();
  const std::u16string rewritten = js_text::replace_all(text, r.plate_break, u"$1. ");
  std::vector<std::u16string> pieces;
  // Whitespace-only pieces are dropped before the pieces are counted.
  for (std::u16string& piece : js_text::split(rewritten, r.sentence_break)) {
    if (!js_text::trim_view(piece).empty()) pieces.push_back(std::move(piece));
  }
  if (pieces.size() < 2) return parse_sentence(rewritten, context);

  if (pieces.size() == 2) {
    const std::optional<std::u16string> object = fetch_object_text(pieces[0]);
    const std::u16string second = normalize_utterance(pieces[1]);
    if (object && r.bare_it.test(*object) && r.determiner_phrase.test(second)) {
      const std::optional<std::string> item = fetch_referent(second, context);
      if (entity_kind(find_entity_by_id(context, item)) == u"item") return std::vector<Step>{make_step(u"fetch", item)};
    }
    if (r.i_threw_it.test(js_text::trim_view(pieces[1]))) {
      std::optional<std::vector<Step>> first = parse_steps(pieces[0], context);
      if (first && first->size() == 1 && first->front().name == u"fetch") return first;
    }
  }

  // A later sentence opening with "no", "nope", "actually" or "wait" corrects an earlier one, so
  // the whole text is rejected.
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    if (r.correction.test(pieces[i])) return std::nullopt;
  }
  std::vector<Step> steps;
  std::size_t goes = 0;
  std::size_t plate_goes = 0;
  // Each sentence is parsed by recursion. A sentence that fails is accepted only after an earlier
  // plate move, and only as a plain walk to another plate, as in "step on the moon plate. the wolf
  // plate".
  for (const std::u16string& piece : pieces) {
    std::optional<std::vector<Step>> parsed = parse_steps(piece, context);
    if (!parsed) {
      if (plate_goes == 0) return std::nullopt;
      const std::u16string normal = normalize_utterance(piece);
      const js_text::Match rest = r.plate_continuation.match(normal, 0);
      const std::optional<std::string> plate =
          rest.matched ? resolve_referent(rest.group(normal, 1), context) : std::nullopt;
      if (!is_plate(context, plate)) return std::nullopt;
      parsed = std::vector<Step>{make_step(u"go", plate, {{"run", false}})};
    }
    for (Step& step : *parsed) {
      if (step.name == u"go") {
        ++goes;
        if (is_plate(context, js_text::to_utf8(step.target))) ++plate_goes;
      }
      steps.push_back(std::move(step));
    }
    // Checked after every sentence, so an overlong sequence is rejected as soon as it grows past
    // the cap.
    if (steps.size() > kMaxSteps) return std::nullopt;
  }
  // Two or more moves are allowed only when every one of them targets a plate. "go to the door. go
  // to the chest" is rejected, while a single go mixed with other steps passes.
  if (goes >= 2 && goes != plate_goes) return std::nullopt;
  return steps;
}

std::optional<std::vector<Step>> parse_utterance_steps(std::u16string_view text, const Snapshot& snapshot,
                                                       const nlohmann::json* last_action) {
  // Wraps the snapshot and the last action in a context whose third field is empty.
  return parse_steps(text, StepContext{&snapshot, last_action, std::nullopt});
}

}  // namespace cinderlane
}  // namespace pimlet::game
