#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "speech/engine/config.h"
#include "speech/engine/generation_context.h"
#include "speech/engine/model_session.h"
#include "speech/engine/stateful_session.h"
#include "speech/engine/tensor.h"
#include "speech/engine/text_tokenizer.h"

namespace pimlet::pocket_tts {

// Receives the synthesised float audio; false asks the synthesiser to stop.
using FloatSink = std::function<bool(const float*, std::size_t)>;

// The synthesiser's model set: the tokenizer, the five models in the most capable variants whose files
// are present, the two stateful runners, the Soura table, the start-of-voice prefix and the flow
// schedule; and the voice embeddings it has encoded or read from their cache files.
class PocketTTS {
 public:
  // Loads everything from config.models_dir; throws on any failure, leaving nothing behind.
  explicit PocketTTS(const Config& config);
  ~PocketTTS();
  PocketTTS(const PocketTTS&) = delete;
  PocketTTS& operator=(const PocketTTS&) = delete;

  Int64Tensor tokenize(std::string_view text) const { return tokenize_text(*tokenizer_, text); }

  // The embedding of a voice by exact name, encoded (or read from its cache file) on first use. The
  // reference stays valid while the engine lives.
  const Tensor& voice_embedding(const std::string& name);
  std::string voice_path(const std::string& name) const;
  // The cache file, or the prompt encoded and the cache file rewritten.
  Tensor encode_voice(const std::string& path);
  // The start-of-voice prefix put before an embedding that does not begin with it already.
  Tensor prepend_bos(const Tensor& embedding) const;
  // Whether a cached embedding fits the prefix: rank 3, the prefix's outer extents, and its values first.
  bool has_bos(const Tensor& embedding) const;

  // Speaks the text in the named voice (its embedding looked up or encoded first), sentence by sentence.
  void synthesize(const std::string& text, const std::string& voice, const FloatSink& sink, std::int32_t max_frames);
  // Stops early when the sink returns false; exceptions of any stage propagate after the sentence's
  // generation thread has been stopped and joined.
  void stream_text(const std::string& text, const Tensor& voice, const FloatSink& sink, std::int32_t max_frames);

  // The main model conditioned on the voice (from the in-memory snapshot, the voice state cache file or
  // a fresh pass) and then on the sentence's tokens.
  GenerationContext condition(const Tensor& embedding, const Int64Tensor& tokens, std::int32_t max_frames,
                              std::int32_t frames_after_eos);
  static std::uint64_t voice_fingerprint(const Tensor& embedding);

  // Sets the steering for an emotion name ("" is "neutral") and an intensity in [0, 1.2].
  void set_emotion(const std::string& emotion, float intensity);

  const VoiceSnapshot* voice_snapshot() const { return voice_snapshot_.get(); }
  std::uint64_t snapshot_fingerprint() const { return snapshot_fingerprint_; }

  const Config& config() const { return config_; }
  ModelSession* mimi_encoder() { return mimi_encoder_.get(); }
  ModelSession* text_conditioner() { return text_conditioner_.get(); }
  ModelSession* flow_lm_main() { return flow_lm_main_.get(); }
  ModelSession* flow_lm_flow() { return flow_lm_flow_.get(); }
  ModelSession* mimi_decoder() { return mimi_decoder_.get(); }
  StatefulSession* main_runner() { return main_runner_.get(); }
  StatefulSession* decoder_runner() { return decoder_runner_.get(); }
  bool fused_flow() const { return fused_flow_; }
  const std::vector<std::pair<float, float>>& flow_schedule() const { return flow_schedule_; }
  float flow_dt() const { return flow_dt_; }
  const Tensor& soura_vectors() const { return soura_vectors_; }
  std::array<float, 1024>& soura_shift() { return soura_shift_; }
  const Tensor& bos_before_voice() const { return bos_before_voice_; }
  bool fresh_encoding() const { return fresh_encoding_; }
  const std::string& current_voice() const { return current_voice_; }

 private:
  Config config_;
  Tensor soura_vectors_;
  std::array<float, 1024> soura_shift_{};
  TokenizerHandle tokenizer_;
  std::unique_ptr<ModelSession> mimi_encoder_, text_conditioner_, flow_lm_main_, flow_lm_flow_, mimi_decoder_;
  std::unique_ptr<StatefulSession> main_runner_, decoder_runner_;
  bool fused_flow_ = false;
  std::vector<std::pair<float, float>> flow_schedule_;
  float flow_dt_ = 1.0f;
  std::unordered_map<std::string, Tensor> voice_embeddings_;
  Tensor bos_before_voice_;
  std::string current_voice_;
  bool fresh_encoding_ = false;
  std::unique_ptr<VoiceSnapshot> voice_snapshot_;
  std::uint64_t snapshot_fingerprint_ = 0;
};

// folder + "/.cache/" + the name's file stem + "." + extension.
std::string cache_file_path(const std::string& folder, const std::string& name, const std::string& extension);

// Seconds since 1970 of a file's last change, 0 when it cannot be examined.
std::int64_t file_seconds(const std::string& path);

// Creates each folder along the path; failures are ignored.
void make_directories(std::string_view path);

}  // namespace pimlet::pocket_tts
