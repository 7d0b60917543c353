// The want operations of LifeState: wants made from replies, their limits, cancelling and deferring them,
// adopting a ready want when a reply plans the very same action, and the evidence bookkeeping.

#include <algorithm>
#include <cstdint>

#include "life/action_codes.h"
#include "life/intention_arbitration.h"
#include "life/intentions.h"
#include "life/life_state.h"
#include "life/state_block.h"
#include "text/js_json.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

using Json = nlohmann::ordered_json;

// open_positions returns at most four wants, and apply_reply_action adds none while four are open.
constexpr std::size_t max_open_wants = 4;
constexpr std::size_t max_closed_wants = 32;
constexpr std::size_t max_evidence = 256;
// 86,400,000 ms is 24 hours; the retry delay below is 45 seconds.
constexpr double want_lifetime_ms = 86'400'000;
constexpr double retry_delay_ms = 45'000;

// Any status other than these two, such as "expired" or "cancelled", counts as closed.
bool is_open(const Want& want) { return want.status == "pending" || want.status == "running"; }

// Equal creation times are ordered by seq, which keeps the order total.
bool created_earlier(const Want& a, const Want& b) {
  return a.created != b.created ? a.created < b.created : a.seq < b.seq;
}

// Open and unexpired, oldest first, at most four.
std::vector<std::size_t> open_positions(const std::vector<Want>& wants, double now) {
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < wants.size(); ++i) {
    if (is_open(wants[i]) && wants[i].expires > now) open.push_back(i);
  }
  std::stable_sort(open.begin(), open.end(),
                   [&](std::size_t a, std::size_t b) { return created_earlier(wants[a], wants[b]); });
  // An open, unexpired want beyond the oldest four stays in the vector but is not returned.
  if (open.size() > max_open_wants) open.resize(max_open_wants);
  return open;
}

// Removes the rows at the flagged positions, keeping the others in order.
template <class Row>
void remove_flagged(std::vector<Row>& rows, const std::vector<bool>& remove) {
  // The flags are indexed by row position before removal, so remove needs one entry per row.
  std::size_t index = 0;
  std::erase_if(rows, [&](const Row&) { return remove[index++]; });
}

}  // namespace

// The pointers point into wants and stop being valid once wants is pruned or grows.
std::vector<Want*> LifeState::open_wants() {
  std::vector<Want*> open;
  for (const std::size_t index : open_positions(wants, now())) open.push_back(&wants[index]);
  return open;
}

std::vector<Want> LifeState::open_want_copies() const {
  std::vector<Want> copies;
  for (const std::size_t index : open_positions(wants, now())) copies.push_back(wants[index]);
  return copies;
}

void LifeState::prune() {
  const double time = now();
  for (Want& want : wants) {
    // A want expires when now reaches its expiry; open_positions already ignores it from that
    // moment, since it requires expires > now.
    if (is_open(want) && time >= want.expires) {
      want.status = "expired";
      want.request.reset();
    }
  }

  std::vector<std::size_t> closed;
  for (std::size_t i = 0; i < wants.size(); ++i) {
    if (!is_open(wants[i])) closed.push_back(i);
  }
  if (closed.size() > max_closed_wants) {
    // Closed wants are ordered newest first, and those past the first 32 are removed: with 40
    // closed wants, the 8 oldest go.
    std::stable_sort(closed.begin(), closed.end(),
                     [&](std::size_t a, std::size_t b) { return created_earlier(wants[b], wants[a]); });
    std::vector<bool> remove(wants.size(), false);
    for (std::size_t i = max_closed_wants; i < closed.size(); ++i) remove[closed[i]] = true;
    remove_flagged(wants, remove);
  }

  // Evidence keeps its 256 newest entries, by time and then by seq.
  if (evidence.size() > max_evidence) {
    std::vector<std::size_t> order(evidence.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const EvidenceEntry& x = evidence[a];
      const EvidenceEntry& y = evidence[b];
      return x.at != y.at ? x.at > y.at : x.seq > y.seq;
    });
    std::vector<bool> remove(evidence.size(), false);
    for (std::size_t i = max_evidence; i < order.size(); ++i) remove[order[i]] = true;
    remove_flagged(evidence, remove);
  }
}

// An id already present is refused with false, and no seq is taken.
bool LifeState::add_evidence(std::string_view id) {
  if (std::any_of(evidence.begin(), evidence.end(), [&](const EvidenceEntry& entry) { return entry.id == id; })) {
    return false;
  }
  evidence.push_back({std::string(id), now(), take_seq()});
  return true;
}

