/*
 * Scene rules for the farmhouse opening, item pickups and fetches, pressure plates and gaps, tried
 * in that order; the first that matches answers. Each rule matches the command text with regexes.
 * It then builds a go or fetch step itself, or hands the utterance to the steps parser and accepts
 * only a single step of the expected kind, or replies with a clarifying question. An empty
 * SceneAnswer still ends the scene rules, unlike nullopt. The gap rule gathers passages named
 * "gap", narrows them to the farmhouse or looked-at one, and picks the unique nearest.
 */
#include "game/scenes/cinderlane/farmhouse_items_plates_gaps_rules.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "game/actions/cinderlane_entities.h"
#include "game/actions/command_text.h"
#include "game/actions/json_reads.h"
#include "game/actions/steps_parser.h"
#include "game/world/planner_orderings.h"
#include "text/js_json.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game::cinderlane {

namespace {

using Json = nlohmann::ordered_json;
using js_text::Rule;

// An unplaced pickup or fetch that contains one of these words gets an empty answer instead of the
// ambiguity question.
const Rule spatial_preposition_rule =
    Rule::from_js(u"\\b(?:through|inside|into|behind|beside|under|within|in|next to)\\b", true);
// The word "bring" likewise makes an unplaced fetch end with an empty answer.
const Rule bring_word_rule = Rule::from_js(u"\\bbring\\b", true);
const Rule step_stand_on_rule = Rule::from_js(
    u"^(?:pimlet[, ]+)?(?:(?:can|could|would|will) you )?(?:please )?(?:step|stand) on .+?[.!?]*$", true);
// Each gap synonym is rewritten to "gap" before the gap command is matched. Example: "crawl
// through the crawl space" becomes "crawl through the gap".
const Rule gap_synonym_rule = Rule::from_js(
    u"\\b(?:crawl\\s?space|(?:opening|hole) in (?:the )?(?:metal |iron )?bars|(?:metal |iron )?bars entry|"
    u"(?:narrow )?(?:passage(?:way)?s?|openings?)|holes?|gaps)\\b",
    true);
const Rule casual_opener_rule = Rule::from_js(u"^(?:come on|hey dude|dude)[, ]+", true);
// Example: "i see a gap here, can you crawl through it?" is rewritten to "crawl through the gap",
// keeping the verb from group 1.
const Rule gap_here_question_rule = Rule::from_js(
    u"^(?:oh[, ]+)?(?:i see|there(?: is|'s)) (?:another|a|a new) gap (?:over )?here[,.!]\\s*(?:can|could) you "
    u"(go|walk|run|crawl|slip|squeeze) through(?: it)?[.!?]*$",
    true);
// The gap command form: a movement verb in group 1, an optional nearest-style or shape modifier,
// an optional farmhouse scope and an optional place phrase.
const Rule gap_command_rule = Rule::from_js(
    u"^(?:pimlet[, ]+)?(?:(?:can|could) you )?(?:please )?(go|walk|run|crawl|slip|squeeze) (?:to|through|into) "
    u"(?:the |a |this |that |these |those )?(?:(?:next|other|another|nearest|closest|nearby|low|narrow) )?gap"
    u"(?: (?:in|into|of) (?:the |this |that )?farmhouse(?: doorway)?)?"
    u"(?: near me| (?:over |right )?here|(?: that is)? (?:closest|nearest) to me| again)?[.!?]*$",
    true);
const Rule gap_word_rule = Rule::from_js(u"\\bgap\\b", true);

// Built on first use: these only ever run inside a planner call.
struct LaterRules {
  Rule want_you_to = Rule::from_js(u"^i want you to ", false);
  Rule farmhouse_entry = Rule::from_js(
      u"^(?:go|walk|run|crawl|slip|squeeze|head) (?:in|into|inside|through) (?:the |this |that )?farmhouse"
      u"(?: (?:and|to) (?:go )?(?:get|fetch|retrieve) (?:it|the (?:item|charm)|that (?:item|charm)))?$",
      false);
  Rule farmhouse_retrieve = Rule::from_js(
      u"^(?:go (?:and )?)?(?:get|fetch|retrieve|pick up) (?:it|(?:the |that |this )?(?:(?:warding )?charm|item)) "
      u"(?:from |through )?(?:inside|in) (?:the |this |that )?farmhouse$",
      false);
  Rule pointed_item_prefix = Rule::from_js(
      u"^(?:the )?(?:one|item|thing)(?: that)? i(?: am|'m) pointing at(?:[,.!;]+\\s*|\\s+)(?:please )?", false);
  // Group 1 is the plate phrase, which is later passed to the parser as "step on" plus that
  // phrase.
  Rule press_plate = Rule::from_js(u"^(?:press|step on|stand on) (.+?plate(?: next to you| near you| beside you)?)$", false);
  // A bare "go through it" gets the gap made explicit.
  Rule go_through = Rule::from_js(u"^(go|walk|run|crawl|slip|squeeze) through(?: it)?[.!?]*$", true);
  Rule farmhouse_word = Rule::from_js(u"\\bfarmhouse\\b", false);
  Rule nearest_word = Rule::from_js(u"\\b(?:nearest|closest|next|other|another)\\b", false);
};

const LaterRules& later_rules() {
  static const LaterRules rules;
  return rules;
}

// The farmhouse opening's id. It is the target of farmhouse entry and retrieval, and it is exempt
// from the already-through reply.
constexpr std::string_view farmhouse_gap_id = "obj:farmhouse_gap";

bool entity_id_is(const Json* entity, std::string_view id) {
  const Json* value = js_text::member(entity, "id");
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == id;
}

bool kind_is(const Json* entity, std::string_view kind) {
  const Json* value = js_text::member(entity, "kind");
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == kind;
}

SceneAnswer answer(CinderlanePlan plan) { return SceneAnswer{std::move(plan)}; }

// Builds a single go step with a run flag, and marks the intent with set_go_to.
SceneAnswer go_plan(const std::string& id, bool run, std::u16string_view reason) {
  std::vector<Step> steps;
  steps.push_back(make_step(u"go", id, Json{{"run", run}}));
  CinderlanePlan plan = steps_plan(std::move(steps), reason);
  set_go_to(plan.intent);
  return answer(std::move(plan));
}

std::optional<std::vector<Step>> parse(std::u16string_view text, const Snapshot& snapshot, const nlohmann::json* context) {
  return parse_utterance_steps(text, snapshot, context);
}

// Any parse result is accepted as it is; no result becomes a question listing the plates.
SceneAnswer plate_steps(std::optional<std::vector<Step>> steps, const Snapshot& snapshot) {
  if (steps) return answer(steps_plan(std::move(*steps), u"explicit plate movement"));
  return answer(reply_plan(which_plate_question(snapshot), u"ambiguous plate movement"));
}

// w is the command text without "i want you to", and p is w with any pointed-item prefix removed.
// So p != w means the player began with a pointing phrase.
std::optional<SceneAnswer> gap_rule(std::u16string_view w, std::u16string_view p, const Snapshot& snapshot) {
  const LaterRules& r = later_rules();
  std::u16string g = js_text::trim(js_text::replace_all(p, gap_synonym_rule, u"gap"));
  g = js_text::replace_first(g, casual_opener_rule, u"");
  g = js_text::replace_first(g, gap_here_question_rule, u"$1 through the gap");
  g = js_text::replace_first(g, r.go_through, u"$1 through the gap");
  const js_text::Match command = gap_command_rule.exec(g, 0);
  if (!command.matched) return std::nullopt;
  const bool farmhouse = r.farmhouse_word.test(g);

  // A pointing prefix, a look target that is an item, and no farmhouse word turn the passage
  // command into a fetch of that item.
  if (p != w && snapshot.look_target && !farmhouse) {
    for (const Snapshot::Entry& entry : snapshot.entries) {
      if (entry.id == *snapshot.look_target && kind_is(&entry.entity, "item")) {
        std::vector<Step> steps;
        steps.push_back(make_step(u"fetch", entry.id));
        return answer(steps_plan(std::move(steps), u"pointed item through passage"));
      }
    }
  }

  // Candidates are passages whose name contains the word "gap" and whose distance is finite.
  std::vector<PlannerCandidate> candidates;
  for (const Snapshot::Entry& entry : snapshot.entries) {
    const std::u16string name = js_text::to_utf16(json_string_or_empty(js_text::member(&entry.entity, "name")));
    if (has_tag(&entry.entity, "passage") && gap_word_rule.test(name) &&
        std::isfinite(entity_distance(&entry.entity))) {
      candidates.emplace_back(entry.id, &entry.entity);
    }
  }
  // When the command names the farmhouse, candidates from the iterator farmhouse_gap_target
  // returns onward are erased.
  if (farmhouse) candidates.erase(farmhouse_gap_target(candidates.begin(), candidates.end()), candidates.end());
  // Without a nearest-style word, a looked-at gap among the candidates becomes the only candidate.
  if (!r.nearest_word.test(g) && snapshot.look_target) {
    const auto looked = std::find_if(candidates.begin(), candidates.end(),
                                     [&](const PlannerCandidate& c) { return c.first == *snapshot.look_target; });
    if (looked != candidates.end()) candidates = {*looked};
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const PlannerCandidate& x, const PlannerCandidate& y) {
    return order_by_strict_distance(x.second, y.second);
  });
  // Example: two gaps both at distance 4 give the question, while distances 3 and 4 pick the gap
  // at 3.
  if (candidates.empty() ||
      (candidates.size() >= 2 && entity_distance(candidates[0].second) == entity_distance(candidates[1].second))) {
    return answer(reply_plan(u"Which gap? Point to it or tell me its name.", u"no unique nearest gap"));
  }
  const PlannerCandidate& gap = candidates.front();
  // A gap tagged companion_across gets the already-through reply, unless it is the farmhouse gap.
  if (!entity_id_is(gap.second, farmhouse_gap_id) && has_tag(gap.second, "companion_across")) {
    return answer(reply_plan(u"I'm already through. Call me when you want me back on your side.",
                             u"already through the gap"));
  }
  // The companion runs only when the verb in group 1, lowercased, is "run".
  return go_plan(gap.first, js_text::lower(command.group(g, 1)) == u"run", u"gap nearest the player");
}

}  // namespace

