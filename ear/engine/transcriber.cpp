/*
 * Runs one speech-to-text request end to end. Impl owns every stage and the buffers reused across
 * calls. transcribe checks the input, computes log-mel features, takes the GPU turn and encodes
 * the audio into embedding rows. It then splices audio pad ids into the prompt, hands the prompt
 * prefix to the decoder and embeds the suffix, reusing a small cache when the suffix repeats.
 * After decoding, it picks tokens one by one, feeding each back as an embedding, until the end
 * token or the token limit. The decoder cache must be empty when a call starts and is released on
 * every exit, while the suffix cache survives between calls. decode_with serialises callers with a
 * mutex.
 */
#include "ear/engine/transcriber.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "ear/engine/audio_encoder.h"
#include "ear/engine/ear_backends.h"
#include "ear/engine/ear_kernels.h"
#include "ear/engine/encoder_geometry.h"
#include "ear/engine/gpu_turn_gate.h"
#include "ear/engine/mel_front_end.h"
#include "ear/engine/qwen_tokenizer.h"
#include "ear/engine/text_decoder.h"
#include "ear/engine/token_selector.h"
#include "ear/engine/token_table.h"

namespace pimlet::ear {
namespace {

constexpr std::uint64_t kLeastSamples = 160;
constexpr std::uint64_t kMostSamples = 19200000;
constexpr std::uint64_t kTextBudget = 65536;
constexpr std::int32_t kEndToken = 151645;
constexpr std::int32_t kAudioPad = 151676;
// Suffixes longer than this are embedded on every call and never cached.
constexpr std::size_t kSuffixCacheLimit = 64;
// Spare embedding rows beyond the longest audio, for the prompt suffix; transcribe grows the
// buffer if a suffix needs more.
constexpr std::uint64_t kHeadroom = 64;

void check_cancel(const std::atomic<bool>* cancel) {
  // A relaxed load is enough: the flag only decides whether to throw Cancelled, which unwinds
  // through the guards in transcribe.
  if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) throw Cancelled();
}

bool options_in_range(const QwenTranscriptionOptions& o) {
  // Mirrors select_token's checks, so bad options fail before any audio is encoded.
  return o.max_new_tokens <= kHistoryLimit && o.no_repeat_ngram_size <= kHistoryLimit && std::isfinite(o.temperature) &&
         o.temperature >= 0.0F && std::isfinite(o.repetition_penalty) && o.repetition_penalty >= 1.0F;
}

}  // namespace

struct Transcriber::Impl {
  std::string device_name;
  std::unique_ptr<MelFrontEnd> front_end;
  std::unique_ptr<QwenTokenizer> tokenizer;
  std::unique_ptr<TokenTable> table;
  std::unique_ptr<AudioEncoder> encoder;
  std::unique_ptr<TextDecoder> decoder;
  std::vector<float> logits;
  std::vector<std::uint8_t> seen;
  std::vector<float> embeddings;
  std::vector<std::int32_t> suffix_tokens;
  std::vector<std::uint16_t> suffix_embeddings;  // bfloat16: the upper halves
  bool tf32_off = false;
  win::GpuTurnGate* gate = nullptr;

  Impl(const ModelPaths& paths, std::size_t max_samples, std::size_t max_decoder_tokens, const TranscriberConfig& config) {
    if (max_samples < kLeastSamples || max_samples > kMostSamples || max_decoder_tokens < 1 ||
        max_decoder_tokens > 4096) {
      throw std::invalid_argument("invalid transcription budget");
    }
    front_end = std::make_unique<MelFrontEnd>(max_samples);
    tokenizer = std::make_unique<QwenTokenizer>(paths.dir, kTextBudget, max_decoder_tokens);
    table = std::make_unique<TokenTable>(paths.decoder);
    logits.assign(kVocabularySize, 0.0F);
    seen.assign(kVocabularySize, 0);
    if (config.disable_tf32) ensure_tf32_override();
    std::string device = config.device;
    // An explicit device in the config wins; PIMLET_EAR_DEVICE is read only for an empty or "auto"
    // setting.
    if (device.empty() || device == "auto") {
      if (std::string chosen = env_value("PIMLET_EAR_DEVICE"); !chosen.empty()) device = std::move(chosen);
    }
    ggml_backend_dev_t dev = select_device(device, device_name);
    const ConvMode mode = env_value("PIMLET_EAR_CONV") == "direct" ? ConvMode::direct : ConvMode::standard;
    // The encoder's frame capacity is the largest sample count divided by the mel hop, so any
    // accepted PCM fits.
    encoder = AudioEncoder::load(paths.encoder, dev, max_samples / MelFrontEnd::kHop, config.threads, mode);
    DecoderConfig decoder_config;
    decoder_config.path = paths.decoder;
    decoder_config.device = dev;
    decoder_config.token_budget = max_decoder_tokens;
    decoder_config.kv_type = config.kv_type;
    decoder_config.threads = config.threads;
    decoder_config.batch = 512;
    decoder = std::make_unique<TextDecoder>(decoder_config, *table);
    // The encoder's output rows are fed straight into the decoder, so their width must equal the
    // decoder's.
    if (encoder->projection() != decoder->width()) {
      throw std::runtime_error("ear encoder GGUF is not a Qwen3-ASR audio tower");
    }
    // Sized for the longest audio plus kHeadroom suffix rows, so a typical call needs no
    // reallocation.
    embeddings.resize((audio_token_count(max_samples / MelFrontEnd::kHop) + kHeadroom) *
                      static_cast<std::uint64_t>(decoder->width()));
  }

