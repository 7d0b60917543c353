// The voice routed between the jar and a game: the jar's messages and voice events, focus capture
// and the player's and companion's turns.
#include "game/host/game_host.h"
#include "game/host/game_host_support.h"
#include "game/host/office_runtime.h"

#include "game/host/cubicle_names.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

#include "platform/random.h"
#include "text/embedded_asset.h"
#include "text/js_string.h"
#include "text/json_parse.h"
#include "transport/game_link.h"

namespace pimlet {

void GameHost::voice_event(std::string_view text, double now) {
  // An exception leaving here would close the jar page's voice socket.
  guarded("voice event", now, [&] {
    raise_clock(now);
    if (client_ && client_->runtime) take_voice_event(*client_, text, now);
  });
}

// Messages reach take_app_message even for an ended client, so the restore retry can still get
// through.
void GameHost::app_message(std::string_view text, double now) {
  guarded("app message", now, [&] {
    raise_clock(now);
    if (client_) take_app_message(*client_, text, now);
  });
}

// The order matters. The page is told first and any barge vote is dropped. With a runtime, app
// audio is turned off and the reply is cancelled, then the pending capture is submitted as failed
// so its waiters get false, before the text is cancelled and the pipeline reset.
void GameHost::app_audio_changed(double now) {
  guarded("app audio", now, [&] {
    raise_clock(now);
    if (!client_ || client_->ended) return;
    Client& client = *client_;
    client.mic_state = "disconnected";
    client.barge_wait.reset();
    send_to(client.link_id, {{"type", "app_audio"}, {"connected", false}, {"state", "disconnected"}}, now);
    if (!client.runtime) return;
    client.runtime->set_app_audio(false);
    client.runtime->clear_reaction_json();
    client.runtime->cancel_reply("app audio disconnected", now);
    submit_player_turn(client, false, now);
    client.runtime->cancel_text(std::nullopt, now);
    reset_pipeline(client, "app disconnected");
  });
}

// Has three outcomes. Without a runtime, `done` gets false at once. An empty capture_id only
// waits: `done` runs now with true if no capture is pending, otherwise it is queued until that
// capture is submitted. A real id starts a page capture for "pimlet_web" and starts speech
// directly for any other game.
void GameHost::capture_focus(Client& client, const std::string& capture_id, double now, std::function<void(bool)> done,
                             bool confirmed) {
  if (!client.runtime) {
    if (done) done(false);
    return;
  }
  const auto queue = [&client](std::function<void(bool)> waiter) {
    if (!waiter) return;
    // A page that never answers must not let the queue grow without end.
    while (client.capture_waiters.size() >= kCaptureWaiterLimit) client.capture_waiters.pop_front();
    client.capture_waiters.push_back(std::move(waiter));
  };
  if (capture_id.empty()) {
    if (!client.pending_capture) {
      if (done) done(true);
    } else {
      queue(std::move(done));
    }
    return;
  }
  if (client.game_id == "pimlet_web") {
    // A new capture replaces the pending one, which is first submitted as failed so its waiters
    // hear false. A capture at now=1000 expires at 1150.
    if (client.pending_capture) submit_player_turn(client, false, now);
    client.pending_capture = PendingCapture{capture_id, now + kCaptureWaitMs, confirmed};
    queue(std::move(done));
    send_to(client.link_id, {{"type", "capture_focus"}, {"captureId", capture_id}, {"at", now}}, now);
    return;
  }
  client.runtime->speech_started(capture_id, now, confirmed);
  if (done) done(true);
}

void GameHost::submit_player_turn(Client& client, bool ok, double now) {
  if (!client.pending_capture) return;
  const PendingCapture capture = std::move(*client.pending_capture);
  client.pending_capture.reset();
  // The waiters may start a new capture; they must not see this queue.
  std::deque<std::function<void(bool)>> waiters = std::move(client.capture_waiters);
  client.capture_waiters.clear();
  // Speech starts only if the capture succeeded and the client is still live with a ready runtime;
  // in every other case each waiter gets false.
  const bool started = ok && !client.ended && client.runtime && client.runtime->ready();
  if (started) {
    // forget_turn runs before speech_started, so the turn starts again from scratch.
    client.runtime->forget_turn(capture.capture_id);
    client.runtime->speech_started(capture.capture_id, now, capture.confirmed);
  }
  // One failing delivery must not lose the others: each is called, the first failure is raised after.
  std::exception_ptr failure;
  for (auto& waiter : waiters) {
    try {
      waiter(started);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void GameHost::barge_vote(Client& client, double now) {
  // A barge vote does nothing until the runtime is ready.
  if (!client.runtime || !client.runtime->ready()) return;
  log("input: page barge vote, voice confirmed: barge-in");
  client.runtime->cancel_reply("barge-in", now);
}

void GameHost::voice_confirmed(Client& client, const std::string& turn, double now) {
  log("input: voice confirmed in " + turn + ": human speech");
  if (!client.runtime) return;
  // A turn still being captured, or one that is not the runtime's current turn, cuts the reply
  // off. Only the runtime's own current turn is marked as confirmed speech.
  if (client.pending_capture && client.pending_capture->capture_id == turn) {
    client.runtime->cancel_reply("human speech", now);
  } else if (client.runtime->turn_id() == turn) {
    client.runtime->speech_started(turn, now, true);
  } else {
    client.runtime->cancel_reply("human speech", now);
  }
}

// Does only the turn bookkeeping while the runtime is not ready. Types other than the four turn
// events are ignored.
void GameHost::player_speaking(Client& client, const nlohmann::json& message, const std::string& type, double now) {
  const std::string turn = string_member(message, "turnId");
  if (type == "turn_open") {
    client.open_turn = turn;
    // A barge vote that was recorded before any turn was known holds an empty id and is pinned to
    // this turn.
    if (client.barge_wait && client.barge_wait->empty()) client.barge_wait = turn;
    client.unconfirmed_turn.clear();
    return;
  }
  if (type != "turn_close" && type != "turn_drop" && type != "turn_reset") return;
  client.close(turn);
  // The closed turn's pending capture fails, then the game gets the speaking end followed by the
  // original message.
  submit_player_turn(client, false, now);
  relay(client, {{"type", "player_speaking_end"}}, now);
  relay(client, message, now);
}

void GameHost::assistant_speaking(Client& client, const nlohmann::json& message, double now) {
  if (!client.runtime) return;
  const std::string request = string_member(message, "requestId");
  client.runtime->playback_state(bool_member(message, "playing", false), request, now);
  const bool playing = client.runtime->is_playing();
  // The assistant counts as active while audio plays or a reply is still running, even between
  // playback chunks.
  client.assistant_active = playing || client.runtime->has_active_reply();
  if (link_ == nullptr) return;
  link_->to_voice_endpoint(json_text({{"type", "assistant_speaking"}, {"active", client.assistant_active}}));
  send_to(client.link_id,
          {{"type", playing ? "companion_speaking_start" : "companion_speaking_end"},
           {"speakingId", request},
           {"text", client.assistant_text},
           {"timeoutMs", kSpeakingTimeoutMs},
           {"at", now}},
          now);
}

void GameHost::take_app_message(Client& client, std::string_view text, double now) {
  auto message = parse_or_null<nlohmann::json>(text);
  // Anything that is not a JSON object becomes null, so its type reads as "" and matches no
  // branch.
  if (!message.is_object()) message = nullptr;
  const std::string type = string_member(message, "type");
  if (client.ended) {
    // An ended client accepts only the restore retry, and only after a restore error; everything
    // else is dropped.
    if (type == "game_restore_retry" && client.restore_error) return_to_jar(client, now);
    return;
  }
  if (type == "app_microphone") {
    const std::string state = string_member(message, "state");
    const bool known =
        state == "on" || state == "off" || state == "muted" || state == "paused" || state == "disconnected";
    // Unrecognised states collapse to "unknown" before they are echoed to the game socket.
    client.mic_state = known ? state : "unknown";
    send_to(client.link_id, {{"type", "app_audio"}, {"connected", true}, {"state", client.mic_state}, {"at", now}},
            now);
    return;
  }
  // Every type below needs a runtime and is ignored while the client restarts.
  if (!client.runtime || client.restarting) return;
  GameRuntime& runtime = *client.runtime;
  if (type == "start_audio") {
    if (link_ != nullptr) link_->to_voice_endpoint(text);
    relay(client, {{"type", "audio_started"}}, now);
  } else if (type == "stop_audio" || type == "finish_turn") {
    // finish_turn is forwarded only to a ready runtime's endpoint; stop_audio also forwards the
    // page's original text.
    if (runtime.ready() && link_ != nullptr) link_->to_voice_endpoint(json_text({{"type", "finish_turn"}}));
    if (type == "stop_audio" && link_ != nullptr) link_->to_voice_endpoint(text);
  } else if (type == "cancel_assistant") {
    if (string_member(message, "reason") != "barge_in") {
      log("input: app cancel");
      runtime.cancel_reply("app", now);
      return;
    }
    // A barge vote without a turn id falls back to the open turn. It acts at once only when that
    // turn's voice is already confirmed; otherwise it waits in barge_wait for a voice_confirmed
    // event.
    std::string turn = string_member(message, "turnId");
    if (turn.empty()) turn = client.open_turn;
    if (!turn.empty() && turn == client.confirmed_turn) {
      client.clear_barge_wait();
      barge_vote(client, now);
    } else {
      client.barge_wait = std::move(turn);
      log("input: page barge vote, waiting for a voice");
    }
  } else if (type == "barge_end") {
    client.clear_barge_wait();
  } else if (type == "playback_finished") {
    runtime.playback_finished(string_member(message, "requestId"), now);
  } else if (type == "playback_timing") {
    log("playback_timing: " + json_text(message));
  } else if (type == "playback_state") {
    assistant_speaking(client, message, now);
  } else if (type == "voice_profile") {
    relay(client, {{"type", "voice_profile"}, {"profile", "dramatic"}, {"produced", true}}, now);
  }
}

// Expects client.runtime to be non-null, which voice_event checks. For "tallyhall", the recognised
// text is corrected in place before any branch or relay reads it.
void GameHost::take_voice_event(Client& client, std::string_view text, double now) {
  auto event = parse_or_null<nlohmann::json>(text);
  if (!event.is_object()) event = nullptr;
  if (client.game_id == "tallyhall" && event.is_object()) {
    const auto words = event.find("text");
    if (words != event.end() && words->is_string()) {
      std::string corrected = correct_cubicle_names(words->get<std::string>());
      if (corrected != words->get<std::string>()) *words = std::move(corrected);
    }
  }
  const std::string type = string_member(event, "type");
  GameRuntime& runtime = *client.runtime;
  if (!runtime.ready()) {
    player_speaking(client, event, type, now);
    return;
  }
  const std::string turn = string_member(event, "turnId");
  if (type == "yamnet") {
    // Sound scores are classified only when the event is ready and the companion is neither
    // playing nor replying; the event is relayed either way.
    if (bool_member(event, "ready", false) && !runtime.is_playing() && !runtime.has_active_reply() &&
        event.contains("scores")) {
      if (const auto sound = runtime.sound_event(event["scores"], now)) log("input: sound " + *sound);
    }
    relay(client, event, now);
    return;
  }
  if (type == "user_message") {
    const std::string source = string_member(event, "source");
    if (source != "voice" && source != "voice_revision") return;
    const std::string words = string_member(event, "text");
    log("input: " + source + " " + words);
    GameRuntime::Utterance utterance;
    utterance.source = source;
    utterance.turn_id = turn;
    if (source == "voice") {
      // A voice result belongs to the last closed turn, if there is one. A revision belongs to its
      // continuationTurnId, or else to its own turn.
      utterance.closed_turn_id = client.closed_turn.empty() ? turn : client.closed_turn;
    } else {
      const auto continuation = event.find("continuationTurnId");
      utterance.closed_turn_id =
          continuation != event.end() && continuation->is_string() ? continuation->get<std::string>() : turn;
    }
    // The empty capture id makes the utterance wait for any pending capture. The callback finds
    // the runtime again when it runs and uses clock_, because it may run after this call has
    // returned.
    capture_focus(
        client, {}, now,
        [this, words, utterance](bool started) {
          if (GameRuntime* live = live_runtime(); started && live != nullptr)
            live->human_utterance(words, utterance, clock_);
        },
        true);
    return;
  }
  if (type == "voice_confirmed") {
    // A result of 1 from confirm leads to a barge vote, and a result of 2 to voice_confirmed
    // handling.
    const int due = client.confirm(turn);
    relay(client, event, now);
    if (due == 1) barge_vote(client, now);
    if (due == 2) voice_confirmed(client, turn, now);
    return;
  }
  if (type == "barge_in") {
    client.clear_barge_wait();
    runtime.cancel_reply("barge-in", now);
    relay(client, event, now);
    return;
  }
  if (type == "turn_open") {
    // A turn opened while the assistant is active starts unconfirmed.
    const bool confirmed = client.open(turn, client.assistant_active);
    if (!confirmed) log("input: " + turn + " opened over his voice: it cuts him off once Silero confirms a voice");
    capture_focus(client, turn, now, nullptr, confirmed);
    relay(client, {{"type", "player_speaking_start"}}, now);
  } else if (type == "partial") {
    const std::string words = string_member(event, "text");
    capture_focus(
        client, {}, now,
        [this, words, turn](bool) {
          if (client_ && client_->runtime) client_->runtime->partial_speech(words, turn, clock_);
        },
        true);
  } else if (type == "turn_close") {
    // The closed turn id is kept for the user_message that follows.
    client.closed_turn = turn;
    runtime.voice_turn(event, now);
  }
  if (type == "turn_close" || type == "turn_drop" || type == "turn_reset") {
    client.close(turn);
    relay(client, {{"type", "player_speaking_end"}}, now);
    // A drop or reset fails the pending capture and cancels that turn's text; a plain close leaves
    // the capture for the coming user_message.
    if (type != "turn_close") {
      submit_player_turn(client, false, now);
      if (client.runtime) client.runtime->cancel_text(turn, now);
    }
  }
  // Every type that has not returned earlier is relayed here, unknown types included.
  relay(client, event, now);
}

}  // namespace pimlet
