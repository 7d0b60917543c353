// Time to first audio and real-time factor of a whole request through pocket::Engine::stream, against
// the same models driven by plain ONNX Runtime Run calls on one thread: the voice and text passes, the
// latent steps with their flow step up to the same frame count, and the decoder over blocks of 1 and
// then 15 frames, the states copied from outputs to inputs by hand. Runs on the set-up's tiny graphs,
// and on the real model set when "PIMLET_MODELS" holds pocket/models.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "speech/engine/config.h"
#include "speech/engine/ort_api.h"
#include "speech/engine/pocket_engine.h"
#include "speech/engine/pocket_tts.h"
#include "speech/engine/session_options.h"
#include "speech/engine/text_preparation.h"
#include "speech/engine/voice_audio.h"
#include "speech/ops/pocket_ops.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Both benchmarks synthesise this same text; the plain run splits it with split_sentences and
// handles each sentence in turn.
const char* const kText = "The quick brown fox jumps over the lazy dog. It was not amused at all.";

// Falls back to /tmp when HOME is unset, so the path is never built on a null pointer.
fs::path cache_models() {
  if (const char* m = std::getenv("PIMLET_TEST_MODELS"); m != nullptr && *m != '\0') return m;
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "/tmp") / ".cache" / "pimlet" / "models";
}

// Writes 3 s of mono 24 kHz IEEE-float audio: 72000 samples of 0.3*sin(0.05 i). The header fields
// are format 3, 1 channel, a byte rate of 24000*4 = 96000, a block align of 4 and 32 bits per
// sample. The RIFF size is 36 + 288000 data bytes. Every field is written in host byte order.
void write_wav(const fs::path& path) {
  std::vector<float> samples(24000 * 3);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(samples.size() * 4);
  f << "RIFF";
  u32(36 + bytes);
  f << "WAVEfmt ";
  u32(16), u16(3), u16(1), u32(24000), u32(96000), u16(4), u16(32);
  f << "data";
  u32(bytes);
  f.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

// The models and voices folders of one model set, made once per process.
struct ModelSet {
  // These are folder paths; when present is false, both benchmarks skip the set.
  std::string models, voices;
  bool present = false;
};

// The folder is wiped first because copy_file without overwrite options fails when the destination
// already exists. Each graph is copied under the file name paired with it in the map. The error
// code is passed to each copy so that no copy throws.
const ModelSet& tiny_set() {
  static const ModelSet set = [] {
    ModelSet s;
    const fs::path dir = fs::temp_directory_path() / "pimlet-pocket-stream-bench";
    fs::remove_all(dir);
    fs::create_directories(dir / "voices");
    const fs::path graphs = cache_models() / "speech-onnx-r5";
    const std::map<std::string, std::string> files = {{"encoder_rank3", "mimi_encoder.onnx"},
                                                      {"tts_text_conditioner", "text_conditioner.onnx"},
                                                      {"tts_main_eos5", "flow_lm_main_int8.onnx"},
                                                      {"tts_flow", "flow_lm_flow_int8.onnx"},
                                                      {"tts_decoder", "mimi_decoder_int8.onnx"}};
    std::error_code error;
    for (const auto& [from, to] : files) fs::copy_file(graphs / (from + ".onnx"), dir / to, error);
    fs::copy_file(cache_models() / "spm-tiny.model", dir / "tokenizer.model", error);
    write_wav(dir / "voices" / "a.wav");
    s.models = dir.string();
    s.voices = (dir / "voices").string();
    s.present = !error;
    return s;
  }();
  return set;
}

// The set is present only when tokenizer.model exists under PIMLET_MODELS/pocket/models. The
// models folder is used in place, and the test voice is written to a separate temporary folder;
// create_directories succeeds there even when the folder already exists.
const ModelSet& real_set() {
  static const ModelSet set = [] {
    ModelSet s;
    const char* root = std::getenv("PIMLET_MODELS");
    if (root == nullptr || !fs::exists(fs::path(root) / "pocket" / "models" / "tokenizer.model")) return s;
    const fs::path voices = fs::temp_directory_path() / "pimlet-pocket-stream-bench-voices";
    fs::create_directories(voices);
    write_wav(voices / "a.wav");
    s.models = (fs::path(root) / "pocket" / "models").string();
    s.voices = voices.string();
    s.present = true;
    return s;
  }();
  return set;
}

// first_audio is a sum over all iterations, divided here by the iteration count to give a mean in
// ms. rtf divides total wall time by total audio time, both summed over all iterations. For
// example, two runs of 0.5 s that each yield 3 s of audio give 1.0/6.0 = 0.167. rtf is 0 when no
// audio was produced.
void report(benchmark::State& state, double first_audio, double seconds, double audio_seconds) {
  const auto n = static_cast<double>(state.iterations());
  state.counters["first_audio_ms"] = 1000.0 * first_audio / n;
  state.counters["rtf"] = audio_seconds > 0 ? seconds / audio_seconds : 0.0;
}

// set is a function pointer, so the tiny and real captures share this body. The engine is built
// before the loop, so loading is never timed.
void BM_EngineStream(benchmark::State& state, const ModelSet& (*set)()) {
  const ModelSet& s = set();
  if (!s.present) {
    state.SkipWithError("model set not present");
    return;
  }
  pimlet::pocket::Engine engine({s.models, s.voices, false});
  pimlet::pocket::Engine::Request request;
  request.text = kText;
  request.voice = "a.wav";
  request.seed = 1;
  // The cancel flag is never raised, so every request runs to its end.
  std::atomic<bool> cancel{false};
  double first_audio = 0, seconds = 0, audio = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    bool first = true;
    // Only the first chunk of each request adds to first_audio. The consumer returns true for
    // every chunk.
    const pimlet::pocket::Engine::Consumer consumer = [&](std::span<const std::int16_t>) {
      if (first) first_audio += std::chrono::duration<double>(Clock::now() - start).count();
      first = false;
      return true;
    };
    const auto result = engine.stream(request, consumer, cancel);
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    // Samples are converted to seconds at 24000 per second.
    audio += static_cast<double>(result.samples) / 24000.0;
  }
  report(state, first_audio, seconds, audio);
}
BENCHMARK_CAPTURE(BM_EngineStream, tiny, &tiny_set)->Unit(benchmark::kMillisecond);
// The real set runs exactly three iterations instead of an iteration count chosen by the library.
BENCHMARK_CAPTURE(BM_EngineStream, real, &real_set)->Unit(benchmark::kMillisecond)->Iterations(3);

