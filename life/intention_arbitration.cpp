/*
 * Runs one arbitration pass for a want's IntentionEngine and applies action results to it.
 * arbitrate_intentions first prunes the deferred list, picks at most one deferred intention to
 * reactivate and expires a stalled dispatch. It then ranks the incoming desire, the reactivation
 * and any current intention that still holds its claim, and keeps the current intention, preempts
 * it or commits a new one. dispatch_intention_action fills a dispatch record only when this same
 * operation recorded a "committed" or "action_retry" event, so a merely continued intention is not
 * sent again. apply_action_status matches a reported result to the last dispatch and then extends,
 * ends or defers the current intention.
 */
#include "life/intention_arbitration.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "game/actions/json_reads.h"
#include "life/action_codes.h"
#include "life/action_status.h"
#include "life/entity_references.h"
#include "text/js_json.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

using Json = nlohmann::ordered_json;

// Default lease for a dispatched action: a result or progress report must arrive within 120 s of
// dispatch, or of a progress report that names no lease of its own.
constexpr double action_timeout_ms = 120'000;
// A timed-out action is sent again while its attempt count is below this, so the first timeout
// retries and the second gives the intention up.
constexpr double attempts_before_giving_up = 2;
// A committed intention that was never dispatched is abandoned once it is this old, and its key is
// then barred for the rest of the pass.
constexpr double stale_commitment_ms = 5'000;
// Minimum salience the top-ranked desire needs to commit or to preempt; below it the current
// intention goes on, and with no current intention nothing is committed.
constexpr double commit_floor = 0.45;
// A challenger must beat the current intention's effective score by more than this to preempt it.
constexpr double preemption_margin = 0.08;
// A crime-risk deferral may return only while the world's detection risk is below this.
constexpr double detection_risk_limit = 0.2;

const Json* member(const Json& record, const char* name) { return js_text::member(&record, name); }

std::string text_of(const Json& record, const char* name) { return game::json_text_or(member(record, name), ""); }

double number_or_zero(const Json& record, const char* name) { return game::json_number_or(member(record, name), 0); }

// Only a finite value above zero counts; zero, negatives and anything that does not convert to a
// finite number read as false.
bool positive_number(const Json& record, const char* name) {
  const double n = js_text::value_to_number(member(record, name));
  return std::isfinite(n) && n > 0;
}

const Json& object_member(const Json& record, const char* name) { return js_text::as_object(member(record, name)); }

std::string number_text(double n) { return js_text::utf16_to_utf8(js_text::number_to_string(n)); }

// Page-side ids such as "jar-native-3" name the request, not this engine's dispatch.
const js_text::Rule& own_id_rule() {
  // Ids made of a lowercase word, an optional "native-", digits and an optional "-digits" suffix
  // match, such as "jar-native-3" or "task_2-7". A dispatch id built by dispatch_intention_action
  // begins "intention:" and so never matches.
  static const js_text::Rule rule(u"^[a-z0-9_]+-(?:native-)?\\d+(?:-\\d+)?\\z", true, false);
  return rule;
}

// Keeps only deferred entries that have not expired and whose target the world still lists nearby;
// an entry without expiresAt reads 0 and is dropped for any non-negative now.
void prune_deferred(IntentionEngine& engine, const Json& world) {
  Json kept = Json::array();
  for (const Json& entry : js_text::as_array(&engine.deferred)) {
    if (engine.now < number_or_zero(entry, "expiresAt") && world_has_nearby(world, text_of(entry, "targetId"))) {
      kept.push_back(entry);
    }
  }
  engine.deferred = std::move(kept);
}

