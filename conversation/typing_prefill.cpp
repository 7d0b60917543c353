// Typing prefills: the brain decodes the coming turn's prompt while the human still speaks or types,
// and, when nothing happens, the jar's current prompt context, so that the next reply starts warm.

#include <algorithm>
#include <string>
#include <utility>

#include "conversation/conversation.h"
#include "conversation/conversation_text.h"
#include "life/prompt_state.h"
#include "text/js_string.h"
#include "text/text_catalog.h"

namespace pimlet {
namespace {

// An unfocused page with no world change for this long becomes stale, and a stale world gets no
// warm-up.
constexpr double kStaleAfterMs = 80000;
// Delay before a warm-up when the prompt context has not been warmed yet.
constexpr double kWarmUpSoonMs = 1000;
// Longer delay used when the context is already warmed, and the delay counted from
// warm_up_reference_ after a stale spell.
constexpr double kWarmUpAfterValidMs = 4000;
constexpr double kPrefillRetryMs = 100;
// Catalogue entry put before the HUMAN line while a summoning is open.
constexpr std::size_t kSummoningCue = 116;

// Open means a list of summoning turns exists and has fewer entries than its limit; with no list
// it counts as closed.
bool summoning_open(const SummoningState& summoning) {
  return summoning.turns && summoning.turns->size() < summoning.limit;
}

}  // namespace

// Builds the prefill text in this order: the prompt (or nothing when the turn carries it as a
// context slot), the summoning cue if any, the HUMAN line, the time stamp, and then the words.
std::string Conversation::prefill_text(const PreparedTurn& turn, std::u16string_view words,
                                       std::string_view interaction_id) const {
  // Only looks: the reply itself lists the turn among the summoning turns.
  bool cue = summoning_open(summoning_);
  // The interaction id is converted to UTF-16 because the summoning list holds UTF-16 ids.
  if (!interaction_id.empty() && summoning_.turns) {
    const std::u16string id = utf8_to_utf16(interaction_id);
    cue = cue || std::find(summoning_.turns->begin(), summoning_.turns->end(), id) != summoning_.turns->end();
  }
  std::string text = turn.context_slot ? std::string() : utf16_to_utf8(turn.prompt);
  if (cue) text += catalog_text(kSummoningCue);
  text += "HUMAN\n";
  text += turn.time_stamp;
  text += utf16_to_utf8(words);
  return text;
}

// A context-slot turn sends its prompt as a separate turn context instead of inside the text. The
// returned ticket is 0 when the brain did not take the request.
std::uint64_t Conversation::submit_prefill(const PreparedTurn& turn, std::string text, bool soft) {
  std::optional<brain::TurnContext> context;
  if (turn.context_slot) context = turn_context(turn.prompt);
  return brain_->typing(std::move(text), soft, std::move(context));
}

// Runs a typed turn's prefill once its prefill_at has come, or drops the turn when it expires.
void Conversation::run_deferred_prefill(double now) {
  if (!prepared_typed_) return;
  PreparedTurn& typed = *prepared_typed_;
  if (now >= typed.expires) {
    prepared_typed_.reset();
    return;
  }
  if (typed.prefill_at < 0 || typed.prefill_at > now) return;
  // prefill_at is cleared before the checks. So a prefill blocked by a reply, a pending or open
  // voice turn, disabled prefills or a sleep decision of 1 is not tried again. Only a refused
  // submission is retried, 100 ms later.
  typed.prefill_at = -1;
  if (active_reply_ || pending_turn_ || voice_turn_open_ || !prefill_enabled_ || typed.sleep_decision == 1) return;
  if (submit_prefill(typed, prefill_text(typed, typed.typed_words, ""), false) == 0) typed.prefill_at = now + kPrefillRetryMs;
}

// Staleness is judged against the previous change before it is replaced. Unfocused, with the last
// change at 10000 and now at 95000, 85000 ms have passed, so the world was stale, and the warm-up
// becomes due at the later of warm_up_reference_ plus 4000 and 95000. The new change always leaves
// the world fresh.
void Conversation::note_world_change(double now) {
  const double since = last_world_change_ < 0 ? now : last_world_change_;
  if (!page_focused_ && now - since >= kStaleAfterMs) stale_ = true;
  const bool was_stale = stale_;
  last_world_change_ = now;
  stale_ = false;
  if (was_stale && jar_mode_ && !away_ && !jar_state_.empty()) {
    warm_up_due_ = std::max(warm_up_reference_ + kWarmUpAfterValidMs, now);
  }
}

// After a completed reply the context counts as unwarmed. In jar mode, with a state and not away,
// a warm-up follows 1000 ms later.
void Conversation::schedule_warm_up(double now) {
  warmed_ = false;
  if (jar_mode_ && !away_ && !jar_state_.empty()) warm_up_due_ = now + kWarmUpSoonMs;
}

// The first call takes now as the last change. A stale world clears the warm-up due time and
// cancels an outstanding warm-up, and only note_world_change makes it fresh again.
bool Conversation::check_warm_up_fresh(double now) {
  if (last_world_change_ < 0) last_world_change_ = now;
  if (!page_focused_ && now - last_world_change_ >= kStaleAfterMs) stale_ = true;
  if (!stale_) return true;
  warm_up_due_ = -1;
  cancel_warm_up_prefill();
  return false;
}

// A warm-up is cancelled at most once. Its ticket stays set until the result arrives, which keeps
// warm_up_prefill from sending another in the meantime.
void Conversation::cancel_warm_up_prefill() {
  if (warm_up_ticket_ == 0 || warm_up_cancelled_) return;
  brain_->cancel_typing(warm_up_ticket_);
  warm_up_cancelled_ = true;
}

// Sends the idle warm-up only under these conditions: the world is fresh, and the jar is visible,
// unsuspended, summoned, not away and has a state. No warm-up may be outstanding, and no restore,
// voice turn, armed or typed prefill, running reply, pending turn or contemplation may be under
// way.
bool Conversation::warm_up_prefill() {
  if (!check_warm_up_fresh(clock_) || !prefill_enabled_ || !jar_visible_ || jar_suspended_ || !jar_mode_ || away_ ||
      jar_state_.empty() || warm_up_ticket_ != 0) {
    return false;
  }
  if (restoring_ || voice_turn_open_ || prefill_armed_ || prepared_typed_ || (active_reply_ && brain_->running()) ||
      pending_turn_ || contemplating_) {
    return false;
  }
  // warmed_state_ records which state block this warm-up covers.
  warmed_state_ = jar_state_;
  PreparedTurn turn;
  // The prompt, built with no words, goes as a context slot; the text holds only the optional cue
  // and the HUMAN line.
  turn.prompt = build_prompt(jar_state_, u"");
  turn.context_slot = true;
  std::string text = summoning_open(summoning_) ? std::string(catalog_text(kSummoningCue)) : std::string();
  text += "HUMAN\n";
  const std::uint64_t ticket = submit_prefill(turn, std::move(text), true);
  // A refused request leaves no ticket, so idle_warm_up_step tries again 1000 ms later.
  if (ticket == 0) return false;
  warm_up_ticket_ = ticket;
  warm_up_cancelled_ = false;
  warm_up_sent_ = clock_;
  return true;
}

void Conversation::set_state_block(std::string_view text, bool away) {
  // Trailing spaces, tabs and line breaks are cut, and one newline is put back on a non-empty
  // block. "awake \n" is stored as "awake\n", and an empty text stays empty.
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  std::u16string block = utf8_to_utf16(text);
  if (!block.empty()) block += u"\n";
  const bool changed = block != jar_state_ || away != away_;
  jar_state_ = std::move(block);
  away_ = away;
  // Any state but asleep ends the nap, changed or not, and with it what would announce it.
  if (!state_is_asleep(jar_state_)) {
    jar_events_.erase_key(u"sleep.announce");
    if (active_reply_ && active_reply_->nap_announcement) interrupt_reply("nap ended before its announcement", clock_);
  }
  // When neither the text nor the away flag changed, the warm-up schedule and its reference are
  // kept as they are.
  if (!changed) return;
  if (jar_state_.empty() || !jar_mode_ || away_) {
    warm_up_due_ = -1;
  } else {
    // A changed state is warmed 1000 ms later the first time, and 4000 ms later when the context
    // was already warmed.
    warm_up_due_ = clock_ + (warmed_ ? kWarmUpAfterValidMs : kWarmUpSoonMs);
  }
  warm_up_reference_ = clock_;
}

// Once due, the warm-up is tried every 1000 ms until one is sent. Leaving jar mode, going away or
// losing the state cancels it instead.
void Conversation::idle_warm_up_step(double now) {
  if (warm_up_due_ < 0 || now < warm_up_due_) return;
  if (!jar_mode_ || away_ || jar_state_.empty()) {
    warm_up_due_ = -1;
    return;
  }
  if (warm_up_prefill()) {
    warm_up_due_ = -1;
    trace("[warm] hybrid warm-up after %.1f s without a world change", (now - last_world_change_) / 1000);
  } else {
    warm_up_due_ = now + kWarmUpSoonMs;
  }
}

// One-shot retry of the open voice turn's prefill, using its last prefilled words. Each attempt
// spends one of prefill_retries_. A turn that is still deferred or has a sleep decision of 1 is
// skipped without spending any.
void Conversation::retry_turn_prefill(double now) {
  if (prefill_retry_at_ < 0 || now < prefill_retry_at_) return;
  prefill_retry_at_ = -1;
  if (!prefill_armed_ || prefill_retries_ <= 0 || !prefill_enabled_ || active_reply_ || pending_turn_ || restoring_ ||
      jar_suspended_) {
    return;
  }
  const auto found = prepared_turns_.find(voice_turn_id_);
  if (found == prepared_turns_.end() || found->second.prefill_deferred || found->second.sleep_decision == 1) return;
  --prefill_retries_;
  submit_turn_prefill(voice_turn_id_, found->second.prefilled_words, now);
}

void Conversation::note_typing_result(const brain::Typing& typing, double now) {
  // A typing result counts as failed when it was skipped or carries an error.
  const bool failed = typing.typing.skipped || !typing.error.empty();
  if (typing.ticket != 0 && typing.ticket == warm_up_ticket_) {
    warm_up_ticket_ = 0;
    if (!failed) {
      ++voice_stats_.warm_ups;
      warmed_ = true;
      warmed_at_ = now;
      trace("[warm] done: %zu tokens in %.0f ms%s", static_cast<std::size_t>(typing.typing.entry_tokens), typing.elapsed_ms,
            typing.typing.reused ? " (already cached)" : "");
    } else if (warm_up_due_ < 0 && !voice_turn_open_ && !active_reply_ && !pending_turn_ && jar_mode_ && !away_ &&
               !jar_suspended_ && check_warm_up_fresh(now)) {
      warm_up_due_ = now + kWarmUpSoonMs;
    }
  }
  if (const auto found = prefill_tickets_.find(typing.ticket); found != prefill_tickets_.end()) {
    const std::string interaction_id = std::move(found->second);
    prefill_tickets_.erase(found);
    // Only the first successful result of a turn is scored. A result whose how names no "block" is
    // a hit. Clearing prefill_outstanding_ keeps the turn's later tickets out of the count.
    if (prefill_outstanding_ && !failed) {
      prefill_outstanding_ = false;
      const bool hit = typing.typing.how.find("block") == std::string::npos;
      ++(hit ? voice_stats_.prefill_hits : voice_stats_.prefill_misses);
      trace(hit ? "[warm] hit: the turn reused the prefilled block (%s, %zu tokens, %.0f ms)"
                : "[warm] miss: the turn recomputed its block (%s, %zu tokens, %.0f ms)",
            interaction_id.c_str(), static_cast<std::size_t>(typing.typing.entry_tokens), typing.elapsed_ms);
    }
  }
  // Only the latest turn ticket is retried, and only while the turn is armed with retries left.
  if (typing.ticket != 0 && typing.ticket == prefill_ticket_ && prefill_armed_ && prefill_retries_ > 0 && failed) {
    prefill_retry_at_ = now + kPrefillRetryMs;
  }
}

// Drops every prepared turn and disarms the turn prefill, including any retry.
void Conversation::stop_turn_prefill() {
  prepared_turns_.clear();
  prepared_keys_.clear();
  prefill_armed_ = false;
  prefill_outstanding_ = false;
  prefill_retry_at_ = -1;
}

// Lowers next to the earliest prefill deadline after now. Negative values mark unset deadlines and
// are ignored.
double Conversation::prefill_deadline(double now, double next) const {
  const auto lower = [&](double t) {
    if (t >= 0 && t > now && t < next) next = t;
  };
  if (prepared_typed_) {
    lower(prepared_typed_->prefill_at);
    lower(prepared_typed_->expires);
  }
  lower(warm_up_due_);
  lower(prefill_retry_at_);
  return next;
}

}  // namespace pimlet
