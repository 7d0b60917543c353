// The jar page's messages: focus and presence, typing, typed turns, playback, world and sound
// events, the companion's action and routine results, and the page's commands.

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "conversation/conversation.h"
#include "conversation/conversation_text.h"
#include "conversation/message_fields.h"
#include "life/prompt_state.h"
#include "life/wake_state.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

// An unfocused page counts as stale once this many milliseconds pass without a world change or
// user activity.
constexpr double kStaleAfterMs = 80000;
// After a refocus from staleness, the warm-up comes no sooner than this after warm_up_reference_.
constexpr double kWarmUpAfterValidMs = 4000;
// The delay from a switch into jar mode, with a state block present, to its first warm-up.
constexpr double kWarmUpSoonMs = 1000;
// Prefill of a typed turn waits this long after the keystroke that opened the turn, while its
// expiry slides to this life after each later keystroke.
constexpr double kTypedPrefillDelayMs = 150;
constexpr double kTypedTurnLifeMs = 30000;
// The delay before picture inspection ticks resume once the jar is shown again.
constexpr double kInspectionResumeMs = 100;
// At most this many action notes are kept, and a note's code, target and reason are cut to these
// UTF-16 unit counts.
constexpr std::size_t kActionNotes = 8;
constexpr std::size_t kNoteCodeUnits = 16;
constexpr std::size_t kNoteTargetUnits = 40;
constexpr std::size_t kNoteReasonUnits = 180;
// The count of characters dropped from the front of new_guid_string()'s result before the rest
// becomes an event id.
constexpr std::size_t kGuidPrefix = 10;  // "summoning:"

// Uniform in [0, 1) from a per-thread engine seeded once, fed to the wake rewrite of a typed turn.
double uniform_draw() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

// A text no longer than units is kept whole, because substr clamps the count.
std::u16string cut(std::u16string_view text, std::size_t units) { return std::u16string(text.substr(0, units)); }

// The statuses after which a request's plan note is dropped and the result becomes an appraisal
// experience.
bool final_status(std::string_view status) {
  return status == "completed" || status == "failed" || status == "rejected" || status == "cancelled";
}

// Dumping and reparsing gives the ordered copy its keys in the sorted order the plain json dumps
// them in.
nlohmann::ordered_json ordered_copy(const nlohmann::json& message) { return nlohmann::ordered_json::parse(message.dump()); }

}  // namespace

