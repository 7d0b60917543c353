// A game page's messages, each taken to the runtime or the host by its type.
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

// Dispatches one message by its "type" member; any other type is dropped without a reply. Goodbye
// and restart are handled first because they must work even without a runtime, while every other
// type needs a runtime that is neither ended nor restarting.
void GameHost::game_message(Client& client, const nlohmann::ordered_json& message, double now) {
  // The page's members reach the runtime in the page's order, and uncopied.
  const std::string type = string_member(message, "type");
  if (type == "game_goodbye") {
    // Only the active session ends here; a goodbye from a page still waiting in pending_ changes
    // nothing.
    if (client_ && &*client_ == &client) end_session("page goodbye", now);
    return;
  }
  if (type == "game_restart") {
    restart(now);
    return;
  }
  // While a restart waits on the brain's context reset, page messages are dropped until restarted
  // installs the next runtime.
  if (!client.runtime || client.ended || client.restarting) return;
  GameRuntime& runtime = *client.runtime;
  const bool web = client.game_id == "pimlet_web";
  if (type == "world_preview") {
    if (web && message.contains("state")) runtime.prepare_arrival(message["state"], now);
  } else if (type == "world_state") {
    const auto state = message.find("state");
    if (state == message.end() || !state->is_object()) return;
    bool mouth_full = false;
    if (web) {
      const auto companion = state->find("companion");
      if (companion != state->end()) mouth_full = bool_member(*companion, "isMouthFull", false);
    }
    // The app hears only changes. Pages other than "pimlet_web" always count as false, so they
    // send at most one false after a true.
    if (mouth_full != client.mouth_full) {
      client.mouth_full = mouth_full;
      send_app({{"type", "game_mouth"}, {"gameSession", client.id}, {"mouthFull", mouth_full}}, now);
    }
    const bool taken = runtime.world_state(*state, now);
    const auto capture = message.find("captureId");
    // The player's turn goes through only when the runtime took the state and its captureId names
    // the pending capture, e.g. "typed-7" against "typed-7".
    if (taken && client.pending_capture && capture != message.end() && capture->is_string() &&
        capture->get<std::string>() == client.pending_capture->capture_id)
      submit_player_turn(client, true, now);
  } else if (type == "game_event") {
    if (message.contains("event")) runtime.game_event(message["event"], now);
  } else if (type == "action_result") {
    const auto result = message.find("result");
    if (result == message.end()) return;
    log("action_result: " + result->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    runtime.action_result(*result, now);
  } else if (type == "text_message") {
    const std::string text = string_member(message, "text");
    log("input: text " + text);
    if (web) {
      // The "typed-" prefix is what cancel_text later uses to tell typed turns from spoken ones; a
      // next serial of 7 gives "typed-7".
      const std::string capture_id = "typed-" + std::to_string(runtime.next_serial());
      capture_focus(
          client, capture_id, now,
          [this, text, capture_id](bool) {
            // This runs later, so it looks the runtime up again and uses clock_. The text is
            // delivered only while the live turn is still this capture, whatever the started flag
            // says.
            GameRuntime* live = live_runtime();
            if (live == nullptr || live->turn_id() != capture_id) return;
            GameRuntime::Utterance utterance;
            utterance.turn_id = capture_id;
            live->human_utterance(text, utterance, clock_);
          },
          true);
      return;
    }
    GameRuntime::Utterance utterance;
    // Other games get the text right away, tagged with the runtime's current turn when there is
    // one.
    if (std::string turn = runtime.turn_id(); !turn.empty()) utterance.turn_id = std::move(turn);
    runtime.human_utterance(text, utterance, now);
  } else if (type == "human_typing") {
    const std::string text = string_member(message, "text");
    const auto deliver = [this, text](std::string turn) {
      return [this, text, turn = std::move(turn)](bool started) {
        if (GameRuntime* live = live_runtime(); started && live != nullptr) live->partial_speech(text, turn, clock_);
      };
    };
    // With no turn and no capture, typing opens a new unconfirmed typed capture. Otherwise it
    // joins the existing one and feeds the pending capture's id, or else the runtime's turn.
    if (runtime.turn_id().empty() && !client.pending_capture) {
      const std::string capture_id = "typed-" + std::to_string(runtime.next_serial());
      capture_focus(client, capture_id, now, deliver(capture_id), false);
      return;
    }
    std::string turn = client.pending_capture ? client.pending_capture->capture_id : runtime.turn_id();
    capture_focus(client, {}, now, deliver(std::move(turn)), true);
  } else if (type == "cancel_text") {
    // Only typed captures and turns are cancelled; a spoken turn in progress is left alone.
    if (client.pending_capture && client.pending_capture->capture_id.starts_with("typed-"))
      submit_player_turn(client, false, now);
    if (client.runtime && client.runtime->turn_id().starts_with("typed-"))
      client.runtime->cancel_text(std::nullopt, now);
  } else if (type == "cancel_assistant") {
    runtime.cancel_reply("client", now);
  } else if (type == "presence") {
    // A missing "visible" counts as visible. A hidden page fails its capture, drops typed text and
    // the reply, and resets the voice pipeline.
    const bool visible = bool_member(message, "visible", true);
    runtime.presence(visible, now);
    if (visible) return;
    submit_player_turn(client, false, now);
    if (!client.runtime) return;
    client.runtime->cancel_text(std::nullopt, now);
    client.runtime->cancel_reply("game hidden", now);
    reset_pipeline(client, "hidden");
  }
}

}  // namespace pimlet
