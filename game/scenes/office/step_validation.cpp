/*
 * Checks and repairs the model's office steps against the world and the user's words before they
 * run. validate_steps walks the steps once, tracking which cubicle the dog would be in, and
 * inserts a walk before a decoy used elsewhere. It then rejects a go to a cubicle other than the
 * one the user named, any unknown step kind, a wait_clear that is not first, and a wait aimed
 * somewhere other than the next move. Last, it adds a sneak after a lone go when the words asked
 * to hide. robot_wait_step resumes an order kept in the belief when the user answers which robot.
 */
#include "game/scenes/office/step_validation.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "game/scenes/office/danger_belief.h"
#include "game/scenes/office/fast_path.h"
#include "game/scenes/office/floor_map.h"
#include "game/scenes/office/instruction_rules.h"
#include "game/scenes/office/officers.h"
#include "text/js_json.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game::office {
namespace {

using js_text::Json;
using js_text::Rule;

// The only step kinds the office accepts; any other name makes validate_steps throw.
constexpr std::string_view step_names[] = {"none",    "stop", "stay",    "sit",        "sneak",
                                           "unsneak", "go",   "observe", "wait_clear", "use"};

Rule compile(std::u16string_view source, bool caseless = false) { return Rule::from_js(source, caseless); }

// Counts non-overlapping matches from left to right. An empty match moves on by one position, so
// the loop always ends. Example: movement_verb on "go and run" counts 2.
std::size_t count_matches(const Rule& rule, std::u16string_view text) {
  std::size_t count = 0;
  std::size_t position = 0;
  while (position <= text.size()) {
    const js_text::Match found = rule.match(text, position);
    if (!found.matched) break;
    ++count;
    const auto [start, end] = found.groups[0];
    position = end > start ? end : start + 1;
  }
  return count;
}

}  // namespace

// The two entities a use step may target, keyed by entity id. The object is built once, on the
// first call.
const Json& noise_props() {
  static const Json props = [] {
    Json p = Json::object();
    p["printer"] = {{"kind", "printer"}, {"name", "jammed printer"}};
    p["cell-2B"] = {{"kind", "cup"}, {"name", "broken cup"}};
    return p;
  }();
  return props;
}

// Gives nothing when there is no string label, so a missing label and a non-string label compare
// alike.
std::optional<std::string> entity_label(const Json* entity) {
  const Json* label = js_text::member(entity, "label");
  if (!label || !label->is_string()) return std::nullopt;
  return label->get<std::string>();
}

// True when the words are one plain movement that ends in hiding, such as "go hide" or "walk and
// hide, please". Case is lowered, apostrophes are straightened and runs of whitespace become one
// space. Any refusal or condition word, a second movement verb, or an order to stand or come out
// rejects the words.
bool is_plain_hide_move(std::u16string_view utterance, bool after_wait) {
  static const Rule spaces = compile(u"\\s+");
  static const Rule closing_marks = compile(u"[.!?]+$");
  static const Rule closing_please = compile(u",?\\s+please$");
  static const Rule refusal =
      compile(u"\\b(?:no|not|don't|never|without|avoid|stop|unless|until|if|when|once|after|before|instead|rather)\\b");
  static const Rule movement_head = compile(u"^(?:go|walk|run|move|head|get|sneak|hide|relocate)\\b");
  static const Rule movement_verb = compile(u"\\b(?:go|walk|run|move|head|relocate)\\b");
  static const Rule standing = compile(u"\\b(?:come out|stand up|leave cover|get up)\\b");
  static const Rule hide_move = compile(u"^(?:(?:go|walk|run|move|head|get)(?: and)? )?hide\\b");

  const std::u16string lowered = straighten_apostrophes(js_text::lower(utterance));
  std::u16string t = js_text::replace_all_text(js_text::trim_view(lowered), spaces, u" ");
  // After a wait, only the "then" part of a conditional wait is judged. A wait with no "then" part
  // leaves empty text, which fails the movement check. When no conditional wait parses, the whole
  // text is judged.
  if (after_wait) {
    std::u16string copy = t;
    replace_first_in_place(copy, closing_marks, u"");
    if (const std::optional<ConditionalWait> wait = parse_conditional_wait(copy)) t = wait->then.value_or(u"");
  }
  // Refusal words are tested before the address prefix and trailing marks are stripped, so "don't"
  // anywhere rejects the words.
  if (refusal.test(t)) return false;
  replace_first_in_place(t, office_address_prefix(), u"");
  replace_first_in_place(t, closing_marks, u"");
  replace_first_in_place(t, closing_please, u"");
  replace_first_in_place(t, office_urgency_suffix(), u"");
  if (!movement_head.test(t)) return false;
  if (count_matches(movement_verb, t) > 1) return false;
  if (standing.test(t)) return false;
  if (office_hide_clause().test(t)) return true;
  return hide_move.test(t);
}

