#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "ear/engine/ear_environment.h"
#include "voice/turn/asr_job.h"

namespace pimlet::win {
class GpuTurnGate;
}

namespace pimlet::ear {

struct TranscriberConfig {
  std::string device;              // "auto", empty or a ggml device name
  std::string kv_type = "auto";    // the decoder's KV cache type
  std::int32_t threads = 4;
  bool warm_up = true;
  bool disable_tf32 = true;
  win::GpuTurnGate* gpu_gate = nullptr;  // not owned; may be null
};

// Timing figures a caller may ask for; transcribe records nothing in it.
struct QwenTranscriptionProfile {};

// Thrown when the cancel flag is seen set; carries no message of its own.
class Cancelled : public std::exception {};

// What the caches hold between calls, for the start-up summary and tests.
struct TranscriberCaches {
  std::uint64_t saved_prefix_length = 0;
  std::uint64_t prefix_hits = 0;
  std::uint64_t suffix_tokens = 0;
  std::uint64_t active_length = 0;
};

// The speech recogniser: log-mel front end, audio encoder on ggml, text decoder on llama.cpp fed
// with embeddings only, the byte-level BPE tokenizer and the token selector. One call at a time.
class Transcriber {
 public:
  Transcriber(const ModelPaths& paths, bool large_model, std::size_t max_samples, std::size_t max_decoder_tokens,
              TranscriberConfig config);
  ~Transcriber();
  Transcriber(Transcriber&&) noexcept;
  Transcriber& operator=(Transcriber&&) noexcept;

  QwenTranscription transcribe(std::span<const float> pcm, const QwenTranscriptionOptions& options,
                               const std::atomic<bool>* cancel = nullptr, QwenTranscriptionProfile* profile = nullptr);

  const std::string& device_name() const;
  const std::string& kv_type_name() const;
  bool tf32_off() const;
  TranscriberCaches caches() const;

  struct Impl;

 private:
  friend std::function<QwenTranscription(const QwenJob&, const std::atomic<bool>*)> decode_with(Transcriber&);
  std::unique_ptr<Impl> impl_;
  // Serialises the calls made through decode_with (the voice input makes one at a time).
  std::unique_ptr<std::mutex> calls_;
};

// The ASR queue's processor: transcribes the job's samples with its options, one call at a time.
std::function<QwenTranscription(const QwenJob&, const std::atomic<bool>*)> decode_with(Transcriber& transcriber);

// The transcript of generated ids: their bytes, malformed UTF-8 replaced by U+FFFD, what follows
// the first "<asr_text>", trimmed of white space. Throws std::length_error "token budget exceeded"
// for more ids than the budget.
std::string transcript_text(const std::vector<std::string>& id_bytes, std::span<const std::int32_t> tokens,
                            std::uint64_t token_budget);

}  // namespace pimlet::ear
