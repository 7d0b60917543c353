#pragma once

#include <cstdint>
#include <memory>

#include "voice/vad/silero_vad.h"

namespace pimlet {

class SileroModel;

// One session's voice-activity probe: two staggered streams, so a fresh result arrives every 256
// samples, and the latest results where the turn loop and the session read them. Transport
// thread only.
class NativeVoiceProbe {
 public:
  static constexpr std::uint64_t stale_samples = 4'096;

  explicit NativeVoiceProbe(std::shared_ptr<const SileroModel> model);

  // Every microphone frame ending at `time`. A failing network switches the probe off for good,
  // silently: the turn loop carries on without it.
  void update(const float* frame, std::size_t count, double time);
  void on_result(const SileroVad::Result& result);

  // Usable by the turn loop: still active and a result within the last 256 ms of audio.
  bool valid() const { return active && samples_since_result < stale_samples; }

  double previous_time = -1.0;
  double previous_probability = 0.0;
  double latest_time = -1.0;
  double latest_probability = 0.0;
  SileroVad vad;
  double speech_threshold = 0.35;
  double probability = 0.0;
  double last_speech_time = 0.0;
  std::uint64_t samples_since_result = 0;
  std::uint64_t reset_depth = 0;
  bool active = true;
};

}  // namespace pimlet