// Example: the names "the moon plate" and "the sun plate" become the labels "the moon" and "the
// sun", giving "Which plate, the moon or the sun?". Three labels give "Which plate, A, B, or C?".
std::u16string which_plate_question(const Snapshot& snapshot) {
  static const js_text::Rule the_plate_name_rule = js_text::Rule::from_js(u"^the ([a-z0-9]+) plate$", true);
  std::vector<std::u16string> labels;
  for (const Snapshot::Entry& entry : snapshot.entries) {
    if (!has_tag(&entry.entity, "plate")) continue;
    std::u16string label = js_text::to_utf16(json_string_or_empty(js_text::member(&entry.entity, "name")));
    // Plates without a name are left out of the list.
    if (label.empty()) continue;
    const js_text::Match match = the_plate_name_rule.exec(label, 0);
    if (match.matched) label = u"the " + std::u16string(match.group(label, 1));
    // Duplicate labels are listed only once.
    if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(std::move(label));
  }
  if (labels.empty() || labels.size() > 4) return u"Which plate do you mean?";
  std::u16string question = u"Which plate, ";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // Two labels are joined by " or ", and longer lists use commas with ", or " before the last
    // label.
    if (i > 0) question += i + 1 < labels.size() ? u", " : labels.size() == 2 ? u" or " : u", or ";
    question += labels[i];
  }
  return question + u"?";
}

}  // namespace pimlet::game::cinderlane

