/*
 * Starts and stops replies and action batches. begin_reply opens a game speech stream, makes the
 * reply active and announces it to the page. cancel_reply first ignores interruptions of protected
 * speech. It then drops arrival preparation, prefill and both active and speaking replies, bumps
 * the generation, and tells the page to abort and stop playback. cancel_text drops the waiting
 * text turn, cancel_action_batch asks the page to cancel the running batch, and
 * note_social_interruption marks a cut-off social opening.
 */
#include "game/host/companion_runtime.h"

#include <utility>

#include "conversation/conversation.h"

namespace pimlet {
namespace {

// The story moment whose line is owed again when it is cut off.
constexpr std::string_view kVictoryKind = "wyrm_victory";

// Only these reasons are refused while speech is protected; other reasons, such as "action
// failed", still cancel.
bool interrupts_speech(std::string_view reason) {
  return reason == "barge-in" || reason == "human speech" || reason == "app";
}

}  // namespace

void CompanionRuntime::begin_reply(Active reply, nlohmann::json start, double now) {
  // The departure line was rendered ahead of time; its stream releases the held audio.
  const bool buffered = reply.reply_kind == "jar_departure";
  // The serial returned by the stream is sent to the page as audioSerial.
  reply.speech_serial = conversation().begin_game_speech(now, buffered);
  start["requestId"] = reply.request_id;
  start["audioSerial"] = reply.speech_serial;
  start["audioBinary"] = true;
  active = std::move(reply);
  send(std::move(start));
}

bool CompanionRuntime::speech_protected() const {
  if (active && (active->protect || active->dying_words)) return true;
  return speaking && (speaking->protect || speaking->reason == "dying words");
}

void CompanionRuntime::cancel_reply(const std::string& reason, double now) {
  raise_clock(now);
  if (interrupts_speech(reason) && speech_protected()) return;
  if (reason == "barge-in" || reason == "human speech") note_social_interruption();
  if (reason == "app audio disconnected" && social) social->clear_question();

  if (arrival) {
    stop_speech();
    if (arrival->pending) cancel_brain_request(arrival->ticket);
    arrival.reset();
  }
  // The generation is bumped by every cancel that gets past the guard above, even when nothing was
  // active.
  ++generation;
  retry_request_id.clear();
  if (prefill) {
    if (prefill->turn) prefill->turn->prefilling = false;
    prefill.reset();
  }

  // The victory line is owed again unless the companion was betrayed or is dead.
  if (!betrayed && !companion_dead) {
    if ((active && active->reply_kind == kVictoryKind) || (speaking && speaking->reason == kVictoryKind)) {
      victory_owed = true;
    }
  }
  speaking.reset();

  // active is already empty before the abort is sent.
  std::optional<Active> cancelled = std::exchange(active, std::nullopt);
  if (cancelled) {
    cancel_brain_request(cancelled->ticket);
    stop_speech();
  }

  send({{"type", "assistant_speaking"}, {"active", false}});
  // assistant_speaking false is always sent; abort and playback_stop go only when a reply was
  // cancelled or audio was playing.
  if (cancelled || playing) {
    nlohmann::json abort = {{"type", "assistant_abort"}, {"reason", reason}};
    if (cancelled) abort["requestId"] = cancelled->request_id;
    send(std::move(abort));
    send({{"type", "playback_stop"}, {"reason", reason}});
  }
  playing = false;
}

void CompanionRuntime::cancel_text(const std::optional<std::string>& turn_id, double now) {
  raise_clock(now);
  if (!turn_id || (turn && turn->turn_id == *turn_id)) turn.reset();
}

void CompanionRuntime::cancel_action_batch(const std::string& reason) {
  if (!action_batch) return;
  const ActionBatch batch = std::move(*action_batch);
  action_batch.reset();
  send({{"type", "companion_actions_cancel"},
        {"actionTurnId", batch.action_turn_id},
        {"beforeRevisionGeneration", static_cast<std::int64_t>(batch.revision_generation) + 1},
        {"reason", reason}});
}

void CompanionRuntime::note_social_interruption() {
  if (!playing || !social) return;
  // The active reply's moment wins over the speaking one's.
  const std::optional<game::SocialMoment>* moment = nullptr;
  if (active && active->social_moment) {
    moment = &active->social_moment;
  } else if (speaking && speaking->social_moment) {
    moment = &speaking->social_moment;
  }
  // Only a social opening is marked; other moment kinds are left alone.
  if (moment != nullptr && (*moment)->kind == "social_opening") social->mark_social_opening(**moment, clock);
}

}  // namespace pimlet