// A model run by hand: "state_" inputs fed from the previous run's "out_state_" outputs.
struct PlainModel {
  // Names are kept in session order. The state vectors list only "state_" inputs, in their input
  // order.
  Ort::Session session{nullptr};
  std::vector<std::string> inputs, outputs;
  std::vector<Ort::Value> states;  // in "state_" input order
  std::vector<std::vector<std::int64_t>> state_shapes;
  std::vector<ONNXTensorElementDataType> state_types;

  // For each "state_" input, the shape is recorded with dynamic (negative) dimensions set to 0, so
  // that reset builds empty tensors along those axes; for example, [1,-1,32] becomes [1,0,32]. The
  // states are created at the end of construction.
  PlainModel(const std::string& path, int threads, bool custom_ops) {
    auto options = pimlet::pocket_tts::make_session_options(pimlet::pocket_tts::Config{}, threads, path);
    if (custom_ops) pimlet::pocket_tts::register_pocket_ops(options);
    session = Ort::Session(pimlet::pocket_tts::ort_environment(), path.c_str(), options);
    Ort::AllocatorWithDefaultOptions allocator;
    for (std::size_t i = 0; i < session.GetInputCount(); ++i) {
      inputs.push_back(session.GetInputNameAllocated(i, allocator).get());
      if (inputs.back().rfind("state_", 0) == 0) {
        const Ort::TypeInfo type = session.GetInputTypeInfo(i);
        const auto info = type.GetTensorTypeAndShapeInfo();
        auto shape = info.GetShape();
        for (auto& d : shape) d = d < 0 ? 0 : d;
        state_shapes.push_back(shape);
        state_types.push_back(info.GetElementType());
      }
    }
    for (std::size_t i = 0; i < session.GetOutputCount(); ++i) {
      outputs.push_back(session.GetOutputNameAllocated(i, allocator).get());
    }
    reset();
  }

