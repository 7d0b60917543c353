#include "game/actions/cinderlane_plan.h"

#include "game/actions/command_text.h"
#include "game/actions/steps_parser.h"
#include "text/js_json.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game::cinderlane {
namespace {

using Json = nlohmann::ordered_json;
using js_text::Rule;

struct PromiseRules {
  Rule curly_apostrophe = Rule::from_js(u"\u2019", false);
  Rule fetch_promise = Rule::from_js(
      u"^(?:(?:okay|ok|yes|certainly|of course|all right)[,.!]?\\s+)?i(?: shall| will|'ll| am going to|'m going to) "
      u"(?:try to )?(?:go (?:and )?)?(?:retrieve|fetch|get|bring|pick up)\\b",
      false);
  Rule promise_hedge = Rule::from_js(
      u"\\b(?:not|never|cannot|can't|won't|would|could|if|unless|until|after|later|first|eventually|but|actually|"
      u"instead)\\b",
      false);
  Rule for_me_tail = Rule::from_js(u" for me$", false);
  Rule passage_tail = Rule::from_js(
      u" (?:through|inside|from) (?:the |this |that )?(?:(?:low|narrow) )?(?:gap|hole|opening|farmhouse)(?: in "
      u"(?:the )?farmhouse)?$",
      false);
};

}  // namespace

Step make_none_step() { return {u"none", u"-", Json::object()}; }

CinderlanePlan reply_plan(std::u16string_view reply, std::u16string_view reason) {
  return {{make_none_step()}, std::u16string(reply), std::u16string(reason), std::nullopt};
}

CinderlanePlan steps_plan(std::vector<Step> steps, std::u16string_view reason) {
  return {std::move(steps), u"", std::u16string(reason), std::nullopt};
}

Json plan_to_json(const CinderlanePlan& plan) {
  Json steps = Json::array();
  for (const Step& step : plan.steps) {
    steps.push_back({{"name", js_text::to_utf8(step.name)}, {"target", js_text::to_utf8(step.target)}, {"args", step.args}});
  }
  Json json = {{"steps", std::move(steps)}, {"reply", js_text::to_utf8(plan.reply)}, {"reason", js_text::to_utf8(plan.reason)}};
  if (plan.intent) json["intent"] = *plan.intent;
  return json;
}

bool is_status_question(std::u16string_view utterance) {
  static const Rule following = Rule::from_js(
      u"^(?:pimlet[, ]+)?(?:are you|you) (?:still )?(?:following(?: me| us)?|coming(?: along| with me)?)(?: right now| "
      u"now)?[.!?]*$",
      true);
  static const Rule sitting = Rule::from_js(
      u"^(?:pimlet[, ]+)?are you (?:still )?sitting(?: down| here| there)?(?: right now| now)?[.!?]*$", true);
  static const Rule plate = Rule::from_js(
      u"^(?:pimlet[, ]+)?are you (?:still )?(?:stepping|standing) on (?:the |that |this )?(?:(?:moon|flame|wolf|"
      u"counterweight) )?plate(?: right now| now)?[.!?]*$",
      true);
  const std::u16string_view trimmed = js_text::trim_view(utterance);
  return following.test(trimmed) || sitting.test(trimmed) || plate.test(trimmed);
}

std::vector<Step> steps_from_reply_promise(const std::vector<Step>& steps, std::u16string_view reply,
                                           std::u16string_view utterance, const Snapshot& snapshot) {
  static const PromiseRules rules;
  const Json* game_id = js_text::member(snapshot.world.get(), "gameId");
  if (game_id == nullptr || !game_id->is_string() || game_id->get_ref<const std::string&>() != "pimlet_web") {
    return steps;
  }
  if (steps.size() != 1 || steps.front().name != u"none") return steps;

  const std::u16string said =
      js_text::trim(js_text::replace_all(js_text::lower(reply), rules.curly_apostrophe, u"'"));
  if (!rules.fetch_promise.test(said) || rules.promise_hedge.test(said)) return steps;

  std::optional<std::u16string> command = strip_command_text(utterance);
  if (!command) return steps;
  std::u16string text = js_text::replace_first(*command, rules.for_me_tail, u"");
  text = js_text::replace_first(text, rules.passage_tail, u"");
  if (text.starts_with(u"get ")) text.insert(0, u"go ");

  const std::optional<std::vector<Step>> parsed = parse_steps(text, StepContext{&snapshot, nullptr, std::nullopt});
  if (!parsed || parsed->size() != 1) return steps;
  const Step& promised = parsed->front();
  if (promised.name != u"fetch" && promised.name != u"pick_up") return steps;
  for (const Snapshot::Entry& entry : snapshot.entries) {
    const Json* kind = js_text::member(&entry.entity, "kind");
    if (js_text::to_utf16(entry.id) == promised.target && kind != nullptr && kind->is_string() &&
        kind->get_ref<const std::string&>() == "item") {
      return *parsed;
    }
  }
  return steps;
}

}  // namespace pimlet::game::cinderlane
