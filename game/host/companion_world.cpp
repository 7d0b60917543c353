/*
 * CompanionRuntime takes each page snapshot through world_state, which stores it in the world and
 * marks the human active when the player has moved far enough since the last snapshot. It then
 * releases a deferred event once its wait is over, and runs ambient once the world is loaded.
 * ambient reads that stored snapshot to clear the player's dead flag and to cancel social or
 * atmosphere replies that no longer fit. It also lets reactions observe, advances the visit,
 * notices the companion's death in the web game and offers a departure line. Last it schedules a
 * reaction, a social moment and context. quiet_company and atmosphere_passed are read-only checks
 * on the same stored snapshot.
 */
#include "game/host/companion_runtime.h"

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "game/host/runtime_support.h"
#include "game/host/story_moments.h"
#include "game/scenes/visits/game_visit.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

using game::field_flag;
using game::field_number;
using game::field_object;
using game::field_text;

// How far the player must move between two snapshots to count as the human being active.
constexpr double kActiveDistance = 7;
// Both the player's and the companion's health must be above this value for quiet company.
constexpr double kTenseHealth = 0.3;
// A scene danger at or above this value ends quiet company.
constexpr double kTenseDanger = 0.5;

// Looks up player.position; callers treat a null result as having no position.
const nlohmann::ordered_json* position_of(const nlohmann::ordered_json* snapshot) {
  return field_object(field_object(snapshot, "player"), "position");
}

// Straight-line distance in which a missing axis counts as 0. For example, (0,0,0) to (3,4, no z)
// gives 5.
double distance(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b) {
  double sum = 0;
  for (const char* axis : {"x", "y", "z"}) {
    const double d = field_number(a, axis, 0) - field_number(b, axis, 0);
    sum += d * d;
  }
  return std::sqrt(sum);
}

// A null actor counts as not in combat.
bool in_combat(const nlohmann::ordered_json* who) { return who != nullptr && field_flag(*who, "isInCombat"); }

// A living hostile actor; a dead one reports "isAlive" false, any other type of it is no report.
bool living_hostile(const nlohmann::ordered_json& actor) {
  if (field_text(actor, "kind", "") != "actor") return false;
  // Either the isHostile flag or a relation of "hostile" marks the actor as hostile.
  if (!field_flag(actor, "isHostile") && field_text(actor, "relation", "") != "hostile") return false;
  const auto alive = actor.find("isAlive");
  if (alive != actor.end() && alive->is_boolean() && !alive->get<bool>()) return false;
  // A missing health counts as 1, so an actor with no health reading still counts as alive.
  return field_number(actor, "health", 1) > 0;
}

}  // namespace

bool CompanionRuntime::world_state(const nlohmann::ordered_json& snapshot, double now) {
  raise_clock(now);
  std::optional<nlohmann::ordered_json> previous;
  // The old position is copied out before update replaces the stored snapshot. A copy is needed
  // because the pointer would then refer to the old snapshot.
  if (const nlohmann::ordered_json* position = position_of(world.snapshot().get())) previous = *position;
  // A stopped runtime returns false without storing the snapshot.
  if (stopped) return false;
  // The one copy of the page's snapshot: the world keeps it, shared by every later reader.
  if (!world.update(snapshot)) return false;

  const nlohmann::ordered_json* position = position_of(world.snapshot().get());
  // For example, (0,0,0) to (5,5,0) is about 7.07, which is at least 7, so the human counts as
  // active. If either side lacks a position, human_active_at is left unchanged.
  if (previous && position != nullptr && distance(*previous, *position) >= kActiveDistance) human_active_at = now;

  if (deferred_event) {
    // An item thrown while a reply runs waits for it; one thrown during the human's turn waits for that.
    const bool take = active ? now > deferred_event->until : (!turn || now > deferred_event->until);
    // A taken event leaves the slot even when it is not acted on. One taken after its deadline, or
    // in another area, is dropped.
    if (take) {
      // The event is moved out and the slot is cleared before auto_fetch runs.
      DeferredEvent taken = std::move(*deferred_event);
      deferred_event.reset();
      if (now <= taken.until && taken.area == world.area()) auto_fetch(taken.event, now, true);
    }
  }
  // Ambient work waits until the world has loaded.
  if (world_loaded) ambient(now);
  return true;
}