// Returns the stored desire of the first deferred entry, in list order, whose delay has passed and
// whose condition holds. The entry stays in the list until create_intention drops it on commit.
// Example: an entry deferred for crime_risk at now 1000 has reactivateAfterAt 1000 and returns
// once detectionRisk is below 0.2; an absent risk reads 0.
std::optional<Json> reactivate_one(const IntentionEngine& engine, const Json& world) {
  for (const Json& entry : js_text::as_array(&engine.deferred)) {
    if (number_or_zero(entry, "reactivateAfterAt") > engine.now) continue;
    const bool holds =
        text_of(object_member(entry, "reactivation"), "kind") == "no_detection_risk"
            ? number_or_zero(object_member(world, "crime"), "detectionRisk") < detection_risk_limit
            : world_has_nearby(world, text_of(entry, "targetId"));
    if (!holds) continue;
    Json desire = object_member(entry, "desire");
    desire["reactivated"] = true;
    // This count becomes the new intention's reactivationCount, which makes
    // defer_or_abandon_intention give it up rather than defer it again, except on a command
    // conflict.
    desire["reactivationCount"] = number_or_zero(entry, "reactivationCount") + 1;
    return desire;
  }
  return std::nullopt;
}

// Only a dispatched intention can time out; an attempt count or dispatch time of 0 means no
// dispatch has happened.
void handle_action_timeout(IntentionEngine& engine, const Json& world) {
  if (engine.current.is_null()) return;
  const double attempts = number_or_zero(engine.current, "actionAttempts");
  const double dispatched = number_or_zero(engine.current, "actionDispatchedAt");
  if (attempts == 0 || dispatched == 0) return;
  const double deadline = number_or_zero(engine.current, "actionDispatchDeadlineAt");
  // A deadline set by dispatch or by a progress lease wins; without one the fixed timeout from
  // dispatch applies. Example: dispatched at 10000 with no deadline, it times out at now 130000.
  const bool timed_out =
      deadline != 0 ? engine.now >= deadline : engine.now - dispatched >= action_timeout_ms;
  if (!timed_out) return;
  // The retry event is what lets dispatch_intention_action, later in this pass, send the action
  // again; no new dispatch record is written here.
  if (attempts < attempts_before_giving_up) {
    engine.current["state"] = "executing";
    engine.current["updatedAt"] = engine.now;
    record_intention_event(engine, "action_retry", intention_key(engine.current));
    return;
  }
  Json expired = engine.current;
  expired["state"] = "timed_out";
  expired["timedOutAt"] = engine.now;
  expired["timeoutReason"] = "action_result_timeout";
  // current is cleared before deferral so that the timed-out copy, not the live slot, goes to the
  // deferred list.
  engine.current = nullptr;
  record_intention_event(engine, "timed_out", intention_key(expired));
  defer_or_abandon_intention(engine, expired, "action_result_timeout", world);
}

// Decides whether a result belongs to the current intention, trying the strongest evidence first:
// intention id, then dispatch id, then sequence number, then action and target. Runtime ids may
// sit on the result itself, under runtime or dispatch, or under arguments._runtime.
bool result_matches(const IntentionEngine& engine, const Json& result) {
  const Json& current = engine.current;
  const Json* runtime_member = js_text::first_truthy({member(result, "runtime"), member(result, "dispatch")});
  if (runtime_member == nullptr) runtime_member = member(object_member(result, "arguments"), "_runtime");
  const Json& runtime = js_text::as_object(runtime_member);

  const std::string intention_id = text_of(js_text::truthy(member(result, "intentionId")) ? result : runtime,
                                           "intentionId");
  // A result that names another intention is rejected outright; one that names none goes on to the
  // next test.
  if (!intention_id.empty() && intention_id != text_of(current, "id")) return false;

  std::string dispatch_id = text_of(js_text::truthy(member(result, "dispatchId")) ? result : runtime, "dispatchId");
  // A page-side request id can never equal this engine's dispatch id, so it is dropped and
  // matching falls through to seq or action.
  if (own_id_rule().test(js_text::utf8_to_utf16(dispatch_id))) dispatch_id.clear();
  const Json& last_dispatch = object_member(current, "lastDispatch");
  const std::string last_dispatch_id = text_of(last_dispatch, "dispatchId");
  // When both dispatch ids are known, their equality alone decides, even if action or target
  // differ.
  if (!dispatch_id.empty() && !last_dispatch_id.empty()) return dispatch_id == last_dispatch_id;

  const double seq = js_text::value_to_number(member(member(result, "seq") ? result : runtime, "seq"));
  const double last_seq = js_text::value_to_number(member(last_dispatch, "seq"));
  // Only positive finite sequence numbers are compared; a missing or zero seq on either side
  // passes on to the action test.
  if (std::isfinite(seq) && seq > 0 && std::isfinite(last_seq) && last_seq > 0) return seq == last_seq;

  const std::string action = text_of(result, js_text::truthy(member(result, "actionId")) ? "actionId" : "id");
  if (action.empty() || action != text_of(current, "action")) return false;

  const Json& arguments = object_member(result, "arguments");
  const Json* result_target = js_text::first_truthy({member(result, "targetEntityId"), member(result, "targetId")});
  if (result_target == nullptr) {
    result_target = js_text::truthy(member(arguments, "targetEntityId")) ? member(arguments, "targetEntityId")
                                                                          : member(arguments, "targetId");
  }
  const Json target = game::json_text_or(result_target, "");
  const Json own_target =
      text_of(current, js_text::truthy(member(current, "targetEntityId")) ? "targetEntityId" : "targetId");
  // A missing target on either side is not held against the match; only two named targets are
  // checked with same_entity.
  if (target.get_ref<const std::string&>().empty() || own_target.get_ref<const std::string&>().empty()) return true;
  return same_entity(&target, &own_target);
}

}  // namespace

