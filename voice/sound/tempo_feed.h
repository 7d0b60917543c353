#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include "ear/pcm/audio_buffer_pool.h"
#include "ear/pcm/pcm_ring_buffer.h"
#include "voice/sound/tempo.h"

namespace pimlet {

// The session's side of the beat estimator: after a classifier result with music it may submit the
// last 4 to 8 s of microphone audio (after the audio gate), at most one analysis pending and at
// least 2.5 s apart. Destroying the feed closes and joins the worker.
class TempoFeed {
 public:
  static constexpr std::uint64_t kMaxWindow = 128'000;
  static constexpr std::uint64_t kMinWindow = 64'000;
  static constexpr double kMinIntervalMs = 2'500;

  TempoFeed();

  // True when a request was queued. Throws std::invalid_argument "Invalid tempo request" for a bad
  // snapshot and std::overflow_error "Tempo ticket exhausted".
  bool submit(const audio::PcmRingBuffer& ring, double now_ms, double last_audio_ms, double gate_ms, double music,
              double speech);
  // Forgets the pending request and cancels it in the worker if the slot still holds it.
  void cancel_pending();

  Tempo& worker() { return *worker_; }
  bool pending() const { return pending_; }
  std::uint64_t pending_ticket() const { return pending_ticket_; }
  void clear_pending() {
    pending_ = false;
    pending_ticket_ = 0;
  }

 private:
  audio::AudioBufferPool pool_;
  std::unique_ptr<Tempo> worker_;
  std::uint64_t pending_ticket_ = 0;
  bool pending_ = false;
  double last_submit_ms_ = -std::numeric_limits<double>::infinity();
};

}  // namespace pimlet
