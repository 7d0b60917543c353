// The ear end to end on the set-up's random-weight models of the real sizes (models folder:
// $PIMLET_TEST_MODELS, else ~/.cache/pimlet/models): transcribe on 5 s and 30 s of espeak-ng speech
// with 4 threads and 8 new tokens, with the real-time factor of each stage ("rtf_*": seconds of work
// per second of audio). In the same run, the peers: the encoder graph computed plainly on a ggml CPU
// back end (no scheduler; "encoder_vs_plain" = plain time / scheduled time), and one token step
// against a direct llama_decode loop of token ids on the same GGUF ("step_vs_llama").
#include <benchmark/benchmark.h>
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <llama.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ear/engine/audio_encoder.h"
#include "ear/engine/ear_backends.h"
#include "ear/engine/mel_front_end.h"
#include "ear/engine/text_decoder.h"
#include "ear/engine/token_table.h"
#include "ear/engine/transcriber.h"

namespace pimlet {
namespace {

using Clock = std::chrono::steady_clock;

std::string models() {
  if (const char* dir = std::getenv("PIMLET_TEST_MODELS"); dir != nullptr && *dir != '\0') return dir;
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.cache/pimlet/models";
}

// The 16-bit samples of the "data" chunk of a set-up WAV.
std::vector<float> read_wav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    std::uint32_t size;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (bytes.compare(at, 4, "data") == 0) {
      for (std::size_t i = 0; i + 1 < size && at + 8 + i + 1 < bytes.size(); i += 2) {
        std::int16_t v;
        std::memcpy(&v, bytes.data() + at + 8 + i, 2);
        samples.push_back(static_cast<float>(v) / 32768.0F);
      }
      break;
    }
    at += 8 + size + (size & 1);
  }
  return samples;
}

// The three spoken sentences over and over, cut to `seconds`.
std::vector<float> speech(double seconds) {
  std::vector<float> clips;
  for (int i = 1; i <= 3; ++i) {
    const auto clip = read_wav(models() + "/speech-en-" + std::to_string(i) + ".wav");
    clips.insert(clips.end(), clip.begin(), clip.end());
  }
  std::vector<float> out;
  const auto n = static_cast<std::size_t>(seconds * 16000);
  while (!clips.empty() && out.size() < n) out.insert(out.end(), clips.begin(), clips.end());
  out.resize(n);
  return out;
}