  // Builds fresh state tensors, zero-filled except BOOL states, which are filled with 1. The
  // element count is multiplied by a byte width chosen from the element type, with 4 for any other
  // type. For example, an INT64 state of shape [2,3] fills 6*8 = 48 bytes.
  void reset() {
    Ort::AllocatorWithDefaultOptions allocator;
    states.clear();
    for (std::size_t k = 0; k < state_shapes.size(); ++k) {
      states.push_back(
          Ort::Value::CreateTensor(allocator, state_shapes[k].data(), state_shapes[k].size(), state_types[k]));
      const auto bytes = states.back().GetTensorTypeAndShapeInfo().GetElementCount();
      auto* raw = static_cast<std::uint8_t*>(states.back().GetTensorMutableRawData());
      const std::size_t width = state_types[k] == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64     ? 8
                                : state_types[k] == ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL    ? 1
                                : state_types[k] == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16 ? 2
                                                                                          : 4;
      std::fill(raw, raw + bytes * width, state_types[k] == ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL ? 1 : 0);
    }
  }

  // Non-state inputs in order; returns the non-state outputs.
  std::vector<Ort::Value> run(std::vector<Ort::Value>& values) {
    // Feeds inputs in session order: states are moved in from states, and the caller's values are
    // moved in from values, so the caller cannot reuse them. The k-th "out_state_" output replaces
    // the k-th state, so the graph must list the two in the same order.
    std::vector<const char*> in_names, out_names;
    std::vector<Ort::Value> feed;
    std::size_t next_state = 0, next_value = 0;
    for (const auto& name : inputs) {
      in_names.push_back(name.c_str());
      if (name.rfind("state_", 0) == 0) {
        feed.push_back(std::move(states[next_state++]));
      } else {
        feed.push_back(std::move(values[next_value++]));
      }
    }
    for (const auto& name : outputs) out_names.push_back(name.c_str());
    auto out = session.Run(Ort::RunOptions{nullptr}, in_names.data(), feed.data(), feed.size(), out_names.data(),
                           out_names.size());
    std::vector<Ort::Value> results;
    std::size_t k = 0;
    for (std::size_t j = 0; j < out.size(); ++j) {
      if (outputs[j].rfind("out_state_", 0) == 0 && k < states.size()) {
        states[k++] = std::move(out[j]);
      } else {
        results.push_back(std::move(out[j]));
      }
    }
    // A state whose output is missing keeps its input.
    for (std::size_t i = 0, s = 0; i < inputs.size(); ++i) {
      if (inputs[i].rfind("state_", 0) == 0) {
        if (s >= k) states[s] = std::move(feed[i]);
        ++s;
      }
    }
    return results;
  }
};

// Wraps the caller's floats without copying them. An empty vector with a zero-length shape such as
// {1,0,32} gives an empty tensor.
Ort::Value floats(std::vector<float>& data, std::vector<std::int64_t> shape) {
  static const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  return Ort::Value::CreateTensor<float>(memory, data.data(), data.size(), shape.data(), shape.size());
}

