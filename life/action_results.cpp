// The LifeState operations that take in what the page reports back: the result of an action the
// companion asked for, which may close its want, record what he sensed and teach him a shared activity,
// and the result of a routine he did on his own.

#include <algorithm>
#include <cmath>

#include "game/actions/json_reads.h"
#include "life/action_codes.h"
#include "life/dispositions.h"
#include "life/intention_arbitration.h"
#include "life/intentions.h"
#include "life/jar_world_tables.h"
#include "life/life_state.h"
#include "text/js_json.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

using Json = nlohmann::ordered_json;

// Reasons are cut to this many UTF-16 code units, not bytes.
constexpr std::size_t max_reason_units = 160;
// A cue older than 90 seconds no longer teaches a shared activity.
constexpr double cue_age_limit_ms = 90'000;
// Once a shared activity has been reinforced, it is not reinforced again for 30 minutes.
constexpr double reinforcement_pause_ms = 1'800'000;
constexpr std::size_t max_routine_id_units = 100;
// 2^53 - 1, the largest integer a double holds exactly; meal counts above it are refused.
constexpr double max_safe_integer = 9'007'199'254'740'991;

const Json* member(const Json& object, const char* name) { return js_text::member(&object, name); }

double number_or(const Json* value, double fallback) { return game::json_number_or(value, fallback); }

bool is_result_status(std::string_view status) {
  return status == "completed" || status == "failed" || status == "rejected" || status == "cancelled";
}

// Length is measured in UTF-16 units. Text that already fits is returned as given; longer text
// keeps its first units and is re-encoded to UTF-8.
std::string cut_units(std::string_view text, std::size_t units) {
  const std::u16string wide = js_text::utf8_to_utf16(text);
  return wide.size() <= units ? std::string(text) : js_text::utf16_to_utf8(std::u16string_view(wide).substr(0, units));
}

// The record the intention lifecycle matches against its current dispatch.
Json result_record(const Json& result, const IntentionEngine& engine, const std::string& status) {
  // The target is copied only when it is truthy, so null, false, 0 or an empty string all become
  // "". The dispatchId comes from the engine's lastDispatch, not from the result. The reason fills
  // both reason and message, and resumeWhenAvailable is true only for the exact string "jar
  // suspended".
  Json record = Json::object();
  if (const Json* code = member(result, "code")) record["actionId"] = *code;
  const Json* target = member(result, "target");
  record["targetId"] = js_text::truthy(target) ? *target : Json("");
  if (const Json* dispatch_id = member(js_text::as_object(member(engine.current, "lastDispatch")), "dispatchId")) {
    record["dispatchId"] = *dispatch_id;
  }
  record["status"] = status;
  const Json* reason = member(result, "reason");
  if (reason != nullptr) {
    record["reason"] = *reason;
    record["message"] = *reason;
  }
  record["resumeWhenAvailable"] = reason != nullptr && reason->is_string() && *reason == "jar suspended";
  return record;
}

std::string_view step_sense(const std::string& code, const std::string& target) {
  if (code == "L") return "sight";
  if (code == "I") return jar_sense_text(target, "smell") ? "smell" : "sight";
  if (std::string_view("ER").find(code) != std::string_view::npos) return "taste";
  if (std::string_view("FPYZS").find(code) != std::string_view::npos) return "touch";
  return "";
}

// Unlike clamp_unit_or, this passes NaN through unchanged, because both comparisons fail and
// std::min and std::max return their first argument.
double clamp_signed(double x) { return std::max(std::min(x, 1.0), -1.0); }

