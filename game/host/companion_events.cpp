/*
 * Routes each incoming game event for the companion. The first "world_loaded" that arrives while a
 * snapshot exists opens the gate. After that, every event with a text member goes through a fixed
 * order of checks: player death, then companion death or a sacrificial strike, then scolding
 * blows, puzzle hints, thrown items and the boss victory. Whatever is left goes to the reaction
 * table or to the single pending observation slot. A player death clears all pending speech,
 * actions and prefills before a pooled death line is spoken. A thrown item may start an automatic
 * fetch batch, or wait in the deferred slot while a reply or turn is busy.
 */
#include "game/host/companion_runtime.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <string>
#include <utility>

#include "game/host/runtime_support.h"
#include "game/scenes/visits/game_visit.h"
#include "text/code_units.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

// Cap on each remembered-id deque: the 33rd new id pushes out the oldest, so a repeat older than
// the last 32 ids counts as new again.
constexpr std::size_t kRememberedIds = 32;
// Limit passed to utf16_head for the text of a queued observation.
constexpr std::size_t kObservationTextLimit = 700;
// An urgent observation falls due 100 ms after the event that opens its burst; every other kind
// waits 2000 ms.
constexpr double kUrgentObservationDelayMs = 100;
constexpr double kObservationDelayMs = 2000;
// A throw deferred while the companion is busy is stored with a deadline this far ahead of its
// arrival.
constexpr double kFetchWaitMs = 12000;

// What the companion says when the player falls, by how it feels about the player.
const std::vector<std::u16string>& death_lines(std::string_view relation) {
  // Each pool is built once and kept, so death_line_index positions stay valid across calls.
  static const std::vector<std::u16string> hostile = {u"So. Consequences found you at last.",
                                                      u"I warned you. You chose this.",
                                                      u"Do not look to me for mourning."};
  static const std::vector<std::u16string> guarded = {
      u"No. Get up. We are not finished.", u"Don't you dare leave me with this mess.",
      u"Up, you fool. This is no place to die.", u"No. Not now. Not like this."};
  static const std::vector<std::u16string> bonded = {u"No! Don't leave me now!", u"Stay with me. Please. Stay.",
                                                     u"No, no. Get up. I still need you.",
                                                     u"You can't leave me here. Not you."};
  // Any relation other than "hostile" or "bonded", including an empty one, gets the guarded pool.
  if (relation == "hostile") return hostile;
  if (relation == "bonded") return bonded;
  return guarded;
}

// Only these exact event types can queue an observation; both urgent kinds are among them.
bool observation_kind(std::string_view type) {
  static constexpr std::array<std::string_view, 10> kinds = {
      "player_pet_companion", "enemy_defeated", "combat_victory",       "player_hit",    "location_changed",
      "action_failed",        "action_observation", "warden_plate_pressed", "warden_reset", "gate_opened"};
  return std::find(kinds.begin(), kinds.end(), type) != kinds.end();
}

// Urgent kinds get the short delay, and they may replace a pending non-urgent observation.
bool urgent_kind(std::string_view type) { return type == "action_failed" || type == "action_observation"; }

// A missing level reads as 0 here, so with no emotions at all player_died picks "guarded" (trust 0
// is not below the hostile test's 0.65 irritation).
double level_of(const NamedLevels& levels, std::u16string_view name) { return find_named_value(levels, name).value_or(0); }

// Remembers the id once; false when it was already there. The oldest ids make room.
bool remember_once(std::deque<std::string>& ids, const std::string& id) {
  // Linear scan, bounded by the cap.
  if (std::find(ids.begin(), ids.end(), id) != ids.end()) return false;
  ids.push_back(id);
  while (ids.size() > kRememberedIds) ids.pop_front();
  return true;
}

// True only for an object entity whose "tags" array holds the exact string; non-string tags are
// ignored.
bool tagged(const game::Json* entity, std::string_view tag) {
  if (entity == nullptr || !entity->is_object()) return false;
  const auto tags = entity->find("tags");
  if (tags == entity->end() || !tags->is_array()) return false;
  return std::any_of(tags->begin(), tags->end(),
                     [&](const game::Json& value) { return value.is_string() && value.get_ref<const std::string&>() == tag; });
}

// Returns the first entry whose entity has a string "id" equal to id and, when kind is non-null, a
// matching "kind". The pointer lives only as long as the snapshot does.
const game::Json* snapshot_entity_with_id(const game::Snapshot& snapshot, std::string_view id, const char* kind) {
  for (const game::Snapshot::Entry& entry : snapshot.entries) {
    const auto found = entry.entity.is_object() ? entry.entity.find("id") : entry.entity.end();
    if (found == entry.entity.end() || !found->is_string() || found->get_ref<const std::string&>() != id) continue;
    if (kind != nullptr && game::field_text(entry.entity, "kind", "") != kind) continue;
    return &entry.entity;
  }
  return nullptr;
}

}  // namespace

