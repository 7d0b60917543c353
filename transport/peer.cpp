/*
 * Holds the sending side and lifetime of one connection. enqueue appends bytes to the send ring,
 * up to kSendQueueLimit. flush drains the ring first and then sends one chunk of the open file.
 * The chunk goes through the file's own send, or, once that is reported unsupported, through a
 * copy read into file_buffer. The outcome is left in write_blocked, failed and last_activity for
 * the transport to act on.
 */
#include "transport/peer.h"

#include <algorithm>
#include <stdexcept>

#include "conversation/conversation_host.h"

namespace pimlet::win {

Peer::Peer(platform::Socket socket_in, std::uint64_t id_in, double now, TransportCounters* counters_in)
    : socket(std::move(socket_in)),
      id(id_in),
      accepted(now),
      last_activity(now),
      counters(counters_in),
      last_poll(now) {}

Peer::~Peer() {
  if (host != nullptr) host->detach(last_poll);
  endpoint.reset();
  file.reset();
}

void Peer::enqueue(std::string_view bytes) {
  // The bytes already queued count against the limit, so a write that would pass 1 MiB is refused
  // whole and nothing of it is queued.
  if (ring.size() + bytes.size() > kSendQueueLimit) throw std::runtime_error("Slow preview consumer");
  ring.push(bytes);
  TransportCounters::raise(counters->peak_backlog, ring.size());
}

void Peer::flush(double now) {
  bool sent_any = false;
  while (!ring.empty()) {
    // The ring's contents may wrap, so they come as two spans sent in one call. A partial send
    // drops only result.bytes and the loop tries again.
    const auto [first, second] = ring.front();
    const auto result = platform::send_two(socket, first.data(), first.size(), second.data(), second.size());
    if (result.status != platform::IoStatus::ok) {
      if (result.status == platform::IoStatus::would_block) {
        write_blocked = true;
      } else {
        failed = true;
      }
      // Activity is stamped only when some bytes actually left, so a stalled peer does not look
      // alive.
      if (sent_any) last_activity = now;
      return;
    }
    ring.drop(result.bytes);
    TransportCounters::add(counters->bytes_out, result.bytes);
    sent_any = sent_any || result.bytes > 0;
  }
  if (file.is_open() && file_sent < file.size()) {
    // With 1,000,000 bytes left the chunk is 262,144; with 100 left it is 100.
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(file.size() - file_sent, kFileChunk));
    platform::IoResult result;
    if (!file_by_copy) {
      const auto sent = file.send_to(socket, file_sent, chunk);
      result = sent.io;
      // Once set, file_by_copy is never cleared, so every later chunk of this peer, in later files
      // too, is sent by copy.
      file_by_copy = sent.unsupported;
    }
    if (file_by_copy) {
      if (file_buffer.size() < kFileChunk) file_buffer.resize(kFileChunk);
      const long got = file.read_at(file_buffer.data(), chunk, file_sent);
      if (got <= 0) {  // a read error, or the file was cut short after its head promised more
        failed = true;
        return;
      }
      result = platform::send_two(socket, file_buffer.data(), static_cast<std::size_t>(got), nullptr, 0);
    } else if (result.status == platform::IoStatus::ok && result.bytes == 0) {
      failed = true;  // the file was cut short after its head promised more
      return;
    }
    if (result.status != platform::IoStatus::ok) {
      if (result.status == platform::IoStatus::would_block) {
        write_blocked = true;
      } else {
        failed = true;
      }
      if (sent_any) last_activity = now;
      return;
    }
    file_sent += result.bytes;
    TransportCounters::add(counters->bytes_out, result.bytes);
    // At most one chunk is sent per call. With bytes left, the peer is marked unblocked so the
    // next pass sends more.
    if (file_sent < file.size()) {
      write_blocked = false;
      last_activity = now;
      return;
    }
    sent_any = true;
  }
  // This point is reached with the ring empty and no file open or the file fully sent. file_sent
  // is reset for the next file.
  file.reset();
  file_sent = 0;
  write_blocked = false;
  if (sent_any) last_activity = now;
}

}  // namespace pimlet::win
