/*
 * Decides when the session's recent microphone audio goes to the beat estimator and hands it over.
 * submit checks the classifier scores and timing, snapshots the last n ring samples into a
 * one-slot pool buffer and, as a friend of Tempo, fills and queues its slot under the worker's
 * lock. cancel_pending cancels in the worker only while the slot still carries this feed's ticket.
 */
#include "voice/sound/tempo_feed.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace pimlet {

TempoFeed::TempoFeed() : pool_(1, kMaxWindow), worker_(std::make_unique<Tempo>(kMaxWindow)) {}

bool TempoFeed::submit(const audio::PcmRingBuffer& ring, double now_ms, double last_audio_ms, double gate_ms,
                       double music, double speech) {
  // A nonzero pending_ticket_ blocks further submits until clear_pending; music must be at least
  // 0.5 and speech at most 0.55.
  if (pending_ticket_ != 0 || !std::isfinite(now_ms) || !std::isfinite(last_audio_ms) || !std::isfinite(gate_ms) ||
      !std::isfinite(music) || music < 0.5 || speech > 0.55)
    return false;
  if (now_ms - last_submit_ms_ < kMinIntervalMs) return false;
  // Only audio heard after the gate time is trusted.
  const double since_gate = std::max(0.0, std::floor((now_ms - gate_ms) * 16));
  const auto n = static_cast<std::uint64_t>(
      std::min({static_cast<double>(ring.fill()), static_cast<double>(kMaxWindow), since_gate}));
  if (n < kMinWindow) return false;
  const auto end = static_cast<double>(ring.total());
  std::optional<audio::AudioBlock> block = pool_.snapshot(ring, end - static_cast<double>(n), end, 0, nullptr);
  if (!block) return false;
  if (block->data() == nullptr || block->size() < 32'000 || block->size() > pool_.slot_samples() ||
      block->size() > ring.total())
    throw std::invalid_argument("Invalid tempo request");

  Tempo& t = *worker_;
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(t.mutex_);
    if (t.closed_ || t.status_ != Tempo::idle) {
      pending_ticket_ = 0;
      return false;
    }
    if (t.next_ticket_ == UINT64_MAX) throw std::overflow_error("Tempo ticket exhausted");
    t.request_audio_ = std::move(*block);
    t.request_ = TempoOutcome();
    ticket = t.next_ticket_++;
    t.request_.ticket = ticket;
    t.request_.end_sample = ring.total();
    t.request_.audio_time = last_audio_ms;
    // At 0.0625 ms per sample, 128,000 samples start 8,000 ms before last_audio_ms.
    t.request_.window_start = last_audio_ms - static_cast<double>(n) * 0.0625;
    // Clears any cancel left over from the previous request.
    t.cancel_ = false;
    t.status_ = Tempo::queued;
    t.runner_cv_.notify_all();
  }
  pending_ticket_ = ticket;
  pending_ = true;
  last_submit_ms_ = now_ms;
  return true;
}

void TempoFeed::cancel_pending() {
  pending_ = false;
  if (pending_ticket_ == 0) return;
  Tempo& t = *worker_;
  std::lock_guard lock(t.mutex_);
  // An idle slot, or one holding another ticket, is left alone; pending_ticket_ is kept, so submit
  // still refuses until clear_pending.
  if (t.status_ != Tempo::idle && t.request_.ticket == pending_ticket_) t.cancel_locked();
}

}  // namespace pimlet
