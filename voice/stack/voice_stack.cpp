/*
 * Loads the voice models into one shared VoiceStack and builds the callbacks that sessions use on
 * it. load_voice checks every file first, then loads the ear transcriber with a decoder picked by
 * an 8-bit self-test, SmartTurn on the ear's ggml device or through ONNX Runtime on the CPU, and
 * YAMNet, and records the load times in summary. predict_of and interrupt_of adapt the stack's
 * SmartTurn model to the worker's predictor and interrupt. run_guarded_a8_self_test leaves a
 * marker file while its test runs, so a test that took the process down is skipped on the next
 * start.
 */
#include "voice/stack/voice_stack.h"

#include <ggml-backend.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "app/model_files.h"
#include "audio/yamnet/class_map.h"
#include "audio/yamnet/model.h"
#include "audio/yamnet/model_spec.h"
#include "brain/runtime/runtime.h"
#include "ear/engine/decoder_choice.h"
#include "ear/engine/ear_backends.h"
#include "ear/engine/ear_environment.h"
#include "ear/engine/gpu_turn_gate.h"
#include "ear/engine/mlx_a8_check.h"
#include "ear/engine/transcriber.h"
#include "voice/smart_turn/smart_turn_ggml.h"
#include "voice/smart_turn/smart_turn_onnx.h"
#include "voice/vad/silero_model.h"