void CompanionRuntime::game_event(const nlohmann::ordered_json& event, double now) {
  // The clock is raised even for events that are dropped below.
  raise_clock(now);
  if (stopped || !event.is_object()) return;
  const std::string type = game::field_text(event, "type", "");
  if (type == "world_loaded") {
    // A world_loaded that arrives before any snapshot does not consume the gate, so a later one
    // can still open it.
    if (!world_loaded && world.snapshot()) {
      world_loaded = true;
      ambient(now);
    }
    return;
  }
  // Events that come before the world loads, or that have no text member, are dropped without
  // effect.
  if (!world_loaded || game::text_member(event, "text") == nullptr) return;
  const bool web = runtime_game_id == game::kWebGameId;
  // Player death is handled before the question is cleared or the visit sees the event, and it
  // returns without recording the event's text.
  if (type == "player_died" && web) {
    player_died(event, now);
    return;
  }

  // The player has acted, so the companion's question is no longer waiting for an answer.
  if (social && (type.starts_with("player_") || type == "container_opened")) social->clear_question();
  if (visit) visit->on_event(event);

  const game::Json* snapshot = world.snapshot().get();
  // Unlike the runtime_game_id test, this checks the snapshot's own gameId.
  const bool web_world = snapshot != nullptr && game::field_text(*snapshot, "gameId", "") == game::kWebGameId;
  if (type == "companion_died" && web_world) {
    companion_died(now);
    return;
  }
  if (type == "companion_struck_by_player" && game::field_flag(event, "sacrificial") && web_world) {
    sacrificial_strike(event, now);
    return;
  }
  // While the companion is dead or a strike hold lasts, nothing further happens: no scolding,
  // hints, facts or observations.
  if (companion_dead || now < strike_hold_until) return;

  if (type == "companion_struck_by_player" && web) {
    // Each blow counts once as a scolding, however often the game repeats it.
    const std::string id = game::field_text(event, "id", "");
    // An id-less blow takes a fresh serial number, so every such blow gets its own key. A blow
    // with id "b7" keys as "physical-hit:b7" each time it is repeated.
    appraise_utterance(u"bad dog", "physical-hit:" + (id.empty() ? std::to_string(++serial_counter) : id));
  }

  // Visits are only passed to the visit handler above; they are never noted in the world.
  if (type == "place_visited") return;
  // Opening either gate cancels an owed hint, even one set by an earlier plate read.
  if (type == "sacrifice_gate_opened" || type == "charms_gate_opened") sacrifice_hint_owed = false;
  if (type == "player_read_lantern_note" && web) {
    lantern_lesson(now);
    return;
  }
  if (type == "sacrifice_plate_read" && web) {
    const auto count = event.find("readCount");
    if (!betrayed && count != event.end() && count->is_number()) {
      const double reads = count->get<double>();
      // A hint is owed on every second read: readCount 2, 4 or 6 sets it, while 1, 3, 0, negatives
      // and non-finite counts do not. A betrayed companion never sets it.
      if (std::isfinite(reads) && reads > 0 && std::fmod(reads, 2.0) == 0) {
        sacrifice_hint_owed = true;
        schedule_reaction(now, false);
      }
    }
    return;
  }

  // Only events that got past the early returns above reach the world's event log.
  world.note_event_json(event.at("text"));
  if (type == "player_threw_item" || type == "player_dropped_item") {
    // The noted value is targetId as given, else item.id, else a null JSON value.
    game::Json value;
    if (const auto target = event.find("targetId"); target != event.end()) {
      value = *target;
    } else if (const auto item = event.find("item"); item != event.end() && item->is_object()) {
      if (const auto id = item->find("id"); id != item->end()) value = *id;
    }
    world.note_fact(type == "player_threw_item" ? "thrown" : "dropped", &value);
    // Only throws try a fetch; already_seen false makes auto_fetch de-duplicate by the event id.
    if (type == "player_threw_item") auto_fetch(event, now, false);
  }

  if (type == "combat_victory" && web) {
    const auto boss = event.find("boss");
    // Only the ashwyrm boss is special. Its first victory owes a victory reaction and replaces any
    // pending reaction; repeats return silently, and other combat victories carry on below.
    if (boss != event.end() && game::field_text(*boss, "id", "") == "enemy:ashwyrm") {
      if (!boss_defeated) {
        boss_defeated = true;
        victory_owed = true;
        clear_reaction_json();
        schedule_reaction(now, false);
      }
      return;
    }
  }

  // Rummaging and pickups say nothing new while the companion is busy talking.
  if ((active || playing || turn) &&
      (type == "container_opened" || type == "player_took_item" || type == "player_took_items")) {
    return;
  }
  // A matched reaction takes precedence, so the same event never also queues an observation.
  if (reactions.on_game_event(&event)) {
    schedule_reaction(now, false);
    return;
  }
  // Observations are queued only while the companion is visible and not carried.
  if (!carried_flag() && visible && observation_kind(type)) queue_observation(event, type, now);
}

