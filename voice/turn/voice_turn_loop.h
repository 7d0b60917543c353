#pragma once

// The per-session turn machine: every 20 ms frame goes through here; it opens turns on energy, notices
// pauses and resumes, asks SmartTurn when a pause is long enough, reports talk over the assistant and
// applies the turn's ASR results. Transport thread only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ear/turn/asr_result_state.h"
#include "ear/turn/transcript_stitching.h"
#include "voice/turn/asr_job.h"
#include "voice/turn/qwen_queue.h"
#include "voice/turn/smart_probe.h"
#include "voice/turn/turn_loop_settings.h"
#include "voice/turn/turn_records.h"

namespace pimlet {

class SmartTurnHost;
class NativeVoiceProbe;
namespace audio {
class AudioBufferPool;
class PcmRingBuffer;
}  // namespace audio

struct VoiceFrameState {
  bool loud = false;
  bool speech = false;
  double rms = 0;
  double threshold = 0;
};

struct EnergyVad {
  double noise_floor = kEnergyVadInitialNoise;
  double onset_count = 0;
  bool speech = false;
};

class VoiceTurnLoop {
 public:
  using Classifier = std::function<VoiceFrameState(const float*, std::size_t, double)>;

  struct Sinks {
    std::function<void(const VoiceOpenEvent&)> on_open;
    std::function<void(const AsrResultEffects&)> on_asr_effects;
    std::function<void(bool paused, double time)> on_pause;
    std::function<void(double)> on_barge_in;
    std::function<void(double)> on_voice_confirmed;
  };

  // Throws invalid_argument for bad settings or missing endpoint/score callbacks (see the messages in
  // the checks); the references must outlive the loop.
  VoiceTurnLoop(QwenTurn& turn, SmartTurnHost& host, TurnCommitState& commit, TurnWindowState& windows_state,
                CloseTimingInput& close_input, audio::PcmRingBuffer& main_ring, audio::PcmRingBuffer& quiet_ring,
                audio::AudioBufferPool& pool, TurnWindows windows, EndpointTickCallbacks endpoint_callbacks,
                SmartScoreCallbacks score_callbacks, VoiceLoopConfig config, NativeVoiceProbe* probe, Sinks sinks = {},
                EnergyVadSettings energy = {});
  VoiceTurnLoop(const VoiceTurnLoop&) = delete;
  VoiceTurnLoop& operator=(const VoiceTurnLoop&) = delete;

  void step_frame(const float* frame, std::size_t count, double time, const Classifier& classifier);
  VoiceFrameState on_frame(const float* samples, std::size_t count, double time);
  bool force_endpoint(std::string_view reason, double time);
  bool reset_turn(std::string_view reason, double time);
  void endpoint_tick(double time);
  bool apply_asr_result(const QwenQueue::Completion& completion, double now, double decode_ms, double queue_ms);
  TurnVoiceFacts turn_facts(double time) const;

  // The classifier the runtime hands back to step_frame.
  const Classifier& classifier() const { return classifier_; }
  const SmartScoreCallbacks& score_callbacks() const { return score_callbacks_; }
  TurnCommitState& commit() { return commit_; }
  const EnergyVad& energy() const { return vad_; }
  const std::optional<RepairSource>& repair() const { return repair_; }
  const TurnVoiceFacts& facts() const { return facts_; }
  std::uint64_t speech_samples() const { return speech_samples_; }
  std::int64_t assistant_audio_end() const { return assistant_audio_end_; }

  // Written by the session while the assistant's voice may be audible.
  bool assistant_audio = false;

  // Read by the session's events; the factory points the session at them.
  const std::uint64_t* speech_samples_ptr() const { return &speech_samples_; }

 private:
  void open_turn(std::int64_t start, double onset_time, double time, double threshold);
  void asr_step(double time);
  void submit_closing(double at);
  void reset_endpoint_state();
  EndpointScoreInput score_input() const;
  void authorize(const AsrResultEffects& effects, const char* refusal) const;
  template <class Sink, class... Args>
  void call(const Sink& sink, Args&&... args);

  TurnVoiceFacts facts_;
  std::optional<RepairSource> repair_;
  Sinks sinks_;
  EnergyVadSettings energy_;
  EnergyVad vad_;
  Classifier classifier_;
  QwenTurn& turn_;
  SmartTurnHost& host_;
  TurnCommitState& commit_;
  TurnWindowState& windows_state_;
  CloseTimingInput& close_input_;
  audio::PcmRingBuffer& main_ring_;
  audio::PcmRingBuffer& quiet_ring_;
  audio::AudioBufferPool& pool_;
  TurnWindows windows_;
  EndpointTickCallbacks endpoint_callbacks_;
  SmartScoreCallbacks score_callbacks_;
  VoiceLoopConfig config_;
  NativeVoiceProbe* probe_;
  RepairWindows repair_windows_;
  std::uint64_t speech_samples_ = 0;
  std::int64_t assistant_audio_end_ = -1;
  bool hold_ = false;
  bool voice_confirmed_sent_ = false;
  double peak_rms_ = 0;
  double last_threshold_ = 0;
  std::string endpoint_reason_ = "endpoint";
  std::int64_t onset_frames_ = 5;
};

}  // namespace pimlet
