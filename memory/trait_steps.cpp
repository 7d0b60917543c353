/*
 * Turns a parsed proposal and verdict into an outcome object for a stored personality state,
 * without touching its inputs. The stored state is first normalised by read_trait_state. A
 * proposal that asks for no change, or one the verifier rejects, returns early with the normalised
 * state. Otherwise each trait change is limited by the bond-gain damper's window budget, slowed
 * near the soft rails, clamped into [0,1], and any distance left to its target is saved as
 * momentum. A history record and the next state are built from the result. trait_step_bounds
 * derives a review's step limits from attachment, and review_trait_settings passes the gain limit
 * to the damper.
 */
#include "memory/trait_steps.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "memory/js_values.h"
#include "memory/review_answers.h"
#include "text/js_json.h"
#include "text/js_string.h"

namespace pimlet {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kHistoryKept = 25;

const Json* get(const Json& object, const char* name) { return js_text::find_member(&object, name); }

// These fallbacks apply only when the settings omit a member: a window of 86,400,000 ms, a gain
// budget of 0.02, and no loss limit.
struct Damper {
  std::vector<std::string> traits;
  double window = 86'400'000;
  double max_gain = 0.02;
  double max_loss = std::numeric_limits<double>::infinity();
  bool enabled = true;

  bool damps(const std::string& name) const {
    return enabled && std::find(traits.begin(), traits.end(), name) != traits.end();
  }
};

// A truthy traits member lists the damped traits by their non-empty strings, so a list holding no
// strings damps none. Without that member only playerAttachment is damped. A missing or null
// maxLossPerWindow leaves losses unlimited. The damper stays enabled unless enabled is explicitly
// false.
Damper read_damper(const Json& settings) {
  const Json& damper = js_text::as_object(get(settings, "bondGainDamper"));
  Damper result;
  const Json* names = get(damper, "traits");
  if (js_text::truthy(names)) {
    for (const Json& element : js_text::as_array(names)) {
      const std::u16string name = js_text::string_or(&element, u"");
      if (!name.empty()) result.traits.push_back(js_text::utf16_to_utf8(name));
    }
  } else {
    result.traits.emplace_back("playerAttachment");
  }
  result.window = std::max(js_text::number_or(get(damper, "windowMs"), 86'400'000), 0.0);
  result.max_gain = std::max(js_text::number_or(get(damper, "maxGainPerWindow"), 0.02), 0.0);
  const Json* loss = get(damper, "maxLossPerWindow");
  if (loss != nullptr && !loss->is_null()) result.max_loss = std::max(js_text::number_or(loss, 0.0), 0.0);
  result.enabled = !js_text::is_false(get(damper, "enabled"));
  return result;
}

Json outcome(bool applied, const char* reason, const TraitState& state) {
  Json result = Json::object();
  result["applied"] = applied;
  result["reason"] = reason;
  result["state"] = state;
  return result;
}

}  // namespace

// t runs linearly from 0 at attachment 0.08 to 1 at 0.75 and is clamped; a NaN attachment fails
// the t < 1 test and takes 1. max_step falls from 0.06 to 0.02 and max_bond_gain from 0.12 to
// 0.04. Example: attachment 0.415 gives t 0.5, so the bounds are 0.04 and 0.08.
TraitStepBounds trait_step_bounds(double attachment) {
  double t = (attachment - 0.08) / 0.67;
  if (!(t < 1)) t = 1;
  t = std::max(t, 0.0);
  return {js_text::round_decimal(0.06 - 0.04 * t, 4), js_text::round_decimal(0.12 - 0.08 * t, 4)};
}

// The bondGainDamper member is replaced by an empty object if it is not one, so the assignment
// below always has an object to write into.
Json review_trait_settings(const TraitStepBounds& bounds) {
  Json settings = default_trait_settings;
  if (!settings["bondGainDamper"].is_object()) settings["bondGainDamper"] = Json::object();
  settings["bondGainDamper"]["maxGainPerWindow"] = static_cast<double>(bounds.max_bond_gain);
  return settings;
}

