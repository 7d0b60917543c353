#pragma once

#include <cstdint>
#include <string>

#include "voice/turn/smart_probe.h"

namespace pimlet {

struct QwenTurn;
struct TurnCommitState;
struct TurnWindowState;
class SmartTurnWorker;
namespace audio {
class AudioBufferPool;
class PcmRingBuffer;
}  // namespace audio

// Between the turn loop and the session's SmartTurn worker: at most one scoring request, only for
// the current pause of the current turn, cancelled as soon as that pause is gone; results are polled
// back into the probe state. Transport thread only; the worker is reached under its mutex.
class SmartTurnHost {
 public:
  enum Outcome : int { nothing_to_score = 0, already_pending = 1, declined = 2, worker_busy = 3, submitted = 4 };

  // Throws invalid_argument "Invalid SmartTurn model label" unless the label has 1..1,024 bytes.
  SmartTurnHost(QwenTurn& turn, SmartTurnWorker& worker, std::string label);

  // Asks the worker for a warm-up; whether it was asked.
  bool warm_timing(double now, double budget_ms, bool forced);
  Outcome submit(TurnCommitState& commit, const TurnWindowState& windows, audio::AudioBufferPool& pool,
                 const audio::PcmRingBuffer& ring, double silence_ms, double now, std::int64_t confirmations,
                 double probe_gap_ms);
  // The admission of one capture (steps after the probe state's capture); submit's own tail.
  Outcome submit_capture(SmartProbe& capture);
  void cancel();
  void cancel_if_stale(const TurnCommitState& commit);
  bool deliver(TurnCommitState& commit, const SmartScoreCallbacks& callbacks);

  const std::string& label() const { return label_; }
  bool pending() const { return pending_; }
  std::uint64_t pending_ticket() const { return pending_ticket_; }

 private:
  bool stale(const TurnCommitState& commit) const;

  QwenTurn& turn_;
  SmartTurnWorker& worker_;
  std::string label_;
  double last_warm_ = 0;
  std::uint64_t pending_ticket_ = 0;
  ProbeKey pending_probe_;
  bool pending_ = false;
};

}  // namespace pimlet