ValidatedOfficeSteps validate_steps(const std::vector<OfficeStep>& steps, const Json& world,
                                    std::u16string_view utterance) {
  static const Rule negated = compile(u"\\b(?:not|don't|never|except|instead of)\\b", true);

  // current holds the cubicle label the dog would be at. It starts from the state's cell, and each
  // go or use moves it.
  std::optional<std::string> current;
  if (const Json* cell = js_text::member(office_state(world), "cell"); cell && cell->is_string()) {
    current = cell->get<std::string>();
  }
  ValidatedOfficeSteps result;
  std::vector<OfficeStep>& out = result.steps;
  for (const OfficeStep& step : steps) {
    const Json* entity = entity_by_key(world, step.target);
    if (step.name == "use") {
      const Json* id = js_text::member(entity, "id");
      // A use must target one of the noise_props ids. Anything else, including a target with no
      // entity, rejects the whole plan.
      if (!id || !id->is_string() || !noise_props().contains(id->get_ref<const std::string&>())) {
        throw std::runtime_error("Only the printer and cup are noise decoys.");
      }
      std::optional<std::string> label = entity_label(entity);
      // Example: with current "A" and a printer labelled "B", the output becomes go printer, then
      // use printer. When the labels are equal, no walk is added.
      if (label != current) out.push_back(make_step("go", step.target));
      current = std::move(label);
    } else if (step.name == "go") {
      current = entity_label(entity);
    }
    out.push_back(step);
  }

  // Every go must land on the named cubicle only when the words name exactly one cubicle and hold
  // no negating word. With zero or several names, or with "not" or "instead of", the model's
  // choice stands.
  const std::vector<std::string> refs = cubicle_references(utterance);
  if (refs.size() == 1 && !negated.test(utterance)) {
    for (const OfficeStep& step : out) {
      if (step.name != "go") continue;
      if (entity_label(entity_by_key(world, step.target)) != refs.front()) {
        throw std::runtime_error("The instruction named " + refs.front() +
                                 "; the model selected a different cubicle. Please repeat the destination.");
      }
    }
  }
  for (const OfficeStep& step : out) {
    if (std::find(std::begin(step_names), std::end(step_names), step.name) == std::end(step_names)) {
      throw std::runtime_error("Only movement, hiding, waiting and noise decoys are available in the office.");
    }
  }
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (out[i].name == "wait_clear") throw std::runtime_error("Wait for clear must be the first action.");
  }
  const bool waits_first = !out.empty() && out.front().name == "wait_clear";
  // A leading wait must share its target with the first go. When there is no go, the wait's target
  // is not checked.
  if (waits_first) {
    const auto go = std::find_if(out.begin(), out.end(), [](const OfficeStep& s) { return s.name == "go"; });
    if (go != out.end() && go->target != out.front().target) {
      throw std::runtime_error("The wait destination must match the next move.");
    }
  }
  const auto go_count = std::count_if(out.begin(), out.end(), [](const OfficeStep& s) { return s.name == "go"; });
  // The hide repair runs only for exactly one go followed by nothing but stay or sit. The sneak
  // goes right after the go, ahead of those holds: go A, sit becomes go A, sneak -, sit.
  if (go_count == 1) {
    const auto go = std::find_if(out.begin(), out.end(), [](const OfficeStep& s) { return s.name == "go"; });
    const bool only_holds_after =
        std::all_of(go + 1, out.end(), [](const OfficeStep& s) { return s.name == "stay" || s.name == "sit"; });
    if (only_holds_after && is_plain_hide_move(utterance, waits_first)) out.insert(go + 1, make_step("sneak", "-"));
  }
  result.has_use = std::any_of(out.begin(), out.end(), [](const OfficeStep& s) { return s.name == "use"; });
  return result;
}

// An empty word means "nearby". Officers on the floor with none close give an empty string rather
// than a throw.
std::string which_robot(std::string_view robot_word, const Json& office_state) {
  const std::optional<std::vector<std::string>> ids =
      find_robots(robot_word.empty() ? std::string_view("nearby") : robot_word, office_state);
  if (!ids) throw std::runtime_error("Which robot\u2014the pair or the desk inspector?");
  std::string joined;
  for (std::size_t i = 0; i < ids->size(); ++i) {
    if (i > 0) joined += ",";
    joined += (*ids)[i];
  }
  return joined;
}

// When an order is pending and the reply is only a robot name, the reply is rewritten into a full
// conditional wait. Example: with pending "go to C3", the reply "The pair." becomes "wait until
// the pair passes, then go to C3".
std::optional<OfficePlan> robot_wait_step(std::u16string_view utterance, const Json& world, DangerBelief& belief) {
  static const Rule robot_answer =
      compile(u"^(?:the )?(pair|patrol|inspector|desk inspector|robot [123])[.!?]*$", true);
  const std::u16string_view t = js_text::trim_view(utterance);
  std::u16string text(utterance);
  if (const js_text::Match m = robot_answer.exec(t, 0); m.matched && belief.pending_order) {
    text = u"wait until the " + std::u16string(m.group(t, 1)) + u" passes";
    if (!belief.pending_order->empty()) text += u", then " + js_text::utf8_to_utf16(*belief.pending_order);
  }
  std::optional<OfficePlan> plan = fast_reply(text, world, belief);
  if (plan) {
    // A question that keeps a tail stores that tail as the new pending order. A plan with any step
    // other than "none" clears the order. No plan, or a plan made only of "none" steps, keeps it.
    if (plan->clarification == OfficePlan::Clarification::asked_with_tail) {
      belief.pending_order = plan->tail;
    } else if (!std::all_of(plan->steps.begin(), plan->steps.end(),
                            [](const OfficeStep& s) { return s.name == "none"; })) {
      belief.pending_order.reset();
    }
  }
  return plan;
}

}  // namespace pimlet::game::office
