#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/socket.h"
#include "transport/event_loop.h"
#include "transport/file_opener.h"
#include "transport/http_request.h"
#include "transport/loopback_transport.h"
#include "transport/peer.h"
#include "transport/transport_options.h"
#include "transport/transport_stats.h"

namespace pimlet {
class ConversationHost;
class GameHostInterface;
}  // namespace pimlet

namespace pimlet::win {

// Why a connection was closed; each reason has its counter.
enum class CloseReason { none = 0, done = 1, eof = 2, error = 3, idle = 4 };

inline constexpr std::size_t kMaxPeers = 9;
inline constexpr std::size_t kMaxLingering = 32;
inline constexpr double kIdleMs = 5000.0;
inline constexpr double kLingerMs = 5000.0;

// Everything the server owns. Only the transport thread touches it, apart from the counters (read by
// `stats`), the event loop's wakers and the file opener's locked lists.
struct LoopbackTransport::State {
  State(TransportOptions options, TransportClock clock);
  ~State();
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
  void timed(const char* label, Call&& call);

  // HTTP.
  void http(Peer& peer, bool voice_open, double now);
  void send_response(Peer& peer, int status, std::string_view body, std::string_view content_type);
  void finish_file(FileResult& result, double now);
  void upgrade(Peer& peer, const HttpRequest& request, bool voice_open, double now);
  bool voice_socket_open() const;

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
  std::string host_text;
  platform::Socket listener;
  int port = 0;
  bool preferred_port = true;
  std::unique_ptr<FileOpener> opener;

  // Scratch kept between passes so a pass allocates nothing in the common case.
  std::vector<platform::PollItem> poll_items;
  std::vector<FileResult> finishing;
};

}  // namespace pimlet::win