void CompanionRuntime::queue_observation(const nlohmann::ordered_json& event, const std::string& type, double now) {
  const bool urgent = urgent_kind(type);
  // An urgent newcomer replaces anything pending, and a non-urgent one replaces only a non-urgent
  // one. If action_failed is pending, a later enemy_defeated leaves it in place.
  if (!observation || observation->urgent == false || urgent) {
    Observation made;
    made.text = utf16_head(js_text::utf8_to_utf16(game::field_text(event, "text", "")), kObservationTextLimit);
    made.urgent = urgent;
    made.at = now;
    made.generation = generation;
    // Only action_observation events carry separate speech.
    if (type == "action_observation") made.speech = js_text::utf8_to_utf16(game::field_text(event, "speech", ""));
    observation = std::move(made);
  }
  // The first event of a burst sets the time; later ones wait with it.
  if (observation_due_at < 0) observation_due_at = now + (urgent ? kUrgentObservationDelayMs : kObservationDelayMs);
}

void CompanionRuntime::player_died(const nlohmann::ordered_json& event, double now) {
  // Returns early if the companion is dead or the player's death is already being handled.
  if (companion_dead || player_dead) return;
  const game::Json* snapshot = world.snapshot().get();
  const game::Json* player = game::field_object(snapshot, "player");
  // The death counts only when the snapshot's player health is exactly 0. A missing health reads
  // as NaN, which is never 0, so the event is ignored.
  if (player == nullptr || game::field_number(*player, "health", std::nan("")) != 0) return;
  const std::string id = game::field_text(event, "id", "");
  // An id-less death is not de-duplicated here; the player_dead flag still blocks repeats.
  if (!id.empty() && !remember_once(death_event_ids, id)) return;

  // From here everything pending is torn down: the timers are set to -1 (none), and the queued
  // reaction, observation, text, prepared turns, action batch and reply are cleared before the
  // pipeline reset is sent.
  player_dead = true;
  player_died_at = now;
  context_until = -1;
  reaction_due_at = -1;
  observation_due_at = -1;
  clear_reaction_json();
  observation.reset();
  cancel_text(std::nullopt, now);
  prepared_turns.clear();
  prepared_turn_order.clear();
  cancel_action_batch("player died");
  cancel_reply("player died", now);
  send({{"type", "pipeline_reset"}, {"reason", "player died"}});
  if (social) {
    social->clear_started();
    social->clear_question();
  }

  const game::Json* companion = game::field_object(snapshot, "companion");
  // This teardown stands even when the companion cannot speak; only the spoken line is skipped.
  if (carried_flag() || !visible || !app_audio || (companion != nullptr && game::field_flag(*companion, "isDowned"))) {
    return;
  }
  const double trust = level_of(emotions, u"trust");
  const double affection = level_of(emotions, u"affection");
  const double irritation = level_of(emotions, u"irritation");
  std::string relation = "guarded";
  // For example, trust 0.6 gives "bonded". Trust 0.1, irritation 0.7 and affection 0.1 give
  // "hostile". Trust 0.3 with irritation 0.9 stays "guarded".
  if (trust >= 0.55 || affection >= 0.55) {
    relation = "bonded";
  } else if (trust < 0.2 && irritation >= 0.65 && affection < 0.2) {
    relation = "hostile";
  }
  const std::vector<std::u16string>& pool = death_lines(relation);
  const auto size = static_cast<std::int32_t>(pool.size());
  std::int32_t index = 0;
  if (const auto stored = death_line_index.find(relation); stored != death_line_index.end()) {
    // Each later death in the same relation steps on by one: in the guarded pool of 4, a stored 3
    // becomes 0. The outer modulo keeps the index non-negative even if the stored index is
    // negative.
    index = ((stored->second + 1) % size + size) % size;
  } else {
    const double pick = std::floor(size * random());
    // The first pick is random. Clamping keeps it inside the pool even if random() returns 1 or
    // more, and a non-finite pick falls back to 0.
    index = std::isfinite(pick) ? static_cast<std::int32_t>(std::clamp(pick, 0.0, size - 1.0)) : 0;
  }
  death_line_index[relation] = index;
  // Hostile lines get a neutral style and no voice. Bonded lines get a quiet, fearful voice;
  // guarded lines get a quiet, sad one.
  const std::string style = relation == "hostile" ? "neutral" : "quiet";

  Active reply;
  reply.request_id = "game:" + std::to_string(++serial_counter);
  reply.started_at = now;
  reply.fall_reaction = true;
  reply.source = "reaction";
  reply.reason = "player_death";
  if (relation != "hostile") {
    reply.voice = game::ReplyVoice{u"quiet", relation == "bonded" ? u"fear" : u"sad", 0.65};
  }
  last_reaction_at = now;
  begin_reply(std::move(reply), {{"type", "assistant_start"}, {"source", "reaction"}, {"reason", "player_death"}}, now);
  speak_fast(*active, pool[static_cast<std::size_t>(index)], "player_death", style, now);
}

