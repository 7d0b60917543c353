// The transport loop's pass over the conversation: brain results, the reply in flight, speech, and
// when the next pass is wanted.

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "conversation/brain_messages.h"
#include "conversation/conversation.h"
#include "life/jar_event_catalogue.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

// While the game's chat hook is set or a turn is pending, next_deadline returns this delay at once
// and looks at no other deadline.
constexpr double kPendingTurnPollMs = 10;
// Base delay of the next pass while a reply, restore, contemplation, appraisal, continuation,
// picture inspection or queued greeting is under way.
constexpr double kBusyPollMs = 100;
constexpr double kIdlePollMs = 1000;
// tick suspends the jar once it has been hidden for strictly longer than this.
constexpr double kSuspendAfterHiddenMs = 8000;
// While a nap announcement reply still has no audio, next_deadline wakes the pass this long after
// the nap began.
constexpr double kNapAnnouncementMs = 8000;
constexpr double kPastDeadlineMs = 0.001;  // a deadline wakes the pass just after the limit

}  // namespace

// Speech gets a copy of the callback before the brain takes the moved original, so both hold the
// same function. Swapping the two lines would leave speech with a moved-from callback.
void Conversation::set_wake(std::function<void()> wake) {
  speech_->set_wake(wake);
  brain_->set_wake(std::move(wake));
}

// clock_ only moves forward, so a late call with an earlier now never rewinds it. The freshness
// check runs first, so a stale world cancels its warm-up before anything below can act on it.
void Conversation::tick(double now) {
  clock_ = std::max(clock_, now);
  check_warm_up_fresh(now);

  // With a game's chat hook installed, the pass only relays brain typing, task and chat results
  // and drains speech, then returns. Restore, prefills, replies and suspension wait until the hook
  // is gone.
  if (game_hooks_.chat) {
    while (std::optional<brain::Typing> typing = brain_->take_typing()) {
      if (game_hooks_.typing) game_hooks_.typing(std::move(*typing));
    }
    if (brain_->running()) brain_->poll();
    // Every task result is taken. Kinds 1 and 4 also reach the game's task hook, and every kind
    // but 4 goes on to maintenance.
    while (std::optional<brain::TaskResult> result = brain_->take_task_result()) {
      if ((result->kind == 1 || result->kind == 4) && game_hooks_.task) game_hooks_.task(*result);
      // The jar's own tasks still end during a visit: a picture left waiting for its result would
      // block every later inspection.
      if (result->kind != 4) maintenance_results(std::move(*result), now);
    }
    // The chat result is taken only once the brain has stopped running.
    if (!brain_->running()) {
      if (std::optional<brain::Result> chat = brain_->take_chat_result(); chat && game_hooks_.chat) {
        game_hooks_.chat(std::move(*chat));
      }
    }
    drain_speech(now);
    return;
  }
  if (restoring_) poll_restore(now);

  run_deferred_prefill(now);
  idle_warm_up_step(now);
  retry_turn_prefill(now);
  // Only one typing result is handled per pass here, unlike the loop above; the next one waits for
  // a later pass.
  if (std::optional<brain::Typing> typing = brain_->take_typing()) {
    ++stats_.typing_results;
    note_typing_result(*typing, now);
    const llama::SessionTypingResult& result = typing->typing;
    trace("[prefill] how=%s tokens=%zu reused=%zu ms=%.0f", result.how.c_str(), static_cast<std::size_t>(result.entry_tokens),
          static_cast<std::size_t>(result.reused_tokens), typing->elapsed_ms);
    // An amended prefill drops the pending heard note, as a completed reply does below.
    if (result.amended) heard_note_.reset();
    send(typing_message(*typing), now);
    finish_restore(*typing, now);
  }

  dispatch_task_results(now);

  contemplate(now);
  game_return_tick(now);
  meal_remark_tick(now);
  inspect_next_picture(now);

  brain::Polled polled = brain_->poll();
  // The first-output time is set once per reply and is moved back by the brain's own delay: now
  // 5000 with first_output_ms 120 records 4880.
  if (active_reply_ && active_reply_->first_output_time < 0 && polled.has_first_output) {
    active_reply_->first_output_time = now - polled.first_output_ms;
  }
  if (polled.result && polled.result->outcome == brain::Result::completed) {
    live_tokens_ = polled.result->reply.live_tokens;
    // A limit of 0 turns this check off. With a limit of 4000, 4100 live tokens flag a compaction.
    if (config_.live_token_limit != 0 && live_tokens_ > static_cast<std::uint64_t>(config_.live_token_limit))
      compaction_needed_ = true;
    schedule_warm_up(now);
    heard_note_.reset();
    trace("[live] %zu turns in context (%zu tokens, %zu rewritten) after %s",
          static_cast<std::size_t>(polled.result->reply.live_turns), static_cast<std::size_t>(live_tokens_),
          static_cast<std::size_t>(polled.result->reply.added_tokens),
          active_reply_ ? active_reply_->request_id.c_str() : "-");
  }
  if (compaction_due()) {
    const std::string text = config_.base_text + "\n\n" + js_text::utf16_to_utf8(memory_->persona.render());
    // A ticket of 0 means the reinstall was not taken. The flag and the live token count are left
    // as they are, so a later pass can try again.
    if (const std::uint64_t ticket = brain_->reinstall(config_.keep_turns, text); ticket != 0) {
      install_ticket_ = ticket;
      ++stats_.compactions;
      compaction_needed_ = false;
      live_tokens_ = 0;
      send({{"type", "brain_compaction"}, {"keep", config_.keep_turns}}, now);
    }
  }
  if (polled.result) {
    if (polled.result->memory) send(memory_message(*polled.result->memory, polled.result->reply), now);
    trace("[brain] %s tokens=%zu", active_reply_ ? active_reply_->request_id.c_str() : "-",
          static_cast<std::size_t>(polled.result->reply.tokens));
  }

  // A failed chat or a broken stream closes the reply in the poll itself, so its abort would clear the
  // reply before the error could be reported for it: the reply is taken before its events stream.
  const std::string erring_request = active_reply_ ? active_reply_->request_id : std::string();
  stream_reply(polled.events, now);
  // The poll's own error wins. A failed outcome that carries no error text is reported as "brain
  // error".
  std::string error = polled.error;
  if (error.empty() && polled.result && polled.result->outcome == brain::Result::failed) {
    error = polled.result->error.empty() ? "brain error" : polled.result->error;
  }
  // Only a reply that was active before streaming gets the error. It is interrupted only if that
  // same request is still the active one.
  if (!error.empty() && !erring_request.empty()) {
    send({{"type", "assistant_error"}, {"requestId", erring_request}, {"message", error}}, now);
    if (active_reply_ && active_reply_->request_id == erring_request) interrupt_reply("brain_error", now);
  }

  drain_speech(now);
  finish_reply(now);
  respond(now);
  // A proactive_due_at_ below 0 means no proactive pass is scheduled.
  if (proactive_due_at_ >= 0 && now >= proactive_due_at_) proactive_tick(now);
  appraise(now);
  check_continuation(now);

  // Suspension happens once per hiding: the reply is cut off, and the armed turn prefill and the
  // prepared turns are dropped.
  if (!jar_visible_ && !jar_suspended_ && hidden_since_ >= 0 && now - hidden_since_ > kSuspendAfterHiddenMs) {
    jar_suspended_ = true;
    interrupt_reply("jar suspended", now);
    prefill_armed_ = false;
    stop_turn_prefill();
  }
}

