/*
 * Turns the host's sound classifier scores into a spoken cue that goes through `human_utterance`,
 * and records when voice turns close. At most one sound is acted on per call. Each sound has its
 * own threshold and cooldown, and a stricter bar applies while music is playing. Closed-turn times
 * are kept in a map, bounded by a queue that holds the order of first insertion.
 */
#include "game/host/companion_runtime.h"

#include <string>

#include "game/host/heard_sounds.h"

namespace pimlet {
namespace {

// The most closed-turn ids kept in `turn_closed_at`.
constexpr std::size_t kClosedTurns = 64;
// With music playing only a clear sound counts.
constexpr double kMusicScore = 0.5;
// With music at 0.6, a sound scored 0.8 is skipped and one scored 0.9 counts.
constexpr double kClearOverMusic = 0.85;

// A missing or non-numeric score reads as 0.
double score_of(const nlohmann::json& scores, std::string_view name) {
  if (!scores.is_object()) return 0;
  const auto found = scores.find(name);
  return found != scores.end() && found->is_number() ? found->get<double>() : 0;
}

}  // namespace

std::optional<std::string> CompanionRuntime::sound_event(const nlohmann::json& scores, double now) {
  raise_clock(now);
  if (runtime_game_id != game::kWebGameId || !ready() || betrayed || carried_flag() || turn || !world.snapshot()) {
    return std::nullopt;
  }
  const double music = score_of(scores, "music");
  // The first sound in table order that passes every check wins, and the rest are not looked at.
  for (const game::HeardSound& sound : game::heard_sounds) {
    const double score = score_of(scores, sound.name);
    if (score < sound.lowest_score) continue;
    if (music > kMusicScore && score < kClearOverMusic) continue;
    const std::string name(sound.name);
    if (const auto heard = sound_heard_at.find(name);
        heard != sound_heard_at.end() && now - heard->second < sound.cooldown_ms) {
      continue;
    }
    sound_heard_at[name] = now;
    Utterance utterance;
    utterance.source = "sound";
    utterance.reason = name;
    human_utterance(std::string(sound.words), utterance, now);
    return name;
  }
  return std::nullopt;
}

void CompanionRuntime::voice_turn(const nlohmann::json& event, double now) {
  raise_clock(now);
  const std::string id = event.value("turnId", std::string());
  // A repeated id only refreshes its time. It keeps its first place in the order queue, so
  // eviction still follows first insertion.
  if (const auto found = turn_closed_at.find(id); found != turn_closed_at.end()) {
    found->second = now;
    return;
  }
  turn_closed_at[id] = now;
  turn_close_order.push_back(id);
  // The oldest ids are evicted until at most 64 remain.
  while (turn_closed_at.size() > kClosedTurns && !turn_close_order.empty()) {
    turn_closed_at.erase(turn_close_order.front());
    turn_close_order.pop_front();
  }
}

}  // namespace pimlet
