#include <algorithm>
#include <cstdio>
#include <iterator>
#include <nlohmann/json.hpp>

#include "conversation/conversation_host.h"
#include "game/host/game_host_interface.h"
#include "text/json_parse.h"
#include "transport/transport_state.h"

namespace pimlet::win {

namespace {

// Voice events worth a line in the log: the life of a turn and what the ear made of it.
constexpr std::string_view kLoggedEvents[] = {
    "\"turn_open\"",       "\"turn_close\"",         "\"turn_drop\"", "\"turn_reset\"", "\"turn_repair_candidate\"",
    "\"turn_revision\"",   "\"transcript_ignored\"", "\"partial\"",   "\"final\"",      "\"barge_in\"",
    "\"voice_confirmed\"", "\"asr_error\"",
};
constexpr std::size_t kLoggedBytes = 300;
constexpr std::string_view kHelloType = "\"type\":\"hello\"";
constexpr std::string_view kKeepPlayback = "\"keepPlayback\":true";

// The text after the first "type":" up to the next quote; empty when there is none.
std::string_view message_type(std::string_view text) {
  constexpr std::string_view key = "\"type\":\"";
  const std::size_t at = text.find(key);
  if (at == std::string_view::npos) return {};
  const std::size_t start = at + key.size();
  const std::size_t end = text.find('"', start);
  if (end == std::string_view::npos) return {};
  return text.substr(start, end - start);
}

}  // namespace

void LoopbackTransport::State::flush_deferred(double now) {
  // Each hand-over is itself a call into the endpoint: texts the game host sends back meanwhile
  // wait their turn behind these instead of re-entering the endpoint.
  while (!deferred_voice_texts.empty()) {
    std::vector<std::string> texts;
    texts.swap(deferred_voice_texts);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (voice_peer == nullptr || !voice_peer->endpoint || voice_peer->closing) continue;
      ++callback_depth;
      try {
        voice_peer->endpoint->on_text(texts[i], now);
      } catch (...) {
        --callback_depth;
        deferred_voice_texts.insert(deferred_voice_texts.begin(), std::make_move_iterator(texts.begin() + i + 1),
                                    std::make_move_iterator(texts.end()));
        throw;
      }
      --callback_depth;
    }
  }
}

void LoopbackTransport::State::session_poll(Peer& peer) {
  guarded(peer.last_poll, [&] { peer.endpoint->on_tick(peer.last_poll); });
}

void LoopbackTransport::State::voice_audio(Peer& peer, std::string_view bytes) {
  guarded(peer.last_poll, [&] {
    peer.endpoint->on_audio(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), peer.last_poll);
  });
}

void LoopbackTransport::State::voice_command(Peer& peer, std::string_view text) {
  guarded(peer.last_poll, [&] {
    const bool handled = peer.host != nullptr && peer.host->on_page_message(text, peer.last_poll);
    if (!handled && peer.endpoint) peer.endpoint->on_text(text, peer.last_poll);
  });
}

void LoopbackTransport::State::game_app_message(Peer& peer, std::string_view text) {
  guarded(peer.last_poll, [&] { game_host->app_message(text, peer.last_poll); });
}

void LoopbackTransport::State::send_event(Peer& peer, std::string_view text) {
  for (const std::string_view pattern : kLoggedEvents) {
    if (text.find(pattern) != std::string_view::npos) {
      std::fprintf(stderr, "[ear] %.*s\n", static_cast<int>(std::min(text.size(), kLoggedBytes)), text.data());
      break;
    }
  }
  // During a game the companion listens for the game: the jar page and its conversation only learn
  // that the session is there.
  if (game_host != nullptr && game_host->active() && text.find(kHelloType) == std::string_view::npos) {
    game_host->voice_event(text, peer.last_poll);
    return;
  }
  send_frame(peer, Opcode::text, text);
  if (peer.host != nullptr) peer.host->on_voice_message(text, peer.last_poll);
}

void LoopbackTransport::State::hello(Peer& peer, double now) {
  using Json = nlohmann::json;  // members in ascending key order
  Json message = Json::object();
  message["type"] = "hello";
  message["native"] = true;
  message["brain"] = options.brain_ready;
  message["tts"] = options.speech_ready;
  message["yamnet"] = Json{{"enabled", false}};
  message["silero"] = Json{{"ready", false}};
  message["asr"] = Json{{"ready", options.recogniser_ready}};
  message["at"] = now;
  Json status;
  try {
    status = parse_json<Json>(options.status_json);
  } catch (const JsonParseError&) {
    // Not an object: the hello goes without it.
  }
  if (status.is_object()) {
    for (const auto& [name, value] : status.items()) message[name] = value;
  }
  send_event(peer, message.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void LoopbackTransport::State::page_text(Peer& peer, std::string_view text) {
  if (peer.closing) return;
  send_frame(peer, Opcode::text, text);
  if (!peer.endpoint || text.size() <= 7) return;
  // The endpoint follows the page's playback to tell the user's voice from the companion's own.
  const std::string_view type = message_type(text);
  if (type == "assistant_start" || type == "assistant_done" || type == "assistant_complete" || type == "tts_audio") {
    peer.endpoint->on_outgoing(type, false);
  } else if (type == "assistant_abort") {
    peer.endpoint->on_outgoing(type, text.find(kKeepPlayback) == std::string_view::npos);
  } else if (type == "playback_stop") {
    if (text.find(kKeepPlayback) == std::string_view::npos) peer.endpoint->on_outgoing(type, true);
  }
}

void LoopbackTransport::State::page_binary(Peer& peer, std::string_view bytes) {
  if (peer.closing) return;
  if (peer.endpoint) peer.endpoint->on_outgoing("tts_audio", false);
  send_frame(peer, Opcode::binary, bytes);
}

}  // namespace pimlet::win