// Returns true when the message is consumed here. It returns false for unknown types and for
// playback_state, which the voice session also follows. clock_ never moves backward even when now
// is earlier.
bool Conversation::handle_page_message(const nlohmann::json& message, double now) {
  clock_ = std::max(clock_, now);
  const std::string type = text_field(message, "type");

  if (type == "focus") {
    // A focus message without a boolean "focused" is ignored entirely, not read as unfocused.
    if (has_bool(message, "focused")) on_focus(bool_field(message, "focused"), now);
  } else if (type == "user_activity") {
    note_user_activity(now);
  } else if (type == "text_message") {
    note_user_activity(now);
    const std::string text = text_field(message, "text");
    // Empty text still counts as activity but starts no turn.
    if (!text.empty()) {
      last_turn_close_ = -1;
      barge_in_.reset();
      accept_human_turn(utf8_to_utf16(text), 0, "text", now);
    }
  } else if (type == "human_typing") {
    note_user_activity(now);
    prepare_typed_turn(message, now);
  } else if (type == "capture_settings") {
    trace("[capture] %s", message.dump().c_str());
  } else if (type == "playback_state") {
    on_playback(message, false, now);
    return false;  // the voice session follows the playback too
  } else if (type == "playback_timing") {
    on_playback(message, true, now);
  } else if (type == "playback_finished") {
    page_playing_ = false;
    remember_return_words(text_field(message, "requestId"), now);
  } else if (type == "think") {
    JarEvent event;
    event.kind = u"world.notice";
    event.summary = utf8_to_utf16(text_field(message, "event"));
    event.key = utf8_to_utf16(text_field(message, "key", "ambient"));
    // A missing key reads as "ambient", and each think gets a fresh event id.
    event.id = utf8_to_utf16(new_guid_string().substr(kGuidPrefix));
    handle_jar_event(std::move(event), now);
  } else if (type == "world_event") {
    JarEvent event;
    // A world_event lacking an object "event" still dispatches a default JarEvent.
    if (const nlohmann::json* object = message_member(message, "event"); object && object->is_object()) {
      read_jar_event(*object, event);
    }
    handle_jar_event(std::move(event), now);
  } else if (type == "action_result") {
    apply_action_status(message, now);
  } else if (type == "routine_result") {
    // The life and the personality each take the same ordered copy and are saved right after.
    const nlohmann::ordered_json routine = ordered_copy(message);
    life_->apply_routine_result(routine);
    save_life(false);
    personality_.note_routine(routine, clock_now(now));
    save_personality(false);
  } else if (type == "idle_activity" || type == "feedback_applied") {
    // Consumed: nothing here depends on them.
  } else if (type == "game_return") {
    const nlohmann::json* cue = message_member(message, "cue");
    // The cue object is used when present, else the whole message stands in as the cue.
    return_from_game(cue && cue->is_object() ? *cue : message, now);
  } else if (type == "contemplation_ready") {
    contemplation_ready(text_field(message, "id"), bool_field(message, "ready"), now);
  } else if (type == "contemplation_cancel") {
    // The cancel takes effect only while contemplating and only for the contemplation whose label
    // matches the id.
    if (contemplating_ && contemplation_ && text_field(message, "id") == contemplation_->label) cancel_contemplation(now);
  } else if (type == "presence") {
    // A missing or non-boolean "visible" reads as visible.
    set_jar_visible(bool_field(message, "visible", true), now);
  } else if (type == "speak") {
    speak_scripted(utf8_to_utf16(text_field(message, "text")), utf8_to_utf16(text_field(message, "style")), "scripted", now);
  } else if (type == "context") {
    set_state_block(text_field(message, "text"), bool_field(message, "game"));
  } else if (type == "world") {
    on_world(message, now);
  } else if (type == "memory_event") {
    std::optional<std::u16string> key;
    // The key is passed only when it is a string; otherwise nullopt goes, not an empty key.
    if (has_text(message, "key")) key = utf8_to_utf16(text_field(message, "key"));
    memory_->remember_observation(utf8_to_utf16(text_field(message, "text")),
                                  key ? std::optional<std::u16string_view>(*key) : std::nullopt);
    save_memories();
  } else if (type == "mode") {
    on_mode(message, now);
  } else if (type == "begin_again") {
    begin_again(message, now);
  } else if (type == "prefill") {
    warm_up_prefill();
  } else if (type == "cancel_assistant") {
    // Only a barge-in reason stops the turn as a barge-in; any other reason interrupts the reply
    // as a client request.
    if (text_field(message, "reason") == "barge_in") {
      const std::string turn_id = text_field(message, "turnId");
      trace("[barge] the page stopped him for %s (voice confirmed)", turn_id.c_str());
      barge_in(turn_id, now);
    } else {
      interrupt_reply("client", now);
    }
  } else {
    return false;
  }
  return true;
}

// For example, the page is unfocused, with its last change at 0, and focus arrives at 90000.
// long_quiet sets stale_, so the warm-up is cancelled. The focus gain clears stale_ and restarts
// the quiet clock at 90000, and the warm-up is due at max(reference + 4000, 90000).
void Conversation::on_focus(bool focused, double now) {
  const auto long_quiet = [&] {
    if (!page_focused_ && now - last_world_change_ >= kStaleAfterMs) stale_ = true;
  };
  const auto settle_quiet = [&] {
    warm_up_due_ = -1;
    cancel_warm_up_prefill();
  };
  // The first focus message starts the quiet clock, so a page never seen before is not stale at
  // once.
  if (last_world_change_ < 0) last_world_change_ = now;
  long_quiet();
  const bool was_quiet = stale_;
  if (was_quiet) settle_quiet();
  long_quiet();
  if (!page_focused_ && focused) {
    stale_ = false;
    last_world_change_ = now;
  }
  page_focused_ = focused;
  // A refocus reschedules the warm-up only after staleness, only in jar mode while not away, and
  // only with a state block.
  if (focused && was_quiet && jar_mode_ && !away_ && !jar_state_.empty()) {
    warm_up_due_ = std::max(warm_up_reference_ + kWarmUpAfterValidMs, now);
  }
  // A page that loses focus after a long quiet turns stale at once, and its warm-up is cancelled.
  long_quiet();
  if (stale_) settle_quiet();
}