void LifeState::apply_reply_action(const std::vector<ReplyWant>& reply_wants, std::string_view source,
                                   std::u16string_view block) {
  // Only the first reply want is used. Each check below ends the call without adding anything, and
  // pruning first frees expired slots.
  if (reply_wants.empty()) return;
  prune();
  const ReplyWant& first = reply_wants.front();
  const std::string code = js_text::utf16_to_utf8(first.code);
  const std::string target = js_text::utf16_to_utf8(first.target);
  const std::string trigger = js_text::utf16_to_utf8(first.trigger);
  if (!validate_action_code(code, target, trigger)) return;
  // "-" means the action has no target; any other target must be listed in the state block.
  if (target != "-" && !block_lists_target(block, target)) return;
  const std::vector<Want*> open = open_wants();
  if (open.size() >= max_open_wants) return;
  if (std::any_of(open.begin(), open.end(),
                  [&](const Want* want) { return want->code == code && want->target == target; })) {
    return;
  }
  const double time = now();
  Want want;
  // Without make_id, the id is next_seq in decimal, read before take_seq runs.
  want.id = make_id ? make_id() : std::to_string(next_seq);
  want.code = code;
  want.target = target;
  want.trigger = trigger;
  want.status = "pending";
  want.source = std::string(source);
  want.created = time;
  want.expires = time + want_lifetime_ms;
  // Only a "quiet" trigger makes the want ready, and adopt_plan adopts only ready wants.
  want.ready = trigger == "quiet" ? 1 : 0;
  want.seq = take_seq();
  wants.push_back(std::move(want));
}

// Only open wants from that turn are cancelled; closed ones keep their status and reason.
void LifeState::cancel_wants_of_turn(std::string_view turn_id) {
  for (Want& want : wants) {
    if (!is_open(want) || want.source != turn_id) continue;
    want.status = "cancelled";
    want.request.reset();
    want.reason = "transcript revised";
  }
}

void LifeState::cancel_open_wants() {
  for (Want& want : wants) {
    if (!is_open(want)) continue;
    want.status = "cancelled";
    want.request.reset();
    want.reason = "asked to stop";
  }
}

void LifeState::defer_pending_wants() {
  const double retry = now() + retry_delay_ms;
  for (Want& want : wants) {
    // retry_at only ever moves later: a want already due to retry in 60 seconds keeps that time.
    if (want.status == "pending") want.retry_at = std::max(want.retry_at, retry);
  }
}

bool LifeState::adopt_plan(std::string_view request_id, const Json& plan, bool force) {
  prune();
  if (!js_text::truthy(&plan)) return false;
  const Json& steps = js_text::as_array(js_text::member(&plan, "steps"));
  // Only plans of at most one step can match a want.
  if (steps.size() >= 2) return false;
  const Json* plan_target = js_text::member(&plan, "target");
  const bool has_target = js_text::truthy(plan_target);
  // A targeted plan is refused unless its target equals the id of a nearby object in the world.
  if (has_target) {
    const Json& objects = js_text::as_object(js_text::member(&world, "objects"));
    const Json& nearby = js_text::as_array(js_text::member(&objects, "nearby"));
    if (std::none_of(nearby.begin(), nearby.end(), [&](const Json& element) {
          const Json* id = js_text::member(&element, "id");
          return id != nullptr && *id == *plan_target;
        })) {
      return false;
    }
  }
  const std::string code = json_to_utf8_text(js_text::member(&plan, "code"));
  const std::string target = has_target ? json_to_utf8_text(plan_target) : "-";

  const double time = now();
  Want* chosen = nullptr;
  // The oldest matching open want is taken; force ignores retry_at.
  for (Want* want : open_wants()) {
    if (want->status == "pending" && want->ready != 0 && (force || time >= want->retry_at) && want->code == code &&
        want->target == target) {
      chosen = want;
      break;
    }
  }
  if (chosen == nullptr) return false;

  IntentionEngine engine = make_intention_engine(engine_view(chosen->engine), time);
  if (force) {
    // A forced adoption makes every deferred intention eligible again right away.
    for (Json& entry : engine.deferred) {
      if (entry.is_object()) entry["reactivateAfterAt"] = time;
    }
  }
  const std::string target_id = chosen->target == "-" ? "" : chosen->target;
  Json desire = Json::object();
  desire["id"] = chosen->id;
  desire["ruleId"] = chosen->id;
  desire["action"] = chosen->code;
  desire["targetId"] = target_id;
  desire["salience"] = 0.7;
  desire["tier"] = "autonomous";
  desire["allowAutonomousAction"] = true;
  desire["validation"] = {{"ok", true}, {"arguments", {{"targetId", target_id}}}};
  // When arbitration refuses, the want is left exactly as it was.
  if (!arbitrate_intentions(engine, world, desire)) return false;

  chosen->status = "running";
  chosen->request = std::string(request_id);
  // The count stops at the largest 32-bit value instead of overflowing.
  if (chosen->attempts < INT32_MAX) ++chosen->attempts;
  chosen->engine = intention_engine_to_json(engine);
  return true;
}

// Every running want goes back to pending with a 45-second retry, and its current intention
// becomes the single deferred entry.
void LifeState::settle_interrupted_wants() {
  last_event.reset();
  const double time = now();
  for (Want* want : open_wants()) {
    if (want->status != "running") continue;
    IntentionEngine engine = make_intention_engine(engine_view(want->engine), time);
    if (!engine.current.is_null()) {
      Json entry = engine.current;
      entry["state"] = "deferred";
      entry["expiresAt"] = want->expires;
      entry["reactivateAfterAt"] = time + retry_delay_ms;
      entry["reactivation"] = {{"kind", "target_visible"}};
      engine.current = nullptr;
      // This replaces any deferred entries the engine already held.
      engine.deferred = Json::array({std::move(entry)});
    }
    want->status = "pending";
    want->request.reset();
    want->retry_at = time + retry_delay_ms;
    want->reason = "session interrupted";
    want->engine = intention_engine_to_json(engine);
  }
}

}  // namespace pimlet