Json apply_trait_proposal(const TraitState& stored, const Json& proposal_answer, const Json& verification, double clock,
                          double max_step, const Json& settings) {
  const TraitState state = read_trait_state(&stored, settings);
  const TraitProposal proposal = parse_trait_proposal(proposal_answer, state, max_step);
  const TraitVerdict verdict = parse_trait_verdict(verification);

  if (!proposal["shouldChange"].get<bool>()) return outcome(false, "proposal_no_change", state);
  if (!verdict["approved"].get<bool>()) {
    Json result = outcome(false, "verification_rejected", state);
    result["verification"] = verdict;
    return result;
  }

  const Json& before = state["traits"];
  Json after = before;
  Json momentum = state["momentum"];
  Json applied = Json::object();
  Json remaining = Json::object();

  const Damper damper = read_damper(settings);
  // The previous window and its totals carry on only while the window is positive and less of it
  // has elapsed than its length. For example, a 3,600,000 ms window started at 1,000,000 still
  // holds at clock 2,000,000. Otherwise a new window starts at clock with zero totals.
  const double previous_start = js_text::number_or(get(state, "bondGainWindowStartAt"), 0.0);
  double start = clock;
  double gained = 0;
  double lost = 0;
  if (damper.window > 0 && damper.window > clock - previous_start) {
    start = previous_start;
    gained = std::max(js_text::number_or(get(state, "bondGainWindowGained"), 0.0), 0.0);
    lost = std::max(js_text::number_or(get(state, "bondGainWindowLost"), 0.0), 0.0);
  }
  const SoftRails rails = soft_rails(settings);

  for (const Json& change : proposal["traitChanges"]) {
    const std::string name = change["trait"].get<std::string>();
    double current = js_text::value_to_number(get(before, name.c_str()));
    if (!std::isfinite(current)) current = 0;
    double step = change["applyNow"].get<double>();
    const bool damped = damper.damps(name);
    if (damped) {
      // Gains and losses are capped by what is left of the window's budget. Example: max_gain 0.08
      // with 0.05 already gained cuts a step of 0.06 down to 0.03.
      if (step > 0) step = std::min(std::max(damper.max_gain - gained, 0.0), step);
      if (step < 0) step = -std::min(std::max(damper.max_loss - lost, 0.0), -step);
    }
    // The step scales by the room left to the rail in its direction divided by the zone, clamped
    // to [0,1]. Example: current 0.85, max 0.95, zone 0.25 and step 0.04 give scale 0.4 and a move
    // of 0.016. A value already past the rail gets scale 0 toward it.
    double scale = 1;
    if (rails.enabled && step != 0) {
      const double room = step > 0 ? rails.max - current : current - rails.min;
      scale = room / rails.zone;
      scale = std::isfinite(scale) ? std::max(std::min(scale, 1.0), 0.0) : 0.0;
    }
    const double moved = js_text::round_decimal(scale * step, 4) + current;
    const double value = std::isfinite(moved) ? std::clamp(moved, 0.0, 1.0) : current;
    const double delta = js_text::round_decimal(value - current, 4);
    // The window totals grow by the delta actually applied after rounding and clamping, not by the
    // requested step.
    if (delta > 0 && damped) gained = js_text::round_decimal(gained + delta, 4);
    if (delta < 0 && damped) lost = js_text::round_decimal(lost - delta, 4);
    if (delta != 0) {
      after[name] = value;
      applied[name] = delta;
    }
    // The remaining distance is measured from the new value, so a step that was blocked keeps the
    // whole distance as momentum. A settled remainder removes any old momentum for that trait.
    const double rest = js_text::round_decimal(change["target"].get<double>() - value, 4);
    if (std::fabs(rest) >= 0.0001) {
      momentum[name] = rest;
      remaining[name] = rest;
    } else {
      momentum.erase(name);
    }
  }

  const bool block_changed = proposal["newMutablePersonalityBlock"] != state["currentBlock"];
  // The momentum worked out above is not saved on this path, because the returned state is the
  // unchanged normalised state.
  if (applied.empty() && !block_changed) {
    Json result = outcome(false, "clamped_noop", state);
    result["proposal"] = proposal;
    result["verification"] = verdict;
    return result;
  }

  const double version = js_text::value_to_number(&state["version"]) + 1;
  // A changed block resets the baseline to the new traits and restarts the extrema from them.
  // Otherwise both carry on from the stored values.
  const Json baseline = block_changed ? after : state["traitsAtLastBlockChange"];
  const Json extrema =
      trait_extrema(block_changed ? nullptr : &state["traitExtremaSinceBlockChange"], after, &baseline);

  Json record = Json::object();
  record["version"] = version;
  record["previousVersion"] = state["version"];
  record["createdAt"] = clock;
  record["changeKind"] = proposal["changeKind"];
  record["reason"] = proposal["reason"];
  record["evidenceIds"] = proposal["evidenceIds"];
  record["oldMutablePersonalityBlock"] = state["currentBlock"];
  record["newMutablePersonalityBlock"] = proposal["newMutablePersonalityBlock"];
  record["traitsBefore"] = before;
  record["traitsAfter"] = after;
  record["appliedDeltas"] = applied;
  record["remainingMomentum"] = remaining;
  record["emotionTargetChanges"] = proposal["emotionTargetChanges"];
  record["emotionSensitivityChanges"] = proposal["emotionSensitivityChanges"];
  record["rollbackHooks"] = proposal["rollbackHooks"];
  record["verifier"] = verdict;
  record["rollbackAvailable"] = true;

  // The next state is built from the normalised state, so the normalisation done on read is also
  // persisted.
  TraitState next = state;
  next["version"] = version;
  next["currentBlock"] = proposal["newMutablePersonalityBlock"];
  next["traits"] = after;
  next["traitsAtLastBlockChange"] = baseline;
  next["traitExtremaSinceBlockChange"] = extrema;
  next["momentum"] = momentum;
  next["bondGainWindowStartAt"] = start;
  next["bondGainWindowGained"] = gained;
  next["bondGainWindowLost"] = lost;
  Json history = state["history"];
  history.push_back(record);
  if (history.size() > kHistoryKept) history.erase(history.begin(), history.end() - kHistoryKept);
  next["history"] = std::move(history);

  Json result = outcome(true, "applied", next);
  result["record"] = std::move(record);
  result["proposal"] = proposal;
  result["verification"] = verdict;
  return result;
}

}  // namespace pimlet