// One more completion of a shared activity: a new familiarity, or the stored one strengthened, or, when
// the companion had come to dislike it, that dislike weakened.
void reinforce_shared_activity(LifeState& state, const std::optional<Json>& existing, const Json& subject,
                               const LastEvent& cue) {
  const double time = state.now();
  // These tags are later merged over any stored metadata, so a stored disposition picks up the
  // rule and event tags as well.
  const Json cue_metadata = {{"ruleId", "shared-activity"}, {"eventType", "shared_activity"}};
  // A new familiarity starts at valence 0.4, strength 0 and confidence 0.45 and passes through
  // normalise_disposition. A stored one is used as it is.
  const Json base = existing ? *existing
                             : normalise_disposition(Json{{"kind", "familiarity"},
                                                          {"subject", subject},
                                                          {"valence", 0.4},
                                                          {"strength", 0},
                                                          {"confidence", 0.45},
                                                          {"triggers", Json::array()},
                                                          {"learnedFrom", "completed a shared activity"},
                                                          {"metadata", cue_metadata}},
                                                     time);
  const double provenance_count = static_cast<double>(js_text::as_array(member(base, "provenanceEventIds")).size());
  Json metadata = js_text::as_object(member(base, "metadata"));
  // When the metadata lacks evidenceCount, the count falls back to the number of provenance ids.
  const double old_evidence = number_or(member(metadata, "evidenceCount"), provenance_count);
  const double old_valence = js_text::value_to_number(member(base, "valence"));
  const double old_strength = js_text::value_to_number(member(base, "strength"));
  const double old_confidence = js_text::value_to_number(member(base, "confidence"));
  // Opposed only for a stored disposition whose valence is finite, negative and at least 0.001 in
  // size. New dispositions and likings are always reinforced.
  const bool opposed = existing && std::isfinite(old_valence) && std::abs(old_valence) >= 0.001 && old_valence < 0;

  for (const auto& [name, value] : cue_metadata.items()) metadata[name] = value;
  // std::max keeps the count at 1 or more even when the stored count was zero or negative.
  metadata["evidenceCount"] = std::max(1.0, old_evidence + 1);
  metadata["positiveEvidence"] = number_or(member(metadata, "positiveEvidence"), 0) + 1;
  metadata["negativeEvidence"] = number_or(member(metadata, "negativeEvidence"), 0) + 0;
  metadata["contradictionCount"] = number_or(member(metadata, "contradictionCount"), 0) + (opposed ? 1 : 0);

  double strength = 0;
  double confidence = 0;
  double valence = 0;
  if (!opposed) {
    // Strength grows by 0.18·(1−s)^1.35: from 0 to 0.18, and from 0.5 to about 0.571. Confidence
    // grows by 0.1·(1−c)^1.15. Valence is the evidence-weighted mean with one new +0.4; for
    // example, 0.2 over 3 events gives (0.6 + 0.4) / 4 = 0.25. A NaN result keeps the old value.
    const double u = clamp_unit_or(old_strength, 0);
    strength = clamp_unit_or(old_strength + 0.18 * std::pow(1 - u, 1.35), old_strength);
    const double w = clamp_unit_or(old_confidence, 0);
    confidence = clamp_unit_or(old_confidence + 0.1 * std::pow(1 - w, 1.15), old_confidence);
    valence = existing ? clamp_signed((old_valence * old_evidence + 0.4) / std::max(old_evidence + 1, 1.0)) : 0.4;
  } else {
    // The opposing lesson weighs 0.162 at valence +0.4; a nearly spent dislike turns into a weak liking.
    if (old_strength - 0.162 > 0.04) {
      // Example: strength 0.5 with valence -0.6 becomes strength 0.338 and valence (−0.3 + 0.0648)
      // / 0.662 ≈ −0.355. The 0.0648 is 0.162 × 0.4.
      strength = clamp_unit_or(old_strength - 0.162, old_strength);
      valence = clamp_signed((old_strength * old_valence + 0.0648) / std::max(old_strength + 0.162, 0.000001));
    } else {
      // Example: at strength 0.15 the remainder 0.012 is too small, so strength becomes
      // 0.5·min(0.15, 0.012) = 0.006 and valence flips to +0.4.
      strength = clamp_unit_or(0.5 * std::min(old_strength, std::max(0.0, 0.162 - old_strength)), 0);
      valence = 0.4;
    }
    // Confidence drops by 0.075 but never below the disposition's minimumConfidence, or 0 when
    // that is absent.
    confidence = clamp_unit_or(std::max(old_confidence - 0.075, number_or(member(base, "minimumConfidence"), 0)),
                               old_confidence);
  }

  Json provenance = js_text::as_array(member(base, "provenanceEventIds"));
  // The cue's id joins the provenance before normalise_id_list runs. The lastReinforcedAt set
  // below is the value the 30-minute pause reads.
  provenance.push_back(cue.id);
  Json updated = base;
  updated["valence"] = valence;
  updated["strength"] = strength;
  updated["confidence"] = confidence;
  updated["triggers"] = normalise_trigger_list(js_text::as_array(member(base, "triggers")), 16);
  updated["learnedFrom"] = "completed a shared activity";
  updated["provenanceEventIds"] = normalise_id_list(provenance);
  updated["lastReinforcedAt"] = time;
  metadata["lastReinforcementOpposed"] = opposed;
  metadata["lastEffectiveStrengthDelta"] = strength - old_strength;
  metadata["lastEffectiveConfidenceDelta"] = confidence - old_confidence;
  // Reinforcement puts the decay bookkeeping fields back to their starting values.
  metadata["unreinforcedDecayUnits"] = 0;
  metadata["lastDecayAccelerationScale"] = 1;
  metadata["lastDecayReason"] = "";
  updated["metadata"] = std::move(metadata);
  state.upsert_disposition(updated);
}

}  // namespace

