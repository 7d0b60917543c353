/*
 * Builds the speech engine from the model folder and encodes voice prompts into embeddings. The
 * constructor seeds the noise generator, loads the tokenizer and splits a thread budget. It then
 * picks the most capable model variants whose files exist, opens each session with options for its
 * role, and wraps the main and decoder models in stateful runners. Voice embeddings are encoded
 * once per name and kept in memory. They are also cached on disk under the voices folder and
 * reused while the cache file is at least as new as the sample.
 */
#include "speech/engine/pocket_tts.h"

#include <sentencepiece_processor.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "speech/engine/model_files.h"
#include "speech/engine/noise.h"
#include "speech/engine/session_options.h"
#include "speech/engine/voice_audio.h"
#include "speech/engine/voice_embedding_file.h"
#include "speech/ops/pocket_ops.h"

namespace pimlet::pocket_tts {
namespace {

struct ThreadBudget {
  int base, decoder, full, autoregressive;
};

// With 8 hardware threads and no overrides this gives base 4, decoder 2, full 4 and autoregressive
// 2. With 4 threads, base is 5 / 2 = 2, decoder 1 and autoregressive 1. A reported count of 0 is
// treated like any count below 6.
ThreadBudget thread_budget(const Config& c) {
  ThreadBudget b{};
  const int n = static_cast<int>(std::thread::hardware_concurrency());
  b.base = c.intra_threads != 0 ? c.intra_threads : (n < 6 ? 5 : n) / 2;
  b.decoder = c.decoder_threads >= 1 ? c.decoder_threads : (b.base < 4 ? 1 : b.base / 2);
  b.full = c.full_threads >= 1 ? c.full_threads : b.base;
  b.autoregressive = c.ar_threads >= 1 ? c.ar_threads : (b.base - b.decoder < 2 ? 1 : b.base - b.decoder);
  return b;
}

// A null value, as getenv returns for an unset variable, never matches.
bool is_exactly(const char* value, const char* wanted) { return value != nullptr && std::strcmp(value, wanted) == 0; }

}  // namespace

void make_directories(std::string_view path) { make_folders(path); }

// Seconds since the epoch of the file's last write, or 0 when it cannot be read; encode_voice
// treats 0 from the cache file as no usable cache.
std::int64_t file_seconds(const std::string& path) {
  std::error_code error;
  const auto time = std::filesystem::last_write_time(path, error);
  if (error) return 0;
  const auto system = std::chrono::file_clock::to_sys(time);
  return std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count();
}

// Folder "v", name "a/b/alice.wav" and extension "emb" give "v/.cache/alice.emb". Only the last
// dot is cut, so "x.y.wav" keeps "x.y".
std::string cache_file_path(const std::string& folder, const std::string& name, const std::string& extension) {
  const std::size_t slash = name.find_last_of("/\\");
  std::string stem = slash == std::string::npos ? name : name.substr(slash + 1);
  const std::size_t dot = stem.rfind('.');
  if (dot != std::string::npos) stem.resize(dot);
  return folder + "/.cache/" + stem + "." + extension;
}

PocketTTS::PocketTTS(const Config& config) : config_(config) {
  // Seeded from the clock so unseeded requests differ; a request that carries a seed reseeds in
  // Engine::validate.
  seed_noise(static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  tokenizer_ = load_text_tokenizer(config_.tokenizer_path);
  const ThreadBudget budget = thread_budget(config_);
  Ort::Env& env = ort_environment();
  const std::string dir = config_.models_dir + "/";
  const std::string suffix = config_.precision == "int8" ? "_int8" : "";

  // The most capable variants whose files are present.
  std::string main_file = "flow_lm_main" + suffix + ".onnx";
  bool attention = false, main_delta = false;
  // Checked in this order and the first present file wins. When none is found, the plain main
  // model is kept and a separate flow model is opened below.
  for (const char* variant : {"_delta_attn_flow", "_delta_attn", "_delta_flow", "_delta"}) {
    const std::string file = std::string("flow_lm_main") + variant + suffix + ".onnx";
    if (file_exists(dir + file)) {
      main_file = file;
      fused_flow_ = std::strstr(variant, "_flow") != nullptr;
      attention = std::strstr(variant, "_attn") != nullptr;
      main_delta = true;
      break;
    }
  }
  std::string decoder_stem;
  // Setting PIMLET_POCKET_DECODER to exactly "0" skips the convtr decoder. The choice then falls
  // to the attn decoder, then the plain delta decoder, then the non-delta one.
  if (!is_exactly(std::getenv("PIMLET_POCKET_DECODER"), "0") &&
      file_exists(dir + "mimi_decoder_delta_convtr" + suffix + ".onnx")) {
    decoder_stem = "mimi_decoder_delta_convtr";
  } else if (file_exists(dir + "mimi_decoder_delta_attn" + suffix + ".onnx")) {
    decoder_stem = "mimi_decoder_delta_attn";
  }
  const bool plain_delta = file_exists(dir + "mimi_decoder_delta" + suffix + ".onnx");
  if (decoder_stem.empty() && plain_delta) decoder_stem = "mimi_decoder_delta";
  const bool decoder_delta = !decoder_stem.empty();
  if (decoder_stem.empty()) decoder_stem = "mimi_decoder";

  {
    Ort::SessionOptions options{nullptr};
    make_encoder_session_options(config_, options, budget.full, "mimi_encoder");
    mimi_encoder_ = create_model_session(env, dir + "mimi_encoder.onnx", options, "mimi_encoder");
  }
  {
    auto options = make_session_options(config_, budget.full, "text_conditioner");
    text_conditioner_ = create_model_session(env, dir + "text_conditioner.onnx", options, "text_conditioner");
  }
  if (config_.soura) {
    // Inserts before the trailing ".onnx" (5 characters), so "flow_lm_main_delta.onnx" becomes
    // "flow_lm_main_delta_soura.onnx".
    main_file.insert(main_file.size() - 5, "_soura");
    const std::string path = dir + "soura_vectors.npy";
    // The vectors must load as exactly 6 by 1024 finite floats, or construction fails.
    bool valid = read_npy(path, soura_vectors_) && soura_vectors_.shape == std::vector<std::int64_t>{6, 1024} &&
                 soura_vectors_.data.size() == 6144;
    for (const float v : soura_vectors_.data) valid = valid && std::isfinite(v);
    if (!valid) throw std::runtime_error("Missing or invalid Soura vectors; run tools/make_soura_onnx");
  }
  {
    const std::string name =
        std::string(fused_flow_ ? (attention ? "flow_lm_main_delta_attn_flow" : "flow_lm_main_delta_flow")
                                : (attention    ? "flow_lm_main_delta_attn"
                                   : main_delta ? "flow_lm_main_delta"
                                                : "flow_lm_main")) +
        suffix;
    auto options = make_session_options(config_, budget.autoregressive, name);
    register_pocket_ops(options);
    flow_lm_main_ = create_model_session(env, dir + main_file, options, name);
  }
  if (!fused_flow_) {
    auto options = make_session_options(config_, budget.autoregressive, "flow_lm_flow" + suffix);
    flow_lm_flow_ =
        create_model_session(env, dir + "flow_lm_flow" + suffix + ".onnx", options, "flow_lm_flow" + suffix);
  }
  {
    auto options = make_session_options(config_, budget.decoder, decoder_stem + suffix);
    register_pocket_ops(options);
    mimi_decoder_ = create_model_session(env, dir + decoder_stem + suffix + ".onnx", options, decoder_stem + suffix);
  }
  main_runner_ = std::make_unique<StatefulSession>(*flow_lm_main_, main_delta, false);
  if (config_.soura) main_runner_->bind_external_input(soura_shift_.data());
  decoder_runner_ = std::make_unique<StatefulSession>(*mimi_decoder_, decoder_delta, true);

  // A missing BOS file is allowed, but a present one must have shape [1, N, 1024].
  if (read_npy(dir + "bos_before_voice.npy", bos_before_voice_)) {
    const auto& s = bos_before_voice_.shape;
    if (s.size() != 3 || s[0] != 1 || s[2] != 1024) throw std::runtime_error("Unexpected bos_before_voice.npy shape");
  }
  flow_dt_ = 1.0f / static_cast<float>(config_.flow_steps);
  // Step i spans [i/n, (i+1)/n]; with 4 steps the schedule is (0, 0.25), (0.25, 0.5), (0.5, 0.75),
  // (0.75, 1).
  for (std::int32_t i = 0; i < config_.flow_steps; ++i) {
    const float s = static_cast<float>(i) / static_cast<float>(config_.flow_steps);
    flow_schedule_.emplace_back(s, s + flow_dt_);
  }

  if (config_.print_info) {
    std::string names;
    for (const auto& p : list_execution_providers()) names += (names.empty() ? "" : ", ") + p;
    std::printf(
        "\n========== ONNX RUNTIME INFO ==========\n  ORT Version: %s\n  Thread budget: %d (AR: %d, decoder: %d, "
        "full: %d)\n  Execution Providers: %s\n================================\n",
        Ort::GetVersionString().c_str(), budget.base, budget.autoregressive, budget.decoder, budget.full,
        names.c_str());
    std::fputs("\n========== MODEL INFO ==========\n", stderr);
    print_model_info(*flow_lm_main_);
    print_model_info(*mimi_decoder_);
    std::fputs("================================\n", stderr);
  }
}

PocketTTS::~PocketTTS() = default;

std::string PocketTTS::voice_path(const std::string& name) const {
  if (!name.empty() && name[0] == '/') return name;
  return config_.voices_dir + "/" + name;
}

const Tensor& PocketTTS::voice_embedding(const std::string& name) {
  // Both fields are set before the lookup, so a memory hit reports no fresh encoding, while a miss
  // leaves the flag to encode_voice.
  current_voice_ = name;
  fresh_encoding_ = false;
  if (const auto found = voice_embeddings_.find(name); found != voice_embeddings_.end()) return found->second;
  Tensor embedding = encode_voice(voice_path(name));
  return voice_embeddings_.emplace(name, std::move(embedding)).first->second;
}

bool PocketTTS::has_bos(const Tensor& e) const {
  const auto& b = bos_before_voice_;
  if (b.shape.empty()) return true;
  if (e.shape.size() != 3 || e.shape[0] != b.shape[0] || e.shape[2] != b.shape[2] || e.shape[1] < b.shape[1] ||
      e.data.size() < b.data.size()) {
    return false;
  }
  for (std::size_t i = 0; i < b.data.size(); ++i) {
    // Compares the first b.data.size() values of e, which are its leading rows since dimensions 0
    // and 2 agree. Written as !(a == b) so that a NaN on either side counts as a mismatch.
    if (!(e.data[i] == b.data[i])) return false;
  }
  return true;
}

Tensor PocketTTS::prepend_bos(const Tensor& e) const {
  const auto& b = bos_before_voice_;
  if (b.shape.empty()) return e;
  if (e.shape.size() != 3 || e.shape[0] != b.shape[0] || e.shape[2] != b.shape[2]) {
    throw std::runtime_error("Voice embedding shape is incompatible with bos_before_voice.npy");
  }
  if (has_bos(e)) return e;
  // Joins along axis 1, so a [1, 2, 1024] table and a [1, 50, 1024] embedding give [1, 52, 1024].
  return concat({&b, &e}, 1);
}

Tensor PocketTTS::encode_voice(const std::string& path) {
  fresh_encoding_ = false;
  const std::string emb = cache_file_path(config_.voices_dir, path, "emb");
  const std::int64_t sample_time = file_seconds(path), cache_time = file_seconds(emb);
  // The disk cache is used only when its time is valid and no older than the sample's. An
  // unreadable sample time is 0, so any readable cache is then accepted. A cached embedding
  // without the BOS prefix is ignored and the voice is encoded again.
  if (cache_time > 0 && cache_time >= sample_time) {
    if (auto cached = read_embedding_file(emb); cached && has_bos(*cached)) return std::move(*cached);
  }
  AudioData audio = load_audio(path);
  if (audio.samples.size() > kLongestPrompt) audio.samples.resize(kLongestPrompt);

  const std::int64_t shape[3] = {1, 1, static_cast<std::int64_t>(audio.samples.size())};
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<Ort::Value> inputs;
  // The tensor wraps the buffer of audio.samples without copying it, so `audio` must outlive the
  // run below.
  inputs.push_back(Ort::Value::CreateTensor<float>(memory, audio.samples.data(), audio.samples.size(), shape, 3));
  const auto outputs = mimi_encoder_->run(inputs);
  if (outputs.empty()) throw std::runtime_error("Unexpected voice encoder output");
  const auto info = outputs[0].GetTensorTypeAndShapeInfo();
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
    throw std::runtime_error("Unexpected voice encoder output");
  const float* values = outputs[0].GetTensorData<float>();
  Tensor latents(info.GetShape(), std::vector<float>(values, values + info.GetElementCount()));
  while (latents.shape.size() > 3 && latents.shape[0] == 1) latents = latents.squeeze(0);
  // Ranks 0 and 1, and ranks above 3 that do not start with 1, have no reading as [1, T, D].
  if (latents.shape.size() < 2 || latents.shape.size() > 3) throw std::runtime_error("Unexpected voice encoder output");
  // A [T, D] output is read as [1, T, D]; [1, 1, 1, 40, 1024] squeezes to [1, 40, 1024] and then
  // stops at rank 3.
  if (latents.shape.size() == 2) latents.shape.insert(latents.shape.begin(), 1);
  Tensor embedding = prepend_bos(latents);
  // Set before the cache write, so the flag holds even when the write fails.
  fresh_encoding_ = true;
  const std::size_t slash = emb.rfind('/');
  if (slash != std::string::npos) make_directories(std::string_view(emb).substr(0, slash));
  (void)write_embedding_file(emb, embedding);  // a cache that cannot be written is skipped
  return embedding;
}

}  // namespace pimlet::pocket_tts
