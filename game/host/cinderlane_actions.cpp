/*
 * Builds the action layer for the web game and finds the one plate an utterance names.
 * single_plate_referent normalises the words and collects the snapshot's plate-tagged entities. It
 * then narrows them either to dog-only plates, when the words ask about a plate, or to plates
 * whose name holds every word of the named phrase; only exactly one candidate yields an id.
 * cinderlane_actions fills the layer with capture-free lambdas and function pointers that forward
 * to the scene's planner, steps parser and status check. action_layer_for_game picks the full
 * layer, only its binder, or an empty layer, by game id.
 */
#include "game/host/cinderlane_actions.h"

#include <algorithm>
#include <vector>

#include "game/actions/cinderlane_plan.h"
#include "game/actions/command_text.h"
#include "game/actions/json_reads.h"
#include "game/actions/step_context.h"
#include "game/actions/steps_parser.h"
#include "game/actions/utterance_tokens.h"
#include "game/scenes/cinderlane/cinderlane_planner.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet {
namespace game {
namespace {

// True when every word of want appears somewhere in have, ignoring order and repeats; an empty
// want is always covered. Example: want {"wolf"} against have {"the", "wolf", "plate"} is true.
bool covers(const std::vector<std::u16string>& have, const std::vector<std::u16string>& want) {
  return std::all_of(want.begin(), want.end(), [&](const std::u16string& word) {
    return std::find(have.begin(), have.end(), word) != have.end();
  });
}

}  // namespace

std::optional<std::string> single_plate_referent(std::u16string_view utterance, const Snapshot& snapshot) {
  const std::u16string text = normalize_utterance(utterance);
  std::vector<const Json*> plates;
  for (const Snapshot::Entry& entry : snapshot.entries) {
    if (has_tag(&entry.entity, "plate")) plates.push_back(&entry.entity);
  }

  std::vector<const Json*> candidates;
  // The question rule is tried first, so words that match both rules are read as a plate question.
  if (plate_question_rule().test(text)) {
    std::copy_if(plates.begin(), plates.end(), std::back_inserter(candidates),
                 [](const Json* plate) { return has_tag(plate, "dog_only"); });
  } else if (const js_text::Match found = named_plate_rule().match(text, 0); found.matched) {
    // Group 1 is the named phrase; every one of its tokens must appear among a plate's name
    // tokens.
    const std::vector<std::u16string> want = utterance_tokens(found.group(text, 1));
    for (const Json* plate : plates) {
      const std::string name = json_string_or_empty(js_text::member(plate, "name"));
      if (covers(utterance_tokens(js_text::utf8_to_utf16(name)), want)) candidates.push_back(plate);
    }
  }

  // No fitting plate, or two or more (say two plates whose names both hold "wolf"), gives nothing
  // rather than a guess.
  if (candidates.size() != 1) return std::nullopt;
  return json_string_or_empty(js_text::member(candidates.front(), "id"));
}

}  // namespace game

ActionLayer cinderlane_actions() {
  ActionLayer layer;
  layer.bind = &game::actions::layer_bind;
  layer.parse_steps = [](std::u16string_view utterance, const game::Snapshot& snapshot,
                         const nlohmann::json* context) {
    const game::StepContext step_context{&snapshot, context, std::nullopt};
    return game::cinderlane::parse_steps(utterance, step_context);
  };
  layer.plan = [](std::u16string_view utterance, const game::Snapshot& snapshot,
                  const nlohmann::json* context) -> nlohmann::ordered_json {
    const std::optional<game::CinderlanePlan> plan = game::cinderlane::plan(utterance, snapshot, context);
    // A failed plan reaches the host as JSON null.
    if (!plan) return nullptr;
    return game::cinderlane::plan_to_json(*plan);
  };
  layer.is_status_question = &game::cinderlane::is_status_question;
  layer.single_referent = &game::single_plate_referent;
  return layer;
}

ActionLayer action_layer_for_game(std::string_view game_id) {
  ActionLayer layer;
  if (game_id == "pimlet_web") {
    layer = cinderlane_actions();
  } else if (game_id == "tallyhall") {
    // Only the binder is taken from a full layer built for that purpose; the other members stay
    // unset.
    layer.bind = cinderlane_actions().bind;
  }
  return layer;
}

}  // namespace pimlet
