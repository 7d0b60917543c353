/*
 * Holds the data side of a want's intention lifecycle: turning a stored engine into an
 * IntentionEngine and back, keying and scoring desires, building intentions from them, and setting
 * intentions aside. make_intention_engine reads the view engine_view produces, the arbitration
 * code changes the engine through these functions, and intention_engine_to_json writes current,
 * deferred and dispatchSeq back without the events list. Records are matched everywhere by
 * intention_key, so two records with the same ruleId, action and targetId count as the same
 * intention.
 */
#include "life/intentions.h"

#include <algorithm>
#include <cmath>

#include "game/actions/json_reads.h"
#include "life/action_codes.h"
#include "life/entity_references.h"
#include "text/js_json.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

using Json = nlohmann::ordered_json;

// Deferred entries expire after a day unless the intention or its desire gives a finite
// deferredTtlMs.
constexpr double default_deferred_ttl_ms = 86'400'000;
// Cap on the deferred list; lower-salience entries beyond it are dropped.
constexpr std::size_t max_deferred = 4;
// Added to the claimed current desire's score, so an equal challenger does not displace the desire
// already under way.
constexpr double commitment_bonus = 0.12;

const Json* member(const Json& record, const char* name) { return js_text::member(&record, name); }

std::string text_of(const Json& record, const char* name, std::string_view fallback = "") {
  return game::json_text_or(member(record, name), fallback);
}

double number_or_zero(const Json& record, const char* name) { return game::json_number_or(member(record, name), 0); }

// Bases step by at least 25, so a higher tier outranks a lower one unless the salience gap exceeds
// that step.
double tier_base(std::string_view tier) {
  if (tier == "reflex") return 100;
  if (tier == "command") return 80;
  if (tier == "autonomous") return 50;
  return 25;
}

void copy_if_present(Json& to, const Json& from, const char* name, const char* as) {
  if (const Json* value = member(from, name)) to[as] = *value;
}

}  // namespace

Json engine_view(const Json& engine) {
  const Json* current = member(engine, "current");
  const Json* deferred = member(engine, "deferred");
  Json view = Json::object();
  view["current"] = js_text::truthy(current) ? *current : Json(nullptr);
  view["deferred"] = js_text::truthy(deferred) ? *deferred : Json::array();
  view["dispatchSeq"] = number_or_zero(engine, "dispatchSeq");
  return view;
}

IntentionEngine make_intention_engine(const Json& view, double now) {
  IntentionEngine engine;
  // Every operation sets members on the current intention and appends to the deferred list; a stored
  // engine with another shape there would make them throw, so it counts as none and as empty.
  const Json* current = member(view, "current");
  engine.current = current && current->is_object() ? *current : Json(nullptr);
  const Json* deferred = member(view, "deferred");
  engine.deferred = deferred && deferred->is_array() ? *deferred : Json::array();
  engine.dispatch_seq = number_or_zero(view, "dispatchSeq");
  engine.now = now;
  return engine;
}

Json intention_engine_to_json(const IntentionEngine& engine) {
  Json json = Json::object();
  json["current"] = engine.current;
  json["deferred"] = engine.deferred;
  json["dispatchSeq"] = engine.dispatch_seq;
  return json;
}

// Missing parts read as empty, so a desire without a target keys as "rule:action:".
std::string intention_key(const Json& record) {
  return text_of(record, "ruleId") + ":" + text_of(record, "action") + ":" + text_of(record, "targetId");
}

void record_intention_event(IntentionEngine& engine, std::string_view name, std::string key) {
  engine.events.push_back({std::string(name), std::move(key)});
}

// Example: a committed autonomous desire at salience 0.7 scores 50 + 0.7 + 0.12 = 50.82; a missing
// tier counts as idle with base 25, and a non-positive salience as 0.
Json commit_intention(Json desire, bool committed) {
  if (!desire.is_object()) desire = Json::object();
  desire["committed"] = committed;
  const std::string tier = text_of(desire, "tier", "idle");
  const double salience = number_or_zero(desire, "salience");
  desire["tier"] = tier;
  desire["salience"] = salience > 0 ? salience : 0.0;
  desire["committed"] = committed;
  desire["commitmentBonus"] = committed ? commitment_bonus : 0.0;
  desire["effectiveScore"] =
      tier_base(tier) + desire["salience"].get<double>() + desire["commitmentBonus"].get<double>();
  return desire;
}