// Needs a candidate that allows autonomous action, a committed or action_retry event from this
// operation whose key is empty or equals the candidate's, and a current intention of the same key.
// Each dispatch raises actionAttempts and the engine-wide dispatch_seq by one.
bool dispatch_intention_action(IntentionEngine& engine, const Json* candidate) {
  if (candidate == nullptr || !js_text::truthy(member(*candidate, "allowAutonomousAction"))) return false;
  const std::string key = intention_key(*candidate);
  const bool allowed = std::any_of(engine.events.begin(), engine.events.end(), [&](const IntentionEvent& event) {
    return (event.name == "committed" || event.name == "action_retry") && (event.key.empty() || event.key == key);
  });
  if (!allowed || engine.current.is_null() || intention_key(engine.current) != key) return false;

  const double attempt = number_or_zero(engine.current, "actionAttempts") + 1;
  engine.dispatch_seq += 1;
  const double deadline = engine.now + action_timeout_ms;
  Json record = Json::object();
  record["seq"] = engine.dispatch_seq;
  record["intentionId"] = engine.current.value("id", Json(nullptr));
  if (const Json* desire_id = member(engine.current, "desireId")) record["desireId"] = *desire_id;
  record["attempt"] = attempt;
  record["actionId"] = text_of(engine.current, "action");
  // Example: current id "intention:d1:1000", second attempt, seq 7 gives
  // "intention:d1:1000:attempt:2:seq:7"; result_matches compares this exact text.
  record["dispatchId"] = json_to_utf8_text(member(engine.current, "id")) + ":attempt:" + number_text(attempt) +
                         ":seq:" + number_text(engine.dispatch_seq);
  record["timeoutMs"] = action_timeout_ms;
  // The deadline is stored here and on the intention, where handle_action_timeout reads it and
  // progress leases move it.
  record["deadlineAt"] = deadline;

  engine.current["state"] = "executing";
  engine.current["actionAttempts"] = attempt;
  engine.current["actionDispatchedAt"] = engine.now;
  engine.current["actionDispatchDeadlineAt"] = deadline;
  engine.current["lastDispatch"] = std::move(record);
  engine.current["updatedAt"] = engine.now;
  record_intention_event(engine, "action_dispatched", intention_key(engine.current));
  return true;
}