  QwenTranscription transcribe(std::span<const float> pcm, const QwenTranscriptionOptions& options,
                               const std::atomic<bool>* cancel);
};

QwenTranscription Transcriber::Impl::transcribe(std::span<const float> pcm, const QwenTranscriptionOptions& options,
                                                const std::atomic<bool>* cancel) {
  if (pcm.size() < kLeastSamples || pcm.size() > front_end->capacity()) {
    throw std::invalid_argument("transcription PCM exceeds budget or is shorter than 10ms");
  }
  if (!options_in_range(options)) throw std::invalid_argument("invalid transcription options");
  PromptTokens prompt = tokenizer->build_prompt(options.context, options.language);
  // A non-zero length means the cache is still in use; the guard below empties it on every exit
  // after this point.
  if (decoder->active_length() != 0) throw std::logic_error("transcriber cache was not released");

  // From here every way out leaves the decoder idle again; the GPU turn (below) is freed first.
  struct Release {
    TextDecoder& decoder;
    ~Release() { release_decoder_cache(decoder); }
  } release{*decoder};

  QwenTranscription result;
  // Status stays 1 unless the end token is selected, so running out of max_new_tokens returns the
  // text with status 1.
  result.status = 1;
  check_cancel(cancel);
  for (const float sample : pcm) {
    if (!std::isfinite(sample) || sample < -1.0F || sample > 1.0F) throw std::invalid_argument("invalid normalized PCM sample");
  }
  const MelFrontEnd::Features features = front_end->compute(pcm.data(), pcm.size());
  check_cancel(cancel);

  const win::VoiceTurn turn(gate);
  check_cancel(cancel);

  const std::uint64_t width = static_cast<std::uint64_t>(decoder->width());
  const std::uint64_t audio = audio_token_count(features.frames);
  const std::uint64_t budget = decoder->token_budget();
  const std::uint64_t prompt_length = prompt.ids.size();
  // The last selected token is never fed back, so only max_new_tokens - 1 extra positions are
  // used. Each subtraction happens only after the comparison before it shows it cannot wrap. With
  // a budget of 4096, a 30-token prompt and 500 audio rows, max_new_tokens may be at most 3567.
  const std::uint64_t new_tokens = options.max_new_tokens == 0 ? 0 : options.max_new_tokens - 1;
  if (prompt_length > budget || audio > budget - prompt_length || new_tokens > budget - prompt_length - audio) {
    throw std::length_error("transcription exceeds decoder budget");
  }
  const std::uint64_t suffix_length = prompt_length - prompt.audio_position;
  // The buffer holds the audio rows followed by the suffix rows, and both are decoded together
  // from its start.
  if ((suffix_length + audio) * width > embeddings.size()) embeddings.resize((suffix_length + audio) * width);
  if (features.data == nullptr || features.frames < 1 || features.frames > encoder->frame_capacity()) {
    throw std::invalid_argument("Invalid encoder features");
  }
  encoder->encode(features.data, features.frames, embeddings.data());
  check_cancel(cancel);
  // Brings the audio rows to the same bfloat16 precision as the token embeddings.
  round_to_bf16(embeddings.data(), embeddings.data(), audio * width);

  // One pad id per audio row keeps the ids aligned with the embedding rows and moves the suffix
  // start past them.
  prompt.ids.insert(prompt.ids.begin() + static_cast<std::ptrdiff_t>(prompt.audio_position), audio, kAudioPad);
  prompt.suffix_start += audio;
  // Only the ids before the audio go to restore_prefix; the audio and suffix are fed as embeddings
  // below.
  decoder->restore_prefix(std::span<const std::int32_t>(prompt.ids.data(), prompt.audio_position));
  check_cancel(cancel);

  const std::span<const std::int32_t> suffix(prompt.ids.data() + prompt.suffix_start, suffix_length);
  float* suffix_area = embeddings.data() + audio * width;
  // This is a hit only when the suffix equals the last cached one, so an empty suffix never is.
  // The stored upper halves restore exact floats because embed output is already bfloat16: 0x3F80
  // becomes 0x3F800000, which is 1.0.
  if (!suffix_tokens.empty() && std::equal(suffix.begin(), suffix.end(), suffix_tokens.begin(), suffix_tokens.end())) {
    for (std::size_t i = 0; i < suffix_embeddings.size(); ++i) {
      const std::uint32_t bits = std::uint32_t{suffix_embeddings[i]} << 16;
      std::memcpy(suffix_area + i, &bits, 4);
    }
  } else {
    suffix_tokens.clear();
    // Cleared before embedding, so a throw leaves no stale cache behind.
    suffix_embeddings.clear();
    table->embed(suffix, suffix_area);
    if (suffix.size() <= kSuffixCacheLimit) {
      suffix_embeddings.resize(suffix.size() * width);
      for (std::size_t i = 0; i < suffix_embeddings.size(); ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, suffix_area + i, 4);
        suffix_embeddings[i] = static_cast<std::uint16_t>(bits >> 16);
      }
      suffix_tokens.assign(suffix.begin(), suffix.end());
    }
  }
  const float* last = decoder->decode(embeddings.data(), audio + suffix_length);
  check_cancel(cancel);

  result.tokens.reserve(options.max_new_tokens);
  // Stays empty at temperature 0, where select_token never draws.
  UniformSource uniform;
  if (options.temperature > 0.0F) {
    uniform = make_uniform_source();
    if (cancel != nullptr) {
      // Checks cancellation on each draw, one per vocabulary id, so a cancel is noticed in the
      // middle of a sampled selection.
      uniform = [inner = std::move(uniform), cancel]() {
        check_cancel(cancel);
        return inner();
      };
    }
  }
  check_cancel(cancel);
  while (result.tokens.size() < options.max_new_tokens) {
    check_cancel(cancel);
    const std::int32_t token = select_token(last, result.tokens, options, uniform, {logits.data(), seen.data()});
    check_cancel(cancel);
    result.tokens.push_back(token);
    check_cancel(cancel);
    if (token == kEndToken) {
      result.status = 0;
      break;
    }
    // Stops before embedding the last allowed token, whose logits would never be used; this is why
    // the budget check counts max_new_tokens - 1.
    if (result.tokens.size() == options.max_new_tokens) break;
    // The chosen id is embedded into the decoder's scratch and decoded as a single step, which
    // gives the next logits.
    table->embed(std::span<const std::int32_t>(&token, 1), decoder->scratch());
    last = decoder->decode(decoder->scratch(), 1);
    check_cancel(cancel);
  }
  result.text = transcript_text(tokenizer->id_bytes(), result.tokens, tokenizer->token_budget());
  return result;
}

