// The voice pipeline's turn events: the open turn and its typing prefill, the closed transcript, the
// barge-in, and the turn that a barge-in with nothing in it gives back.

#include <algorithm>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "conversation/command_rules.h"
#include "conversation/conversation.h"
#include "conversation/conversation_text.h"
#include "conversation/message_fields.h"
#include "text/js_string.h"
#include "text/text_catalog.h"

namespace pimlet {
namespace {

// Retry budget for a turn prefill, renewed by each turn_open and each new partial. At 100 ms apart
// this allows about four seconds of retries.
constexpr int kTurnPrefillRetries = 40;
constexpr double kPrefillRetryMs = 100;
// A set-aside greeting is given back only when its turn is dropped within this long.
constexpr double kGreetingSetAsideMs = 60000;
// Delay before a given-back greeting is due.
constexpr double kGreetingRequeueMs = 250;
// Most event keys remembered; the oldest is forgotten first.
constexpr std::size_t kRememberedEventKeys = 32;

// Marks that end a partial transcript without changing what the brain should prefill.
bool trailing_mark(char16_t unit) {
  return unit == u' ' || unit == u'.' || unit == u',' || unit == u';' || unit == u':' || unit == u'!' ||
         unit == u'?' || unit == u'\u2026' || unit == u'\n' || unit == u'\t';
}

// A transcript of nothing but white space and these marks was no speech.
bool nothing_said(std::u16string_view words) {
  return std::all_of(words.begin(), words.end(), [](char16_t unit) {
    return js_text::is_space(unit) || unit == u'!' || unit == u',' || unit == u'-' || unit == u'.' || unit == u':' ||
           unit == u';' || unit == u'?' || unit == u'\u2026';
  });
}

// Trims white space, then strips trailing marks: " well, so?.. " becomes "well, so".
std::u16string prefill_words(std::string_view text) {
  const std::u16string converted = utf8_to_utf16(text);
  std::u16string_view words = js_text::trim_view(converted);
  while (!words.empty() && trailing_mark(words.back())) words.remove_suffix(1);
  return std::u16string(words);
}

}  // namespace

// Dispatches one voice pipeline message by its type; every type but sound_observed first moves
// clock_ forward, never back.
void Conversation::handle_turn_message(const nlohmann::json& message, double now) {
  const std::string type = text_field(message, "type");
  if (type == "sound_observed") {
    // Sounds come from the audio clock, which does not move the conversation's own.
    if (const nlohmann::json* event = message_member(message, "event"); event && event->is_object()) {
      JarEvent jar_event;
      read_jar_event(*event, jar_event);
      handle_jar_event(std::move(jar_event), now);
    }
    return;
  }
  clock_ = std::max(clock_, now);

  // Drop and reset both close the turn and disarm its prefill. A reset stops there; a drop also
  // gives back a set-aside greeting and lets a barge-in be answered again.
  if (type == "turn_drop" || type == "turn_reset") {
    voice_turn_open_ = false;
    prefill_armed_ = false;
    prefill_outstanding_ = false;
    prefill_retry_at_ = -1;
    if (type == "turn_reset") return;
    const std::string turn_id = text_field(message, "turnId");
    if (set_aside_greeting_) {
      // Only the turn that set the greeting aside gives it back.
      const bool own = turn_id.empty() || turn_id == set_aside_turn_;
      // The greeting is given back only within 60 s of being set aside and only when no other
      // greeting is queued; it then becomes due 250 ms later. In every case the set-aside copy is
      // cleared.
      if (own && !queued_greeting_ && now - set_aside_greeting_->at <= kGreetingSetAsideMs) {
        queued_greeting_ = std::move(*set_aside_greeting_);
        queued_greeting_->due = now + kGreetingRequeueMs;
        trace("%s", catalog_text(1));
      }
      set_aside_greeting_.reset();
    }
    // answer_again gets what barge_in_.take returns. take is told whether the noted barge-in came
    // from this turn and whether the drop reason says the transcript was empty or filtered.
    const std::string reason = text_field(message, "reason");
    const auto& noted = barge_in_.peek();
    const bool empty = reason == "empty_asr" || reason == "hallucination_filtered";
    answer_again(barge_in_.take(noted && noted->barge_in_turn_id == turn_id && empty), now);
    return;
  }

  if (type == "turn_final_consumed") {
    // The closed turn was absorbed into the one it repairs: no transcript of its own will follow.
    if (!voice_turn_open_) prefill_armed_ = false;
    const std::string root = text_field(message, "repairRootTurnId");
    const std::string turn_id = text_field(message, "turnId");
    const auto& noted = barge_in_.peek();
    // Here the barge-in's own turn must match this turn, and its noted turn must match the repair
    // root.
    answer_again(barge_in_.take(noted && noted->barge_in_turn_id == turn_id && noted->turn_id == root), now);
    return;
  }

  if (type == "prefill_ready") {
    const std::string turn_id = text_field(message, "turnId");
    // Accepted only for the open current turn whose prefill is still deferred. The submission then
    // still needs the turn armed, with retries left.
    if (!voice_turn_open_ || turn_id != voice_turn_id_) return;
    const auto found = prepared_turns_.find(turn_id);
    if (found == prepared_turns_.end() || !found->second.prefill_deferred) return;
    // The tick submits it; the pipeline only lifted its hold.
    found->second.prefill_deferred = false;
    prefill_retry_at_ = now;
    trace("[prefill-gate] frames=%.0f waitMs=%.0f", number_field(message, "frames"), number_field(message, "waitMs"));
    return;
  }

  if (type == "turn_silent") {
    ++voice_stats_.silent_turns;
    trace("[heard] a sound opened a turn and no voice was in it (%.0f ms)", number_field(message, "waitMs"));
    return;
  }

  // A new turn resets the prefill bookkeeping to 40 retries and no ticket. A warm-up still without
  // a result is counted as an overlap.
  if (type == "turn_open") {
    voice_turn_open_ = true;
    prefill_armed_ = true;
    prefill_outstanding_ = true;
    prefill_retry_at_ = -1;
    prefill_retries_ = kTurnPrefillRetries;
    prefill_tickets_.clear();
    prefill_ticket_ = 0;
    if (warm_up_ticket_ != 0) {
      ++voice_stats_.warm_up_overlaps;
      trace("[warm] overlap: a turn opened %.0f ms after an idle warm-up was sent; completion not yet observed",
            now - warm_up_sent_);
    }
    // The greeting set aside is the queued one, or else the greeting of a game_return reply that
    // has made no audio yet. set_aside_turn_ records the only turn that may give it back.
    set_aside_greeting_.reset();
    set_aside_turn_ = text_field(message, "turnId");
    if (queued_greeting_) {
      set_aside_greeting_ = std::move(queued_greeting_);
    } else if (active_reply_ && active_reply_->source == "game_return" && active_reply_->first_audio_time < 0 &&
               greeting_in_progress_) {
      set_aside_greeting_ = greeting_in_progress_;
    }
    queued_greeting_.reset();
    // A reply held for a meal remark, or a game_return greeting with no audio yet, gives way to
    // the human turn.
    if (active_reply_ && (active_reply_->meal_held ||
                          (active_reply_->source == "game_return" && active_reply_->first_audio_time < 0))) {
      interrupt_reply("human turn takes priority", now);
    }

    voice_turn_id_ = text_field(message, "turnId");
    prepare_turn(voice_turn_id_, u"");
    PreparedTurn& turn = prepared_turns_.at(voice_turn_id_);
    time_stamp_ = turn.time_stamp;
    turn.prefill_deferred = bool_field(message, "prefillDeferred");
    for (const std::u16string_view key : {u"sleep.announce", u"meal.comment", u"fart.comment", u"music.woke", u"sound.woke"}) {
      jar_events_.erase_key(key);
    }
    cancel_continuation("activity");
    cancel_appraisal(now, false);
    prepared_typed_.reset();
    // The empty-words prefill goes out at once, unless the pipeline deferred it, there is no
    // state, the turn is asleep, prefills are off, or a reply or pending turn is in the way.
    if (!turn.prefill_deferred && !jar_state_.empty() && turn.sleep_decision != 1 && prefill_enabled_ && !active_reply_ &&
        !pending_turn_) {
      submit_turn_prefill(voice_turn_id_, u"", now);
    }
    return;
  }

  if (type == "partial" || type == "turn_pause" || type == "turn_resume") {
    const std::string text = text_field(message, "text");
    // Only non-empty text counts as a world change. A message without a turnId belongs to the open
    // turn.
    if (!text.empty()) note_world_change(now);
    const std::string turn_id = has_text(message, "turnId") ? text_field(message, "turnId") : voice_turn_id_;
    if (text.empty()) return;
    // A barge-in noted for another turn is forgotten once this turn speaks.
    if (barge_in_.peek() && barge_in_.peek()->barge_in_turn_id != turn_id) barge_in_.reset();
    if (jar_state_.empty() || !prefill_enabled_ || active_reply_ || pending_turn_) return;
    prepare_turn(turn_id, u"");
    PreparedTurn& turn = prepared_turns_.at(turn_id);
    std::u16string words = prefill_words(text);
    // A new prefill is sent only when the trimmed words change: "hello." after "hello" gives the
    // same words and sends nothing. Each new prefill renews the retry budget and lifts a deferral.
    if (turn.sleep_decision == 1 || words.empty() || words == turn.prefilled_words) return;
    turn.prefill_deferred = false;
    turn.prefilled_words = std::move(words);
    prefill_retries_ = kTurnPrefillRetries;
    submit_turn_prefill(turn_id, turn.prefilled_words, now);
    return;
  }

  if (type == "turn_close") {
    voice_turn_open_ = false;
    last_turn_close_ = now;
    closed_turn_id_ = text_field(message, "turnId");
    return;
  }

  if (type == "user_message") {
    const std::string source = text_field(message, "source");
    // Only voice and voice_revision sources are handled here.
    if (source != "voice" && source != "voice_revision") return;
    barge_in_.reset();
    const std::string text = text_field(message, "text");
    if (!text.empty()) note_world_change(now);
    // A voice commit while prefill_outstanding_ is still set means no prefill result had been
    // scored for the turn.
    if (prefill_outstanding_ && source == "voice") {
      ++voice_stats_.late_commits;
      trace("[warm] late: the turn committed before any prefill completion was observed");
    }
    prefill_armed_ = false;
    prefill_retry_at_ = -1;
    trace("[heard] %s%s: %s", source.c_str(), page_playing_ ? " (while playing)" : "", text.c_str());
    const std::string turn_id = has_text(message, "turnId") ? text_field(message, "turnId") : voice_turn_id_;

    if (!jar_mode_) {
      // Not summoned yet: what he hears is part of the summoning rite, not a turn to answer.
      forget_prepared_turn(turn_id);
      if (source == "voice") send({{"type", "rite_heard"}, {"text", text}}, now);
      return;
    }
    std::u16string words = utf8_to_utf16(text);
    // When speech_stop returns true, the message ends here with no reply.
    if (speech_stop(words, now)) return;
    prepare_turn(turn_id, u"");
    PreparedTurn& turn = prepared_turns_.at(turn_id);
    const int decision = turn.sleep_decision;
    // The sleep response is sent once per turn; wake is true for a sleep decision of 2.
    if (decision != 0 && !turn.sleep_response_sent) {
      turn.sleep_response_sent = true;
      send({{"type", "sleep_response"}, {"turnId", turn_id}, {"wake", decision == 2}}, now);
    }
    if (nothing_said(words)) {
      ++voice_stats_.silent_turns;
      trace("[heard] %s: nothing was said, no reply", source.c_str());
      return;
    }
    // With a sleep decision of 1, only words that parse as a command or a spoken picture command
    // go on to a reply. The rest are counted and ignored.
    if (decision == 1 && !command_from_words(words) && !pictures_.parse_spoken_command(words)) {
      ++stats_.asleep_ignored;
      return;
    }
    voice_turn_id_ = turn_id;
    const bool voice = source == "voice";
    // accept_human_turn gets 1 for voice and 2 for a revision.
    accept_human_turn(std::move(words), voice ? 1 : 2, voice ? "voice" : "voice_revision", now);
    return;
  }

  if (type == "barge_in") {
    trace("[barge] playing=%d speechMs=%.0f sileroPeak=%.4f", page_playing_ ? 1 : 0, number_field(message, "speechMs"),
          number_field(message, "sileroPeak"));
    barge_in(text_field(message, "turnId"), now);
  }
}

// Each ticket is stored with "native:" plus the turn id, which note_typing_result uses for
// scoring. prefill_ticket_ keeps only the latest ticket. A refused request (ticket 0) is retried
// 100 ms later.
void Conversation::submit_turn_prefill(const std::string& turn_id, std::u16string_view words, double now) {
  const PreparedTurn& turn = prepared_turns_.at(turn_id);
  const std::string interaction_id = "native:" + turn_id;
  prefill_ticket_ = submit_prefill(turn, prefill_text(turn, words, interaction_id), false);
  if (prefill_ticket_ == 0) {
    prefill_retry_at_ = now + kPrefillRetryMs;
  } else {
    prefill_tickets_[prefill_ticket_] = interaction_id;
  }
}

// Removes the key from both the map and its order list.
void Conversation::forget_prepared_turn(const std::string& key) {
  prepared_turns_.erase(key);
  prepared_keys_.erase(std::remove(prepared_keys_.begin(), prepared_keys_.end(), key), prepared_keys_.end());
}

void Conversation::remember_event_key(std::u16string_view key, bool flag) {
  // insert_or_assign updates the flag of a known key without moving it in the order, so eviction
  // follows first insertion. With 32 keys held, a 33rd new key evicts the oldest.
  const auto [entry, added] = event_keys_.insert_or_assign(std::u16string(key), flag);
  if (!added) return;
  event_key_order_.push_back(entry->first);
  while (event_key_order_.size() > kRememberedEventKeys) {
    event_keys_.erase(event_key_order_.front());
    event_key_order_.pop_front();
  }
}

// False only when the jar is visible, summoned and unsuspended, and nothing is restoring,
// installing, prefilling, contemplating, replying, pending, open, playing, queued as a jar event
// or continuing.
bool Conversation::busy_for_review() const {
  const bool continuation_requested = continuation_ && continuation_->time >= 0;
  return restoring_ || install_ticket_ != 0 || prepared_typed_ || prefill_armed_ || contemplating_ || !jar_visible_ ||
         jar_suspended_ || !jar_mode_ || active_reply_ || pending_turn_ || voice_turn_open_ || page_playing_ ||
         jar_events_.size() != 0 || continuation_requested || continuation_ticket_ != 0;
}

}  // namespace pimlet