// Only a result with a truthy requestId and one of the four terminal statuses counts. add_evidence
// must accept its "result:" key, otherwise nothing at all is changed.
void LifeState::apply_action_result(const Json& result_value, const std::optional<LastEvent>& cue) {
  const Json& result = js_text::as_object(&result_value);
  const Json* request_value = member(result, "requestId");
  const std::string status = json_to_utf8_text(member(result, "status"));
  if (!js_text::truthy(request_value) || !is_result_status(status)) return;
  const std::string request_id = json_to_utf8_text(request_value);
  if (!add_evidence("result:" + request_id)) return;

  const double time = now();
  // Only a running want whose request matches is closed. A result for an unknown request still
  // goes on to record encounters and lessons below.
  const auto running = std::find_if(wants.begin(), wants.end(), [&](const Want& want) {
    return want.status == "running" && want.request == request_id;
  });
  if (running != wants.end()) {
    IntentionEngine engine = make_intention_engine(engine_view(running->engine), time);
    const std::string outcome = apply_action_status(engine, world, result_record(result, engine, status));
    // The intention engine's verdict decides the want: satisfied completes it, deferred returns it
    // to pending, and anything else cancels it when the page said cancelled and abandons it
    // otherwise. So a "completed" status that the engine does not accept still abandons the want.
    running->status = outcome == "satisfied" ? "completed"
                      : outcome == "deferred" ? "pending"
                      : status == "cancelled" ? "cancelled"
                                              : "abandoned";
    // With the request cleared, a repeated result can no longer find this want.
    running->request.reset();
    const Json& deferred = js_text::as_array(&engine.deferred);
    // A deferred want retries at the first deferred entry's reactivateAfterAt; 0 means it has no
    // retry time.
    running->retry_at = deferred.empty() ? 0 : number_or(member(deferred[0], "reactivateAfterAt"), 0);
    const Json* reason = member(result, "reason");
    running->reason = cut_units(js_text::truthy(reason) ? json_to_utf8_text(reason) : status, max_reason_units);
    running->engine = intention_engine_to_json(engine);
  }
  // Results that are not completed only close the want; encounters and lessons come from completed
  // results alone.
  if (status != "completed") {
    prune();
    return;
  }

  const Json* steps_value = member(result, "steps");
  // Without a non-empty steps array, the result itself is treated as one step.
  const Json steps = steps_value && steps_value->is_array() && !steps_value->empty() ? *steps_value
                                                                                     : Json::array({result});
  for (const Json& step : steps) {
    const Json* code_value = member(step, "code");
    // Steps without a code are skipped, and a null code counts as absent.
    if (code_value == nullptr || code_value->is_null()) continue;
    const std::string code = json_to_utf8_text(code_value);
    const std::string target = json_to_utf8_text(member(step, "target"));
    const std::string_view sense = step_sense(code, target);
    if (!sense.empty()) record_encounter(target, sense, request_id);
    // Eating readies every pending meal want that has not yet expired.
    if (code == "E") {
      for (Want& want : wants) {
        if (want.status == "pending" && want.trigger == "meal" && want.expires > time) want.ready = 1;
      }
    }
  }

  const Json* code_value = member(result, "code");
  const std::string code = json_to_utf8_text(code_value);
  const std::optional<std::string_view> verb = jar_verb_of(code);
  const std::optional<std::string_view> cue_text = cue ? human_event_text(cue->kind) : std::nullopt;
  // A shared activity is learned only when all of these hold: the cue kind has a human event text,
  // the cue is under 90 seconds old, the result had exactly one step (a result without steps
  // counts as one), and its code names a verb.
  if (cue_text && time - cue->at < cue_age_limit_ms && steps.size() == 1 && code_value != nullptr && verb) {
    const Json* target_value = member(result, "target");
    const std::string target = js_text::truthy(target_value) ? json_to_utf8_text(target_value) : "";
    const std::string shown_target = target.empty() ? "-" : target;
    // For example, cue kind k with code E and target t2 gives the id ritual:k:E:t2. Without a
    // target the id ends in "-", while the name keeps the empty target.
    const Json subject = {{"id", "ritual:" + cue->kind + ":" + code + ":" + shown_target},
                          {"name", std::string(*verb) + " " + target + " when " + std::string(*cue_text)},
                          {"type", "routine"}};
    // The key is built from the kind and the subject only, so it finds the stored familiarity
    // whatever the rest of its fields hold.
    const std::string key =
        disposition_key(Json{{"kind", "familiarity"}, {"subject", {{"type", "routine"}, {"id", subject["id"]}}}});
    const DispositionEntry* existing = find_disposition(key);
    // Within 30 minutes of lastReinforcedAt the lesson is skipped. Because of short-circuiting,
    // add_evidence is not called in that case, so the ritual key is not used up.
    const bool paused =
        existing != nullptr && time - number_or(member(existing->second, "lastReinforcedAt"), 0) < reinforcement_pause_ms;
    // The ritual evidence key ties the lesson to this cue's id; if the key is rejected, the lesson
    // is skipped.
    if (!paused && add_evidence("ritual:" + cue->id)) {
      reinforce_shared_activity(*this, existing ? std::optional<Json>(existing->second) : std::nullopt, subject, *cue);
      // The stored entry is read back, tagged with the cue kind, the code and the shown target,
      // and stored again.
      if (const DispositionEntry* learned = find_disposition(key)) {
        Json shown = learned->second;
        shown["metadata"]["cue"] = cue->kind;
        shown["metadata"]["code"] = code;
        shown["metadata"]["target"] = shown_target;
        upsert_disposition(shown);
      }
    }
  }
  // Every path that passes the evidence check ends by pruning.
  prune();
}

