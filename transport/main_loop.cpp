#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "conversation/conversation_host.h"
#include "game/host/game_host_interface.h"
#include "platform/steady_clock.h"
#include "platform/thread_heap.h"
#include "platform/thread_priority.h"
#include "transport/transport_state.h"

namespace pimlet::win {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr std::size_t kReadChunk = 8192;
constexpr int kReadsPerPass = 16;
// Unread bytes a peer may hold: a WebSocket frame with its header, or an HTTP head and body.
constexpr std::size_t kUpgradedIngressLimit = 65550;
constexpr std::size_t kHttpIngressLimit = 8404992;
// Planning a thousand-record world, the most one game message holds, first took some 5 MB of fresh
// heap on this thread.
constexpr std::size_t kReservedHeapBytes = 8 << 20;

void lower(double& deadline, double candidate) {
  if (candidate < deadline) deadline = candidate;  // a NaN never lowers it
}

const char* peer_kind(const Peer& peer) {
  if (peer.game) return "game";
  return peer.upgraded ? "voice" : "http";
}

}  // namespace

void LoopbackTransport::State::run(std::atomic<bool>& stop) {
  peers.reserve(kMaxPeers);
  lingering.reserve(kMaxLingering);
  platform::raise_thread_priority();
  // The heap is opened and touched now, before any page is served, not in the pass that plans the
  // first large world.
  platform::reserve_thread_heap(kReservedHeapBytes);
  double deadline = -kInfinity;  // the first wait returns at once
  try {
    for (;;) {
      const int reasons = loop.wait(deadline);
      if (stop.load(std::memory_order_acquire)) break;
      deadline = after_wait(reasons);
    }
  } catch (...) {
    close_all();
    throw;
  }
  close_all();
}

double LoopbackTransport::State::after_wait(int reasons) {
  const std::int64_t t0 = platform::steady_ns();
  const std::uint64_t stalls_before = counters.stalls.load(std::memory_order_relaxed);
  poll(reasons);
  const double deadline = next_deadline(clock());
  const std::int64_t t1 = platform::steady_ns();
  TransportCounters::raise(counters.max_iteration_us, static_cast<std::uint64_t>((t1 - t0) / 1000));
  // A pass can hold the thread in work no handler timer covers (an upgrade, a file answer, many
  // small calls): the stall count follows the whole pass, so it agrees with the longest iteration.
  const double took = static_cast<double>(t1 - t0) / 1e6;
  if (took > kStallMs && counters.stalls.load(std::memory_order_relaxed) == stalls_before) {
    TransportCounters::add(counters.stalls, 1);
    std::fprintf(stderr, "Native transport: pass stalled the transport thread for %.0f ms\n", took);
  }
  return deadline;
}

double LoopbackTransport::State::next_deadline(double now) {
  double deadline = kInfinity;
  if (game_host != nullptr) {
    const double wanted = game_host->next_deadline(now);
    deadline = std::isnan(wanted) ? kInfinity : wanted;
  }
  for (const auto& peer : peers) {
    // Output that can go now, or bytes left behind by the per-pass read cap (edge-triggered
    // readiness would not report them again): poll again at once.
    // A peer failed by a send after its turn in this pass is closed on the next one.
    if ((peer->has_output() && !peer->write_blocked) || peer->read_pending || peer->failed) return now;
    if (!peer->closing) {
      if (peer->endpoint) lower(deadline, peer->endpoint->next_deadline(now));
      if (peer->host != nullptr) lower(deadline, peer->host->next_deadline(now));
    }
    if (!peer->upgraded) {
      lower(deadline, peer->last_activity + kIdleMs + 0.001);
      if (!peer->head_read) lower(deadline, peer->accepted + kHeadMs + 0.001);
    }
  }
  for (const auto& entry : lingering) lower(deadline, entry.deadline);
  // A page opened by another program is sent on with its ticket; whoever wrote that down is told
  // when it can no longer be traded.
  lower(deadline, tickets.next_expiry());
  return deadline;
}