void Conversation::note_user_activity(double now) {
  // Activity after a long unfocused quiet, or the first activity ever, marks the page stale before
  // the clock restarts. Staleness is cleared only by a focus gain.
  if (!page_focused_ && (last_world_change_ < 0 || now - last_world_change_ >= kStaleAfterMs)) stale_ = true;
  last_world_change_ = now;
}

void Conversation::prepare_typed_turn(const nlohmann::json& message, double now) {
  // Any keystroke drops a pending barge-in, a queued greeting and a continuation. It also
  // interrupts an unprompted reply, either a continuation or a game return, or a reply that
  // follows a continuation exchange.
  barge_in_.reset();
  queued_greeting_.reset();
  cancel_continuation("activity");
  if ((active_reply_ && (active_reply_->source == "continuation" || active_reply_->source == "game_return")) ||
      (last_exchange_ && last_exchange_->source == "continuation")) {
    interrupt_reply("human typing", now);
  }
  // A message without text stops after those cancellations, while whitespace-only text also
  // discards the prepared turn.
  if (!has_text(message, "text")) return;
  std::u16string words = utf8_to_utf16(text_field(message, "text"));
  if (js_text::trim_view(words).empty()) {
    prepared_typed_.reset();
    return;
  }
  cancel_appraisal(now, false);
  // While any gate is shut, no turn is prepared, but one already prepared keeps its words and
  // timers.
  if (!jar_mode_ || !jar_visible_ || jar_suspended_ || contemplating_ || !brain_->loaded() || active_reply_ ||
      voice_turn_open_ || jar_state_.empty() || state_is_asleep(jar_state_)) {
    return;
  }
  // The turn is built once, with the wake rewrite, its random draw and the prompt. Later
  // keystrokes only replace the words and extend the expiry.
  if (!prepared_typed_) {
    PreparedTurn turn;
    turn.prepared_at = clock_;
    const WakeResult woken = rewrite_state_on_wake(prompt_state_block(), jar_mode_, uniform_draw(), true, u"");
    turn.sleep_decision = woken.outcome;
    turn.woken_state = woken.text;
    turn.prompt = build_prompt(woken.text, u"");
    turn.context_slot = jar_mode_ && !away_;
    turn.time_stamp = local_time_stamp();
    prepared_typed_ = std::move(turn);
  }
  prepared_typed_->typed_words = std::move(words);
  // The prefill time is set only once, so continuous typing does not postpone it. For keystrokes
  // at 1000 and 5000, prefill_at is 1150 and expires ends at 35000.
  if (prepared_typed_->prefill_at < 0) prepared_typed_->prefill_at = now + kTypedPrefillDelayMs;
  prepared_typed_->expires = now + kTypedTurnLifeMs;
}

void Conversation::on_playback(const nlohmann::json& message, bool timing, double now) {
  const std::string request_id = text_field(message, "requestId");
  // The first report whose request id matches the active reply records its playback start, and
  // later reports keep that time.
  const auto mark_start = [&] {
    if (active_reply_ && active_reply_->playback_report_time < 0 && request_id == active_reply_->request_id) {
      active_reply_->playback_report_time = now;
    }
  };
  if (timing) {
    // Timing fields that are missing or not numbers are stored as -1.
    voice_stats_.request_to_playback_ms = number_field(message, "requestToPlaybackMs", -1);
    voice_stats_.close_to_playback_ms = number_field(message, "closeToPlaybackMs", -1);
    mark_start();
    return;
  }
  const bool was_playing = page_playing_;
  if (bool_field(message, "playing")) {
    page_playing_ = true;
    page_playback_reported_ = true;
    mark_start();
  } else {
    page_playing_ = false;
  }
  // Only transitions are traced, so repeated "playing" reports stay quiet.
  if (was_playing != page_playing_) trace("[playback] %s %s", page_playing_ ? "started" : "stopped", request_id.c_str());
}

