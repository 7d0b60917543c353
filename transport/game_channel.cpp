#include "transport/transport_state.h"

namespace pimlet::win {

// The GameLink side of the server: the game host and its runtimes call these on the transport
// thread, between or inside the calls the transport makes into them. A page that cannot take a
// frame is failed (and closed by the loop); the caller never sees an error.

Peer* LoopbackTransport::State::open_socket(std::uint64_t id) {
  for (const auto& peer : peers) {
    if (peer->id == id && peer->upgraded && !peer->closing && !peer->failed) return peer.get();
  }
  return nullptr;
}

void LoopbackTransport::State::send_text(std::uint64_t id, std::string_view text) {
  if (Peer* peer = open_socket(id)) send_frame(*peer, Opcode::text, text);
}

void LoopbackTransport::State::close(std::uint64_t id) {
  if (Peer* peer = open_socket(id)) {
    send_frame(*peer, Opcode::close, {});
    peer->closing = true;
  }
}

void LoopbackTransport::State::ping(std::uint64_t id) {
  if (Peer* peer = open_socket(id)) send_frame(*peer, Opcode::ping, {});
}

void LoopbackTransport::State::send_voice_text(std::string_view text) {
  if (voice_connected()) send_frame(*voice_peer, Opcode::text, text);
}

bool LoopbackTransport::State::voice_connected() const {
  return voice_peer != nullptr && !voice_peer->closing && !voice_peer->failed;
}

void LoopbackTransport::State::to_voice_endpoint(std::string_view text) {
  if (!voice_connected() || !voice_peer->endpoint) return;
  if (callback_depth > 0) {
    deferred_voice_texts.emplace_back(text);
    return;
  }
  const double now = clock();
  guarded(now, [&] { voice_peer->endpoint->on_text(text, now); });
}

}  // namespace pimlet::win