ear::ModelPaths paths() {
  const std::string dir = models() + "/ear";
  return {dir, dir + "/decoder.gguf", dir + "/encoder.gguf"};
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void BM_Transcribe(benchmark::State& state) {
  const double seconds = static_cast<double>(state.range(0));
  const auto audio = speech(seconds);
  ear::TranscriberConfig config;
  config.device = "cpu";
  config.threads = 4;
  ear::Transcriber transcriber(paths(), false, 480320, 1024, config);
  QwenTranscriptionOptions options;
  options.max_new_tokens = 8;
  for (auto _ : state) benchmark::DoNotOptimize(transcriber.transcribe(audio, options).tokens.data());

  // The stages one by one on the same audio, each timed on its second run.
  ear::MelFrontEnd front_end(480320);
  front_end.compute(audio.data(), audio.size());
  auto start = Clock::now();
  const auto features = front_end.compute(audio.data(), audio.size());
  const double features_s = seconds_since(start);
  auto encoder = ear::AudioEncoder::load(paths().encoder, nullptr, 3002, 4, ear::ConvMode::standard);
  std::vector<float> embeddings(ear::audio_token_count(features.frames) * 1024);
  encoder->encode(features.data, features.frames, embeddings.data());
  start = Clock::now();
  encoder->encode(features.data, features.frames, embeddings.data());
  const double encoder_s = seconds_since(start);
  start = Clock::now();
  transcriber.transcribe(audio, options);
  const double total_s = seconds_since(start);
  state.counters["rtf_features"] = features_s / seconds;
  state.counters["rtf_encoder"] = encoder_s / seconds;
  state.counters["rtf_decoder"] = std::max(0.0, total_s - features_s - encoder_s) / seconds;
  state.counters["rtf_total"] = total_s / seconds;
}
BENCHMARK(BM_Transcribe)->Arg(5)->Arg(30)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_EncoderAgainstPlainGraph(benchmark::State& state) {
  const std::uint64_t frames = 3000;
  auto encoder = ear::AudioEncoder::load(paths().encoder, nullptr, frames, 4, ear::ConvMode::standard);
  std::vector<float> features(128 * frames, -0.5F);
  std::vector<float> out(ear::audio_token_count(frames) * 1024);
  for (auto _ : state) encoder->encode(features.data(), frames, out.data());
  double scheduled = 1e30;
  Clock::time_point start;
  for (int run = 0; run < 2; ++run) {
    start = Clock::now();
    encoder->encode(features.data(), frames, out.data());
    scheduled = std::min(scheduled, seconds_since(start));
  }

  // The same graph, allocated and computed directly on a CPU back end.
  ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  ear::set_backend_threads(cpu, 4);
  const ear::EncoderGraph graph = encoder->build_graph(frames);
  ggml_gallocr_t allocator = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
  ggml_gallocr_alloc_graph(allocator, graph.graph);
  std::vector<float> zeros(ggml_nelements(graph.features), 0.0F);
  ggml_backend_tensor_set(graph.features, zeros.data(), 0, ggml_nbytes(graph.features));
  ggml_backend_tensor_set(graph.positions, encoder->positional_table().data(), 0, ggml_nbytes(graph.positions));
  if (graph.mask != nullptr) {
    std::vector<float> mask(ggml_nelements(graph.mask), 0.0F);
    ggml_backend_tensor_set(graph.mask, mask.data(), 0, ggml_nbytes(graph.mask));
  }
  ggml_backend_graph_compute(cpu, graph.graph);  // first run touches the buffers
  double plain = 1e30;
  for (int run = 0; run < 2; ++run) {
    start = Clock::now();
    ggml_backend_graph_compute(cpu, graph.graph);
    plain = std::min(plain, seconds_since(start));
  }
  ggml_gallocr_free(allocator);
  ggml_backend_free(cpu);
  state.counters["encoder_vs_plain"] = plain / scheduled;
}
BENCHMARK(BM_EncoderAgainstPlainGraph)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_TokenStepAgainstLlamaDecode(benchmark::State& state) {
  constexpr int kSteps = 64;
  const ear::TokenTable table(paths().decoder);
  ear::DecoderConfig config;
  config.path = paths().decoder;
  config.token_budget = 256;
  config.threads = 4;
  ear::TextDecoder decoder(config, table);
  const std::vector<std::int32_t> prefix = {151644, 8948, 198};
  for (auto _ : state) {
    decoder.restore_prefix(prefix);
    for (int i = 0; i < kSteps; ++i) {
      const std::int32_t token = 100 + i;
      table.embed(std::span<const std::int32_t>(&token, 1), decoder.scratch());
      benchmark::DoNotOptimize(decoder.decode(decoder.scratch(), 1));
    }
    decoder.release();
  }
  auto start = Clock::now();
  decoder.restore_prefix(prefix);
  for (int i = 0; i < kSteps; ++i) {
    const std::int32_t token = 100 + i;
    table.embed(std::span<const std::int32_t>(&token, 1), decoder.scratch());
    decoder.decode(decoder.scratch(), 1);
  }
  decoder.release();
  const double ours = seconds_since(start);

  // The peer: token ids straight into llama_decode, one at a time, on the same file.
  llama_model_params model_params = llama_model_default_params();
  model_params.n_gpu_layers = 0;
  llama_model* model = llama_model_load_from_file(config.path.c_str(), model_params);
  llama_context_params params = llama_context_default_params();
  params.n_ctx = 256;
  params.n_batch = 512;
  params.n_threads = params.n_threads_batch = 4;
  params.type_k = params.type_v = GGML_TYPE_BF16;
  params.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_ENABLED;
  llama_context* context = llama_init_from_model(model, params);
  std::vector<llama_token> ids(prefix.begin(), prefix.end());
  double peer = 1e30;
  for (int run = 0; run < 2; ++run) {  // the first run allocates
    llama_memory_seq_rm(llama_get_memory(context), 0, -1, -1);
    llama_decode(context, llama_batch_get_one(ids.data(), static_cast<std::int32_t>(ids.size())));
    start = Clock::now();
    for (int i = 0; i < kSteps; ++i) {
      llama_token token = 100 + i;
      llama_decode(context, llama_batch_get_one(&token, 1));
      benchmark::DoNotOptimize(llama_get_logits_ith(context, -1));
    }
    peer = std::min(peer, seconds_since(start));
  }
  llama_free(context);
  llama_model_free(model);
  state.counters["step_vs_llama"] = peer / ours;
}
BENCHMARK(BM_TokenStepAgainstLlamaDecode)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace pimlet
