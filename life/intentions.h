#pragma once

// The lifecycle behind one want: a desire (what the companion would like to do now, and how much)
// becomes an intention (a commitment, with the bookkeeping of its action dispatches), and an intention
// that cannot go on is set aside with a condition under which it may return, or given up. The records
// are JSON objects stored in the want's "engine"; their member order and number types are part of
// life.json.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pimlet {

struct IntentionEvent {
  std::string name;  // "timed_out", "action_retry", "abandoned", "deferred", "continued", "committed", ...
  std::string key;   // intention_key of the intention concerned
};

// One want's engine while one operation runs on it.
struct IntentionEngine {
  nlohmann::ordered_json current;   // the intention being carried out, or null
  nlohmann::ordered_json deferred;  // array of intentions set aside
  double dispatch_seq = 0;          // number of the last action dispatch
  double now = 0;                   // every time the operation writes
  std::vector<IntentionEvent> events;
};

// {"current", "deferred", "dispatchSeq"} of a want's engine, with falsy members as null, [] and 0.
nlohmann::ordered_json engine_view(const nlohmann::ordered_json& engine);
IntentionEngine make_intention_engine(const nlohmann::ordered_json& view, double now);
nlohmann::ordered_json intention_engine_to_json(const IntentionEngine& engine);

// "ruleId:action:targetId" of a desire or intention.
std::string intention_key(const nlohmann::ordered_json& record);
// The desire with "tier", "salience", "committed", "commitmentBonus" and its ranking "effectiveScore".
nlohmann::ordered_json commit_intention(nlohmann::ordered_json desire, bool committed);
// A new "committed" intention for the desire; deferred intentions of its key are dropped.
nlohmann::ordered_json create_intention(IntentionEngine& engine, const nlohmann::ordered_json& desire);
// Keeps the intention in the deferred list (at most four, the strongest) with a condition to return on,
// or gives it up; records "deferred" or "abandoned".
void defer_or_abandon_intention(IntentionEngine& engine, const nlohmann::ordered_json& intention,
                                std::string_view reason, const nlohmann::ordered_json& world);
// The current intention goes on with the ranked desire's score.
void continue_intention(IntentionEngine& engine, const nlohmann::ordered_json& ranked);

void record_intention_event(IntentionEngine& engine, std::string_view name, std::string key);

}  // namespace pimlet
