#pragma once

// The companion's life in the jar: his wants, what he has sensed, the events already learned from and
// the dispositions he has formed, beside the world the page reports and what is derived from it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "conversation/reply_records.h"

namespace pimlet {

struct LifeStateHooks {
  // Wall-clock milliseconds since 1970; empty means every time read is 0.
  std::function<double()> clock;
  // A fresh unique id for a new want.
  std::function<std::string()> make_id;
};

struct Want {
  std::string id;
  std::string code;
  std::string target;
  std::string trigger;
  std::string status;
  std::string source;
  double created = 0;
  double expires = 0;
  std::int32_t ready = 0;
  std::int32_t attempts = 0;
  double retry_at = 0;
  std::optional<std::string> request;
  std::string reason;
  nlohmann::ordered_json engine = nlohmann::ordered_json::object();
  // Creation order among rows with equal times; never stored.
  std::uint64_t seq = 0;
};

struct Encounter {
  std::string target;
  std::string sense;
  double first_at = 0;
  double last_at = 0;
  std::string source;
  std::uint64_t seq = 0;
};

struct EvidenceEntry {
  std::string id;
  double at = 0;
  std::uint64_t seq = 0;
};

struct LastEvent {
  std::string kind;
  std::string id;
  double at = 0;
};

// A disposition under its key; the store never holds two equal keys.
using DispositionEntry = std::pair<std::string, nlohmann::ordered_json>;

class LifeState {
 public:
  explicit LifeState(LifeStateHooks hooks);

  // The state kept in life.json; a text that is not a JSON object gives the empty state.
  static LifeState load(LifeStateHooks hooks, std::string_view text);
  // The life.json text. Throws the JSON library's type error for a stored text that is not UTF-8.
  std::string to_json() const;

  // Milliseconds since 1970 from the clock hook; 0 without one.
  double now() const;
  // The seq of a row created now; every want, encounter and evidence row takes one, in creation order.
  std::uint64_t take_seq() { return next_seq++; }

  // Normalises a raw disposition record and merges it into the stored one of the same key, or appends
  // it; the store keeps at most max_dispositions, dropping the weakest.
  void upsert_disposition(const nlohmann::ordered_json& raw);
  const DispositionEntry* find_disposition(std::string_view key) const;

  static constexpr std::size_t max_dispositions = 32;

  // Wants. Open ("pending" or "running") and unexpired, oldest first, at most four.
  std::vector<Want*> open_wants();
  std::vector<Want> open_want_copies() const;
  // Expires open wants that are due and keeps the newest 32 closed wants and 256 evidence entries.
  void prune();
  // False when the id was already learned from.
  bool add_evidence(std::string_view id);
  // Only the first reply want counts; a target must be listed on a later line of the state block.
  void apply_reply_action(const std::vector<ReplyWant>& wants, std::string_view source, std::u16string_view block);
  void cancel_wants_of_turn(std::string_view turn_id);
  void cancel_open_wants();
  void defer_pending_wants();
  // plan: {"code", "target", "steps"}. True when the want's action was dispatched and it now runs.
  bool adopt_plan(std::string_view request_id, const nlohmann::ordered_json& plan, bool force);
  // After loading: an action that was running did not survive the restart.
  void settle_interrupted_wants();

  // Results the page reports for an action request, and for a routine the companion did on his own.
  // cue: the human's last event when the reply that asked for the action began.
  void apply_action_result(const nlohmann::ordered_json& result, const std::optional<LastEvent>& cue);
  void apply_routine_result(const nlohmann::ordered_json& result);

  // The world: the objects the state block lists, jar events, what was sensed and the knowledge from it.
  void set_world_objects(std::u16string_view block);
  void apply_jar_event(const nlohmann::ordered_json& event);
  void record_encounter(std::string_view target, std::string_view sense, std::string_view source);
  void rebuild_knowledge();
  // Begin again: the persisted collections and the world emptied; seq numbering goes on.
  void reset();

  // The prompt section about the companion's own life: "" when there is nothing to tell.
  std::u16string lived_context(std::u16string_view block, std::u16string_view query) const;
  // Strong, well evidenced, recent dispositions, strongest first, at most four.
  nlohmann::ordered_json familiar_patterns() const;

  std::function<double()> clock;
  std::function<std::string()> make_id;
  std::vector<Want> wants;
  std::vector<Encounter> encounters;
  std::vector<EvidenceEntry> evidence;
  std::vector<DispositionEntry> dispositions;
  nlohmann::ordered_json world;
  std::optional<LastEvent> last_event;
  std::string last_encounter_target;
  std::vector<nlohmann::ordered_json> knowledge;
  std::uint64_t next_seq = 1;
};

}  // namespace pimlet
