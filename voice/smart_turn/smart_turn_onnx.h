#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

struct OrtApi;
struct OrtEnv;
struct OrtSessionOptions;
struct OrtSession;
struct OrtRunOptions;
struct OrtMemoryInfo;
struct OrtValue;

namespace pimlet {

class SmartTurnFeatures;

// The SmartTurn model on ONNX Runtime, on the CPU: the fallback back end. The input tensor wraps the
// feature matrix of its own extractor and the output tensor one float of its own, so a scoring is
// features in place, one run, one float. One scoring at a time; interrupt from any thread.
class SmartTurnOnnx {
 public:
  // Throws invalid_argument "Invalid SmartTurn model/thread configuration" for an empty path or
  // threads outside 1..64 before the library is touched.
  static std::unique_ptr<SmartTurnOnnx> create(const std::string& model_path, unsigned threads);

  SmartTurnOnnx(const std::string& model_path, unsigned threads);
  ~SmartTurnOnnx();
  SmartTurnOnnx(const SmartTurnOnnx&) = delete;
  SmartTurnOnnx& operator=(const SmartTurnOnnx&) = delete;

  // The probability that the turn is complete for these samples, or nothing when the flag was seen
  // set before the features, before the run or after it, or the run was interrupted. Throws the
  // extractor's errors, runtime_error with the library's message for a failed run and "Invalid
  // SmartTurn probability".
  std::optional<float> score(const float* pcm, std::size_t count, const std::atomic<bool>* cancel);

  // Stops the run a scoring with this flag has in progress at its next node, and that scoring answers
  // nothing. The caller sets the flag first, so a scoring that has not reached its run yet sees it
  // and never starts one. Runs of other flags go on.
  void interrupt(const std::atomic<bool>& cancel) noexcept;

  // One side of the model contract: the only input "input_features" float [1|-1, 80, 800], or the
  // only output "logits" float [1|-1, 1].
  void check_io(bool input);

 private:
  void build(const std::string& model_path, unsigned threads);
  void release() noexcept;
  void check(void* status) const;

  const OrtApi* api_ = nullptr;
  std::unique_ptr<SmartTurnFeatures> features_;
  OrtEnv* env_ = nullptr;
  OrtSessionOptions* options_ = nullptr;
  OrtSession* session_ = nullptr;
  OrtMemoryInfo* memory_ = nullptr;
  OrtValue* input_ = nullptr;
  OrtValue* output_ = nullptr;
  float output_value_ = 0.0f;
  // Reused by every run; its terminate flag is cleared as a run starts.
  OrtRunOptions* run_options_ = nullptr;
  // Guards the run's flag against a run starting or ending beside an interrupt.
  std::mutex run_mutex_;
  const std::atomic<bool>* running_for_ = nullptr;
};

// Intra-op threads for the ONNX Runtime back end: the cores of the highest efficiency class (the
// performance cores of a hybrid processor, else every core) minus 2, within 2..6.
unsigned smart_turn_onnx_threads();
unsigned smart_turn_onnx_threads(const std::filesystem::path& sysfs_root);

}  // namespace pimlet
