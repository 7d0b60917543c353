/*
 * Prepares a generation run and then steps it one frame at a time. condition chooses how the main
 * model's states receive the voice. It reuses the in-memory snapshot when the embedding's
 * fingerprint matches; otherwise it loads a kv cache file that is newer than its sources;
 * otherwise it runs a full pass over the embedding, keeps the snapshot and writes it back. On
 * every path the text tokens go through the text conditioner and then through one conditioning
 * pass. next_latent then yields one 32-value latent per call, from the fused flow output or by
 * stepping the separate flow model, and stops a set number of frames after end of speech.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "speech/engine/generation_context.h"
#include "speech/engine/kv_file.h"
#include "speech/engine/model_session.h"
#include "speech/engine/noise.h"
#include "speech/engine/pocket_tts.h"
#include "speech/engine/stateful_session.h"

namespace pimlet::pocket_tts {
namespace {

constexpr std::size_t kLatentSize = 32;

// Wraps existing memory as a tensor without copying it, so the buffer must stay alive until the
// run that reads it returns. The const_cast exists only because the API takes a non-const pointer.
Ort::Value float_value(const OrtMemoryInfo* memory, const float* data, std::size_t count,
                       const std::vector<std::int64_t>& shape) {
  return Ort::Value::CreateTensor<float>(memory, const_cast<float*>(data), count, shape.data(), shape.size());
}

}  // namespace

GenerationContext::GenerationContext(PocketTTS& tts, std::int32_t limit, std::int32_t after_eos)
    : engine(&tts),
      max_frames(limit),
      frames_after_eos(after_eos),
      noise_deviation(std::sqrt(tts.config().temperature)),
      memory(Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault)),
      main_runner(tts.main_runner()),
      latent(kLatentSize, 0.0f),
      previous_latent(kLatentSize, std::numeric_limits<float>::quiet_NaN()),
      fused_input(kLatentSize, 0.0f) {}

void GenerationContext::run_text_conditioner(const Int64Tensor& tokens) {
  std::vector<Ort::Value> inputs;
  inputs.push_back(Ort::Value::CreateTensor<std::int64_t>(memory, const_cast<std::int64_t*>(tokens.data.data()),
                                                          tokens.data.size(), tokens.shape.data(),
                                                          tokens.shape.size()));
  auto outputs = engine->text_conditioner()->run(inputs);
  if (outputs.empty()) throw std::runtime_error("Unexpected text conditioner output");
  const auto info = outputs[0].GetTensorTypeAndShapeInfo();
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    throw std::runtime_error("Unexpected text conditioner output");
  }
  text_shape = info.GetShape();
  const float* values = outputs[0].GetTensorData<float>();
  text_embeddings.assign(values, values + info.GetElementCount());
  // A two-dimensional output gets a leading dimension of 1, so the conditioning pass always
  // receives a three-dimensional shape.
  if (text_shape.size() == 2) text_shape.insert(text_shape.begin(), 1);
}

void GenerationContext::conditioning_pass(const float* values, std::size_t count,
                                          const std::vector<std::int64_t>& shape) {
  static const float kNothing = 0.0f;
  std::vector<Ort::Value> inputs;
  // The first input is an empty latent sequence of shape {1, 0, 32}, so this pass feeds only the
  // conditioning values. kNothing merely supplies a valid pointer for zero elements.
  inputs.push_back(float_value(memory, &kNothing, 0, {1, 0, 32}));
  inputs.push_back(float_value(memory, values, count, shape));
  if (engine->fused_flow()) inputs.push_back(float_value(memory, fused_input.data(), fused_input.size(), {1, 32}));
  (void)main_runner->run(inputs);
}

GenerationContext GenerationContext::from_snapshot(PocketTTS& tts, const VoiceSnapshot& snapshot,
                                                   const Int64Tensor& tokens, std::int32_t max_frames,
                                                   std::int32_t frames_after_eos) {
  GenerationContext context(tts, max_frames, frames_after_eos);
  context.run_text_conditioner(tokens);
  // The voice states are restored before the text pass, so the text is conditioned on top of the
  // voice.
  context.main_runner->states().restore(snapshot);
  context.conditioning_pass(context.text_embeddings.data(), context.text_embeddings.size(), context.text_shape);
  return context;
}

GenerationContext GenerationContext::from_embedding(PocketTTS& tts, const Tensor& embedding, const Int64Tensor& tokens,
                                                    std::int32_t max_frames, std::int32_t frames_after_eos,
                                                    VoiceSnapshot* snapshot) {
  GenerationContext context(tts, max_frames, frames_after_eos);
  // A fresh voice pass starts from zeros, not from whatever the last sentence left behind.
  context.main_runner->rebuild_states();
  context.run_text_conditioner(tokens);
  context.conditioning_pass(embedding.data.data(), embedding.data.size(), embedding.shape);
  // The snapshot is taken between the voice pass and the text pass, so it holds only the voice and
  // can be restored under any later text.
  if (snapshot != nullptr) *snapshot = context.main_runner->states().snapshot();
  context.conditioning_pass(context.text_embeddings.data(), context.text_embeddings.size(), context.text_shape);
  return context;
}

bool GenerationContext::next_latent(float* out) {
  const bool fused = engine->fused_flow();
  if (fused) {
    // Fused flow: fresh noise is the third input, and the model returns the finished latent as its
    // third output.
    for (float& v : latent) v = normal_noise(0.0f, noise_deviation);
  }
  static const float kNothing = 0.0f;
  std::vector<Ort::Value> inputs;
  inputs.push_back(float_value(memory, previous_latent.data(), kLatentSize, {1, 1, 32}));
  // An empty {1, 0, 1024} conditioning input means this step feeds only the previous latent.
  inputs.push_back(float_value(memory, &kNothing, 0, {1, 0, 1024}));
  if (fused) inputs.push_back(float_value(memory, latent.data(), kLatentSize, {1, 32}));
  auto outputs = main_runner->run(inputs);
  if (outputs.size() < (fused ? 3u : 2u)) throw std::runtime_error("Unexpected flow model output");
  first_frame = false;

  const auto hidden_info = outputs[0].GetTensorTypeAndShapeInfo();
  hidden_shape = hidden_info.GetShape();
  hidden_count = 1;
  // Only dimensions of 2 or more are multiplied in, so {1, 1, 1024} gives 1024.
  for (const std::int64_t d : hidden_shape) hidden_count *= d < 2 ? 1 : static_cast<std::uint64_t>(d);
  const auto eos_info = outputs[1].GetTensorTypeAndShapeInfo();
  if (eos_info.GetElementCount() < 1 || eos_info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    throw std::runtime_error("Unexpected flow model output");
  }
  const float logit = outputs[1].GetTensorData<float>()[0];
  // The frame index is recorded only the first time the logit exceeds eos_threshold.
  if (!eos_seen && logit > engine->config().eos_threshold) {
    eos_seen = true;
    eos_frame = frames;
  }
  // Counting from the end-of-speech frame, frames_after_eos latents are still returned. With 3,
  // the end-of-speech frame and the two after it come out, and the fourth call sets done and
  // returns false. With 0, the end-of-speech frame itself returns false.
  if (eos_seen) {
    if (frames_since_eos >= frames_after_eos) {
      done = true;
      return false;
    }
    ++frames_since_eos;
  }

  if (fused) {
    const auto info = outputs[2].GetTensorTypeAndShapeInfo();
    if (info.GetElementCount() < kLatentSize) throw std::runtime_error("Unexpected flow model output");
    std::memcpy(latent.data(), outputs[2].GetTensorData<float>(), kLatentSize * sizeof(float));
  } else {
    hidden.assign(outputs[0].GetTensorData<float>(), outputs[0].GetTensorData<float>() + hidden_info.GetElementCount());
    for (float& v : latent) v = normal_noise(0.0f, noise_deviation);
    const std::vector<std::int64_t> one{1, 1};
    // Unfused flow: each (s, t) pair of the schedule runs the flow model once and adds velocity
    // times flow_dt to the latent. flow_s and flow_t are members because the input tensors point
    // at them.
    for (const auto& [s, t] : engine->flow_schedule()) {
      flow_s = s;
      flow_t = t;
      std::vector<Ort::Value> flow_inputs;
      flow_inputs.push_back(float_value(memory, hidden.data(), hidden.size(), hidden_shape));
      flow_inputs.push_back(float_value(memory, &flow_s, 1, one));
      flow_inputs.push_back(float_value(memory, &flow_t, 1, one));
      flow_inputs.push_back(float_value(memory, latent.data(), kLatentSize, {1, 32}));
      auto flow = engine->flow_lm_flow()->run(flow_inputs);
      if (flow.empty() || flow[0].GetTensorTypeAndShapeInfo().GetElementCount() < kLatentSize) {
        throw std::runtime_error("Unexpected flow model output");
      }
      const float* velocity = flow[0].GetTensorData<float>();
      for (std::size_t i = 0; i < kLatentSize; ++i) latent[i] += velocity[i] * engine->flow_dt();
    }
  }
  // The new latent is kept as the previous latent for the next call.
  previous_latent = latent;
  std::memcpy(out, latent.data(), kLatentSize * sizeof(float));
  ++frames;
  return true;
}

// Hashes the shape and at most 64 evenly spaced values, taken as raw bits, using the 64-bit FNV
// offset basis and prime over whole values. For n = 1000 the indices are k * 999 / 63: 0, 15, 31,
// and so on up to 999. Values that are not sampled do not affect the fingerprint.
std::uint64_t PocketTTS::voice_fingerprint(const Tensor& e) {
  constexpr std::uint64_t kPrime = 0x100000001B3ull;
  std::uint64_t h = 0xCBF29CE484222325ull;
  for (const std::int64_t d : e.shape) h = (h ^ static_cast<std::uint64_t>(d)) * kPrime;
  const std::size_t n = e.data.size();
  if (n == 0) return h;
  const std::size_t s = n < 64 ? n : 64;
  for (std::size_t k = 0; k < s; ++k) {
    const std::size_t index = s == 1 ? 0 : k * (n - 1) / (s - 1);
    std::uint32_t bits = 0;
    std::memcpy(&bits, &e.data[index], sizeof(bits));
    h = (h ^ bits) * kPrime;
  }
  return h;
}

GenerationContext PocketTTS::condition(const Tensor& embedding, const Int64Tensor& tokens, std::int32_t max_frames,
                                       std::int32_t frames_after_eos) {
  const std::uint64_t fingerprint = voice_fingerprint(embedding);
  // Fast path: the same embedding as last time restores the snapshot held in memory.
  if (voice_snapshot_ && snapshot_fingerprint_ == fingerprint) {
    return GenerationContext::from_snapshot(*this, *voice_snapshot_, tokens, max_frames, frames_after_eos);
  }
  const std::string kv = cache_file_path(config_.voices_dir, current_voice_, "kv");
  // fresh_encoding_ forces the embedding pass even when a kv file exists, and with no current
  // voice there are no cache files to consult.
  if (!current_voice_.empty() && !fresh_encoding_) {
    const std::string emb = cache_file_path(config_.voices_dir, current_voice_, "emb");
    const std::int64_t kv_time = file_seconds(kv), sample_time = file_seconds(voice_path(current_voice_));
    const std::int64_t emb_time = file_seconds(emb);
    // The kv file is used only when its time is positive, not older than the voice sample and, if
    // the emb time is nonzero, not older than that either. With kv 100, sample 90 and emb 0 it
    // qualifies; with emb 120 it does not.
    const bool candidate = kv_time > 0 && kv_time >= sample_time && (emb_time == 0 || kv_time >= emb_time);
    std::vector<std::uint8_t> blob;
    // A blob that does not fit the model's states is as stale as an old file.
    if (candidate && read_kv_file(kv, blob) && main_runner_->states().load(blob)) {
      // The loaded states are snapshotted and fingerprinted, so later sentences in this voice take
      // the fast path without reading the file again.
      voice_snapshot_ = std::make_unique<VoiceSnapshot>(main_runner_->states().snapshot());
      snapshot_fingerprint_ = fingerprint;
      return GenerationContext::from_snapshot(*this, *voice_snapshot_, tokens, max_frames, frames_after_eos);
    }
  }
  auto snapshot = std::make_unique<VoiceSnapshot>();
  GenerationContext context =
      GenerationContext::from_embedding(*this, embedding, tokens, max_frames, frames_after_eos, snapshot.get());
  voice_snapshot_ = std::move(snapshot);
  snapshot_fingerprint_ = fingerprint;
  // The write's result is ignored; if it fails, the in-memory snapshot still serves this engine.
  if (!current_voice_.empty()) (void)write_kv_file(main_runner_->states().serialize(*voice_snapshot_), kv);
  return context;
}

}  // namespace pimlet::pocket_tts
