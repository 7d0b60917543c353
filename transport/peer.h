#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/served_file.h"
#include "platform/socket.h"
#include "transport/receive_buffer.h"
#include "transport/send_ring.h"
#include "transport/transport_stats.h"
#include "voice/voice_endpoint.h"

namespace pimlet {
class ConversationHost;
}

namespace pimlet::win {

// Most bytes a connection may hold queued for sending.
inline constexpr std::size_t kSendQueueLimit = 1048576;
// Largest chunk of a streamed file handed to one send.
inline constexpr std::size_t kFileChunk = 262144;

// One accepted connection, owned by the transport thread.
struct Peer {
  Peer(platform::Socket socket, std::uint64_t id, double now, TransportCounters* counters);
  // Detaches the conversation (with the last poll time) and destroys the endpoint; the socket is left
  // to the closer.
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Appends to the send ring; throws "Slow preview consumer" beyond 1 MiB queued.
  void enqueue(std::string_view bytes);
  // Sends queued bytes, then at most one chunk of the file being sent.
  void flush(double now);

  bool has_output() const noexcept { return !ring.empty() || file.is_open(); }
  // Bytes still to be sent: the rest of the file and the queued bytes.
  std::uint64_t backlog() const noexcept { return (file.size() - file_sent) + ring.size(); }

  platform::Socket socket;
  bool upgraded = false;       // the connection has become a WebSocket
  bool closing = false;        // nothing more is queued; closes once the output is sent
  bool game = false;           // a game page's WebSocket
  bool game_heard = false;     // the game page has sent a text message
  bool read_pending = true;    // read on the next pass even without a readiness report
  bool write_blocked = false;  // the last send would have blocked
  bool failed = false;         // a socket error was seen
  bool awaiting_file = false;  // a file job for this peer is with the file opener; not read meanwhile
  bool head_read = false;      // a whole request head has arrived
  bool displaced = false;      // gave its place to a newer connection; closed later in the same pass
  std::uint64_t id;
  double accepted;  // the head must be complete within 5 s of this
  double last_activity;
  TransportCounters* counters;
  ReceiveBuffer input;
  SendRing ring;
  std::string message;  // WebSocket fragments
  std::uint32_t message_opcode = 0;
  platform::ServedFile file;  // the file being sent
  std::uint64_t file_sent = 0;
  bool file_by_copy = false;                // the file system refused sendfile: chunks go through file_buffer
  std::vector<unsigned char> file_buffer;   // kept for the peer's life once needed
  std::unique_ptr<VoiceEndpoint> endpoint;  // voice WebSocket only
  ConversationHost* host = nullptr;         // voice WebSocket only; not owned
  double last_poll = 0;                     // the time handed to this peer's handlers
  // The peer the endpoint's events go to; emptied before the endpoint is handed to the voice closer,
  // whose thread may still run the endpoint's last code after this peer is gone.
  std::shared_ptr<std::atomic<Peer*>> event_target;
};

}  // namespace pimlet::win
