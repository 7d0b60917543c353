/*
 * Connects the turn loop to one SmartTurnWorker and keeps at most one scoring request open. The
 * request is tracked by the worker's ticket and by the probe key of the pause it scores. submit
 * asks the probe state for a capture, and submit_capture hands that audio to the worker under the
 * worker's mutex. deliver polls take_result and passes the outcome back into the probe state
 * through the callbacks. Both submit and deliver first cancel a request whose turn or pause
 * identity has moved on.
 */
#include "voice/smart_turn/smart_turn_host.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "voice/smart_turn/smart_turn_worker.h"
#include "voice/turn/turn_records.h"

namespace pimlet {

SmartTurnHost::SmartTurnHost(QwenTurn& turn, SmartTurnWorker& worker, std::string label)
    : turn_(turn), worker_(worker), label_(std::move(label)) {
  if (label_.empty() || label_.size() > 1'024) throw std::invalid_argument("Invalid SmartTurn model label");
}

bool SmartTurnHost::warm_timing(double now, double budget_ms, bool forced) {
  if (!std::isfinite(now) || !std::isfinite(budget_ms)) throw std::invalid_argument("Invalid SmartTurn warm timing");
  // A non-positive budget never warms. An unforced call also waits until at least budget_ms has
  // passed since the last accepted timing. last_warm_ advances even when the worker then refuses.
  if (budget_ms <= 0.0 || (!forced && budget_ms > now - last_warm_)) return false;
  last_warm_ = now;
  // An unforced call gives 60% of the budget, rounded, with a floor of 40 ms. For example, a
  // budget of 150 gives floor(90.5) = 90, and a budget of 50 gives floor(30.5) = 30, which is
  // raised to 40.
  const double idle_budget = forced ? 40.0 : std::max(40.0, std::floor(0.6 * budget_ms + 0.5));
  std::lock_guard<std::mutex> lock(worker_.mutex());
  return worker_.request_warm(idle_budget);
}

bool SmartTurnHost::stale(const TurnCommitState& commit) const {
  // The request stays current only while the commit is open for the same turn, the ASR state has a
  // nonzero reference, and its revision still equals the pause identity stored in the probe key.
  return !(commit.open && commit.turn == pending_probe_.turn && turn_.asr_state.reference_ms != 0.0 &&
           turn_.asr_state.revision == pending_probe_.pause_identity);
}

void SmartTurnHost::cancel() {
  if (!pending_) return;
  // The probe is released at once. The worker is told to cancel only if it is busy with this
  // host's ticket, so a newer request is never cancelled.
  turn_.probes.release(turn_, pending_probe_);
  std::lock_guard<std::mutex> lock(worker_.mutex());
  if (worker_.status() != SmartTurnWorker::idle && worker_.request_ticket() == pending_ticket_) worker_.cancel();
  // Still pending: deliver collects the emptied result.
}

void SmartTurnHost::cancel_if_stale(const TurnCommitState& commit) {
  if (pending_ && stale(commit)) cancel();
}

SmartTurnHost::Outcome SmartTurnHost::submit(TurnCommitState& commit, const TurnWindowState& windows,
                                             audio::AudioBufferPool& pool, const audio::PcmRingBuffer& ring,
                                             double silence_ms, double now, std::int64_t confirmations,
                                             double probe_gap_ms) {
  if (commit.delivering || commit.poisoned || turn_.asr_state.poisoned)
    throw std::logic_error("SmartTurn host admission unavailable");
  if (pending_ && stale(commit)) cancel();
  if (pending_) return already_pending;
  SmartProbe capture = turn_.probes.capture(turn_, commit, windows, pool, ring, silence_ms, now,
                                            confirmations < 0 ? 0 : static_cast<std::uint64_t>(confirmations),
                                            probe_gap_ms);
  // Capture status 0 means there was nothing to score and 1 means the probe state declined. Any
  // other status carries audio to admit.
  if (capture.status == 0) return nothing_to_score;
  if (capture.status == 1) return declined;
  return submit_capture(capture);
}

SmartTurnHost::Outcome SmartTurnHost::submit_capture(SmartProbe& capture) {
  // The key is taken before anything can throw, so every failure path can release the probe it
  // names.
  const ProbeKey key = probe_key(capture);
  try {
    const std::size_t samples = capture.audio ? capture.audio->size() : 0;
    if (samples == 0 || samples > SmartTurnWorker::max_request_samples)
      throw std::invalid_argument("Invalid SmartTurn audio budget");
    std::uint64_t ticket = 0;
    {
      std::lock_guard<std::mutex> lock(worker_.mutex());
      // worker.submit also returns 0 when the worker is closed or busy; this host treats ticket 0
      // as "busy".
      if (!worker_.closed() && worker_.status() == SmartTurnWorker::idle) ticket = worker_.submit(*capture.audio);
    }
    // The capture drops its hold on the audio whether or not the worker accepted it.
    capture.audio.reset();
    if (ticket == 0) {
      turn_.probes.release(turn_, key);
      return worker_busy;
    }
    pending_ticket_ = ticket;
    pending_probe_ = key;
    pending_ = true;
    return submitted;
  } catch (...) {
    turn_.probes.release(turn_, key);
    throw;
  }
}

bool SmartTurnHost::deliver(TurnCommitState& commit, const SmartScoreCallbacks& callbacks) {
  if (commit.delivering || commit.poisoned || turn_.asr_state.poisoned)
    throw std::logic_error("SmartTurn host delivery unavailable");
  if (!callbacks.clock || !callbacks.on_score || !callbacks.on_log || !callbacks.after_score)
    throw std::invalid_argument("SmartTurn host callbacks required");
  cancel_if_stale(commit);
  if (!pending_) return false;
  // take_result returns nothing until the worker reaches done, so a running request leaves
  // pending_ set and deliver returns false.
  const auto result = worker_.take_result();
  if (!result) return false;
  // A different ticket means something besides this host submitted to the worker.
  if (result->ticket != pending_ticket_) throw std::logic_error("SmartTurn worker must have one host owner");
  pending_ = false;
  switch (result->status) {
    case 0: {
      SmartScore score;
      score.probability = result->probability;
      score.speech_ms = result->speechMs;
      score.worker_ms = result->workerMs;
      score.inference_ms = result->inferenceMs;
      // The speech measure also serves as the inference speech time.
      score.inference_speech_ms = result->speechMs;
      score.model = label_;
      turn_.probes.deliver_score(turn_, pending_probe_, commit, score, callbacks);
      break;
    }
    case 2:
      turn_.probes.deliver_error(turn_, pending_probe_, commit, std::string_view(result->message), callbacks);
      break;
    // Any other status, such as the emptied result of a cancel, only frees the probe.
    default:
      turn_.probes.release(turn_, pending_probe_);
      break;
  }
  return true;
}

}  // namespace pimlet
