#pragma once

// One fast intent to at most one validated companion action: resolve the target, choose the catalogue
// entry (the intent's own action, protect and engage, a mode change, or the intent's name), recover a
// bare attack's target, ask instead of guessing a missing or risky target, apply the command policies and
// validate. The decision holds copies only.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "game/actions/action_catalog.h"

namespace pimlet::game {

using Json = nlohmann::ordered_json;

struct WorldView;

struct ActionDecision {
  Json steps = Json::array();
  Json target;
  bool needs_clarification = false;
  Json policy;
  Json validation;
  std::u16string reason;
  std::string action_id;
};

ActionDecision plan_semantic_action(const Json& intent, WorldView& view, const ActionCatalog& catalog);
// "target" a copy of the entity or null, "strategy" and "confidence".
void set_resolved_target(Json& resolution, const Json* entity, std::string_view strategy, double confidence);

}  // namespace pimlet::game