void Conversation::on_world(const nlohmann::json& message, double now) {
  if (const nlohmann::json* emotions = message_member(message, "emotions"); emotions && emotions->is_object()) {
    NamedLevels levels;
    for (const auto& [name, value] : emotions->items()) {
      // A level that is not a number becomes NaN, so its name is still passed on.
      levels.push_back({utf8_to_utf16(name), value.is_number() ? value.get<double>() : std::numeric_limits<double>::quiet_NaN()});
    }
    emotions_ = make_emotion_state(levels);
  }
  // A missing "block" is applied as empty text, and the world objects are then taken from the
  // resulting jar state.
  set_state_block(text_field(message, "block"), false);
  life_->set_world_objects(jar_state_);
  if (jar_mode_) {
    // With no emotion state, the personality is initialized with a NaN trust.
    personality_.initialize(emotions_ ? emotions_->trust : std::numeric_limits<double>::quiet_NaN());
    send_personality(now);
    save_personality(false);
  }
}

void Conversation::on_mode(const nlohmann::json& message, double /*now*/) {
  const bool jar = text_field(message, "mode") == "jar";
  // Only a summoned switch into jar mode from outside it starts a new summoning with a limit of 5
  // turns.
  if (jar && bool_field(message, "summoned") && !jar_mode_) {
    summoning_.turns.emplace();
    summoning_.limit = 5;
    save_summoning();
  }
  // On a mode change, the warm-up reference restarts. In jar mode with a state, the warm-up is due
  // 1000 ms later, so a switch at clock 20000 makes it due at 21000.
  if (jar != jar_mode_) {
    warm_up_reference_ = clock_;
    warmed_ = false;
    warm_up_due_ = jar && !jar_state_.empty() ? clock_ + kWarmUpSoonMs : -1;
  }
  jar_mode_ = jar;
}

