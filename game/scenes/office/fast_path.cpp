/*
 * Answers an office utterance from fixed rules where it can, and gives nothing when it cannot.
 * fast_reply handles escape orders first, then a conditional wait, then splits the text into
 * clauses that are each interpreted and merged into one plan. conditional_wait_at and
 * fast_reply_at call each other: the "then" part of a wait is planned as a nested reply. The
 * nested flag keeps that recursion one level deep. Any clause that fails, too many clauses or
 * steps, negation across clauses, or two different go targets gives no plan at all.
 */
#include "game/scenes/office/fast_path.h"

#include <nlohmann/json.hpp>

#include "game/scenes/office/danger_belief.h"
#include "game/scenes/office/floor_map.h"
#include "game/scenes/office/instruction_interpreter.h"
#include "game/scenes/office/instruction_rules.h"
#include "game/scenes/office/officers.h"
#include "text/js_json.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game::office {
namespace {

using js_text::Json;
using js_text::Rule;

bool same_step(const OfficeStep& a, const OfficeStep& b) { return a == b; }

// Order matters: "patrol" or "pair" anywhere wins over every other word. Exactly "robot 1" and
// "robot 2" name the two patrol robots, and other text holding "robot 1" to "robot 3" names the
// searcher. A lone robot word gives "robot", and anything else gives "nearby".
std::string robot_word(std::u16string_view subject) {
  static const Rule pair = Rule::from_js(u"patrol|pair", false);
  static const Rule inspector = Rule::from_js(u"inspector", false);
  static const Rule numbered = Rule::from_js(u"robot [123]", false);
  static const Rule single = Rule::from_js(u"^(?:robot|officer|he|it)$", false);
  const std::u16string s = js_text::lower(subject);
  if (pair.test(s)) return "patrol";
  if (inspector.test(s)) return "inspector";
  if (numbered.test(s)) {
    if (s == u"robot 1") return "robot-patrol-0";
    if (s == u"robot 2") return "robot-patrol-1";
    return "robot-searcher";
  }
  if (single.test(s)) return "robot";
  return "nearby";
}

std::optional<OfficePlan> fast_reply_at(std::u16string_view utterance, const Json& world, const DangerBelief& belief,
                                        bool nested);

std::optional<OfficePlan> conditional_wait_at(std::u16string_view text, const Json& world, const DangerBelief& belief,
                                              bool nested);

}  // namespace

// The plan holds in place with a stay step and records whether a tail order waits for the answer.
OfficePlan clarification_plan(std::string reply, std::optional<std::string> tail) {
  OfficePlan plan = plan_of(make_step("stay", "-"));
  plan.reply = std::move(reply);
  plan.reason = "conditional clarification";
  if (tail) {
    plan.clarification = OfficePlan::Clarification::asked_with_tail;
    plan.tail = std::move(*tail);
  } else {
    plan.clarification = OfficePlan::Clarification::asked;
  }
  return plan;
}

std::optional<OfficePlan> conditional_wait_plan(std::u16string_view text, const Json& world,
                                                const DangerBelief& belief) {
  return conditional_wait_at(text, world, belief, false);
}

std::optional<OfficePlan> fast_reply(std::u16string_view utterance, const Json& world, const DangerBelief& belief) {
  return fast_reply_at(utterance, world, belief, false);
}

