/*
 * Serves one HTTP request per connection on the transport thread. The State constructor resolves
 * the web root and makes the session token and page key. It binds a loopback listener, falling
 * back to a temporary port, and hands the loop's waker to the file opener, the conversation and
 * the game host. `http` waits until the peer's input holds a whole head and body, checks it, and
 * answers by route. The game and picture APIs go to their hosts, upgrades to `upgrade`, and page
 * files and pictures through the opener, whose results return in `finish_file`. Each HTTP response
 * marks the connection closing.
 */
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "conversation/conversation_host.h"
#include "game/host/game_host_interface.h"
#include "transport/page_path.h"
#include "transport/session_token.h"
#include "transport/transport_state.h"

namespace pimlet::win {

namespace {

constexpr std::string_view kNotFound = "Not found";
constexpr std::string_view kGameNotFound = "{\"error\":\"not found\"}";
constexpr std::string_view kPictureNotFound = "{\"error\":\"Picture not found\"}";
constexpr std::string_view kForbidden = "{\"error\":\"Forbidden\"}";
constexpr std::string_view kTokenQuery = "token=";
constexpr std::string_view kTicketQuery = "ticket=";

// The whole target when it has no '?'.
std::string_view before_query(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

LoopbackTransport::State::State(TransportOptions options_in, TransportClock clock_in)
    : clock(clock_in ? std::move(clock_in) : TransportClock(steady_ms)),
      loop(clock),
      options(std::move(options_in)),
      conversation(options.conversation),
      game_host(options.game_host) {
  // Resolved once, so the opener's containment test compares resolved paths with a resolved root.
  web_root = std::filesystem::canonical(options.web_root);
  std::error_code error;
  const auto status = std::filesystem::status(web_root, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    throw std::filesystem::filesystem_error("status", web_root, error);
  }
  if (!std::filesystem::is_directory(status)) throw std::invalid_argument("Preview assets required");

  // Two separate random values: `token` travels in URLs, `page_key` only in the HttpOnly cookie.
  token = make_session_token();
  page_key = make_session_token();

  listener = platform::tcp_socket();
  if (!listener.valid()) throw std::runtime_error("Preview socket failed");
  int wanted = options.port;
  // An out-of-range port falls back to 8791; 0 asks the system for any free port.
  if (wanted < 0 || wanted > 65535) wanted = 8791;
  if (!platform::reuse_address(listener)) throw std::runtime_error("Socket setup failed");
  if (!platform::bind_loopback(listener, wanted)) {
    // When any free port was already asked for, there is nothing to fall back to.
    if (wanted == 0) throw std::runtime_error("Preview bind failed");
    std::fprintf(stderr,
                 "Native preview: port %d is taken; using a temporary port, so the jar's saved state is not "
                 "visible this run\n",
                 wanted);
    // Another port is another origin, hence the warning about the jar's saved state.
    preferred_port = false;
    if (!platform::bind_loopback(listener, 0)) throw std::runtime_error("Preview bind failed");
  }
  if (!platform::listen_on(listener, 8)) throw std::runtime_error("Preview listen failed");
  port = platform::local_port(listener);
  if (port < 0) throw std::runtime_error("Preview address failed");
  host_text = "127.0.0.1:" + std::to_string(port);
  run_cookie = run_cookie_name(port);
  if (!loop.watch(listener.fd())) throw std::runtime_error("Socket setup failed");

  opener = std::make_unique<FileOpener>(web_root, loop.waker());
  if (conversation != nullptr) conversation->set_wake(loop.waker());
  if (game_host != nullptr) game_host->set_link(this);
}

LoopbackTransport::State::~State() {
  // The opener's thread is joined before the peers go, so no result arrives for a closed peer and
  // its wake does not run during teardown.
  opener.reset();
  close_all();
  listener.close();
}

bool LoopbackTransport::State::voice_socket_open() const {
  for (const auto& peer : peers) {
    // An upgraded socket that is not a game socket is a voice socket.
    if (peer->upgraded && !peer->game && !peer->closing) return true;
  }
  return false;
}

bool LoopbackTransport::State::proves_token(const HttpRequest& request) const {
  const auto presented = cookie_value(request.value("cookie"), run_cookie);
  return presented && same_token(*presented, page_key);
}

std::string LoopbackTransport::State::run_cookie_header() const {
  // Only this origin's own pages send it (Strict), and no page script can read it (HttpOnly).
  return "Set-Cookie: " + run_cookie + "=" + page_key + "; Path=/; HttpOnly; SameSite=Strict\r\n";
}

void LoopbackTransport::State::send_response(Peer& peer, int status, std::string_view body,
                                             std::string_view content_type, std::string_view headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status);
  // Only 200, 201 and 303 get their own reason phrase; a 404 goes out as "404 Error".
  head += status == 200 ? " OK\r\n" : status == 201 ? " Created\r\n" : status == 303 ? " See Other\r\n" : " Error\r\n";
  // Each extra header must end in "\r\n"; they come before the fixed ones.
  head += headers;
  head += "Connection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nContent-Type: ";
  head += content_type;
  head += "\r\nContent-Length: ";
  head += std::to_string(body.size());
  head += "\r\n\r\n";
  peer.enqueue(head);
  peer.enqueue(body);
  // The poll loop closes the peer once this output has drained.
  peer.closing = true;
}

void LoopbackTransport::State::http(Peer& peer, bool voice_open, double now) {
  const std::string_view unread = peer.input.unread();
  const std::size_t head_size = find_head_end(unread);
  if (head_size == std::string_view::npos) return;
  // Set once the head is complete, so the head timeout stops applying while the body is still
  // arriving.
  peer.head_read = true;
  // parse_head throws on a malformed head; the poll loop catches it and closes the connection.
  const HttpRequest request = parse_head(unread.substr(0, head_size));
  const RequestCheck check = check_request(request, host_text);
  if (check.status != 0) {
    send_response(peer, check.status, check.body, check.content_type);
    return;
  }
  // The user's pictures are for pages that proved the run's token, whatever their origin says.
  if (check.route == HttpRoute::picture_api && !proves_token(request)) {
    send_response(peer, 403, kForbidden, "application/json");
    return;
  }

  // Four bytes for the terminator: a 300-byte head with a 1000-byte body needs 1304 unread bytes.
  const std::uint64_t total = head_size + 4 + check.content_length;
  if (unread.size() < total) {
    // Room for the rest of the request is reserved at once, so the input buffer does not regrow
    // chunk by chunk.
    peer.input.reserve(static_cast<std::size_t>(head_size + check.content_length + 8196));
    return;
  }
  std::string_view body;
  // Only the picture API can have a non-zero length here; check_request refused bodies on the
  // other routes.
  if (check.route == HttpRoute::picture_api) {
    body = unread.substr(head_size + 4, static_cast<std::size_t>(check.content_length));
  }
  // The views stay valid: consuming only moves the read offset.
  peer.input.consume(head_size + 4 + body.size());

  switch (check.route) {
    case HttpRoute::game_api: {
      if (game_host == nullptr) {
        send_response(peer, 404, kGameNotFound, "application/json");
        return;
      }
      // Split at the first '?'; with none the query is empty.
      const std::size_t mark = request.target.find('?');
      const std::string_view path = request.target.substr(0, mark);
      const std::string_view query =
          mark == std::string_view::npos ? std::string_view() : request.target.substr(mark + 1);
      const HttpReply reply = game_host->handle_http(request.method, path, query, request.value("origin"), now);
      send_response(peer, reply.status, reply.body, reply.content_type);
      return;
    }
    case HttpRoute::picture_api: {
      if (conversation == nullptr) {
        send_response(peer, 404, kPictureNotFound, "application/json");
        return;
      }
      HttpReply reply = conversation->handle_http(request.method, before_query(request.target),
                                                  request.value("content-type"), body, now);
      // A reply naming a file is streamed by the opener; until then the peer reads nothing more
      // (`awaiting_file`).
      if (!reply.file.empty()) {
        peer.awaiting_file = true;
        opener->submit(FileJob{peer.id, std::move(reply.file), true, std::move(reply.file_content_type)});
        return;
      }
      send_response(peer, reply.status, reply.body, reply.content_type);
      return;
    }
    case HttpRoute::websocket:
      upgrade(peer, request, voice_open, now);
      return;
    case HttpRoute::health: {
      // The health JSON reports the three readiness flags from the options.
      const auto flag = [](bool value) { return value ? "true" : "false"; };
      std::string health = "{\"ok\":true,\"native\":true,\"brain\":";
      health += flag(options.brain_ready);
      health += ",\"tts\":";
      health += flag(options.speech_ready);
      health += ",\"asr\":";
      health += flag(options.recogniser_ready);
      health += "}";
      send_response(peer, 200, health, "application/json");
      return;
    }
    case HttpRoute::page_file: {
      auto path = page_file_path(request.target);
      // A target that page_file_path rejects gets a 404 without touching the file system.
      if (!path) {
        send_response(peer, 404, kNotFound, "text/plain");
        return;
      }
      if (const std::size_t mark = request.target.find('?'); mark != std::string_view::npos) {
        const std::string_view query = request.target.substr(mark + 1);
        // Only a query of that one member: a page that reads its own query is served as it asks.
        const bool alone = query.find('&') == std::string_view::npos;
        const bool by_token = alone && query.starts_with(kTokenQuery);
        const bool by_ticket = alone && query.starts_with(kTicketQuery);
        if (by_token || by_ticket) {
          // A page opened with the token, or with a ticket the program issued, trades it for the run
          // cookie; the redirect takes it out of the address bar. Compared in constant time, never logged.
          const bool proven = by_token ? same_token(query.substr(kTokenQuery.size()), token)
                                       : tickets.redeem(query.substr(kTicketQuery.size()), now);
          if (!proven) {
            send_response(peer, 403, "Forbidden", "text/plain");
            return;
          }
          // The Location is the path without its query, so the page reloads without the secret and
          // with the cookie.
          const std::string headers =
              "Location: " + std::string(before_query(request.target)) + "\r\n" + run_cookie_header();
          send_response(peer, 303, {}, "text/plain", headers);
          return;
        }
      }
      peer.awaiting_file = true;
      // The path is relative; open_file_job joins it to the web root and confines it there.
      opener->submit(FileJob{peer.id, std::filesystem::path(std::move(*path)), false, std::string()});
      return;
    }
  }
}

void LoopbackTransport::State::finish_file(FileResult& result, double now) {
  Peer* peer = nullptr;
  for (const auto& candidate : peers) {
    // Peer ids come from `next_id++`; a peer with that id that is closing or no longer waiting
    // gets nothing.
    if (candidate->id == result.peer_id && !candidate->closing && candidate->awaiting_file) {
      peer = candidate.get();
      break;
    }
  }
  if (peer == nullptr) return;  // the peer is gone; the result's file closes with it
  peer->awaiting_file = false;
  // The idle timeout restarts from the answer, not from the request.
  peer->last_activity = now;
  if (result.ok) {
    peer->file = std::move(result.file);
    peer->file_sent = 0;
    // Only the head is queued here; the file moves to the peer with `file_sent` back at zero.
    peer->enqueue(result.head);
    peer->closing = true;
  } else if (result.picture) {
    send_response(*peer, 404, kPictureNotFound, "application/json");
  } else {
    send_response(*peer, 404, kNotFound, "text/plain");
  }
}

}  // namespace pimlet::win