void CompanionRuntime::ambient(double now) {
  raise_clock(now);
  const std::shared_ptr<const nlohmann::ordered_json> snapshot = world.snapshot();
  if (!snapshot) return;
  const nlohmann::ordered_json& s = *snapshot;
  const nlohmann::ordered_json* player = field_object(&s, "player");
  // This only clears player_dead. A missing player or a health at or below 0 leaves the flag as it
  // was.
  if (player != nullptr && field_number(*player, "health", 0) > 0) player_dead = false;

  const bool social_line = (active && active->social_moment) || (speaking && speaking->social_moment);
  if (social_line && !quiet_company()) {
    cancel_reply("quiet company interrupted", now);
    // Minus infinity makes any later time check see the last line as long past.
    reactions.last_line_at = -std::numeric_limits<double>::infinity();
  }
  if (atmosphere_passed()) cancel_reply("atmosphere moment passed", now);
  // The pending social question is dropped as soon as company stops being quiet.
  if (!quiet_company() && social) social->clear_question();

  reactions.observe(snapshot);

  std::optional<game::Departure> departure;
  if (visit) {
    // start gives the departure for this snapshot, if any; update runs after it on the same
    // snapshot.
    departure = visit->start(s);
    visit->update(s);
  }

  if (field_text(s, "gameId", "") == game::kWebGameId) {
    if (const nlohmann::ordered_json* companion = field_object(&s, "companion")) {
      // Only a real boolean false is a death; the page has sent "false" as text while alive.
      const auto alive = companion->find("isAlive");
      const bool dead = alive != companion->end() && alive->is_boolean() && !alive->get<bool>();
      if (dead || field_flag(*companion, "isSacrificed")) companion_died(now);
    }
  }

  // While the companion is dead or a strike hold lasts, the held candidate is dropped and no
  // reaction, social moment or context is scheduled.
  if (companion_dead || now < strike_hold_until) {
    reactions.held_candidate = nullptr;
    return;
  }
  // A missing throttle counts as allowing the offer.
  if (departure && (!deps.throttle || deps.throttle()) && reactions.can_react()) {
    // offer returns null when it takes nothing. Otherwise the departure's line, mood and an
    // observed-event mark are written into the held candidate.
    if (nlohmann::ordered_json* held = reactions.offer(departure->kind, nullptr)) {
      (*held)["text"] = departure->line;
      (*held)["style"] = departure->mood;
      (*held)["observedEvent"] = true;
    }
  }
  schedule_reaction(now, false);
  social_moment(now);
  prepare_context(now);
}

bool CompanionRuntime::quiet_company() const {
  if (!ready() || !visible || !app_audio || reactions.quiet || betrayed) return false;
  const nlohmann::ordered_json* s = world.snapshot().get();
  const nlohmann::ordered_json* player = field_object(s, "player");
  const nlohmann::ordered_json* companion = field_object(s, "companion");
  // The !(x > k) form also rejects a NaN health. A missing health reads as 0, which is not quiet.
  if (player == nullptr || !(field_number(*player, "health", 0) > kTenseHealth)) return false;
  if (companion == nullptr || !(field_number(*companion, "health", 0) > kTenseHealth)) return false;
  if (field_flag(*companion, "isDowned") || in_combat(player) || in_combat(companion)) return false;
  // A snapshot without a scene does not block quiet company.
  if (const nlohmann::ordered_json* scene = field_object(s, "scene")) {
    if (!(field_number(*scene, "danger", 0) < kTenseDanger)) return false;
  }
  const std::string action = field_text(*companion, "currentAction", "");
  // Only no action, dog_follow or dog_come_here count as calm.
  if (!action.empty() && action != "dog_follow" && action != "dog_come_here") return false;
  for (const nlohmann::ordered_json* actor : game::nearby_actors(*s)) {
    if (living_hostile(*actor)) return false;
  }
  return true;
}

// The active reply's kind is used, else the speaking line's reason. A moment tied to an area has
// passed when the scene is gone, the cell differs, anyone is in combat, or reactions are quiet.
bool CompanionRuntime::atmosphere_passed() const {
  std::optional<std::string> key;
  if (active) {
    key = active->reply_kind;
  } else if (speaking) {
    key = speaking->reason;
  }
  const StoryMoment* moment = find_story_moment(key);
  // Replies with no area-bound story moment never pass.
  if (moment == nullptr || !moment->area) return false;
  const nlohmann::ordered_json* s = world.snapshot().get();
  const nlohmann::ordered_json* scene = field_object(s, "scene");
  if (scene == nullptr) return true;
  if (field_text(*scene, "cellId", "") != *moment->area) return true;
  return in_combat(field_object(s, "player")) || in_combat(field_object(s, "companion")) || reactions.quiet;
}

}  // namespace pimlet