Json create_intention(IntentionEngine& engine, const Json& desire) {
  const std::string key = intention_key(desire);
  Json kept = Json::array();
  // A new commitment replaces any deferred copy of the same key, so the reactivated entry it came
  // from leaves the list.
  for (const Json& entry : js_text::as_array(&engine.deferred)) {
    if (intention_key(entry) != key) kept.push_back(entry);
  }
  engine.deferred = std::move(kept);

  const double now = engine.now;
  Json intention = Json::object();
  intention["id"] = "intention:" + json_to_utf8_text(member(desire, "id")) + ":" +
                    js_text::utf16_to_utf8(js_text::number_to_string(now));
  copy_if_present(intention, desire, "id", "desireId");
  copy_if_present(intention, desire, "ruleId", "ruleId");
  copy_if_present(intention, desire, "action", "action");
  copy_if_present(intention, desire, "targetId", "targetId");
  const bool autonomous = js_text::truthy(member(desire, "allowAutonomousAction"));
  // Autonomous desires default to completion by action result, others to manual completion.
  intention["completionPolicy"] = text_of(desire, "completionPolicy", autonomous ? "action_result" : "manual");
  intention["tier"] = text_of(desire, "tier", "idle");
  intention["state"] = "committed";
  copy_if_present(intention, desire, "reason", "reason");
  copy_if_present(intention, desire, "salience", "salience");
  copy_if_present(intention, desire, "effectiveScore", "effectiveScore");
  intention["committedAt"] = now;
  intention["updatedAt"] = now;
  intention["reactivationCount"] = number_or_zero(desire, "reactivationCount");
  // Whole until the first dispatch; the file keeps the difference.
  intention["actionAttempts"] = 0;
  intention["actionDispatchedAt"] = 0;
  intention["actionDispatchDeadlineAt"] = 0;
  intention["actionLastProgressAt"] = 0;
  intention["lastDispatch"] = nullptr;
  intention["lease"] = {{"interruptible", true}, {"preemptionCost", number_or_zero(desire, "preemptionCost")}};
  // The whole desire is kept so a later pass can rank it again when no fresh candidate carries its
  // key.
  intention["desire"] = desire;
  return intention;
}

void defer_or_abandon_intention(IntentionEngine& engine, const Json& intention, std::string_view reason,
                                const Json& world) {
  // Gives up when the target is not nearby, when a command conflicts with a command-tier
  // intention, when an intention already reactivated once fails for any other reason, or when a
  // target-visible condition has no target to watch.
  const std::string key = intention_key(intention);
  const std::string target = text_of(intention, "targetId");
  const bool command_conflict = reason == "player_command_conflict";
  const double reactivations = js_text::value_to_number(member(intention, "reactivationCount"));
  const std::string_view condition = reason == "crime_risk" ? "no_detection_risk" : "target_visible";
  if (!world_has_nearby(world, target) || (command_conflict && text_of(intention, "tier") == "command") ||
      (!command_conflict && std::isfinite(reactivations) && reactivations >= 1) ||
      (condition == "target_visible" && target.empty())) {
    record_intention_event(engine, "abandoned", key);
    return;
  }

  const double now = engine.now;
  // The TTL comes from the intention, then its desire, then the one-day default, taking the first
  // finite value.
  double ttl = js_text::value_to_number(member(intention, "deferredTtlMs"));
  if (!std::isfinite(ttl)) {
    ttl = js_text::value_to_number(member(js_text::as_object(member(intention, "desire")), "deferredTtlMs"));
  }
  if (!std::isfinite(ttl)) ttl = default_deferred_ttl_ms;
  // Delay before reactivation may be tried: 5 s after a command conflict, none after crime risk,
  // 60 s otherwise.
  const double delay = command_conflict ? 5'000 : reason == "crime_risk" ? 0 : 60'000;
  Json entry = intention.is_object() ? intention : Json::object();
  entry["state"] = "deferred";
  entry["deferredAt"] = now;
  entry["expiresAt"] = now + ttl;
  entry["reactivateAfterAt"] = now + delay;
  entry["deferReason"] = reason;
  entry["reactivation"] = {{"kind", condition}};
  const std::string id = text_of(entry, "id");

  if (!engine.deferred.is_array()) engine.deferred = Json::array();
  engine.deferred.push_back(std::move(entry));
  std::vector<Json> ordered(engine.deferred.begin(), engine.deferred.end());
  // Descending salience with a stable sort keeps older entries ahead on ties, so the newly
  // appended entry loses a tie at the cut. Example: existing saliences 0.9, 0.8, 0.7, 0.6 and a
  // new 0.6 leave the new entry fifth, so it is trimmed and recorded as abandoned.
  std::stable_sort(ordered.begin(), ordered.end(), [](const Json& a, const Json& b) {
    return number_or_zero(a, "salience") > number_or_zero(b, "salience");
  });
  if (ordered.size() > max_deferred) ordered.resize(max_deferred);
  engine.deferred = Json::array();
  bool kept = false;
  for (Json& element : ordered) {
    // Key and id are both checked so that an older deferred entry of the same key is not taken for
    // the new one.
    kept = kept || (intention_key(element) == key && text_of(element, "id") == id);
    engine.deferred.push_back(std::move(element));
  }
  record_intention_event(engine, kept ? "deferred" : "abandoned", key);
}

// Does nothing without a current object; the stored desire is replaced by the ranked one,
// commitment bonus included.
void continue_intention(IntentionEngine& engine, const Json& ranked) {
  if (!engine.current.is_object()) return;
  engine.current["state"] = "executing";
  engine.current["salience"] = ranked.value("salience", Json(0.0));
  engine.current["effectiveScore"] = ranked.value("effectiveScore", Json(0.0));
  engine.current["updatedAt"] = engine.now;
  engine.current["desire"] = ranked;
}

}  // namespace pimlet