namespace pimlet::win {
namespace {

constexpr std::size_t kEarMaxSamples = 480'320;
constexpr std::size_t kEarMaxTokens = 1'024;
constexpr unsigned kSmartTurnThreads = 4;

// Uses forward slashes and copies the char8_t text into a plain std::string.
std::string utf8(const std::filesystem::path& p) {
  const auto text = p.generic_u8string();
  return {text.begin(), text.end()};
}

double ms_since(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// An empty value passes through; NaN or anything outside [0, 1] throws.
std::optional<float> checked(std::optional<float> p) {
  if (p && !(std::isfinite(*p) && *p >= 0.0F && *p <= 1.0F)) throw std::runtime_error("Invalid SmartTurn probability");
  return p;
}

}  // namespace

VoiceStack::VoiceStack() : gate(std::make_shared<GpuTurnGate>()) {}

VoiceStack::~VoiceStack() { llama::set_gpu_turns({}, {}); }

void require_file(const std::filesystem::path& path, std::string_view what) {
  // The error_code overload turns an unreadable path into false instead of throwing.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec))
    throw std::runtime_error("Missing the " + std::string(what) + " (" + utf8(path) + ")");
}

std::shared_ptr<VoiceStack> load_voice(const VoiceFiles& files, std::shared_ptr<const SileroModel> silero,
                                       const std::function<void(std::string_view)>& log) {
  const auto say = [&](const std::string& line) {
    if (log) log(line);
  };
  for (const char* name : {"vocab.json", "merges.txt", "tokenizer_config.json", "encoder.gguf"})
    require_file(files.ear_dir / name, "ear's model file");
  std::error_code ec;
  // Either decoder file will do; the plain one is required only when the 8-bit one is absent.
  if (!std::filesystem::is_regular_file(files.ear_dir / "decoder-mlx-a8.gguf", ec))
    require_file(files.ear_dir / "decoder.gguf", "ear's model file");
  require_file(files.smart_turn, "SmartTurn model");
  require_file(files.yamnet_model, "YAMNet model");
  require_file(files.yamnet_classes, "YAMNet class map");
  if (!silero) throw std::runtime_error("The voice needs Silero (resources/a0.dat)");

  auto stack = std::make_shared<VoiceStack>();
  stack->silero = std::move(silero);
  const auto started = std::chrono::steady_clock::now();

  ear::TranscriberConfig config;
  config.device = "auto";
  config.kv_type = "auto";
  config.threads = 4;
  config.warm_up = true;
  config.disable_tf32 = true;
  // A raw pointer into the stack's own gate; the stack also owns the transcriber.
  config.gpu_gate = stack->gate.get();

  ear::ensure_tf32_override();
  ear::load_backends_once();
  // An empty PIMLET_EAR_DEVICE means auto.
  std::string wanted = ear::env_value("PIMLET_EAR_DEVICE");
  if (wanted.empty()) wanted = "auto";
  std::string device_name;
  ggml_backend_dev_t device = ear::select_device(wanted, device_name);

  const std::string folder = utf8(files.ear_dir);
  ear::ModelPaths paths = ear::model_paths(folder);
  std::string a8_note;
  // With PIMLET_EAR_DECODER set, the decoder from model_paths is kept and no self-test runs.
  if (ear::env_value("PIMLET_EAR_DECODER").empty()) {
    std::map<std::string, ear::MlxA8Check> checks;
    const ear::DecoderChoice choice = ear::choose_decoder(folder, device, [&](ggml_backend_dev_t d) {
      ear::MlxA8Check result = ear::run_guarded_a8_self_test(d, files.a8_marker);
      // Each tested device's result is kept by name so the chosen device's check can be reported
      // below.
      checks[d == nullptr ? std::string("no device") : std::string(ggml_backend_dev_name(d))] = result;
      return result;
    });
    if (choice.path.empty()) throw std::runtime_error("The ear has no decoder it can run: " + choice.note);
    if (!choice.note.empty()) say("Native preview: ear: " + choice.note);
    paths.decoder = choice.path;
    if (choice.on_cpu) config.device = "cpu";
    // The chosen device's check adds its time or its failure to the summary; if it has no check,
    // nothing is added.
    const std::string key =
        choice.on_cpu || device == nullptr ? std::string("no device") : std::string(ggml_backend_dev_name(device));
    if (const auto it = checks.find(key); it != checks.end()) {
      char buffer[64];
      std::snprintf(buffer, sizeof buffer, ", 8-bit self-test %.1f ms", it->second.elapsed_ms);
      a8_note = it->second.passed ? std::string(buffer) : std::string(", 8-bit check failed");
    }
  }
  // Keeps only the file name, whichever separator the path uses.
  const std::size_t slash = paths.decoder.find_last_of("/\\");
  const std::string decoder_text =
      (slash == std::string::npos ? paths.decoder : paths.decoder.substr(slash + 1)) + a8_note;

  stack->ear = std::make_unique<ear::Transcriber>(paths, false, kEarMaxSamples, kEarMaxTokens, config);
  const auto ear_done = std::chrono::steady_clock::now();

  const auto smart_started = std::chrono::steady_clock::now();
  std::string smart_label;
  try {
    const std::string& ear_device = stack->ear->device_name();
    // An empty device string is passed when the ear runs on the CPU.
    stack->smart_turn_ggml = SmartTurnGgml::load(utf8(files.smart_turn),
                                                 ear_device == "cpu" ? std::string() : ear_device, kSmartTurnThreads);
    smart_label = stack->smart_turn_ggml->device_name() + " ggml";
  } catch (const std::exception& e) {
    // After any load error only the ONNX model is left, and predict_of then uses it.
    stack->smart_turn_ggml.reset();
    say(std::string("Native preview: SmartTurn stays on the CPU (") + e.what() + ")");
    stack->smart_turn_onnx = SmartTurnOnnx::create(utf8(files.smart_turn), smart_turn_onnx_threads());
    smart_label = "cpu onnxruntime";
  }
  const auto smart_done = std::chrono::steady_clock::now();

  const std::string classes = utf8(files.yamnet_classes);
  stack->class_names = yamnet::read_class_map(classes.c_str());
  if (files.yamnet_model.empty()) throw std::invalid_argument("missing YAMNet model");
  const std::string model = utf8(files.yamnet_model);
  stack->yamnet = std::make_unique<yamnet::Model>(yamnet::load_model_spec(model.c_str()));

  char summary[320];
  // Text longer than the buffer is cut off by snprintf.
  std::snprintf(summary, sizeof summary, "ear %s (%s, kv %s, %.0f ms%s), smart-turn %s (%.0f ms), yamnet, silero",
                stack->ear->device_name().c_str(), decoder_text.c_str(), stack->ear->kv_type_name().c_str(),
                ms_since(started, ear_done), stack->ear->tf32_off() ? ", fp32 gemm" : "", smart_label.c_str(),
                ms_since(smart_started, smart_done));
  stack->summary = summary;
  return stack;
}

void gate_brain_with(VoiceStack& stack) { win::gate_brain_with(stack.gate); }

SmartTurnPredictor predict_of(VoiceStack& stack) {
  VoiceStack* s = &stack;
  return [s](const audio::AudioBlock& block, const std::atomic<bool>* cancel) -> std::optional<float> {
    // Checked before locking, so a cancelled request does not wait behind another session's run.
    if (cancel != nullptr && cancel->load()) return std::nullopt;
    std::lock_guard lock(s->smart_turn_mutex);
    // One lock serves all sessions; the ggml model is used when it loaded, the ONNX one otherwise.
    if (s->smart_turn_ggml) return checked(s->smart_turn_ggml->score(block.data(), block.size(), cancel));
    return checked(s->smart_turn_onnx->score(block.data(), block.size(), cancel));
  };
}

std::function<void(const std::atomic<bool>&)> interrupt_of(VoiceStack& stack) {
  VoiceStack* s = &stack;
  // Not under the SmartTurn lock: the run to stop holds it.
  return [s](const std::atomic<bool>& cancel) {
    // Only the ONNX model is interrupted; with ggml this does nothing.
    if (s->smart_turn_onnx) s->smart_turn_onnx->interrupt(cancel);
  };
}

}  // namespace pimlet::win

namespace pimlet::ear {

MlxA8Check run_guarded_a8_self_test(ggml_backend_dev_t device, const std::filesystem::path& marker) {
  // An empty marker path runs the test unguarded.
  if (marker.empty()) return self_test_a8(device);
  const std::string name = device == nullptr ? std::string("CPU") : std::string(ggml_backend_dev_name(device));
  {
    std::ifstream in(marker);
    std::string first;
    // A marker naming this device means a test on it started and was never cleared, so the test is
    // skipped and reported as failed, with its error fields at -1; a marker naming another device
    // is overwritten.
    if (in && std::getline(in, first) && first == name) {
      MlxA8Check skipped;
      skipped.passed = false;
      skipped.device = name;
      const auto text = marker.generic_u8string();
      skipped.reason = "an earlier 8-bit self-test on " + name +
                       " never finished (the process ended inside it), so this build leaves it out (" +
                       std::string(text.begin(), text.end()) + ")";
      skipped.one_column_error = -1;
      skipped.prefill_error = -1;
      skipped.elapsed_ms = 0;
      return skipped;
    }
  }
  std::error_code ec;
  if (marker.has_parent_path()) std::filesystem::create_directories(marker.parent_path(), ec);
  {
    // Written before the test and removed after it; creating the folder and removing the file
    // ignore errors through ec.
    std::ofstream out(marker, std::ios::trunc);
    out << name << '\n';
  }
  MlxA8Check result = self_test_a8(device);
  std::filesystem::remove(marker, ec);
  return result;
}

}  // namespace pimlet::ear