// Returns the absolute time of the next wanted pass: a base delay from now, lowered to the
// earliest pending deadline. lower accepts only times strictly after now, so a deadline already
// reached does not pull the pass. Idle at now 0 with a picture tick at 300, the answer is 300
// instead of 1000.
double Conversation::next_deadline(double now) {
  if (game_hooks_.chat || pending_turn_) return now + kPendingTurnPollMs;
  const bool busy = active_reply_ || restoring_ || contemplating_ || appraisal_->awaiting() || continuation_ticket_ != 0 ||
                    picture_inspection_.has_value() || queued_greeting_.has_value();
  double next = busy ? now + kBusyPollMs : now + kIdlePollMs;
  const auto lower = [&](double t) {
    if (t > now && t < next) next = t;
  };
  if (picture_tick_ >= 0) lower(picture_tick_);
  if (queued_greeting_) lower(queued_greeting_->due);
  // The small margin is needed because tick suspends only when the hidden time is strictly greater
  // than the limit.
  if (!jar_visible_ && !jar_suspended_ && hidden_since_ >= 0) lower(hidden_since_ + kSuspendAfterHiddenMs + kPastDeadlineMs);
  // Only while no continuation request is outstanding.
  if (continuation_ticket_ == 0 && continuation_ && continuation_->time >= 0) lower(continuation_->time + config_.continuation_ms);
  lower(own_deadline(now));
  if (active_reply_) {
    const ActiveReply& reply = *active_reply_;
    // A held meal remark is dropped once the meal comment it is about would have expired.
    if (reply.meal_held) lower(reply.request_time + jar_event_info(u"meal.comment").lifetime);
    if (reply.nap_announcement && reply.first_audio_time < 0) lower(reply.nap_start + kNapAnnouncementMs);
    // Once the final part is seen and audio has played, the finish window runs from the last chunk
    // until page playback is reported.
    if (reply.final_seen && reply.audio_chunks > 0 && !page_playback_reported_) {
      lower(reply.last_audio_time + config_.finish_window_ms);
    }
  }
  // Prefill and appraisal deadlines can only bring the time further forward.
  next = prefill_deadline(now, next);
  next = appraisal_deadline(now, next);
  return next;
}

}  // namespace pimlet