// Turns a completed routine into an ordinary action result, so it goes through the same want,
// encounter and step handling. It passes no cue, so it never teaches a shared activity.
void LifeState::apply_routine_result(const Json& result_value) {
  const Json& result = js_text::as_object(&result_value);
  const std::string status = game::json_text_or(member(result, "status"), "");
  const Json* id = member(result, "id");
  if (status != "completed" || id == nullptr || !id->is_string()) return;
  const std::size_t id_units = js_text::utf8_to_utf16(id->get_ref<const std::string&>()).size();
  // The id must be a string of 1 to 100 UTF-16 units.
  if (id_units == 0 || id_units > max_routine_id_units) return;

  const std::string name = json_to_utf8_text(member(result, "name"));
  // The routine name selects the row whose letter and target become the action's code and target.
  const auto row = std::find_if(routine_outcome_table.begin(), routine_outcome_table.end(),
                                [&](const RoutineOutcome& outcome) { return outcome.routine == name; });
  if (row == routine_outcome_table.end()) return;
  // A meal counts only when piecesEaten is a positive whole number within the safe-integer range:
  // 2 passes, while 0, 1.5 or a string do not.
  if (name == "meal") {
    const Json* pieces = member(result, "piecesEaten");
    if (pieces == nullptr || !pieces->is_number()) return;
    const double count = pieces->get<double>();
    if (!std::isfinite(count) || std::trunc(count) != count || std::abs(count) > max_safe_integer || count <= 0) return;
  }
  // The "routine:" prefix keeps routine ids apart from page request ids in the "result:" evidence
  // key.
  apply_action_result(Json{{"requestId", "routine:" + id->get<std::string>()},
                           {"code", row->letter},
                           {"target", row->target},
                           {"status", "completed"}},
                      std::nullopt);
}

}  // namespace pimlet
