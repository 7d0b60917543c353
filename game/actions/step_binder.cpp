/*
 * Turns a list of steps into game action records, or throws BindError with a player-facing message
 * for the first step that fails. bind_steps gathers the current world state into a BindContext.
 * bind_actions checks the list as a whole, then binds each step in order through bind_one.
 * layer_bind rethrows a rejection as std::runtime_error. bind_one resolves the target from the
 * snapshot, checks it against the action's schema entry and the live world, then filters the
 * step's arguments. A failing step throws, so when a later step fails no record of an earlier step
 * is returned.
 */
#include "game/actions/step_binder.h"

#include <algorithm>
#include <cmath>

#include "game/actions/action_ids.h"
#include "game/actions/action_layer.h"
#include "game/scenes/world/game_world.h"
#include "text/js_json.h"
#include "text/js_string.h"

namespace pimlet::game::actions {
namespace {

using Json = nlohmann::ordered_json;

// Limits for one list: at most eight steps, string arguments of at most 120 UTF-16 units, and
// integer arguments from 0 to 60000.
constexpr std::size_t kMaxSteps = 8;
constexpr std::size_t kMaxStringUnits = 120;
constexpr double kMaxInteger = 60000;

// A combat step needs a living actor that is not the companion as its target. bind_steps also uses
// this test to decide whether to fetch live targets at all.
bool is_combat(std::u16string_view name) {
  return name == u"attack" || name == u"chase" || name == u"warn" || name == u"cover";
}

// A step with one of these names that aims at a "surface:" entity gets that surface's position as
// targetX, targetY and targetZ.
bool is_ground_action(std::u16string_view name) {
  for (const std::u16string_view ground :
       {u"go", u"guard", u"sniff", u"investigate", u"point", u"lead", u"mark", u"observe"}) {
    if (name == ground) return true;
  }
  return false;
}

// The player is not a snapshot entry, so this record, which holds only an id, serves as its
// entity. That id, "player", becomes the bound target id.
const Json& player_entity() {
  static const Json player = {{"id", "player"}};
  return player;
}

// Counts the UTF-16 length of UTF-8 text. Each byte that is not a continuation byte (10xxxxxx)
// starts a character, and a four-byte lead (11110xxx) adds one more unit for the surrogate pair. A
// two-byte "é" counts 1 and a four-byte emoji counts 2.
std::size_t utf16_units(const std::string& text) {
  std::size_t units = 0;
  for (const char byte : text) {
    const auto b = static_cast<unsigned char>(byte);
    if ((b & 0xC0) != 0x80) ++units;
    if ((b & 0xF8) == 0xF0) ++units;
  }
  return units;
}

const ActionParam* find_param(const ActionSchema* schema, std::string_view name) {
  if (schema == nullptr) return nullptr;
  for (const ActionParam& param : schema->params) {
    if (param.name == name) return &param;
  }
  return nullptr;
}

// The accepted form of one argument, or null when it does not fit its parameter.
std::optional<Json> accept_argument(const ActionParam& param, const Json& value) {
  if (param.type == "string") {
    if (!value.is_string()) return std::nullopt;
    const std::string& text = value.get_ref<const std::string&>();
    if (utf16_units(text) > kMaxStringUnits) return std::nullopt;
    if (param.has_enum && std::find(param.enum_values.begin(), param.enum_values.end(), text) == param.enum_values.end()) {
      return std::nullopt;
    }
    return value;
  }
  if (param.type == "boolean") {
    if (!value.is_boolean()) return std::nullopt;
    return value;
  }
  if (param.type == "integer") {
    if (!value.is_number()) return std::nullopt;
    const double number = value.get<double>();
    // Integers must be finite, whole and within 0..60000. 12.0 is accepted and returned as the
    // integer 12, while 12.5, -1 and 60001 are refused.
    if (!std::isfinite(number) || std::floor(number) != number || number < 0 || number > kMaxInteger) {
      return std::nullopt;
    }
    return Json(static_cast<std::int64_t>(number));
  }
  // A parameter of any other declared type accepts no value, so an argument for it always rejects
  // the list.
  return std::nullopt;
}

bool finite_number(const Json* value) {
  return value != nullptr && value->is_number() && std::isfinite(value->get<double>());
}

BoundAction bind_one(const Step& step, const Snapshot& snapshot, const BindContext& context,
                     const std::vector<ActionSchema>& schemas) {
  // A step name with no game action id rejects the whole list before its target is looked at.
  const std::optional<std::string_view> action_id = action_id_table.game_action_id(step.name);
  if (!action_id) throw BindError("Unknown action.");
  const std::string name = js_text::to_utf8(step.name);

  // Both "-" and an empty target mean no target. "player" maps to the fixed player record. Any
  // other text is looked up as a short id of the speaking-turn snapshot, which may find nothing.
  std::string target = js_text::to_utf8(step.target);
  if (target == "-") target.clear();
  const Json* entity = nullptr;
  if (target == "player") {
    entity = &player_entity();
  } else if (!target.empty()) {
    entity = snapshot_entity(snapshot, target);
  }

  const auto schema_entry = std::find_if(schemas.begin(), schemas.end(),
                                         [&](const ActionSchema& schema) { return schema.id == *action_id; });
  const ActionSchema* schema = schema_entry == schemas.end() ? nullptr : &*schema_entry;
  // The schema's "targetId" parameter decides targeting. If it is absent, any target is an error.
  // If it is required, a target must be given and found. If it is optional, a target that is given
  // must still be found. An action with no schema entry takes no target.
  const ActionParam* target_param = find_param(schema, "targetId");
  if (target_param == nullptr) {
    if (!target.empty()) throw BindError(name + " takes no target.");
  } else if (target_param->required) {
    if (target.empty()) throw BindError(name + " needs a target.");
    if (entity == nullptr) throw BindError("Target was not in the speaking-turn snapshot.");
  } else if (!target.empty() && entity == nullptr) {
    throw BindError("Target was not in the speaking-turn snapshot.");
  }

  // Ids starting with "surface:" need not be in present_ids. Every other target except the player
  // must still be present now.
  const std::string target_id = entity != nullptr ? json_text_or(js_text::member(entity, "id"), "") : "";
  const bool surface = target_id.starts_with("surface:");
  if (!target.empty()) {
    if (target != "player" && !surface && !context.present_ids.contains(target_id)) {
      throw BindError("Target is no longer present.");
    }
    // Once the player's current area differs from the snapshot's area, every targeted step is
    // refused.
    if (snapshot.area != context.area) throw BindError("The player changed areas.");
  }

  const std::u16string kind = entity_kind(entity);
  if (is_combat(step.name)) {
    if (entity == nullptr || kind != u"actor") throw BindError("That is not an actor.");
    // Liveness is judged from the live target with the same id when there is one, so a foe that
    // died after the snapshot counts as dead. Otherwise the snapshot entity is judged. Dead means
    // isAlive is false or health is exactly 0.
    const Json* judged = entity;
    for (const Json& live : context.live_targets) {
      const Json* id = js_text::member(&live, "id");
      if (id != nullptr && id->is_string() && id->get_ref<const std::string&>() == target_id) {
        judged = &live;
        break;
      }
    }
    const Json* alive = js_text::member(judged, "isAlive");
    const Json* health = js_text::member(judged, "health");
    const bool dead = js_text::is_false(alive) || (health != nullptr && health->is_number() && health->get<double>() == 0);
    const Json* companion_id = js_text::member(js_text::member(context.world, "companion"), "id");
    const Json* own_id = js_text::member(entity, "id");
    // The companion is refused as a combat target, matched by the world's companion id.
    const bool companion = companion_id != nullptr && own_id != nullptr && *companion_id == *own_id;
    if (dead || companion) throw BindError("That is not a living opponent.");
  }
  if (step.name == u"fetch" || step.name == u"pick_up" || step.name == u"eat") {
    if (entity == nullptr || kind != u"item") throw BindError("That is not a loose item.");
  }
  // Loot accepts a container or anything tagged "corpse". Use is checked only when a target is
  // given, and then the target needs a "usable" or "potion" tag.
  if (step.name == u"loot" && kind != u"container" && !has_tag(entity, "corpse")) {
    throw BindError("That is not a lootable container.");
  }
  if (step.name == u"use" && entity != nullptr && !has_tag(entity, "usable") && !has_tag(entity, "potion")) {
    throw BindError("That object cannot be used.");
  }

  // Arguments are rebuilt from scratch, so the output holds only accepted values. Each key must be
  // a declared parameter other than targetId, and its value must pass accept_argument. A schema
  // without parameters refuses any argument.
  if (!step.args.is_object()) throw BindError("Invalid action arguments.");
  Json arguments = Json::object();
  for (const auto& [key, value] : step.args.items()) {
    if (schema == nullptr || schema->params.empty()) throw BindError("Unsupported action argument.");
    const ActionParam* param = find_param(schema, key);
    if (param == nullptr || key == "targetId") throw BindError("Unsupported action argument.");
    std::optional<Json> accepted = accept_argument(*param, value);
    if (!accepted) throw BindError("Invalid action argument.");
    arguments[key] = std::move(*accepted);
  }
  // After that, every required parameter except targetId must have been supplied.
  if (schema != nullptr) {
    for (const ActionParam& param : schema->params) {
      if (param.required && param.name != "targetId" && !arguments.contains(param.name)) {
        throw BindError("Missing " + param.name + ".");
      }
    }
  }

  // Ground coordinates are added after the argument checks, so the schema does not judge them. The
  // entity's position must exist, with finite x, y and z.
  if (surface && is_ground_action(step.name)) {
    const Json* position = js_text::member(entity, "position");
    const Json* x = js_text::member(position, "x");
    const Json* y = js_text::member(position, "y");
    const Json* z = js_text::member(position, "z");
    if (!js_text::truthy(position) || !finite_number(x) || !finite_number(y) || !finite_number(z)) {
      throw BindError("The ground point is unavailable.");
    }
    arguments["targetX"] = x->get<double>();
    arguments["targetY"] = y->get<double>();
    arguments["targetZ"] = z->get<double>();
  }

  return {{"id", std::string(*action_id)}, {"targetId", target_id}, {"arguments", std::move(arguments)}};
}

}  // namespace

std::vector<BoundAction> bind_actions(const std::vector<Step>& steps, const Snapshot& snapshot,
                                      const BindContext& context, SchemaSource schema) {
  // The whole list is checked first. It must hold one to eight steps, and "none" or "stop" may
  // appear only as the sole step, so ["go", "stop"] is refused.
  if (steps.empty() || steps.size() > kMaxSteps) throw BindError("Expected one to eight actions.");
  if (steps.size() >= 2) {
    for (const Step& step : steps) {
      if (step.name == u"none" || step.name == u"stop") throw BindError("none/stop must stand alone.");
    }
  }
  const std::vector<ActionSchema>& schemas = schema();
  std::vector<BoundAction> bound;
  for (const Step& step : steps) {
    BoundAction action = bind_one(step, snapshot, context, schemas);
    // A step whose action id is empty is still fully checked but adds no record, so the result can
    // be shorter than the list.
    if (!action["id"].get_ref<const std::string&>().empty()) bound.push_back(std::move(action));
  }
  return bound;
}

std::vector<BoundAction> bind_steps(const std::vector<Step>& steps, const Snapshot& snapshot, const GameWorld& world) {
  // Live targets are fetched only when a combat step needs them. Any other list binds with an
  // empty live-target list.
  const bool combat = std::any_of(steps.begin(), steps.end(), [](const Step& step) { return is_combat(step.name); });
  BindContext context{world.present_ids(), world.area(), combat ? world.live_targets() : std::vector<Json>{},
                      world.snapshot().get()};
  return bind_actions(steps, snapshot, context);
}

std::vector<nlohmann::json> layer_bind(const std::vector<Step>& steps, const Snapshot& snapshot, GameWorld& world,
                                       std::u16string_view /*utterance*/) {
  // Converts each ordered record to nlohmann::json and rethrows a rejection as std::runtime_error
  // with the same message.
  try {
    std::vector<nlohmann::json> actions;
    for (const BoundAction& action : bind_steps(steps, snapshot, world)) actions.emplace_back(action);
    return actions;
  } catch (const BindError& error) {
    throw std::runtime_error(error.what());
  }
}

}  // namespace pimlet::game::actions
