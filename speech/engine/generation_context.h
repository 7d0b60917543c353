#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "speech/engine/ort_api.h"
#include "speech/engine/state_set.h"
#include "speech/engine/tensor.h"

namespace pimlet::pocket_tts {

class PocketTTS;
class StatefulSession;

// One sentence's generation state: the main runner conditioned on the voice and the text, and what the
// per-frame step needs between calls. Used by one thread at a time.
struct GenerationContext {
  PocketTTS* engine = nullptr;
  std::int32_t max_frames = 0;
  std::int32_t frames = 0;
  std::int32_t frames_since_eos = 0;
  std::int32_t eos_frame = -1;
  std::int32_t frames_after_eos = 0;
  bool done = false;
  bool eos_seen = false;
  bool first_frame = true;
  float noise_deviation = 0.0f;
  Ort::MemoryInfo memory{nullptr};
  StatefulSession* main_runner = nullptr;
  std::vector<float> latent;
  std::vector<float> previous_latent;
  std::vector<float> text_embeddings;
  std::vector<std::int64_t> hidden_shape;
  std::vector<std::int64_t> text_shape;
  std::uint64_t hidden_count = 0;
  std::vector<float> hidden;
  float flow_s = 1.0f, flow_t = 1.0f;
  std::vector<float> fused_input;

  // The voice state restored from the snapshot, then the text's pass.
  static GenerationContext from_snapshot(PocketTTS& engine, const VoiceSnapshot& snapshot, const Int64Tensor& tokens,
                                         std::int32_t max_frames, std::int32_t frames_after_eos);
  // The main runner's state rebuilt, the voice's pass (snapshot taken after it when asked for), then
  // the text's pass.
  static GenerationContext from_embedding(PocketTTS& engine, const Tensor& embedding, const Int64Tensor& tokens,
                                          std::int32_t max_frames, std::int32_t frames_after_eos,
                                          VoiceSnapshot* snapshot);

  // One run of the main model over a conditioning sequence; only the state change is kept.
  void conditioning_pass(const float* values, std::size_t count, const std::vector<std::int64_t>& shape);

  // Whether another frame may be asked for.
  bool can_continue() const { return !done && frames < max_frames; }

  // The next 32-value latent frame into `out`; false, with done set, at the end of speech.
  bool next_latent(float* out);

 private:
  GenerationContext(PocketTTS& engine, std::int32_t max_frames, std::int32_t frames_after_eos);
  void run_text_conditioner(const Int64Tensor& tokens);
};

}  // namespace pimlet::pocket_tts
