#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/socket.h"
#include "transport/event_loop.h"
#include "transport/file_opener.h"
#include "transport/game_link.h"
#include "transport/http_request.h"
#include "transport/loopback_transport.h"
#include "transport/page_tickets.h"
#include "transport/peer.h"
#include "transport/transport_options.h"
#include "transport/transport_stats.h"
#include "transport/voice_closer.h"
#include "transport/websocket_frame.h"

namespace pimlet {
class ConversationHost;
class GameHostInterface;
}  // namespace pimlet

namespace pimlet::win {

// Why a connection was closed; each reason has its counter.
enum class CloseReason { none = 0, done = 1, eof = 2, error = 3, idle = 4 };

inline constexpr std::size_t kMaxPeers = 9;
// Game sockets that have not said anything yet; the rest of the nine places stay free for the jar
// page (its page, its API calls and its voice socket), which a few silent game sockets would
// otherwise lock out until the game host's hello time-out.
inline constexpr std::size_t kMaxQuietGameSockets = 3;
inline constexpr std::size_t kMaxLingering = 32;
inline constexpr double kIdleMs = 5000.0;
inline constexpr double kLingerMs = 5000.0;
// Time a connection has from accept to a complete request head; a page on loopback needs far less,
// and a client that trickles bytes must not hold one of the nine places for as long as it likes.
inline constexpr double kHeadMs = 5000.0;
// Most bytes one pass drains from one lingering socket; a client still writing past this is closed.
inline constexpr std::size_t kLingerDrainPerPass = 65536;
// A handler call that holds the transport thread longer than this is reported as a stall.
inline constexpr double kStallMs = 100.0;

// Everything the server owns. Only the transport thread touches it, apart from the counters (read by
// `stats`), the event loop's wakers and the file opener's locked lists. It is also the game host's
// `GameLink` to the pages.
struct LoopbackTransport::State final : GameLink {
  State(TransportOptions options, TransportClock clock);
  ~State() override;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Main loop.
  void run(std::atomic<bool>& stop);
  double after_wait(int reasons);
  void poll(int reasons);
  void accept_peers(double now);
  void close_peer(std::size_t index, CloseReason reason, double now);
  void close_all();
  double next_deadline(double now);
  // Runs a handler call and reports it when it held the thread for more than 100 ms.
  template <class Call>
  void timed(const char* label, Call&& call) {
    const double start = clock();
    call();
    const double took = clock() - start;
    if (took > kStallMs) {
      TransportCounters::add(counters.stalls, 1);
      std::fprintf(stderr, "Native transport: %s stalled the transport thread for %.0f ms\n", label, took);
    }
  }

  // HTTP.
  void http(Peer& peer, bool voice_open, double now);
  // `headers`: whole extra header lines, each ending in "\r\n".
  void send_response(Peer& peer, int status, std::string_view body, std::string_view content_type,
                     std::string_view headers = {});
  // The request carries the run cookie, compared in constant time.
  bool proves_token(const HttpRequest& request) const;
  // The header line that gives a page its run cookie.
  std::string run_cookie_header() const;
  void finish_file(FileResult& result, double now);
  void upgrade(Peer& peer, const HttpRequest& request, bool voice_open, double now);
  bool voice_socket_open() const;
  bool same_origin(const std::string_view* origin) const;
  void open_voice_session(Peer& peer, double now);

  // WebSocket frames.
  void read_frames(Peer& peer, double now);
  void deliver_message(Peer& peer, std::uint32_t opcode, std::string_view message, double now);
  // One unfragmented server frame; frames for a closing or failed peer are dropped (nothing follows a
  // close). A frame the peer cannot take (too large, or a full queue) fails the peer instead of
  // throwing, so no caller (a game tick, a conversation reply) is cut short by one page.
  void send_frame(Peer& peer, Opcode opcode, std::string_view payload);
  // Writes the "connection closed" line and marks the peer failed; the loop closes it.
  void fail_peer(Peer& peer, const char* why);
  // Answers with a close frame carrying `payload` and stops taking frames from the peer.
  void close_websocket(Peer& peer, std::string_view payload, double now);

  // The voice channel.
  void send_event(Peer& peer, std::string_view text);
  void hello(Peer& peer, double now);
  void page_text(Peer& peer, std::string_view text);
  void page_binary(Peer& peer, std::string_view bytes);
  // Calls into the voice endpoint or the game host made by the transport: while one runs, texts for
  // the voice endpoint wait in `deferred_voice_texts` and are handed over, in order, once it returns.
  template <class Call>
  void guarded(double now, Call&& call) {
    ++callback_depth;
    try {
      call();
    } catch (...) {
      --callback_depth;
      throw;
    }
    --callback_depth;
    if (callback_depth == 0) flush_deferred(now);
  }
  void flush_deferred(double now);
  void session_poll(Peer& peer);
  void voice_audio(Peer& peer, std::string_view bytes);
  void voice_command(Peer& peer, std::string_view text);
  void game_app_message(Peer& peer, std::string_view text);
  // Hands the peer's endpoint to the voice closer, its events cut off first.
  void release_endpoint(Peer& peer);

  // GameLink, for the game host and its runtimes.
  void send_text(std::uint64_t peer, std::string_view text) override;
  void close(std::uint64_t peer) override;
  void ping(std::uint64_t peer) override;
  void send_voice_text(std::string_view text) override;
  bool voice_connected() const override;
  void to_voice_endpoint(std::string_view text) override;
  Peer* open_socket(std::uint64_t id);

  TransportStats stats() const;

  TransportClock clock;
  EventLoop loop;
  TransportCounters counters;
  bool mmcss = false;
  TransportOptions options;
  ConversationHost* conversation = nullptr;
  GameHostInterface* game_host = nullptr;
  std::vector<std::unique_ptr<Peer>> peers;
  Peer* voice_peer = nullptr;
  std::uint64_t next_id = 1;
  struct Lingering {
    platform::Socket socket;
    double deadline;
  };
  std::vector<Lingering> lingering;
  std::filesystem::path web_root;
  std::string token;
  // What a page holds once it has proven the token: the value of its run cookie, a secret of its own
  // so that the cookie never carries the voice socket's token.
  std::string page_key;
  std::string run_cookie;  // the cookie's name
  PageTickets tickets;     // issued on the program's thread, redeemed on this one
  std::string host_text;
  platform::Socket listener;
  int port = 0;
  bool preferred_port = true;
  std::unique_ptr<FileOpener> opener;
  int callback_depth = 0;  // guarded calls running; texts for the endpoint wait while it is not 0
  std::vector<std::string> deferred_voice_texts;
  // After the loop, whose waker the endpoints' workers may still call while being torn down.
  VoiceCloser voice_closer;

  // Scratch kept between passes so a pass allocates nothing in the common case.
  std::vector<platform::PollItem> poll_items;
  std::vector<FileResult> finishing;
};

}  // namespace pimlet::win