// Order matters: reactivation is picked before timeouts are handled, so an intention deferred by a
// timeout in this pass cannot return in the same pass.
bool arbitrate_intentions(IntentionEngine& engine, const Json& world, const Json& desire) {
  prune_deferred(engine, world);
  const std::optional<Json> reactivated = reactivate_one(engine, world);
  handle_action_timeout(engine, world);

  std::set<std::string> blocked;
  // A committed but never dispatched intention older than stale_commitment_ms is dropped, and its
  // key is blocked so the same desire cannot recommit it at once.
  if (!engine.current.is_null() && !positive_number(engine.current, "actionAttempts")) {
    const double committed_at = number_or_zero(engine.current, "committedAt");
    if (committed_at != 0 && engine.now - committed_at >= stale_commitment_ms) {
      std::string key = intention_key(engine.current);
      blocked.insert(key);
      record_intention_event(engine, "abandoned", std::move(key));
      engine.current = nullptr;
    }
  }

  // A desire with a deferred intention of its own returns only through that entry's reactivation.
  std::set<std::string> deferred_keys;
  for (const Json& entry : js_text::as_array(&engine.deferred)) deferred_keys.insert(intention_key(entry));
  std::vector<Json> candidates;
  if (!deferred_keys.contains(intention_key(desire))) candidates.push_back(desire);
  if (reactivated) candidates.push_back(*reactivated);
  // Candidates need validation.ok to be strictly true; a blocked key is removed even when valid.
  std::erase_if(candidates, [&](const Json& candidate) {
    return !js_text::is_true(member(object_member(candidate, "validation"), "ok")) ||
           blocked.contains(intention_key(candidate));
  });

  // The current intention keeps its claim if it is a command, has been dispatched, or its target
  // is still nearby; one that fails all three is abandoned below.
  bool holds_claim = false;
  Json current_desire;
  std::string current_desire_key;
  if (!engine.current.is_null()) {
    holds_claim = text_of(engine.current, "tier") == "command" || positive_number(engine.current, "actionAttempts") ||
                  positive_number(engine.current, "actionDispatchedAt") ||
                  world_has_nearby(world, text_of(engine.current, "targetId"));
    if (holds_claim) {
      const std::string key = intention_key(engine.current);
      const auto same = std::find_if(candidates.begin(), candidates.end(),
                                     [&](const Json& candidate) { return intention_key(candidate) == key; });
      // A fresh matching candidate carries the current scores; otherwise the intention's stored
      // desire stands in, marked committed.
      if (same != candidates.end()) {
        current_desire = *same;
      } else {
        current_desire = object_member(engine.current, "desire");
        current_desire["committed"] = true;
      }
      current_desire_key = intention_key(current_desire);
    }
  }

  // The current desire is added only when no candidate already carries its key, so it is scored
  // once.
  std::vector<Json> pool = candidates;
  if (holds_claim && std::none_of(candidates.begin(), candidates.end(), [&](const Json& candidate) {
        return intention_key(candidate) == current_desire_key;
      })) {
    pool.push_back(current_desire);
  }
  std::vector<Json> ranked;
  for (Json& member_desire : pool) {
    const bool mine = holds_claim && intention_key(member_desire) == current_desire_key;
    // Only the claimed current desire receives the commitment bonus.
    ranked.push_back(commit_intention(std::move(member_desire), mine));
  }
  // The stable sort keeps insertion order on ties: the incoming desire, then the reactivated one,
  // then the current intention's own desire.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Json& a, const Json& b) {
    return a["effectiveScore"].get<double>() > b["effectiveScore"].get<double>();
  });

  if (!engine.current.is_null() && !holds_claim) {
    record_intention_event(engine, "abandoned", intention_key(engine.current));
    engine.current = nullptr;
  }
  // With nothing ranked, the dispatch call does nothing and returns false.
  if (ranked.empty()) return dispatch_intention_action(engine, nullptr);

  const Json& best = ranked.front();
  const double best_salience = best["salience"].get<double>();
  if (!engine.current.is_null()) {
    // A current intention survives to here only with a claim, and its desire is then in the pool,
    // so this search always finds it.
    const Json& mine = *std::find_if(ranked.begin(), ranked.end(), [&](const Json& scored) {
      return intention_key(scored) == current_desire_key;
    });
    // Example: a current autonomous desire at salience 0.5 scores 50 + 0.5 + 0.12 = 50.62; a
    // challenger at 0.65 scores 50.65, within the 0.08 margin, so the current one continues. When
    // best is the current desire itself the test also holds.
    if (best_salience < commit_floor ||
        best["effectiveScore"].get<double>() <= mine["effectiveScore"].get<double>() + preemption_margin) {
      continue_intention(engine, mine);
      record_intention_event(engine, "continued", intention_key(engine.current));
      // A continued intention is dispatched only if an action_retry for it was recorded earlier in
      // this pass.
      return dispatch_intention_action(engine, &mine);
    }
    // Preemption is reached only when best salience is at least commit_floor; the preempted
    // intention is cleared first and then deferred or abandoned.
    const Json preempted = std::exchange(engine.current, nullptr);
    defer_or_abandon_intention(engine, preempted, "preempted_by_stronger_desire", world);
  }
  if (best_salience < commit_floor) return false;
  // create_intention also drops any deferred entry of the winner's key, including the one a
  // reactivation came from.
  engine.current = create_intention(engine, best);
  record_intention_event(engine, "committed", intention_key(engine.current));
  return dispatch_intention_action(engine, &best);
}

