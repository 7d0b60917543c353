/*
 * Small lookups into the world JSON and constructors for office steps and plans. Entities are
 * found by their id field with entity_key_for_id and by key with entity_by_key; an absent or
 * non-object entity record gives nothing rather than an error.
 */
#include "game/scenes/office/office_plan.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "text/js_json.h"

namespace pimlet::game::office {

using js_text::Json;

const Json* office_state(const Json& world) {
  const Json& state = js_text::as_object(js_text::find_member(&world, "state"));
  return js_text::find_member(&state, "office");
}

std::optional<std::string> entity_key_for_id(const Json& world, std::string_view id) {
  const Json* entities = js_text::find_member(&world, "entities");
  if (!entities || !entities->is_object()) return std::nullopt;
  // ordered_json keeps the insertion order, so the first entity as stored is the one returned when
  // ids repeat.
  for (const auto& [key, entity] : entities->items()) {
    const Json* entity_id = js_text::find_member(&entity, "id");
    if (entity_id && entity_id->is_string() && entity_id->get_ref<const std::string&>() == id) return key;
  }
  return std::nullopt;
}

const Json* entity_by_key(const Json& world, std::string_view key) {
  const Json* entities = js_text::find_member(&world, "entities");
  if (!entities || !entities->is_object()) return nullptr;
  const auto found = entities->find(std::string(key));
  return found == entities->end() ? nullptr : &*found;
}

bool json_equal(const Json* a, const Json* b) {
  if (!a || !b) return !a && !b;
  // Numbers compare by value, so 2 and 2.0 are equal.
  if (a->is_number() && b->is_number()) return a->get<double>() == b->get<double>();
  return *a == *b;
}

OfficeStep make_step(std::string name, std::string target) {
  OfficeStep step;
  step.name = std::move(name);
  step.target = std::move(target);
  return step;
}

OfficePlan plan_of(OfficeStep step) {
  OfficePlan plan;
  plan.steps.push_back(std::move(step));
  return plan;
}

OfficePlan answer_plan(std::string reply, std::string reason) {
  // An answer is a plan whose only step does nothing; the spoken reply and its reason travel with
  // it.
  OfficePlan plan = plan_of(make_step("none", "-"));
  plan.reply = std::move(reply);
  plan.reason = std::move(reason);
  return plan;
}

// True when any step's name appears in the list; an empty plan or an empty list gives false.
bool names_any(const OfficePlan& plan, const std::vector<std::string_view>& names) {
  return std::any_of(plan.steps.begin(), plan.steps.end(), [&](const OfficeStep& step) {
    return std::find(names.begin(), names.end(), step.name) != names.end();
  });
}

}  // namespace pimlet::game::office
