#pragma once

// One voice session's turn records, ring and pool, with sinks that record what the SmartTurn probes
// deliver. The turn opens and pauses by setting the records as the turn loop would.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ear/pcm/audio_buffer_pool.h"
#include "ear/pcm/pcm_ring_buffer.h"
#include "voice/turn/qwen_queue.h"
#include "voice/turn/smart_probe.h"
#include "voice/turn/turn_records.h"

namespace pimlet::test {

struct RecordedScore {
  SmartScoreEvent event;
  std::string model;  // the event's view, kept
};

struct VoiceTurnRig {
  QwenQueue queue{2, 160'000};
  QwenTurn turn{queue};
  TurnCommitState commit;
  TurnWindowState windows;
  audio::PcmRingBuffer ring{16'000 * 30};
  audio::AudioBufferPool pool{2, 130'400};
  double now = 10'000;
  std::vector<RecordedScore> scores;
  std::vector<std::pair<std::string, double>> logs;
  std::vector<double> after;
  bool throw_on_score = false;

  SmartScoreCallbacks callbacks() {
    SmartScoreCallbacks c;
    c.clock = [this] { return now; };
    c.on_score = [this](const SmartScoreEvent& e) {
      if (throw_on_score) throw std::runtime_error("page gone");
      scores.push_back({e, std::string(e.model)});
    };
    c.on_log = [this](std::string_view text, double t) { logs.emplace_back(std::string(text), t); };
    c.after_score = [this](double t) { after.push_back(t); };
    return c;
  }

  // Turn n open, in pause p, silent since `silence_start`.
  void open_pause(std::uint64_t n, std::uint64_t pause, double silence_start) {
    turn.turn_active = true;
    turn.turn_number = n;
    commit.turn = n;
    commit.open = true;
    windows.open = true;
    turn.asr_state.revision = pause;
    turn.asr_state.reference_ms = silence_start;
    if (turn.probes.series_turn != n) turn.probes.reset(n);
  }

  // The user speaks again: a new pause identity, no silence.
  void resume() {
    ++turn.asr_state.revision;
    turn.asr_state.reference_ms = 0.0;
  }

  void append(const std::vector<float>& samples) { ring.append(samples.data(), samples.size()); }
};

}  // namespace pimlet::test
