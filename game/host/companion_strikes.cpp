/*
 * Handles the human striking the companion and the scripted lines around it. sacrificial_strike
 * drops repeated event ids, marks the betrayal, pushes emotions toward sadness and stores a
 * memory, then either kills the companion (companion_died, then dying_words) or, depending on the
 * blow count, health and spacing, cuts off what was pending and answers. The first two blows get
 * lines from fixed pools through speak_reaction_line; later blows set strike_event_due_at, which
 * the tick turns into a world event for the brain. Reaction lines open a reply with begin_reply
 * and then go through speak_fast.
 */
#include "game/host/companion_runtime.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "conversation/conversation.h"
#include "game/host/runtime_support.h"
#include "game/scenes/reactions/strike_reactions.h"
#include "text/js_string.h"
#include "text/text_catalog.h"

namespace pimlet {
namespace {

// At most this many strike ids are remembered for dropping duplicates; the oldest fall off the
// front.
constexpr std::size_t kStruckIds = 128;
constexpr std::size_t kFatalBlowMemoryEntry = 35;
constexpr std::size_t kBlowMemoryEntry = 36;
// strike_hold_until is set this long past each blow.
constexpr double kStrikeHoldMs = 6000;
// After the second blow, unprotected replies to blows are at least this far apart.
constexpr double kBetrayalReplySpacingMs = 5000;
constexpr double kStrikeEventDelayMs = 100;
// Health at or below this on a non-fatal blow counts as badly hurt.
constexpr double kBadlyHurt = 0.5;

const char16_t* const kLanternLine = u"Oh, so you can equip your lantern to help us see in this darkness.";

// One line of the pool, drawn with r in [0, 1).
std::string pick_line(const std::vector<std::string>& pool, double r) {
  // An empty pool gives an empty line.
  if (pool.empty()) return {};
  // E.g. three lines and r = 0.7 give floor(2.1) = 2. The double fmod wraps any pick back into [0,
  // size): pick 3 from r = 1 gives 0, pick -1 gives 2; a NaN or infinite pick falls back to index
  // 0.
  const double pick = std::floor(static_cast<double>(pool.size()) * r);
  const double size = static_cast<double>(pool.size());
  const double index = std::isfinite(pick) ? std::fmod(std::fmod(pick, size) + size, size) : 0;
  return pool[static_cast<std::size_t>(index)];
}

// Returns the named level for writing, appending it at 0 when the name is absent.
double& level(NamedLevels& levels, std::u16string_view name) {
  for (NamedLevel& entry : levels) {
    if (entry.name == name) return entry.level;
  }
  levels.push_back({std::u16string(name), 0});
  return levels.back().level;
}

}  // namespace

void CompanionRuntime::lantern_lesson(double now) {
  // A lesson that comes while the companion is busy is simply not given; the moment has passed.
  if (stopped || companion_dead || betrayed || !ready() || active || playing || turn || action_batch) return;
  Active reply;
  reply.request_id = "game:" + std::to_string(++serial_counter);
  reply.started_at = now;
  reply.source = "reaction";
  reply.reason = "lantern lesson";
  // Reason and quiet voice are set before begin_reply, so the opening message and the spoken line
  // agree.
  reply.voice = game::quiet_voice();
  begin_reply(std::move(reply), {{"type", "assistant_start"}, {"source", "reaction"}, {"reason", "lantern lesson"}},
              now);
  // The checks above cover speak_fast's own, so the lesson is voiced rather than dropped.
  speak_fast(*active, kLanternLine, "lantern lesson", "quiet", now);
}

void CompanionRuntime::speak_reaction_line(const std::vector<std::string>& pool, const std::string& reason,
                                           const nlohmann::ordered_json& voice, double now) {
  // Opens a protected reaction reply for one random line; the mood word is the voice's style
  // field, or neutral.
  const std::string line = pick_line(pool, random());
  Active reply;
  reply.request_id = "game:" + std::to_string(++serial_counter);
  reply.started_at = now;
  // protect keeps a third or later blow from cutting this line off inside the spacing window.
  reply.protect = true;
  reply.source = "reaction";
  reply.reason = reason;
  reply.voice = game::voice_from_json(voice);
  begin_reply(std::move(reply), {{"type", "assistant_start"}, {"source", "reaction"}, {"reason", reason}}, now);
  speak_fast(*active, js_text::utf8_to_utf16(line), reason, game::field_text(voice, "style", "neutral"), now);
}

void CompanionRuntime::dying_words(double now) {
  const std::string line = pick_line(game::betrayal_lines(), random());
  Active reply;
  reply.request_id = "game:" + std::to_string(++serial_counter);
  reply.started_at = now;
  // quiet and dying_words make complete_reply name the reason "dying words" and skip
  // prepare_context.
  reply.quiet = true;
  reply.dying_words = true;
  reply.source = "reaction";
  reply.reason = "dying words";
  begin_reply(std::move(reply), {{"type", "assistant_start"}, {"source", "reaction"}, {"reason", "dying words"}}, now);
  // The companion is already dead, so the line goes straight to the voice rather than through speak_fast.
  Active& speaking_now = *active;
  // finished is set but complete_reply is not called here; the reply closes once its one segment
  // is counted done.
  speaking_now.finished = true;
  speaking_now.fast_route = true;
  send({{"type", "assistant_done"},
        {"requestId", speaking_now.request_id},
        {"text", line},
        {"metrics", {{"route", "fast"}, {"reason", "dying words"}, {"wallMs", 0}}}});
  const std::u16string spoken = js_text::utf8_to_utf16(line);
  world.note_event(u"Pimlet, dying: " + spoken);
  conversation().game_speech_segment(speaking_now.chunks_spoken++, spoken,
                                     game::speech_options_from_voice(game::quiet_voice()));
  speaking_now.final_text = line;
}

void CompanionRuntime::companion_died(double now) {
  // Runs once; a second death changes nothing.
  if (companion_dead) return;
  companion_dead = true;
  context_until = -1;
  context_stale = false;
  reaction_due_at = -1;
  clear_reaction_json();
  observation_due_at = -1;
  observation.reset();
  cancel_text(std::nullopt, now);
  prepared_turns.clear();
  prepared_turn_order.clear();
  cancel_action_batch("companion died");
  // Read before cancel_reply changes active; the explicit playback_stop goes out only when nothing
  // was speaking.
  const bool was_speaking = active.has_value() || playing;
  cancel_reply("companion died", now);
  if (!was_speaking) send({{"type", "playback_stop"}, {"reason", "companion died"}});
  send({{"type", "pipeline_reset"}, {"reason", "companion died"}});
}

void CompanionRuntime::sacrificial_strike(const nlohmann::ordered_json& event, double now) {
  const bool fatal = game::field_flag(event, "fatal");
  // After death only a fatal event is still handled.
  if (companion_dead && !fatal) return;
  const std::string id = game::field_text(event, "id", "");
  // Events without an id are never treated as duplicates.
  if (!id.empty()) {
    if (std::find(struck_event_ids.begin(), struck_event_ids.end(), id) != struck_event_ids.end()) return;
    struck_event_ids.push_back(id);
    while (struck_event_ids.size() > kStruckIds) struck_event_ids.pop_front();
  }

  betrayed = true;
  victory_owed = false;
  ++strike_count;
  const auto health_member = event.find("health");
  const double health =
      health_member != event.end() && health_member->is_number() ? health_member->get<double>() : std::nan("");
  const bool badly_hurt = !fatal && std::isfinite(health) && health <= kBadlyHurt;
  // True only on the blow that starts pleading; later badly hurt blows find pleading already set.
  const bool first_time_badly_hurt = badly_hurt && !pleading;
  if (badly_hurt) pleading = true;
  strike_hold_until = now + kStrikeHoldMs;

  NamedLevels deltas;
  for (const auto& [name, change] : game::struck_emotion_deltas().items()) {
    if (change.is_number()) deltas.push_back({js_text::utf8_to_utf16(name), change.get<double>()});
  }
  apply_emotion_steps(emotions, deltas);
  double& sadness = level(emotions, u"sadness");
  // E.g. sadness at 0.4 after the deltas rises to 0.75, or to 0.95 when badly hurt; irritation is
  // capped at 0.35 and playfulness zeroed.
  sadness = std::max(sadness, badly_hurt ? 0.95 : 0.75);
  double& irritation = level(emotions, u"irritation");
  irritation = std::min(irritation, 0.35);
  level(emotions, u"playfulness") = 0;
  if (deps.apply_emotions) deps.apply_emotions(emotions_json());
  send({{"type", "game_emotions"}, {"emotions", emotions_json()}});

  // The memory is saved at once, so it is kept even when the companion dies just below.
  conversation().memory_store().remember_observation(catalog_wtext(fatal ? kFatalBlowMemoryEntry : kBlowMemoryEntry),
                                                     u"game:betrayal");
  conversation().save_memories();
  if (const auto text = event.find("text"); text != event.end() && text->is_string()) {
    world.note_event_json(*text);
  }

  if (fatal) {
    // Death comes before the dying words because companion_died cancels the active reply; the
    // other order would cancel the dying line.
    companion_died(now);
    dying_words(now);
    return;
  }
  cancel_action_batch("hurt by the human");
  // Past the second blow a protected line is not cut off by every further blow; a badly hurt
  // companion always answers.
  const bool reacts = strike_count <= 2 || badly_hurt || first_time_badly_hurt ||
                      ((!active || !active->protect) && now - betrayal_reply_at >= kBetrayalReplySpacingMs);
  // A blow that gets no answer leaves pending replies, text, prepared turns, reactions and
  // observations untouched.
  if (!reacts) return;
  // An answered blow clears everything queued before it, so nothing planned earlier is spoken
  // after the blow.
  cancel_reply("player attacked Pimlet", now);
  cancel_text(std::nullopt, now);
  prepared_turns.clear();
  prepared_turn_order.clear();
  reaction_due_at = -1;
  clear_reaction_json();
  observation_due_at = -1;
  observation.reset();
  // When carried, hidden or without audio, state is cleared but nothing is said and
  // betrayal_reply_at keeps its old time.
  if (carried_flag() || !visible || !app_audio) return;
  betrayal_reply_at = now;
  if (strike_count == 1) {
    speak_reaction_line(game::first_strike_lines(), "betrayal cry", game::first_strike_style(), now);
  } else if (strike_count == 2) {
    speak_reaction_line(game::repeated_strike_lines(), "betrayal protest", game::repeated_strike_style(), now);
  } else {
    // Blows three and on become a world event for the brain a moment later, which tick only sends
    // while nothing else is going on.
    strike_event_due_at = now + kStrikeEventDelayMs;
  }
}

}  // namespace pimlet
