#pragma once

// One voice session's turn machinery around a real VoiceTurnLoop: queue, turn records, rings, pool,
// SmartTurn worker and host, an optional Silero probe, and sinks that write one line per event.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ear/pcm/audio_buffer_pool.h"
#include "ear/pcm/pcm_ring_buffer.h"
#include "voice/smart_turn/smart_turn_host.h"
#include "voice/smart_turn/smart_turn_worker.h"
#include "voice/turn/qwen_queue.h"
#include "voice/turn/turn_loop_settings.h"
#include "voice/turn/turn_records.h"
#include "voice/turn/voice_turn_loop.h"
#include "voice/vad/native_voice_probe.h"

namespace pimlet::test {

// The set-up's Silero weights (silero_vad_v5.bin); throws when the set-up has not run.
std::shared_ptr<const SileroModel> voice_setup_silero();

// 320 samples of a sine at the given RMS (a tone: loud to the energy detector, not to Silero).
std::vector<float> voice_tone_frame(double rms, std::size_t index = 0);

// The worker's status, read under its lock.
SmartTurnWorker::Status smart_turn_status(SmartTurnWorker& worker);
// Waits, up to the deadline, while a scoring is queued or running. Session time in these tests runs
// far ahead of the clock: fed on meanwhile, a runner slow to be scheduled sees its pause close
// without a score.
void wait_out_scoring(SmartTurnWorker& worker, std::chrono::steady_clock::time_point deadline);

struct VoiceLoopRig {
  explicit VoiceLoopRig(bool with_probe = false, std::size_t queue_slots = 4);

  // One frame through the loop with its own classifier; the clock follows the frame time.
  void frame(const std::vector<float>& samples, double time);
  // Frames of a tone at the rms, 20 ms apart, starting at `now + 20`; returns the last time.
  double frames(double rms, int count);
  // The lines written since the last call.
  std::vector<std::string> take();

  QwenQueue queue;
  QwenTurn turn{queue};
  TurnCommitState commit;
  TurnWindowState windows;
  CloseTimingInput close_input;
  audio::PcmRingBuffer ring{480'000};
  audio::PcmRingBuffer quiet{32'000};
  audio::AudioBufferPool pool{4, 480'000};
  SmartTurnWorker worker;
  SmartTurnHost host{turn, worker, "smart-turn-test"};
  std::unique_ptr<NativeVoiceProbe> probe;
  VoiceLoopConfig config;
  double now = 0;
  std::vector<std::string> lines;
  std::vector<VoiceOpenEvent> opens;
  std::unique_ptr<VoiceTurnLoop> loop;

  EndpointTickCallbacks endpoint_callbacks();
  SmartScoreCallbacks score_callbacks();
  VoiceTurnLoop::Sinks sinks();
  void build();
};

}  // namespace pimlet::test