namespace pimlet::game::cinderlane {

std::optional<SceneAnswer> try_farmhouse_items_plates_gaps_rules(std::u16string_view utterance,
                                                                 std::u16string_view command,
                                                                 const Snapshot& snapshot,
                                                                 const nlohmann::json* context) {
  const LaterRules& r = later_rules();
  // Drops an optional leading "i want you to" before the rules are matched.
  const std::u16string w = js_text::replace_first(command, r.want_you_to, u"");

  // For farmhouse entry or retrieval, the companion goes to the farmhouse passage, running when
  // the command starts with "run ". Without that passage, it says it can't see the opening.
  if (r.farmhouse_entry.test(w) || r.farmhouse_retrieve.test(w)) {
    for (const Snapshot::Entry& entry : snapshot.entries) {
      if (entity_id_is(&entry.entity, farmhouse_gap_id) && has_tag(&entry.entity, "passage")) {
        return go_plan(entry.id, js_text::starts_with(w, u"run "), u"explicit farmhouse retrieval");
      }
    }
    return answer(reply_plan(u"I can't see the farmhouse opening from here.", u"farmhouse passage not present"));
  }

  const std::u16string_view ambiguous_item = u"Which item? Point to it or tell me its name.";
  // For a pickup, only a single parsed pick_up step is planned. An unparsed utterance with a
  // spatial word gets an empty answer, and anything else is asked about.
  if (pick_up_object_text(utterance)) {
    std::optional<std::vector<Step>> steps = parse(utterance, snapshot, context);
    if (steps && steps->size() == 1 && steps->front().name == u"pick_up") {
      return answer(steps_plan(std::move(*steps), u"point-grounded pickup"));
    }
    if (!steps && spatial_preposition_rule.test(utterance)) return SceneAnswer{};
    return answer(reply_plan(ambiguous_item, u"ambiguous pickup"));
  }

  if (const std::optional<std::u16string> object = fetch_object_text(utterance)) {
    // "get" followed by an actor's name skips the fetch rule and falls through to the plate and
    // gap rules.
    const bool get = js_text::starts_with(command, u"get ");
    if (!(get && names_world_entity(*object, snapshot, u"actor"))) {
      std::optional<std::vector<Step>> steps = parse(utterance, snapshot, context);
      // The parser keeps a fetch whose object it could not place, aimed at "-": that is no fetch to plan
      // but a thing to ask about.
      if (steps && steps->size() == 1 && steps->front().name == u"fetch" && steps->front().target != u"-" &&
          !steps->front().target.empty()) {
        return answer(steps_plan(std::move(*steps), u"explicit fetch command"));
      }
      // A "get" naming nothing in the world, the word "bring", or a spatial word ends with an
      // empty answer instead of the question.
      if ((get && !names_world_entity(*object, snapshot, u"")) || bring_word_rule.test(utterance) ||
          spatial_preposition_rule.test(utterance)) {
        return SceneAnswer{};
      }
      return answer(reply_plan(ambiguous_item, u"ambiguous fetch command"));
    }
  }

  // An utterance beginning "step on" or "stand on" goes straight to the parser; the answer is its
  // result or a which-plate question.
  if (step_stand_on_rule.test(js_text::trim(utterance))) return plate_steps(parse(utterance, snapshot, context), snapshot);

  const std::u16string p = js_text::replace_first(w, r.pointed_item_prefix, u"");
  const js_text::Match press = r.press_plate.exec(p, 0);
  if (press.matched) {
    // Example: "press the moon plate" is parsed as "step on the moon plate".
    return plate_steps(parse(u"step on " + std::u16string(press.group(p, 1)), snapshot, context), snapshot);
  }

  // The gap rule is last; its nullopt ends the scene rules without an answer.
  return gap_rule(w, p, snapshot);
}

}  // namespace pimlet::game::cinderlane