void Conversation::apply_action_status(const nlohmann::json& message, double now) {
  const std::string status = text_field(message, "status");
  // An unknown status is dropped before anything is recorded or traced.
  if (status != "queued" && status != "started" && !final_status(status)) return;
  const std::string request_id = text_field(message, "requestId");
  const std::u16string code = utf8_to_utf16(text_field(message, "code"));
  const bool target_given = has_text(message, "target");
  const std::u16string target = utf8_to_utf16(text_field(message, "target"));
  const std::string reason = text_field(message, "reason");
  std::u16string reason16 = utf8_to_utf16(reason);
  // Line breaks become spaces, so the reason stays on one line in notes, traces and event
  // summaries.
  std::replace(reason16.begin(), reason16.end(), u'\r', u' ');
  std::replace(reason16.begin(), reason16.end(), u'\n', u' ');
  const std::u16string status16 = utf8_to_utf16(status);
  // An empty target is stored as "-".
  ActionResult note{cut(code, kNoteCodeUnits), target.empty() ? std::u16string(u"-") : cut(target, kNoteTargetUnits), status16,
                    cut(reason16, kNoteReasonUnits)};

  if (status == "failed" || status == "rejected") {
    trace("[act] %s %s: %s %s%s%s", request_id.c_str(), status.c_str(), utf16_to_utf8(code).c_str(),
          target_given ? utf16_to_utf8(target).c_str() : "-", reason.empty() ? "" : " reason=", reason.c_str());
  }

  if (const auto planned = plan_notes_.find(request_id); planned != plan_notes_.end()) {
    const auto dash = [](const std::u16string& text) { return text.empty() ? std::u16string(u"-") : text; };
    const PlanNote& plan = planned->second;
    // The plan note applies only when its code and target match this report, with an empty value
    // compared as "-" on both sides.
    if (dash(plan.code) == dash(code) && dash(plan.target) == dash(target)) {
      nlohmann::ordered_json copy = ordered_copy(message);
      life_->apply_action_result(copy, plan.cue);
      save_life(false);
      copy["shared"] = plan.flag;
      copy["picture"] = nullptr;
      if (status == "completed" && (code == u"L" || code == u"I")) {
        const std::string id = utf16_to_utf8(target);
        for (const StoredPicture& row : pictures_.rows()) {
          if (row.id == id && row.displayed && row.status == "ready") {
            copy["picture"] = utf16_to_utf8(row.summary);
            break;
          }
        }
      }
      personality_.note_activity(copy, clock_now(now));
      save_personality(false);
    }
  }
  // Only final statuses drop the plan note, along with its entry in the key order.
  if (final_status(status) && plan_notes_.erase(request_id) != 0) {
    plan_note_keys_.erase(std::remove(plan_note_keys_.begin(), plan_note_keys_.end(), request_id), plan_note_keys_.end());
  }

  // Reports for a proactive reply's request become action.<status> events chained to the first
  // queued origin. Queued and started reports keep the mapping, so later reports still chain.
  if (const auto asked = proactive_reply_events_.find(request_id);
      asked != proactive_reply_events_.end() && !asked->second.empty()) {
    const QueuedEvent origin = asked->second.front();
    if (status != "queued" && status != "started") {
      proactive_reply_events_.erase(asked);
      proactive_reply_ids_.erase(std::remove(proactive_reply_ids_.begin(), proactive_reply_ids_.end(), request_id),
                                  proactive_reply_ids_.end());
    }
    JarEvent event;
    event.id = utf8_to_utf16(new_guid_string().substr(kGuidPrefix));
    event.kind = u"action." + status16;
    event.key = event.kind;
    if (!target.empty()) event.target = target;
    event.summary = code + u": " + status16;
    if (!reason16.empty()) event.summary += u" \u2014 " + reason16;
    event.parent = EventParent{origin.id, origin.chain};
    handle_jar_event(std::move(event), now);
  }

  // Only the most recent kActionNotes notes survive, oldest first out.
  action_results_.push_back(note);
  while (action_results_.size() > kActionNotes) action_results_.pop_front();

  // Each final status except "awaken" becomes an appraisal experience keyed by request id and
  // code. Its JSON text is built from the cut note fields.
  if (final_status(status) && code != u"awaken") {
    const std::u16string key = u"action:" + utf8_to_utf16(request_id) + u":" + code;
    const std::u16string text = u"{\"code\":" + quote_json_u16(note.code) + u",\"target\":" + quote_json_u16(note.target) +
                                u",\"status\":" + quote_json_u16(note.status) + u",\"reason\":" +
                                quote_json_u16(note.reason) + u"}";
    appraisal_->add_experience(key, text, now);
  }
}

// Repeating the current visibility does nothing, so hidden_since_ keeps its first time.
void Conversation::set_jar_visible(bool visible, double now) {
  if (visible == jar_visible_) return;
  jar_visible_ = visible;
  if (visible) {
    appraisal_->set_last_experience_time(now);
    hidden_since_ = -1;
    jar_suspended_ = false;
    pictures_paused_ = false;
    // Inspection ticks resume only if no inspection runs and no tick is already scheduled.
    if (!picture_inspection_ && picture_tick_ < 0) picture_tick_ = now + kInspectionResumeMs;
    return;
  }
  barge_in_.reset();
  picture_tick_ = -1;
  pictures_paused_ = true;
  if (picture_inspection_) brain_->interrupt_background();
  if (contemplating_) cancel_contemplation(now);
  cancel_continuation("activity");
  cancel_appraisal(now, false);
  // The waiting remarks go; what happened stays in the queue's history.
  while (jar_events_.size() != 0) {
    const std::u16string kind = jar_events_.pending().front().event.kind;
    jar_events_.erase_key(kind);
  }
  hidden_since_ = now;
  // Only proactive and continuation replies stop when the jar hides, while a reply to the human
  // goes on.
  if (active_reply_ && (active_reply_->source == "proactive" || active_reply_->source == "continuation")) {
    interrupt_reply("jar hidden", now);
  }
}