void LoopbackTransport::State::poll(int reasons) {
  double now = clock();

  // 1. Files the opener has finished.
  finishing.clear();
  if (opener->take_finished(finishing)) {
    for (auto& result : finishing) finish_file(result, now);
    finishing.clear();
  }

  tickets.expire(now);

  // 2. The game poll, every pass.
  if (game_host != nullptr) timed("game poll", [&] { game_host->tick(now); });

  // 3. Network readiness of the listener, the peers and the lingering sockets.
  const std::size_t polled_peers = peers.size();
  const bool network = (reasons & EventLoop::kNetwork) != 0;
  if (network) {
    poll_items.clear();
    poll_items.push_back({listener.fd()});
    for (const auto& peer : peers) poll_items.push_back({peer->socket.fd()});
    for (const auto& entry : lingering) poll_items.push_back({entry.socket.fd()});
    if (!platform::poll_now(poll_items)) throw std::runtime_error("Preview poll failed");
    for (std::size_t i = lingering.size(); i-- > 0;) {
      const auto& item = poll_items[1 + polled_peers + i];
      if (!item.readable && !item.hangup && !item.error) continue;
      char scratch[512];
      platform::IoResult result;
      std::size_t drained = 0;
      do {
        result = platform::receive(lingering[i].socket, scratch, sizeof scratch);
        drained += result.bytes;
      } while (result.status == platform::IoStatus::ok && drained < kLingerDrainPerPass);
      // Closed, failed, or still writing after a pass's share: a client that keeps writing is not
      // reading our response either, and draining it would hold the whole loop.
      if (result.status != platform::IoStatus::would_block)
        lingering.erase(lingering.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (poll_items[0].readable) accept_peers(now);
  }

  // 4. Each peer: read, dispatch, tick, flush, decide.
  for (std::size_t i = peers.size(); i-- > 0;) {
    Peer& peer = *peers[i];
    CloseReason reason = CloseReason::none;
    try {
      bool readable = peer.read_pending;
      peer.read_pending = false;
      bool skip = false;
      if (peer.displaced) {
        reason = CloseReason::idle;
        skip = true;
      } else if (network && i < polled_peers) {
        const auto& item = poll_items[1 + i];
        readable = readable || item.readable || item.hangup;
        if (item.error) {
          peer.failed = true;
          reason = CloseReason::error;
          skip = true;
        } else if (peer.closing && item.hangup) {
          reason = CloseReason::eof;
          skip = true;
        }
      }

      bool got_bytes = false;
      if (!skip && readable && !peer.closing && !peer.awaiting_file) {
        for (int chunk = 0; chunk < kReadsPerPass; ++chunk) {
          char* room = peer.input.prepare(kReadChunk);
          const auto result = platform::receive(peer.socket, room, kReadChunk);
          if (result.status == platform::IoStatus::closed) {
            reason = CloseReason::eof;
            skip = true;
            break;
          }
          if (result.status == platform::IoStatus::would_block) break;
          if (result.status != platform::IoStatus::ok) {
            peer.failed = true;
            reason = CloseReason::error;
            skip = true;
            break;
          }
          peer.input.commit(result.bytes);
          got_bytes = true;
          peer.last_activity = now;
          TransportCounters::add(counters.bytes_in, result.bytes);
          // A WebSocket's complete frames are handled chunk by chunk, so the limit bounds what one
          // unfinished frame may hold rather than how far the page is ahead of us: a 65,536-byte
          // message in fragments, or a second of microphone audio queued behind a slow pass, fits.
          if (peer.upgraded) read_frames(peer, now);
          const std::size_t limit = peer.upgraded ? kUpgradedIngressLimit : kHttpIngressLimit;
          if (peer.input.unread_size() > limit) throw std::runtime_error("Ingress limit");
          if (peer.closing || peer.failed) break;
          if (result.bytes < kReadChunk) break;
          // Full chunks to the cap: more may be waiting that no new readiness report will announce.
          if (chunk + 1 == kReadsPerPass) peer.read_pending = true;
        }
      }

      if (!skip && !peer.failed) {
        if (got_bytes && !peer.upgraded) {
          timed("request", [&] { http(peer, voice_socket_open(), now); });
          // Frames that followed the upgrade request in the same reads.
          if (peer.upgraded && !peer.closing) read_frames(peer, now);
        }

        if (!peer.closing && (peer.endpoint || peer.host != nullptr)) {
          peer.last_poll = now;
          if (peer.endpoint) {
            if (peer.host != nullptr) peer.endpoint->set_host_flag(peer.host->asleep());
            timed("session poll", [&] { session_poll(peer); });
          }
          if (peer.host != nullptr) timed("host poll", [&] { peer.host->tick(peer.last_poll); });
        }

        if (peer.has_output()) peer.flush(now);
      }

      if (peer.failed) {
        reason = CloseReason::error;
      } else if (reason == CloseReason::none) {
        if (peer.closing && !peer.has_output()) {
          reason = CloseReason::done;
        } else if (!peer.upgraded &&
                   (now - peer.last_activity > kIdleMs || (!peer.head_read && now - peer.accepted > kHeadMs))) {
          reason = CloseReason::idle;
        }
      }
    } catch (const std::exception& error) {
      std::fprintf(stderr, "Native transport: %s connection closed: %s\n", peer_kind(peer), error.what());
      reason = CloseReason::error;
    }
    if (reason != CloseReason::none) close_peer(i, reason, now);
  }

  // 5. A second flush, so a response queued this pass leaves without another wait.
  for (std::size_t i = peers.size(); i-- > 0;) {
    Peer& peer = *peers[i];
    if (peer.has_output() && !peer.write_blocked) {
      if (peer.failed) {
        close_peer(i, CloseReason::error, now);
        continue;
      }
      peer.flush(now);
    }
    if (peer.failed) {
      close_peer(i, CloseReason::error, now);
    } else if (peer.closing && !peer.has_output()) {
      close_peer(i, CloseReason::done, now);
    }
  }

  // 6. Lingering sockets whose time is up.
  for (std::size_t i = lingering.size(); i-- > 0;) {
    if (lingering[i].deadline <= now) lingering.erase(lingering.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

void LoopbackTransport::State::fail_peer(Peer& peer, const char* why) {
  if (peer.failed) return;
  std::fprintf(stderr, "Native transport: %s connection closed: %s\n", peer_kind(peer), why);
  peer.failed = true;
}

void LoopbackTransport::State::accept_peers(double now) {
  std::size_t displaced = 0;  // every displaced peer was closed by the pass that marked it
  for (;;) {
    platform::Accepted accepted = platform::accept_peer(listener);
    if (accepted.status == platform::IoStatus::reset) continue;
    if (accepted.status != platform::IoStatus::ok) return;
    TransportCounters::add(counters.accepted, 1);
    if (peers.size() - displaced >= kMaxPeers) {
      // Places held by connections that never finished a request head would otherwise shut out the
      // jar's own page and its voice socket for as long as someone keeps reconnecting: the oldest
      // such place goes to the newcomer. An upgraded socket or a request being answered keeps its
      // place. Only marked here, so this pass's readiness reports still match the peers in order.
      Peer* oldest = nullptr;
      for (const auto& peer : peers) {
        if (!peer->head_read && !peer->upgraded && !peer->displaced) {
          oldest = peer.get();
          break;
        }
      }
      if (oldest == nullptr) {
        TransportCounters::add(counters.rejected, 1);
        accepted.socket.close();
        continue;
      }
      oldest->displaced = true;
      ++displaced;
    }
    if (platform::set_nodelay(accepted.socket)) TransportCounters::add(counters.nodelay, 1);
    if (!loop.watch(accepted.socket.fd())) throw std::runtime_error("Socket setup failed");
    peers.push_back(std::make_unique<Peer>(std::move(accepted.socket), next_id++, now, &counters));
  }
}

void LoopbackTransport::State::close_peer(std::size_t index, CloseReason reason, double now) {
  Peer* peer = peers[index].get();
  if (peer == voice_peer) {
    voice_peer = nullptr;
    if (game_host != nullptr && game_host->active()) game_host->app_audio_changed(now);
  }
  if (peer->game && !peer->closing && game_host != nullptr) game_host->client_closed(peer->id, now);
  switch (reason) {
    case CloseReason::done:
      TransportCounters::add(counters.closed_done, 1);
      break;
    case CloseReason::eof:
      TransportCounters::add(counters.closed_eof, 1);
      break;
    case CloseReason::error:
      TransportCounters::add(counters.closed_error, 1);
      break;
    case CloseReason::idle:
      TransportCounters::add(counters.closed_idle, 1);
      break;
    case CloseReason::none:
      break;
  }
  platform::Socket socket = std::move(peer->socket);
  const bool failed = peer->failed;
  release_endpoint(*peer);
  peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(index));  // detaches and destroys the peer

  // Shut down for sending and drain for a while, so the client reads the whole response instead of a
  // reset caused by bytes it sent that were never read.
  if (reason != CloseReason::eof && !failed && lingering.size() < kMaxLingering && platform::shutdown_send(socket)) {
    lingering.push_back({std::move(socket), now + kLingerMs});
  }
}

void LoopbackTransport::State::close_all() {
  voice_peer = nullptr;
  std::vector<platform::Socket> sockets;
  sockets.reserve(peers.size());
  for (auto& peer : peers) {
    sockets.push_back(std::move(peer->socket));
    release_endpoint(*peer);
  }
  peers.clear();
  for (auto& socket : sockets) platform::shutdown_send(socket);
  sockets.clear();
  lingering.clear();
}

TransportStats LoopbackTransport::State::stats() const {
  const auto c = loop.counters();
  TransportStats s;
  s.iterations = c.waits;
  s.woke = c.woke;
  s.network = c.network;
  s.timer = c.timer;
  s.immediate = c.immediate;
  s.early = c.early;
  s.wake_us = c.wake_us;
  s.late_us = c.late_us;
  const auto read = [](const std::atomic<std::uint64_t>& v) { return v.load(std::memory_order_relaxed); };
  s.max_iteration_us = read(counters.max_iteration_us);
  s.bytes_in = read(counters.bytes_in);
  s.bytes_out = read(counters.bytes_out);
  s.peak_backlog = read(counters.peak_backlog);
  s.stalls = read(counters.stalls);
  s.accepted = read(counters.accepted);
  s.rejected = read(counters.rejected);
  s.closed_done = read(counters.closed_done);
  s.closed_eof = read(counters.closed_eof);
  s.closed_error = read(counters.closed_error);
  s.closed_idle = read(counters.closed_idle);
  s.nodelay = read(counters.nodelay);
  s.high_resolution_timer = loop.high_resolution();
  s.host_deadlines = true;
  s.mmcss = mmcss;
  return s;
}

}  // namespace pimlet::win