// Unmatched results leave the engine unchanged; a status other than started, in_progress,
// succeeded or cancelled ends the intention as failed.
std::string apply_action_status(IntentionEngine& engine, const Json& world, const Json& result) {
  const std::string status = normalise_action_status(result);
  if (engine.current.is_null() || !result_matches(engine, result)) return "unmatched";

  if (status == "started" || status == "in_progress") {
    // A progress report moves the deadline by its own lease, the first truthy of leaseMs,
    // timeoutMs or progressTimeoutMs, or by 120 s without a positive finite one. Example: at now
    // 50000 with leaseMs 30000 the deadline becomes 80000.
    const Json* lease_member = js_text::first_truthy(
        {member(result, "leaseMs"), member(result, "timeoutMs"), member(result, "progressTimeoutMs")});
    if (lease_member == nullptr) lease_member = member(result, "progressTimeoutMs");
    double lease = js_text::value_to_number(lease_member);
    if (!std::isfinite(lease) || lease <= 0) lease = action_timeout_ms;
    engine.current["state"] = "executing";
    engine.current["actionLastProgressAt"] = engine.now;
    engine.current["actionDispatchDeadlineAt"] = engine.now + lease;
    engine.current["lastActionStatus"] = status;
    engine.current["updatedAt"] = engine.now;
    return "in_progress";
  }

  // Every other status ends the intention; success needs no further record.
  Json ended = std::exchange(engine.current, nullptr);
  if (status == "succeeded") return "satisfied";

  const bool cancelled = status == "cancelled";
  ended["state"] = cancelled ? "cancelled" : "failed";
  ended["failedAt"] = engine.now;
  const Json* reason = member(result, "reason");
  ended["failureReason"] = game::json_text_or(js_text::truthy(reason) ? reason : member(result, "failureReason"),
                                              cancelled ? "action_cancelled" : "action_failed");
  ended["result"] = result;
  // A native timeout report fails without deferral, so the intention is not set aside to return.
  if (lower_utf8(text_of(result, "message")).find("native action timed out before completion") != std::string::npos) {
    return "failed";
  }
  // Only failures that classify_action_failure names are offered for deferral; the class becomes
  // the defer reason, which sets the return condition and delay.
  const std::string failure_class = classify_action_failure(result);
  if (!failure_class.empty()) defer_or_abandon_intention(engine, ended, failure_class, world);
  const std::string id = text_of(ended, "id");
  // Reads as deferred only if the ended intention's id survived the four-entry cap in
  // defer_or_abandon_intention; otherwise it was abandoned and reads as failed.
  for (const Json& entry : js_text::as_array(&engine.deferred)) {
    if (text_of(entry, "id") == id) return "deferred";
  }
  return "failed";
}

}  // namespace pimlet
