#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

struct ggml_backend;
struct ggml_context;
struct ggml_backend_buffer;
struct ggml_cgraph;
struct ggml_gallocr;
struct ggml_tensor;

namespace pimlet {

class SmartTurnFeatures;

// The SmartTurn network on ggml, built from the initializers of the same ONNX file that ONNX Runtime
// would load: a Whisper-style encoder (two convolutions, learned positions, four transformer layers),
// attention pooling over time and a small classifier. On a GPU every product is split into half-
// precision high and low parts, recombined in single precision. Everything is allocated at load; a run
// allocates nothing. One thread at a time.
class SmartTurnGgml {
 public:
  // An empty device name picks the first GPU, else the first integrated GPU. `split_products` makes a
  // CPU device use the GPU's split products, so they can be checked where no GPU exists. Throws
  // invalid_argument "Invalid SmartTurn model/thread configuration" for an empty path or threads outside
  // 1..64, and the build's errors.
  static std::unique_ptr<SmartTurnGgml> load(const std::string& model_path, const std::string& device_name,
                                             unsigned threads, bool split_products = false);
  ~SmartTurnGgml();
  SmartTurnGgml(const SmartTurnGgml&) = delete;
  SmartTurnGgml& operator=(const SmartTurnGgml&) = delete;

  // The network on an 80 x 800 feature matrix; nothing when the flag is set before or after the run.
  std::optional<float> compute(const float* features, const std::atomic<bool>* cancel);
  // Features of the samples, then the network; checks the answer ("Invalid SmartTurn probability").
  std::optional<float> score(const float* pcm, std::size_t count, const std::atomic<bool>* cancel);

  const std::string& device_name() const { return device_name_; }
  bool on_gpu() const { return on_gpu_; }
  bool has_host_buffer() const { return host_buffer_ != nullptr; }

 private:
  struct Weights;
  SmartTurnGgml() = default;
  void build(const std::string& model_path, const std::string& device_name, unsigned threads, bool split_products);
  void release() noexcept;

  std::unique_ptr<SmartTurnFeatures> features_;
  std::string device_name_;
  ggml_backend* backend_ = nullptr;
  ggml_context* weights_context_ = nullptr;
  ggml_backend_buffer* weights_buffer_ = nullptr;
  ggml_context* graph_context_ = nullptr;
  ggml_cgraph* graph_ = nullptr;
  ggml_gallocr* allocator_ = nullptr;
  ggml_tensor* features_tensor_ = nullptr;
  ggml_tensor* probability_ = nullptr;
  ggml_backend_buffer* host_buffer_ = nullptr;
  unsigned char* host_base_ = nullptr;
  bool on_gpu_ = false;
  // The CPU back end's abort hook, so a cancelled scoring stops between graph nodes; null elsewhere.
  void (*set_abort_)(ggml_backend*, bool (*)(void*), void*) = nullptr;
};

}  // namespace pimlet
