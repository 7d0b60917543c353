/*
 * Decides when and how the companion speaks unprompted during play. schedule_reaction stamps
 * reaction_due_at when something is owed: a held reaction candidate, a victory line or a sacrifice
 * hint. run_due_reaction later clears that stamp and either speaks, reschedules, or drops the
 * candidate, checking victory first, then the sacrifice hint, then the held candidate. Story
 * moments go to the model as world-event utterances through human_utterance, while ready-made
 * lines go straight to speak_fast. social_moment chooses ignored-question or memory lines,
 * presence cuts live replies when the game is hidden, and appraise_utterance applies praise or
 * scold emotion effects once per turn, adjusting them when a turn is revised.
 */
#include "game/host/companion_runtime.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "conversation/conversation.h"
#include "game/host/runtime_support.h"
#include "game/host/story_moments.h"
#include "game/scenes/reactions/reaction_catalogue.h"
#include "memory/cached_memory_store.h"
#include "text/js_string.h"
#include "text/text_catalog.h"

namespace pimlet {
namespace {

using game::field_flag;
using game::field_number;
using game::field_object;
using game::field_text;

// Prefixes a story moment's line so the model treats it as an event; the text from kWorldEventEnd
// closes the instruction.
constexpr const char* kWorldEvent = "WORLD EVENT (not a human command): ";
constexpr std::size_t kWorldEventEnd = 17;
constexpr std::size_t kVictoryAnswerEntry = 19;

// No reaction talks over the player's death for this long.
constexpr double kAfterDeathMs = 5000;
// The human's last words are not talked over for this long.
constexpr double kAfterHumanMs = 1200;
// Social lines wait for this long after anyone spoke, and the next one for at least this long.
constexpr double kRecentMs = 45000;
constexpr double kSocialGapMs = 6500;
constexpr double kLineWindowMs = 60000;
constexpr std::size_t kAppraisalLimit = 128;

// These kinds are rescheduled while the companion is busy instead of being dropped, and they stay
// eligible for 45 seconds.
bool long_hold(std::string_view kind) {
  return game::is_area_entry_kind(kind) || kind == "blood_trail" || kind == "wyrm_approach" ||
         kind == "charms_restored";
}

// Age limit for a held candidate. For example, a blood_trail is held for 45000 ms,
// player_struck_dog for 12000 ms, and a bell for 4000 ms.
double hold_ms(std::string_view kind) {
  if (kind == "player_struck_dog" || kind == "charms_sanctum") return 12000;
  if (long_hold(kind)) return 45000;
  return 4000;
}

nlohmann::json reaction_start(const std::string& reason) {
  return {{"type", "assistant_start"}, {"source", "reaction"}, {"reason", reason}};
}

// Only a boolean false reports a death; the page has sent "false" as text for a living companion.
bool reported_dead(const nlohmann::ordered_json* who) {
  if (who == nullptr) return false;
  const auto alive = who->find("isAlive");
  return alive != who->end() && alive->is_boolean() && !alive->get<bool>();
}

// Unlike the NaN variant used for prompts, a missing name counts as 0 here, so a change present on
// only one side still yields a full delta.
double level_of(const NamedLevels& levels, std::u16string_view name) {
  return find_named_value(levels, name).value_or(0);
}

}  // namespace

// An unknown kind yields only the prefix and the closing text.
std::u16string CompanionRuntime::world_event_prompt(std::string_view kind) const {
  const StoryMoment* moment = find_story_moment(std::string(kind));
  return js_text::utf8_to_utf16(std::string(kWorldEvent) + (moment != nullptr ? moment->line : std::string()) +
                                catalog_text(kWorldEventEnd));
}

bool CompanionRuntime::is_story_moment(const std::optional<std::string>& kind) const {
  return find_story_moment(kind) != nullptr;
}

// Only one reaction is scheduled at a time. A pending stamp (due time at or above 0) blocks
// rescheduling until run_due_reaction clears it.
void CompanionRuntime::schedule_reaction(double now, bool immediate) {
  if (reaction_due_at >= 0) return;
  const bool owed = !reactions.held_candidate.is_null() || victory_owed || sacrifice_hint_owed;
  if (!owed || !ready() || now - player_died_at < kAfterDeathMs || now < strike_hold_until || !visible ||
      !app_audio) {
    return;
  }
  const std::string kind = field_text(reactions.held_candidate, "kind", "");
  // Default delay is 150 ms. Danger kinds fire after 40 ms and a bell after 750 ms, unless the
  // call asks for immediate. With no held candidate the kind is empty, so the delay stays 150.
  double delay = 150;
  if (!immediate && reaction_danger_kinds().contains(kind)) delay = 40;
  if (!immediate && kind == "bell") delay = 750;
  reaction_due_at = now + delay;
  reaction_immediate = immediate;
}

// Plays a prepared reaction line directly, with no model call. The style defaults to "neutral".
void CompanionRuntime::speak_reaction(const nlohmann::ordered_json& reaction, double now) {
  Active reply;
  reply.request_id = "game:" + std::to_string(++serial_counter);
  reply.started_at = now;
  const std::string kind = field_text(reaction, "kind", "");
  reply.reply_kind = kind;
  reply.source = "reaction";
  const std::u16string line = js_text::utf8_to_utf16(field_text(reaction, "text", ""));
  const std::string mood = field_text(reaction, "style", "neutral");
  last_reaction_at = now;
  begin_reply(std::move(reply), reaction_start(kind), now);
  // speak_fast works on *active, which begin_reply has just filled with this reply.
  speak_fast(*active, line, kind, mood, now);
}

void CompanionRuntime::social_moment(double now) {
  if (!social) return;
  // Anything already in progress or owed counts as busy, and busy also counts as recent.
  const bool busy = !quiet_company() || turn || active || playing || action_batch || observation ||
                    !reactions.held_candidate.is_null() || victory_owed;
  const bool recent = busy || now - last_human_speech_at < kRecentMs || now - reactions.last_line_at < kRecentMs ||
                      now - last_reaction_at < kRecentMs;
  std::size_t lines = 0;
  std::size_t calm_lines = 0;
  bool human_active = false;
  // Lines are only counted while a question is outstanding. The counts cover the speech log's last
  // 60 seconds.
  if (const std::optional<game::SocialMoment>& question = social->asked_question()) {
    for (const game::SpeechLogEntry& entry : reactions.speech_log) {
      if (now - entry.at >= kLineWindowMs) continue;
      ++lines;
      if (!entry.danger) ++calm_lines;
    }
    human_active = human_active_at > question->asked_at && now - human_active_at < kRecentMs;
  }
  // For example, 5 recent lines of which 4 were calm suppress the question, as does any line
  // within the last 6.5 seconds.
  const bool suppressed = busy || now - reactions.last_line_at < kSocialGapMs || lines >= 6 || calm_lines >= 4;

  // An ignored question takes precedence; the memory callback is only tried when none is ready.
  std::optional<game::SocialMoment> moment = social->ignored_question(now, suppressed, human_active);
  if (!moment) {
    game::SocialArea area;
    if (const nlohmann::ordered_json* scene = field_object(world.snapshot().get(), "scene")) {
      area.has_scene = true;
      const auto cell = scene->find("cellId");
      // The cell id is taken only when the page sent it as a string.
      if (cell != scene->end() && cell->is_string()) area.cell_id = cell->get<std::string>();
      area.location = js_text::utf8_to_utf16(field_text(*scene, "location", ""));
    }
    MemoryStore& store = conversation().memory_store();
    // With no store clock the callback receives no memory time.
    const std::optional<double> memory_now = store.clock ? std::optional<double>(store.clock()) : std::nullopt;
    moment = social->memory_callback(now, store.records, recent, area, memory_now);
  }
  if (!moment) return;

  reactions.last_line_at = now;
  // Social lines are logged as non-danger, so they count toward the calm-line limit.
  reactions.speech_log.push_back({now, false});
  last_reaction_at = now;
  Active reply;
  reply.request_id = "game:" + std::to_string(++serial_counter);
  reply.started_at = now;
  reply.reason = moment->kind;
  reply.source = "reaction";
  reply.social_moment = moment;
  begin_reply(std::move(reply), reaction_start(moment->kind), now);
  speak_fast(*active, moment->text, moment->kind, moment->mode, now);
}

void CompanionRuntime::run_due_reaction(double now) {
  // The stamp is cleared first so every reschedule below can stamp a new time; schedule_reaction
  // ignores calls while a stamp is pending.
  reaction_due_at = -1;
  if (!ready() || !visible || !app_audio || now - player_died_at < kAfterDeathMs) return;
  const nlohmann::ordered_json* snapshot = world.snapshot().get();
  const nlohmann::ordered_json* player = field_object(snapshot, "player");
  const nlohmann::ordered_json* companion = field_object(snapshot, "companion");
  // Idle means no turn, reply or playback is in progress, and the human finished speaking at least
  // 1.2 seconds ago.
  const bool idle = !turn && !active && !playing && now - last_human_speech_at >= kAfterHumanMs;
  const auto reschedule = [&] { schedule_reaction(now, reaction_immediate); };

  if (victory_owed) {
    // A missing player or companion, or a missing health field (default 1), counts as standing. A
    // downed companion therefore reschedules the victory instead of losing it.
    const bool standing = (player == nullptr || field_number(*player, "health", 1) > 0) &&
                          (companion == nullptr || field_number(*companion, "health", 1) > 0) &&
                          (companion == nullptr || !field_flag(*companion, "isDowned"));
    if (!idle || !standing) return reschedule();
    // A dead companion drops the owed victory silently.
    if (companion_dead || reported_dead(companion)) {
      victory_owed = false;
      return;
    }
    victory_owed = false;
    // The victory line also discards any held candidate, so the two never play back to back.
    reactions.held_candidate = nullptr;
    last_reaction_at = now;
    Utterance event;
    event.source = "event";
    event.reason = "wyrm_victory";
    event.temperature = 0.9;
    human_utterance(std::string(kWorldEvent) + find_story_moment("wyrm_victory")->line +
                        catalog_text(kVictoryAnswerEntry),
                    event, now);
    return;
  }

  if (sacrifice_hint_owed) {
    // A dead or betrayed companion drops the hint. Otherwise it waits for idle and then plays a
    // fixed line.
    if (companion_dead || betrayed) {
      sacrifice_hint_owed = false;
      return;
    }
    if (!idle) return reschedule();
    sacrifice_hint_owed = false;
    Active reply;
    reply.request_id = "game:" + std::to_string(++serial_counter);
    reply.started_at = now;
    reply.reply_kind = "sacrifice_hint";
    reply.source = "reaction";
    last_reaction_at = now;
    begin_reply(std::move(reply), reaction_start("sacrifice_hint"), now);
    speak_fast(*active, u"Hmmm, maybe it requires a sacrifice of some sort?", "sacrifice_hint", "quiet", now);
    return;
  }

  nlohmann::ordered_json& held = reactions.held_candidate;
  if (held.is_null()) return;
  const std::string kind = field_text(held, "kind", "");
  const nlohmann::ordered_json* scene = field_object(snapshot, "scene");
  const std::string cell = scene != nullptr ? field_text(*scene, "cellId", "") : std::string();
  const bool arrival_here = kind == "jar_departure" && arrival && arrival->area == js_text::utf8_to_utf16(cell);
  // A candidate with no timestamp defaults to now and so never expires here.
  if (now - field_number(held, "at", now) > hold_ms(kind)) {
    held = nullptr;
    return;
  }
  const bool busy = active || playing;
  bool preempt = false;
  if (busy || turn) {
    // Rummage and pickup lines are only worth saying right away, so any turn or reply in progress
    // drops them.
    if (kind == "rummage" || kind.starts_with("pickup")) {
      held = nullptr;
      return;
    }
    if (busy) {
      std::string current;
      // When the active reply has a kind, that kind decides preemption; the spoken item's reason
      // is used only when nothing is active.
      if (active && active->reply_kind) {
        current = *active->reply_kind;
      } else if (speaking) {
        current = speaking->reason;
      }
      preempt = reactions.may_preempt(current);
    }
  }
  // Story moments wait for quiet unless the player struck the dog and preemption is allowed.
  // Long-hold kinds and the strike are rescheduled; other story moments are dropped.
  if (find_story_moment(kind) != nullptr && (busy || turn) && !(preempt && kind == "player_struck_dog")) {
    if (long_hold(kind) || kind == "player_struck_dog") return reschedule();
    held = nullptr;
    return;
  }
  // A pending turn always waits. A busy companion speaks only when preempting, and an idle one
  // only 1.2 seconds after the human spoke.
  if (turn || !(busy ? preempt : now - last_human_speech_at >= kAfterHumanMs)) return reschedule();

  nlohmann::ordered_json line;
  reactions.take_line(line, preempt);
  // take_line may yield nothing; the candidate is then tried again on the next schedule.
  if (line.is_null()) return reschedule();
  const std::string line_kind = field_text(line, "kind", "");
  // The current reply is cut before the preempting line starts, so the two do not overlap.
  if (preempt) cancel_reply("combat reaction: " + line_kind, now);
  // The line prepared in the menu was written for the area the world opened in; elsewhere the brain
  // greets the place afresh.
  if (line_kind == "jar_departure" && arrival_here && arrival && (arrival->pending || !arrival->text.empty())) {
    Active reply;
    reply.request_id = "game:" + std::to_string(++serial_counter);
    reply.started_at = now;
    reply.reply_kind = line_kind;
    reply.source = "reaction";
    last_reaction_at = now;
    if (arrival->pending) {
      // The arrival's result speaks on this reply once it comes.
      reply.fast_route = true;
      reply.reason = "arrival:wait";
      active = std::move(reply);
      return;
    }
    const std::u16string text = arrival->text;
    const std::string voice = js_text::utf16_to_utf8(arrival->voice);
    // The arrival is consumed after its text and voice are copied, so it is spoken once.
    arrival.reset();
    begin_reply(std::move(reply), reaction_start(line_kind), now);
    speak_fast(*active, text, line_kind, voice, now);
  } else if (find_story_moment(line_kind) != nullptr) {
    last_reaction_at = now;
    Utterance event;
    event.source = "event";
    event.reason = line_kind;
    event.temperature = 0.9;
    human_utterance(js_text::utf16_to_utf8(world_event_prompt(line_kind)), event, now);
  } else {
    speak_reaction(line, now);
  }
}

// Hiding the game clears the scheduled reaction, the held candidate and any open social question.
// Replies are cut only when they are social lines or story moments.
void CompanionRuntime::presence(bool shown, double now) {
  raise_clock(now);
  visible = shown;
  if (shown) return;
  reaction_due_at = -1;
  reactions.held_candidate = nullptr;
  if (social) social->clear_question();
  // A story moment or a social line is meant to be heard as it happens; the host cuts other replies.
  bool live = (active && active->social_moment) || (speaking && speaking->social_moment);
  if (!live && active && active->reply_kind) live = is_story_moment(active->reply_kind);
  // The spoken item's reason is consulted only when the active reply has no kind.
  if (!live && !(active && active->reply_kind) && speaking) live = is_story_moment(speaking->reason);
  if (live) cancel_reply("game hidden", now);
}

bool CompanionRuntime::is_calm() const {
  if (!ready() || !visible || !app_audio || !world.snapshot() || turn || active || playing || action_batch ||
      observation || !reactions.held_candidate.is_null() || victory_owed) {
    return false;
  }
  const nlohmann::ordered_json* s = world.snapshot().get();
  const nlohmann::ordered_json* player = field_object(s, "player");
  const nlohmann::ordered_json* companion = field_object(s, "companion");
  if ((player != nullptr && field_flag(*player, "isInCombat")) ||
      (companion != nullptr && field_flag(*companion, "isInCombat"))) {
    return false;
  }
  const nlohmann::ordered_json* scene = field_object(s, "scene");
  // A missing scene or danger value counts as calm; danger of 0.5 or more does not.
  return scene == nullptr || field_number(*scene, "danger", 0) < 0.5;
}

// Applies a cue's emotion effects at most once per turn id. A revised utterance for the same turn
// applies only the difference from what was already applied, and an unchanged cue returns without
// touching emotions.
std::optional<PraiseScoldCue> CompanionRuntime::appraise_utterance(std::u16string_view text,
                                                                   const std::string& turn_id) {
  std::optional<PraiseScoldCue> cue = classify_praise_scold(text);
  const auto found = turn_appraisals.find(turn_id);
  const TurnAppraisal* previous = found != turn_appraisals.end() ? &found->second : nullptr;
  if (previous != nullptr && PraiseScoldCue::equal(previous->cue, cue)) return cue;
  // With no earlier record and no cue there is nothing to apply or undo.
  if (previous == nullptr && !cue) return cue;

  std::vector<std::u16string> names;
  if (previous != nullptr) {
    for (const NamedLevel& change : previous->applied) names.push_back(change.name);
  }
  if (cue) {
    for (const NamedLevel& change : cue->effects) {
      if (std::find(names.begin(), names.end(), change.name) == names.end()) names.push_back(change.name);
    }
  }
  const NamedLevels no_changes;
  const NamedLevels& wanted = cue ? cue->effects : no_changes;
  const NamedLevels& done = previous != nullptr ? previous->applied : no_changes;
  NamedLevels deltas;
  // For example, trust +0.2 already applied and a revised cue wanting +0.1 gives a delta of -0.1.
  for (const std::u16string& name : names) deltas.push_back({name, level_of(wanted, name) - level_of(done, name)});
  const NamedLevels before = emotions;
  apply_emotion_steps(emotions, deltas);
  NamedLevels applied;
  for (const std::u16string& name : names) {
    // Stores the change that actually happened rather than the one requested. In the example
    // above, if trust moves from 0.6 to 0.5 the record becomes 0.5 + 0.2 - 0.6 = 0.1.
    applied.push_back({name, level_of(emotions, name) + level_of(done, name) - level_of(before, name)});
  }
  // A revision updates its turn's record in place; only a new turn takes a place in the order, so
  // the record of a turn still being revised is never evicted by its own older place.
  if (found == turn_appraisals.end()) {
    turn_appraisal_order.push_back(turn_id);
    turn_appraisals[turn_id] = {cue, std::move(applied)};
    // At most 128 turns are remembered, and the oldest new-turn entry is evicted first.
    while (turn_appraisal_order.size() > kAppraisalLimit) {
      turn_appraisals.erase(turn_appraisal_order.front());
      turn_appraisal_order.pop_front();
    }
  } else {
    found->second = {cue, std::move(applied)};
  }
  // Both the dependency hook, when set, and the page receive the updated emotions after every
  // change.
  if (deps.apply_emotions) deps.apply_emotions(emotions_json());
  send({{"type", "game_emotions"}, {"emotions", emotions_json()}});
  return cue;
}

}  // namespace pimlet
