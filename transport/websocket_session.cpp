#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "conversation/conversation_host.h"
#include "game/host/game_host_interface.h"
#include "transport/page_path.h"
#include "transport/session_token.h"
#include "transport/transport_state.h"
#include "transport/websocket_handshake.h"

namespace pimlet::win {

namespace {

constexpr std::string_view kVoicePrefix = "/ws/pimlet?token=";
constexpr std::string_view kGameTarget = "/ws/game";
// A full send queue plus one more frame header, so queueing never reallocates.
constexpr std::size_t kUpgradedSendRoom = 1048592;
// The largest client frame: 14 header bytes and a 65,536-byte payload.
constexpr std::size_t kLargestFrame = 65550;
constexpr std::size_t kReadRoom = 8192;
// Close status 1007, big-endian: a text message that is not UTF-8.
constexpr std::string_view kInvalidTextClose("\x03\xEF", 2);

}  // namespace

bool LoopbackTransport::State::same_origin(const std::string_view* origin) const {
  return origin != nullptr && origin_matches_host(*origin, host_text);
}

void LoopbackTransport::State::upgrade(Peer& peer, const HttpRequest& request, bool voice_open, double now) {
  const std::string_view key = request.value("sec-websocket-key");
  const std::string_view target = request.target;
  const bool game = target == kGameTarget && game_host != nullptr;
  // The token is compared in constant time and never written anywhere, not even when it is wrong.
  if (!game && !(target.starts_with(kVoicePrefix) && same_token(target.substr(kVoicePrefix.size()), token))) {
    send_response(peer, 403, "Forbidden", "text/plain");
    return;
  }
  // Only the pages this server serves may open either socket: any other site could otherwise reach
  // the microphone stream or drive a game through a browser on this machine. An Origin header is
  // only a header to a local process, so a game page must also hold the run cookie.
  if (!same_origin(request.find("origin")) || (game && !proves_token(request))) {
    send_response(peer, 403, "Forbidden", "text/plain");
    return;
  }
  if (!game && voice_open) {
    send_response(peer, 409, "Voice session already connected", "text/plain");
    return;
  }
  if (!valid_handshake(request)) {
    send_response(peer, 400, "Invalid upgrade", "text/plain");
    return;
  }
  if (game && std::count_if(peers.begin(), peers.end(), [](const auto& other) {
                return other->game && !other->game_heard && !other->closing;
              }) >= static_cast<std::ptrdiff_t>(kMaxQuietGameSockets)) {
    send_response(peer, 503, "Too many game connections", "text/plain");
    return;
  }

  std::string response =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  response += websocket_accept(key);
  response += "\r\n";
  // The jar page proved the token in its socket's address: the cookie lets its picture requests in.
  if (!game) response += run_cookie_header();
  response += "\r\n";
  peer.enqueue(response);

  // The request's views point into the receive buffer, which may move from here on.
  peer.upgraded = true;
  peer.ring.reserve(kUpgradedSendRoom);
  peer.input.reserve(std::max(peer.input.unread_size(), kLargestFrame) + kReadRoom);
  peer.message.reserve(kMessageLimit);

  if (game) {
    peer.game = true;
    peer.last_poll = now;
    game_host->client_opened(peer.id, now);
    return;
  }
  open_voice_session(peer, now);
}

void LoopbackTransport::State::open_voice_session(Peer& peer, double now) {
  voice_peer = &peer;
  Peer* const bound = &peer;  // peers never move; the conversation is detached before one is destroyed
  if (conversation != nullptr) {
    peer.host = conversation;
    peer.last_poll = now;
    conversation->attach([this, bound](std::string_view text) { page_text(*bound, text); },
                         [this, bound](std::string_view bytes) { page_binary(*bound, bytes); },
                         [bound] { return bound->backlog(); });
  }
  if (options.voice_factory) {
    // An endpoint handed to the voice closer is cut off from its peer first: what it still says is
    // dropped, since the page is going away with it.
    peer.event_target = std::make_shared<std::atomic<Peer*>>(bound);
    peer.endpoint = options.voice_factory(
        preview_session_id(),
        [this, target = peer.event_target](std::string_view text) {
          Peer* const to = target->load(std::memory_order_acquire);
          if (to != nullptr && to->endpoint) send_event(*to, text);
        },
        loop.waker());
  }
  peer.last_poll = now;
  if (peer.endpoint) {
    peer.endpoint->on_open(now, options.status_json);
  } else {
    hello(peer, now);
  }
  if (game_host != nullptr && game_host->active()) game_host->publish_session(peer.last_poll);
}

void LoopbackTransport::State::read_frames(Peer& peer, double now) {
  char* const base = peer.input.unread_data();
  const std::size_t available = peer.input.unread_size();
  std::size_t consumed = 0;
  // A peer that is closing (a close frame, or the game host closed it) or failed takes no more.
  while (available - consumed >= 2 && !peer.closing && !peer.failed) {
    const std::string_view rest(base + consumed, available - consumed);
    const auto header = read_client_header(rest);
    if (!header || rest.size() - header->size < header->length) break;
    const std::size_t length = static_cast<std::size_t>(header->length);
    char* const payload = base + consumed + header->size;
    unmask(payload, length, header->mask);
    consumed += header->size + length;
    const std::string_view data(payload, length);
    // Any frame shows the game page is alive, not only the answer to our ping: a busy page may
    // answer pings late but keeps sending.
    if (peer.game && game_host != nullptr) game_host->client_activity(peer.id, now);

    switch (static_cast<Opcode>(header->opcode)) {
      case Opcode::continuation:
        if (peer.message_opcode == 0) throw std::runtime_error("Invalid continuation");
        break;
      case Opcode::text:
      case Opcode::binary:
        if (peer.message_opcode != 0) throw std::runtime_error("Invalid continuation");
        break;
      case Opcode::close:
        close_websocket(peer, {}, now);
        peer.input.consume(consumed);  // later bytes are left unread
        return;
      case Opcode::ping:
        send_frame(peer, Opcode::pong, data);
        continue;
      case Opcode::pong:
        continue;
      default:
        throw std::runtime_error("Unknown websocket opcode");
    }

    if (peer.message.size() + length > kMessageLimit) throw std::runtime_error("Fragment limit");
    const std::uint32_t opcode = header->opcode != 0 ? header->opcode : peer.message_opcode;
    std::string_view message;
    if (header->fin && header->opcode != 0) {
      message = data;  // a whole message: handed over where it lies
    } else {
      if (header->opcode != 0) peer.message_opcode = header->opcode;
      peer.message.append(data);
      message = peer.message;
    }
    if (header->fin) {
      deliver_message(peer, opcode, message, now);
      peer.message.clear();
      peer.message_opcode = 0;
    }
  }
  peer.input.consume(consumed);
}

void LoopbackTransport::State::close_websocket(Peer& peer, std::string_view payload, double now) {
  send_frame(peer, Opcode::close, payload);
  peer.closing = true;
  release_endpoint(peer);
  if (peer.game && game_host != nullptr) game_host->client_closed(peer.id, now);
}

void LoopbackTransport::State::release_endpoint(Peer& peer) {
  if (peer.event_target) peer.event_target->store(nullptr, std::memory_order_release);
  voice_closer.close(std::move(peer.endpoint));
}

void LoopbackTransport::State::deliver_message(Peer& peer, std::uint32_t opcode, std::string_view message, double now) {
  const bool text = opcode == static_cast<std::uint32_t>(Opcode::text);
  if (text && !valid_utf8(message)) {
    // Handlers take text as UTF-8; a page that sends anything else is broken, and the protocol says
    // to close with 1007 (inconsistent data).
    std::fprintf(stderr, "Native transport: %s connection closed: Invalid UTF-8 text\n", peer.game ? "game" : "voice");
    close_websocket(peer, kInvalidTextClose, now);
    return;
  }
  peer.last_poll = now;
  if (peer.game) {
    peer.game_heard = peer.game_heard || text;
    if (text && game_host != nullptr) game_host->client_message(peer.id, message, now);
    return;  // game pages have nothing to say in binary
  }
  if (game_host != nullptr && game_host->active()) {
    if (text) {
      timed("game app message", [&] { game_app_message(peer, message); });
    } else if (game_host->runtime_ready() && peer.endpoint) {
      timed("audio", [&] { voice_audio(peer, message); });
    }
    return;  // microphone frames are dropped until the game's runtime can use them
  }
  if (text) {
    try {
      timed("command", [&] { voice_command(peer, message); });
    } catch (const std::exception& error) {
      // One bad command must not cost the page its voice session.
      std::fprintf(stderr, "Native transport: command failed (%s): %.*s\n", error.what(),
                   static_cast<int>(std::min<std::size_t>(message.size(), 200)), message.data());
    }
  } else if (peer.endpoint) {
    timed("audio", [&] { voice_audio(peer, message); });
  }
}

void LoopbackTransport::State::send_frame(Peer& peer, Opcode opcode, std::string_view payload) {
  if (peer.closing || peer.failed) return;
  if (payload.size() > kServerPayloadLimit) {
    fail_peer(peer, "Preview event limit");
    return;
  }
  std::array<char, 4> head;
  const std::size_t head_size = server_frame_header(opcode, payload.size(), head);
  if (peer.ring.size() + head_size + payload.size() > kSendQueueLimit) {
    // A page that lets its queue overflow has lost messages: it must reconnect, not carry on.
    fail_peer(peer, "Slow preview consumer");
    return;
  }
  const std::string_view head_bytes(head.data(), head_size);
  if (peer.ring.empty() && !peer.file.is_open() && !peer.failed) {
    // Nothing waits ahead of it: most events leave in this one call.
    const auto result = platform::send_two(peer.socket, head.data(), head_size, payload.data(), payload.size());
    if (result.status == platform::IoStatus::ok) {
      TransportCounters::add(counters.bytes_out, result.bytes);
      if (result.bytes < head_size) {
        peer.enqueue(head_bytes.substr(result.bytes));
        peer.enqueue(payload);
      } else {
        peer.enqueue(payload.substr(result.bytes - head_size));
      }
      return;
    }
    if (result.status != platform::IoStatus::would_block) {
      peer.failed = true;  // the loop closes it; the frame is lost with the connection
      return;
    }
    peer.write_blocked = true;
  }
  peer.enqueue(head_bytes);
  peer.enqueue(payload);
}

}  // namespace pimlet::win