Transcriber::Transcriber(const ModelPaths& paths, bool large_model, std::size_t max_samples,
                         std::size_t max_decoder_tokens, TranscriberConfig config)
    : calls_(std::make_unique<std::mutex>()) {
  if (large_model) throw std::invalid_argument("the 1.7B ear has no converted Mac weights on Windows");
  impl_ = std::make_unique<Impl>(paths, max_samples, max_decoder_tokens, config);
  // True only when TF32 was asked off and the environment variable now reads "0".
  impl_->tf32_off = config.disable_tf32 && env_value("NVIDIA_TF32_OVERRIDE") == "0";
  impl_->gate = config.gpu_gate;
  // Runs one greedy two-token call on up to 16000 samples of silence. It then drops the saved
  // prefix and clears the suffix cache, so the first real call starts without cached state.
  if (config.warm_up) {
    QwenTranscriptionOptions warm;
    warm.max_new_tokens = 2;
    warm.repetition_penalty = 1.05F;
    warm.no_repeat_ngram_size = 0;
    warm.temperature = 0.0F;
    warm.context.clear();
    warm.language = std::string("en");
    const std::vector<float> silence(std::min<std::size_t>(max_samples, 16000), 0.0F);
    impl_->transcribe(silence, warm, nullptr);
    impl_->decoder->drop_prefix();
    impl_->suffix_tokens.clear();
    impl_->suffix_embeddings.clear();
  }
}

Transcriber::~Transcriber() = default;
Transcriber::Transcriber(Transcriber&&) noexcept = default;
Transcriber& Transcriber::operator=(Transcriber&&) noexcept = default;

QwenTranscription Transcriber::transcribe(std::span<const float> pcm, const QwenTranscriptionOptions& options,
                                          const std::atomic<bool>* cancel, QwenTranscriptionProfile* profile) {
  // profile is accepted but left untouched.
  static_cast<void>(profile);
  return impl_->transcribe(pcm, options, cancel);
}

const std::string& Transcriber::device_name() const { return impl_->device_name; }
const std::string& Transcriber::kv_type_name() const { return impl_->decoder->kv_type_name(); }
bool Transcriber::tf32_off() const { return impl_->tf32_off; }

TranscriberCaches Transcriber::caches() const {
  return {impl_->decoder->saved_prefix_length(), impl_->decoder->prefix_hits(), impl_->suffix_tokens.size(),
          impl_->decoder->active_length()};
}

std::function<QwenTranscription(const QwenJob&, const std::atomic<bool>*)> decode_with(Transcriber& transcriber) {
  // Captures the transcriber by reference, so it must outlive the returned function.
  return [&transcriber](const QwenJob& job, const std::atomic<bool>* cancel) {
    // Held for the whole call, before the GPU turn: two callers never share the engine's buffers.
    const std::lock_guard<std::mutex> one_at_a_time(*transcriber.calls_);
    return transcriber.transcribe(std::span<const float>(job.audio.data(), job.audio.size()), job.options, cancel);
  };
}

}  // namespace pimlet::ear