void CompanionRuntime::auto_fetch(const nlohmann::ordered_json& event, double now, bool already_seen) {
  // Requires a string "id" on the event.
  const std::string* id = game::text_member(event, "id");
  if (runtime_game_id != game::kWebGameId || id == nullptr) return;
  // A fresh delivery is de-duplicated and discards any earlier deferred throw. A replay of the
  // deferred event passes already_seen to skip both steps.
  if (!already_seen) {
    if (!remember_once(fetch_event_ids, *id)) return;
    deferred_event.reset();
  }
  if (!game::field_flag(event, "autoFetchEligible") || !ready() || !visible || betrayed || action_batch) return;
  const game::Json* snapshot = world.snapshot().get();
  if (const game::Json* player = game::field_object(snapshot, "player")) {
    // A missing player skips this check, and a missing health defaults to 1. A NaN health fails
    // the "> 0" test and blocks the fetch.
    if (!(game::field_number(*player, "health", 1) > 0) || game::field_flag(*player, "isInCombat")) return;
  }
  const game::Json* companion = game::field_object(snapshot, "companion");
  if (companion == nullptr || !game::field_flag(*companion, "isFollowing") ||
      game::field_flag(*companion, "isInCombat") || game::field_flag(*companion, "isDowned")) {
    return;
  }
  // An absent or non-boolean isAlive counts as alive.
  if (const auto alive = companion->find("isAlive"); alive != companion->end() && alive->is_boolean() && !alive->get<bool>()) {
    return;
  }

  // The target is resolved in a freshly built turn context's snapshot and must be of kind "item".
  const std::shared_ptr<Turn> fresh = turn_context(std::nullopt, u"", now);
  const std::string* target = game::text_member(event, "targetId");
  const game::Json* item =
      target != nullptr && fresh->snapshot ? snapshot_entity_with_id(*fresh->snapshot, *target, "item") : nullptr;
  // A companion sent onto a plate or into a passage stays where it was sent.
  if (last_action && game::field_text(*last_action, "name", "") == "dog_go_to" && fresh->snapshot) {
    const std::string* sent_to = game::text_member(*last_action, "targetId");
    const game::Json* place = sent_to != nullptr ? snapshot_entity_with_id(*fresh->snapshot, *sent_to, nullptr) : nullptr;
    if (tagged(place, "plate") || tagged(place, "passage")) return;
  }
  const game::Json* puzzles = game::field_object(snapshot, "puzzles");
  const game::Json* counterweight = game::field_object(puzzles, "counterweight");
  // No fetch while the counterweight puzzle has the companion on its plate, or when the target is
  // not an item in the snapshot.
  if ((counterweight != nullptr && game::field_flag(*counterweight, "companionOnPlate")) || item == nullptr) return;

  if (active || turn) {
    // While a reply or turn is busy, the throw is parked with its area and deadline, replacing any
    // earlier parked one. It has not yet faced the random roll.
    deferred_event = DeferredEvent{event, world.area(), now + kFetchWaitMs};
    return;
  }
  // The companion fetches on its own only now and then; the knot, its favourite, more often.
  const double threshold = *target == "item:knot" ? 0.8 : 0.6;
  if (random() >= threshold) return;

  try {
    game::Step step;
    step.name = u"fetch";
    step.target = js_text::utf8_to_utf16(game::field_text(*item, "id", ""));
    // bind_steps throws when there is no action layer or the snapshot is missing; the catch below
    // absorbs it. A non-array result leaves the batch with no steps.
    nlohmann::json bound = bind_steps({step}, fresh, u"fetch");
    ActionBatch batch;
    if (bound.is_array()) {
      for (nlohmann::json& action : bound) batch.steps.push_back(std::move(action));
    }
    batch.action_turn_id = "auto-fetch:" + std::to_string(++serial_counter);
    batch.revision_generation = 0;
    batch.turn = fresh;
    action_batch = std::move(batch);
    dispatch_actions(now);
  } catch (const std::exception&) {
    // A throw the companion cannot fetch is simply left lying.
  }
}

}  // namespace pimlet