void Conversation::begin_again(const nlohmann::json& message, double now) {
  // Prefill and warm-up state are cleared, and jar mode is left, before the reply is interrupted.
  prefill_armed_ = false;
  prefill_outstanding_ = false;
  prefill_retry_at_ = -1;
  heard_note_.reset();
  warm_up_ticket_ = 0;
  warm_up_due_ = -1;
  warm_up_reference_ = -1;
  prefill_tickets_.clear();
  jar_mode_ = false;

  interrupt_reply("begin_again", now);
  // Cancelled before the context changes, so its late result reads as computed against the old one.
  cancel_appraisal(now, false);

  prepared_turns_.clear();
  prepared_keys_.clear();
  recent_fact_ids_.clear();
  last_spoken_.clear();
  // Bumping the generation marks any work started under the old context as stale.
  ++context_generation_;

  jar_events_ = JarEventQueue();
  proactive_reply_events_.clear();
  proactive_reply_ids_.clear();
  action_results_.clear();
  plan_notes_.clear();
  plan_note_keys_.clear();
  recent_dialogue_.clear();
  last_exchange_.reset();

  cancel_continuation("activity");
  cancel_appraisal(now, false);
  if (contemplating_) cancel_contemplation(now);
  emotions_.reset();

  personality_.state = nlohmann::ordered_json();
  personality_.evidence.clear();
  personality_.refresh_cache();
  save_personality(true);
  life_->reset();
  save_life(true);

  if (picture_inspection_) brain_->interrupt_background();
  pictures_.clear();
  save_images();
  // The page is told the collection is empty without waiting for a list read.
  send({{"type", "images"}, {"images", nlohmann::json::array()}}, now);

  queued_greeting_.reset();
  set_aside_greeting_.reset();
  game_return_ = GameReturnState{};
  said_on_return_.clear();
  return_dialogue_.clear();
  last_follow_up_.clear();
  game_return_context_.reset();
  event_keys_.clear();
  event_key_order_.clear();
  side_stream_.reset();
  request_ids_.clear();
  request_keys_.clear();

  memory_->reset(utf8_to_utf16(new_guid_string()));
  summoning_ = SummoningState{};
  save_memories();
  save_summoning();

  // A zero ticket means the brain refused the reset. The page then gets an error echoing its
  // requestId, or null if none was given, and no request waits on a ticket.
  install_ticket_ = brain_->reset(config_.base_text);
  live_tokens_ = 0;

  const nlohmann::json* given = message_member(message, "requestId");
  nlohmann::json request_id = given ? *given : nlohmann::json(nullptr);
  if (install_ticket_ == 0) {
    send({{"type", "begin_again_error"}, {"requestId", std::move(request_id)}, {"message", "brain reset was not accepted"}},
         now);
    return;
  }
  // The request is answered later, once the brain reports the install with this ticket.
  begin_again_requests_.push_back(BeginAgain{install_ticket_, std::move(request_id)});
}

void Conversation::dispatch_task_results(double now) {
  // All queued results are drained. Kind 4 goes only to the game hook, and is dropped when there
  // is none. Kind 1 goes to the game hook as a copy and to maintenance. Every other kind goes only
  // to maintenance.
  while (std::optional<brain::TaskResult> result = brain_->take_task_result()) {
    if (result->kind == 4) {
      if (game_hooks_.task) game_hooks_.task(std::move(*result));
      continue;
    }
    if (result->kind == 1 && game_hooks_.task) game_hooks_.task(*result);
    maintenance_results(std::move(*result), now);
  }
}

}  // namespace pimlet
