#pragma once

// The voice models, loaded once at start-up and shared by every voice session: the ear, SmartTurn (own
// ggml network, else ONNX Runtime), the sound classifier with its class names and Silero, plus the GPU
// turn gate between the ear and the brain.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ear/pcm/audio_buffer_pool.h"

typedef struct ggml_backend_device* ggml_backend_dev_t;

namespace pimlet {
class SileroModel;
class SmartTurnGgml;
class SmartTurnOnnx;
namespace ear {
class Transcriber;
struct MlxA8Check;
}  // namespace ear
namespace yamnet {
class Model;
}
}  // namespace pimlet

namespace pimlet::win {

class GpuTurnGate;
struct VoiceFiles;

struct VoiceStack {
  VoiceStack();
  ~VoiceStack();
  VoiceStack(const VoiceStack&) = delete;
  VoiceStack& operator=(const VoiceStack&) = delete;

  std::unique_ptr<ear::Transcriber> ear;
  std::unique_ptr<SmartTurnGgml> smart_turn_ggml;
  std::unique_ptr<SmartTurnOnnx> smart_turn_onnx;
  std::unique_ptr<yamnet::Model> yamnet;
  std::vector<std::string> class_names;
  std::shared_ptr<const SileroModel> silero;
  // Shared: a brain decode under way keeps its hooks (and so the gate) until its leave has run.
  std::shared_ptr<GpuTurnGate> gate;
  std::string summary;
  // The sound model and the SmartTurn back end serve one run at a time; sessions take turns.
  std::mutex yamnet_mutex;
  std::mutex smart_turn_mutex;
};

// Throws runtime_error "Missing the <what> (<path>)" unless path names a regular file.
void require_file(const std::filesystem::path& path, std::string_view what);

// Throws on any missing file or failed model; a SmartTurn network that ggml cannot build falls back to
// ONNX Runtime with one log line.
std::shared_ptr<VoiceStack> load_voice(const VoiceFiles& files, std::shared_ptr<const SileroModel> silero,
                                       const std::function<void(std::string_view)>& log);

// Installs the stack's gate around every brain decode.
void gate_brain_with(VoiceStack& stack);

using SmartTurnPredictor = std::function<std::optional<float>(const audio::AudioBlock&, const std::atomic<bool>*)>;
// Scores a block on the stack's SmartTurn back end (one session at a time); throws runtime_error
// "Invalid SmartTurn probability" for an answer outside 0..1.
SmartTurnPredictor predict_of(VoiceStack& stack);
// Stops the stack's ONNX Runtime run in progress for this flag; ggml looks at the flag itself.
std::function<void(const std::atomic<bool>&)> interrupt_of(VoiceStack& stack);

}  // namespace pimlet::win

namespace pimlet::ear {

// The 8-bit decoder self-test, skipped when the marker says an earlier run died inside it on this device.
MlxA8Check run_guarded_a8_self_test(ggml_backend_dev_t device, const std::filesystem::path& marker);

}  // namespace pimlet::ear