namespace {

std::optional<OfficePlan> conditional_wait_at(std::u16string_view text, const Json& world, const DangerBelief& belief,
                                              bool nested) {
  const std::optional<ConditionalWait> wait = parse_conditional_wait(text);
  if (!wait) return std::nullopt;
  // A wait after a wait is always answered with the question about where to go, whatever follows it, so
  // the inner one is not unfolded: a typed chain of thousands of waits must not recurse that deep.
  if (nested) {
    // Neither robot nor target is set on this placeholder hold.
    OfficeStep hold = make_step("wait_clear", "-");
    return plan_of(std::move(hold));
  }
  const std::string word = robot_word(wait->subject);
  const Json* office = office_state(world);
  static const Json null_state;
  // When the named robots are not found, the question carries the then-text as a tail. A missing
  // then-text gives an empty string, which still marks the question as asked with a tail.
  if (!find_robots(word, office ? *office : null_state)) {
    return clarification_plan("Which robot\u2014the pair or the desk inspector? Holding here.",
                              wait->then ? js_text::utf16_to_utf8(*wait->then) : std::string());
  }
  std::optional<OfficePlan> sub;
  // For "wait until the pair pass then go to 2b", the then-clause is planned nested and must give
  // a go step and no wait_clear step, or the dog asks where to go.
  if (wait->then && !wait->then->empty()) {
    sub = fast_reply_at(*wait->then, world, belief, true);
    if (!sub || names_any(*sub, {"wait_clear"}) || !names_any(*sub, {"go"})) {
      return clarification_plan("Where should I go once they are clear?", std::nullopt);
    }
  }
  // The hold targets the first go of the then-plan, and "-" when there is no then-plan.
  std::string wait_target = "-";
  if (sub) {
    for (const OfficeStep& step : sub->steps) {
      if (step.name == "go") {
        wait_target = step.target;
        break;
      }
    }
  }
  OfficeStep hold = make_step("wait_clear", wait_target);
  hold.robot = word;
  OfficePlan plan = plan_of(std::move(hold));
  if (sub) plan.steps.insert(plan.steps.end(), sub->steps.begin(), sub->steps.end());
  // A single step means the hold stands alone; more steps mean the then-plan follows it.
  plan.reply =
      plan.steps.size() == 1 ? "Holding until they\u2019re clear." : "Holding. I\u2019ll move when they\u2019re clear.";
  plan.reason = "conditional guidance";
  return plan;
}

std::optional<OfficePlan> fast_reply_at(std::u16string_view utterance, const Json& world, const DangerBelief& belief,
                                        bool nested) {
  // The escape rule also accepts repeats such as "escape now, go escape!".
  static const Rule escape_now = Rule::from_js(u"^elevator\\s+now[.!?]*$", true);
  static const Rule escape =
      Rule::from_js(u"^(?:go\\s+)?escape(?:\\s+now)?(?:[\\s,.!?;]+(?:go\\s+)?escape(?:\\s+now)?)*[.!?]*$", true);
  static const Rule trailing = Rule::from_js(u"[.!?]+$", false);
  static const Rule separator = Rule::from_js(u"[.!?;]+", false);
  static const Rule negation = Rule::from_js(u"\\b(?:not|don't|never|unless|until|if)\\b", false);

  const std::u16string_view trimmed = js_text::trim_view(utterance);
  if (escape_now.test(trimmed) || escape.test(trimmed)) {
    const Json* lift_open = js_text::member(office_state(world), "liftOpen");
    if (lift_open && lift_open->is_boolean() && lift_open->get<bool>()) {
      // The replacement text matches neither escape rule, so this recursion stops after one step
      // and keeps the caller's nested flag.
      return fast_reply_at(u"run to the elevator", world, belief, nested);
    }
    return answer_plan("The elevator is still locked.", "office status");
  }

  // Lower-cased, with spoken codes turned into forms like "2b", before both the wait parser and
  // the clause split.
  const std::u16string cleaned = normalize_cubicle_codes(utterance);
  std::u16string wait_text = js_text::trim(cleaned);
  // Trailing ". ! ?" are removed so the wait parser sees the bare sentence.
  replace_first_in_place(wait_text, trailing, u"");
  if (std::optional<OfficePlan> plan = conditional_wait_at(wait_text, world, belief, nested)) return plan;

  std::vector<std::u16string> clauses;
  // Apostrophes are straightened before splitting so the negation rule sees "don't" in straight
  // form.
  for (const std::u16string& piece : js_text::split(straighten_apostrophes(cleaned), separator)) {
    std::u16string clause = js_text::trim(piece);
    if (clause.empty()) continue;
    // A ninth non-empty clause rejects the whole utterance; it does not truncate it.
    if (clauses.size() == max_fast_clauses) return std::nullopt;
    clauses.push_back(std::move(clause));
  }
  if (clauses.empty()) return std::nullopt;
  // Negation within a single clause is left to the interpreter; across several clauses the meaning
  // is unclear, so nothing is returned.
  if (clauses.size() >= 2 && negation.test(js_text::join(clauses, u" "))) return std::nullopt;

  std::vector<OfficePlan> plans;
  for (const std::u16string& clause : clauses) {
    std::optional<OfficePlan> plan = interpret_instruction(clause, world, belief);
    if (!plan) return std::nullopt;
    plans.push_back(std::move(*plan));
  }

  OfficePlan merged;
  for (const OfficePlan& plan : plans) {
    for (const OfficeStep& step : plan.steps) {
      // Filler "none" steps are dropped only when clauses were combined.
      if (step.name == "none" && plans.size() >= 2) continue;
      // Only adjacent repeats collapse: "go 2b. go 2b" gives one step, but a go, stay, go sequence
      // keeps both go steps.
      if (!merged.steps.empty() && same_step(merged.steps.back(), step)) continue;
      merged.steps.push_back(step);
    }
  }
  // When every step was dropped, one "none" step still gives the plan a step.
  if (merged.steps.empty()) merged.steps.push_back(make_step("none", "-"));
  if (merged.steps.size() > max_fast_steps) return std::nullopt;
  const std::string* go_target = nullptr;
  for (const OfficeStep& step : merged.steps) {
    if (step.name != "go") continue;
    // Two go steps with different targets contradict each other; a repeat of the same target is
    // allowed.
    if (go_target && *go_target != step.target) return std::nullopt;
    go_target = &step.target;
  }
  // Reply and reason both come from the first clause plan with a non-empty reply; otherwise the
  // merged plan has neither.
  for (const OfficePlan& plan : plans) {
    if (plan.reply && !plan.reply->empty()) {
      merged.reply = plan.reply;
      merged.reason = plan.reason;
      break;
    }
  }
  return merged;
}

}  // namespace
}  // namespace pimlet::game::office