// PocketTTS supplies the model labels, the tokenizer and the voice embedding. The sessions run
// with 2, 3, 3 and 4 threads, and only the main and decoder sessions get the custom operators.
void BM_PlainRuns(benchmark::State& state, const ModelSet& (*set)()) {
  const ModelSet& s = set();
  if (!s.present) {
    state.SkipWithError("model set not present");
    return;
  }
  // The engine's model choice and tokenizer, reused; only the runs below are timed against it.
  pimlet::pocket_tts::PocketTTS tts(pimlet::pocket_tts::engine_config(s.models, s.voices, false));
  if (tts.fused_flow()) {
    state.SkipWithError("fused flow model: no plain peer");
    return;
  }
  const std::string dir = s.models + "/";
  PlainModel conditioner(dir + "text_conditioner.onnx", 2, false);
  const auto& main_label = tts.flow_lm_main()->label;
  const auto& decoder_label = tts.mimi_decoder()->label;
  PlainModel main(dir + main_label + ".onnx", 3, true);
  PlainModel flow(dir + tts.flow_lm_flow()->label + ".onnx", 3, false);
  PlainModel decoder(dir + decoder_label + ".onnx", 4, true);
  // The voice embedding is computed once, before the loop, so it is never timed.
  pimlet::pocket_tts::Tensor voice = tts.voice_embedding("a.wav");
  const auto sentences = pimlet::pocket_tts::split_sentences(kText);
  static const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  double first_audio = 0, seconds = 0, audio = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    bool first = true;
    std::size_t samples = 0;
    for (const auto& sentence : sentences) {
      const auto prepared = pimlet::pocket_tts::prepare_text(sentence, -1);
      auto tokens = tts.tokenize(prepared.text);
      std::vector<Ort::Value> in;
      in.push_back(Ort::Value::CreateTensor<std::int64_t>(memory, tokens.data.data(), tokens.data.size(),
                                                          tokens.shape.data(), tokens.shape.size()));
      auto text = conditioner.run(in);
      // The main and decoder states are reset for each sentence, so every sentence starts from
      // fresh state.
      main.reset();
      decoder.reset();
      std::vector<float> none;
      std::vector<Ort::Value> pass;
      // Two conditioning passes run in turn: first the voice, then the text conditioner's output.
      // Each pass puts an empty [1,0,32] sequence in the first input.
      pass.push_back(floats(none, {1, 0, 32}));
      pass.push_back(floats(voice.data, voice.shape));
      (void)main.run(pass);
      pass.clear();
      pass.push_back(floats(none, {1, 0, 32}));
      pass.push_back(std::move(text[0]));
      (void)main.run(pass);
      // The first step feeds a frame of NaN values as the latent.
      std::vector<float> latent(32, std::nanf("")), frames;
      int after = -1;
      // Stops after at most 500 steps. The first time out[1][0] rises above -4, after becomes 0.
      // With frames_after_eos=2, that step and the next one each add a frame, and the third step
      // breaks, so 2 frames are added from the crossing onward.
      for (int step = 0; step < 500; ++step) {
        std::vector<Ort::Value> io;
        io.push_back(floats(latent, {1, 1, 32}));
        io.push_back(floats(none, {1, 0, 1024}));
        auto out = main.run(io);
        if (after < 0 && out[1].GetTensorData<float>()[0] > -4.0f) after = 0;
        if (after >= 0 && after++ >= prepared.frames_after_eos) break;
        // A single flow step from s=0 to t=1, starting from a fixed x of 0.1 in every dimension:
        // the latent becomes x plus the returned velocity.
        std::vector<float> x(32, 0.1f), s0{0.0f}, t1{1.0f};
        std::vector<Ort::Value> fin;
        fin.push_back(std::move(out[0]));
        fin.push_back(floats(s0, {1, 1}));
        fin.push_back(floats(t1, {1, 1}));
        fin.push_back(floats(x, {1, 32}));
        auto v = flow.run(fin);
        for (int i = 0; i < 32; ++i) latent[i] = x[i] + v[0].GetTensorData<float>()[i];
        frames.insert(frames.end(), latent.begin(), latent.end());
      }
      // The first block holds one frame and every later block 15, with the last block clamped to
      // what is left. For example, 40 frames are decoded as 1, 15, 15 and 9. Time to first audio
      // is taken after the first decoder run.
      for (std::size_t at = 0, block = 1; at < frames.size() / 32; at += block, block = 15) {
        const std::size_t n = std::min(block, frames.size() / 32 - at);
        std::vector<float> chunk(frames.begin() + at * 32, frames.begin() + (at + n) * 32);
        std::vector<Ort::Value> din;
        din.push_back(floats(chunk, {1, static_cast<std::int64_t>(n), 32}));
        auto out = decoder.run(din);
        if (first) first_audio += std::chrono::duration<double>(Clock::now() - start).count();
        first = false;
        // Samples are counted as the element count of the decoder's first output.
        samples += out[0].GetTensorTypeAndShapeInfo().GetElementCount();
      }
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    audio += static_cast<double>(samples) / 24000.0;
  }
  report(state, first_audio, seconds, audio);
}
BENCHMARK_CAPTURE(BM_PlainRuns, tiny, &tiny_set)->Unit(benchmark::kMillisecond);
// As with the engine, the real set runs exactly three iterations.
BENCHMARK_CAPTURE(BM_PlainRuns, real, &real_set)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
