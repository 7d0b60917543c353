/*
 * Prepares the companion's arrival line while the player is still in the menu, and acts on it when
 * the brain finishes. prepare_arrival accepts a preview snapshot and checks for the overworld with
 * nobody in combat. It then submits a chat request whose callback collects streamed text pieces in
 * a locked mailbox, and the pending state lives in arrival. arrival_result drains those pieces
 * into a reply parser and keeps the line only if the plan is speech-only and contains a letter.
 * Before the world loads, it renders the line as held game speech; a reply parked on
 * "arrival:wait" then speaks the line fast or falls back to a world-event utterance.
 */
#include "game/host/companion_runtime.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "brain/facade/brain_response.h"
#include "conversation/conversation.h"
#include "game/host/runtime_support.h"
#include "game/scenes/visits/game_visit.h"
#include "life/emotion_words.h"
#include "text/js_string.h"
#include "text/text_catalog.h"

namespace pimlet {
namespace {

using game::field_flag;
using game::field_object;
using game::field_text;

// The instruction for the arrival line that "yes" or "no" completes: whether he remembers a trip.
constexpr std::size_t kArrivalEntry = 18;
constexpr const char* kArrivalArea = "overworld";

bool in_combat(const nlohmann::ordered_json* who) { return who != nullptr && field_flag(*who, "isInCombat"); }

}  // namespace

void CompanionRuntime::prepare_arrival(const nlohmann::ordered_json& preview, double now) {
  raise_clock(now);
  // Preparation happens once, only in the web game, only before the world loads, and never after
  // stopping.
  if (stopped || world_loaded || arrival || runtime_game_id != game::kWebGameId) return;
  // An accepted preview is the world from now on, so the first real snapshot must be newer.
  if (!world.update(preview)) return;
  const nlohmann::ordered_json* s = world.snapshot().get();
  const nlohmann::ordered_json* scene = field_object(s, "scene");
  if (scene == nullptr || field_text(*scene, "cellId", "") != kArrivalArea) return;
  // Combat on either the player's or the companion's side skips preparation.
  if (in_combat(field_object(s, "player")) || in_combat(field_object(s, "companion"))) return;

  PreparedArrival prepared;
  prepared.pending = true;
  prepared.area = js_text::utf8_to_utf16(kArrivalArea);
  prepared.started_at = now;
  prepared.mailbox = std::make_shared<Mailbox>();
  prepared.reply = make_reply();

  brain::ChatRequest request = make_chat_request();
  request.line = "HUMAN\n" + js_text::utf16_to_utf8(world_event_prompt("jar_departure"));
  // The catalog entry's instruction is completed by the trailing yes or no from the visit record.
  request.suffix = "\nCURRENT EMOTIONS\n" + emotions_text() + catalog_text(kArrivalEntry) +
                   (visit && visit->trip_before ? "yes" : "no") + ".\n";
  request.temperature = 0.9;
  request.max_tokens = 96;
  // The request is not kept and must include an action.
  request.keep = false;
  request.action = true;
  request.require_action = true;
  // The callback only gathers text pieces under the mailbox lock, because arrival_result drains
  // the same list under that lock.
  brain::ChatCallback callback = [box = prepared.mailbox](std::uint64_t, brain::Event event, std::string_view piece,
                                                          const brain::ReplyView&) {
    if (event == brain::Event::text) {
      std::lock_guard lock(box->lock);
      box->pieces.emplace_back(piece);
    }
    return true;
  };
  prepared.ticket = submit_chat(std::move(request), std::move(callback));
  // A ticket of 0 means the brain refused the request.
  if (prepared.ticket == 0) {
    // The page falls back to its normal arrival; a later preview may try again.
    send({{"type", "arrival_ready"}, {"ready", false}, {"failed", true}});
    send({{"type", "runtime_log"},
          {"component", "arrival-preparation"},
          {"message", "Menu preparation unavailable; use normal arrival"},
          {"error", "brain busy"}});
    return;
  }
  arrival = std::move(prepared);
}

bool CompanionRuntime::buffered_speech_ready() const {
  if (deps.conversation == nullptr) return false;
  const auto& held = deps.conversation->held_game_speech();
  // Ready means held, finished, not dropped and with at least one piece; failed needs only held
  // and dropped.
  return held.holding && held.finished && !held.dropped && held.total > 0;
}

bool CompanionRuntime::buffered_speech_failed() const {
  if (deps.conversation == nullptr) return false;
  const auto& held = deps.conversation->held_game_speech();
  return held.holding && held.dropped;
}

void CompanionRuntime::arrival_result(const brain::Result& result, double now) {
  // Precondition: an arrival is being prepared, since arrival is dereferenced without a check.
  PreparedArrival& prepared = *arrival;
  prepared.pending = false;
  prepared.ticket = 0;
  if (result.outcome == brain::Result::completed && !stopped) {
    if (prepared.mailbox) {
      std::lock_guard lock(prepared.mailbox->lock);
      for (const std::string& piece : prepared.mailbox->pieces) {
        // Pieces are fed in the order they streamed, then the mailbox is cleared so they are never
        // fed twice.
        prepared.reply->feed(js_text::utf8_to_utf16(piece), false);
      }
      prepared.mailbox->pieces.clear();
    }
    try {
      const game::ReplyPlan plan = prepared.reply->validate_plan();
      // Every step must be named "none", so the line only speaks; an empty plan also passes.
      const bool says_only = std::all_of(plan.steps.begin(), plan.steps.end(),
                                         [](const game::ReplyStep& step) { return step.name == u"none"; });
      // A spoken text with no character matching [a-z] is not kept.
      if (says_only && game::rule_test("[a-z]", prepared.reply->spoken())) {
        prepared.text = prepared.reply->spoken();
        // With no voice in the reply, "happy" is used.
        prepared.voice = prepared.reply->voice() ? prepared.reply->voice()->style : u"happy";
        send({{"type", "runtime_log"},
              {"component", "arrival-preparation"},
              {"message", "Arrival line prepared silently in menu"},
              {"elapsedMs", now - prepared.started_at}});
      }
    } catch (const std::exception&) {
      // An unusable line leaves the arrival to the normal greeting.
    }
  }
  if (result.outcome == brain::Result::failed) {
    send({{"type", "runtime_log"},
          {"component", "arrival-preparation"},
          {"message", "Menu preparation unavailable; use normal arrival"},
          {"error", result.error}});
  }
  // If the world has already loaded, nothing is rendered or reported here.
  if (!world_loaded) {
    if (!prepared.text.empty()) {
      // Rendered now, released when the departure reaction speaks it.
      const SpeechStyle voice = mood_for_reply_text(prepared.voice, prepared.text, u"");
      Conversation& jar = conversation();
      jar.begin_game_speech(now, false);
      jar.hold_game_speech(prepared.text);
      jar.game_speech_segment(0, prepared.text,
                              game::speech_options_from_voice({voice.style, voice.emotion, voice.intensity}));
    } else {
      // ready set with no text tells the page to use its normal arrival.
      prepared.ready = true;
      send({{"type", "arrival_ready"}, {"ready", false}, {"failed", true}});
    }
  }
  // A reply parked until the arrival line was done is resumed here.
  if (active && active->fast_route && active->reason == "arrival:wait") {
    Active reply = std::move(*active);
    active.reset();
    reply.fast_route = false;
    reply.reason.reset();
    // Text and voice are copied first, because arrival.reset destroys prepared, which is a
    // reference into it.
    const std::u16string text = prepared.text;
    const std::string voice = js_text::utf16_to_utf8(prepared.voice);
    arrival.reset();
    if (!text.empty()) {
      const std::string reason = reply.reply_kind.value_or("jar_departure");
      // begin_reply makes the reply active, so speak_fast works on *active.
      begin_reply(std::move(reply), {{"type", "assistant_start"}, {"source", "reaction"}, {"reason", reason}}, now);
      speak_fast(*active, text, reason, voice, now);
    } else {
      // With no prepared line, the world-event prompt for the reply's kind is asked as a normal
      // event utterance.
      Utterance event;
      event.source = "event";
      event.reason = reply.reply_kind;
      event.temperature = 0.9;
      human_utterance(js_text::utf16_to_utf8(world_event_prompt(reply.reply_kind.value_or(""))), event, now);
    }
  }
}

}  // namespace pimlet
