/*
 * Runs the SmartTurn model on ONNX Runtime. Construction creates the environment, session options
 * and session, checks the model's single input and output, then creates reusable run options and
 * two tensors bound to memory this object owns. score refills the extractor's matrix, which the
 * input tensor wraps, and runs the session once; the result lands in output_value_. Cancellation
 * works through run_mutex_, running_for_ and the run options' terminate flag. interrupt sets that
 * flag only while a run for the same cancel flag is in progress. smart_turn_onnx_threads sizes the
 * intra-op pool from the processor's core count.
 */
#include "voice/smart_turn/smart_turn_onnx.h"

#include <onnxruntime_c_api.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/cpu_topology.h"
#include "transport/page_path.h"
#include "voice/smart_turn/smart_turn_features.h"

namespace pimlet {
namespace {

// The requested C API version. build throws if the installed library cannot provide it.
constexpr std::uint32_t kApiVersion = 24;
constexpr const char* kInputName = "input_features";
constexpr const char* kOutputName = "logits";

}  // namespace

std::unique_ptr<SmartTurnOnnx> SmartTurnOnnx::create(const std::string& model_path, unsigned threads) {
  if (model_path.empty() || threads < 1 || threads > 64)
    throw std::invalid_argument("Invalid SmartTurn model/thread configuration");
  return std::make_unique<SmartTurnOnnx>(model_path, threads);
}

SmartTurnOnnx::SmartTurnOnnx(const std::string& model_path, unsigned threads) {
  api_ = OrtGetApiBase()->GetApi(kApiVersion);
  features_ = std::make_unique<SmartTurnFeatures>();
  try {
    build(model_path, threads);
  } catch (...) {
    release();
    throw;
  }
}

SmartTurnOnnx::~SmartTurnOnnx() { release(); }

// A null status means success. Otherwise the message is copied out before the status is freed,
// then thrown.
void SmartTurnOnnx::check(void* status) const {
  if (status == nullptr) return;
  OrtStatus* s = static_cast<OrtStatus*>(status);
  std::string message = api_->GetErrorMessage(s);
  api_->ReleaseStatus(s);
  throw std::runtime_error(message);
}

void SmartTurnOnnx::build(const std::string& model_path, unsigned threads) {
  if (api_ == nullptr) throw std::runtime_error("ONNX Runtime API 24 unavailable");
  check(api_->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "smart-turn", &env_));
  check(api_->CreateSessionOptions(&options_));
  // Sequential execution with one inter-op thread, so only the intra-op pool grows with `threads`.
  check(api_->SetSessionExecutionMode(options_, ORT_SEQUENTIAL));
  check(api_->SetInterOpNumThreads(options_, 1));
  check(api_->SetIntraOpNumThreads(options_, static_cast<int>(threads)));
  check(api_->SetSessionGraphOptimizationLevel(options_, ORT_ENABLE_ALL));
  // The intra-op threads stop spinning when a run ends: scorings are far apart.
  check(api_->AddSessionConfigEntry(options_, "session.force_spinning_stop", "1"));
  // This library takes the path as UTF-8 bytes; anything else would name another file.
  if (model_path.empty() || !win::valid_utf8(model_path))
    throw std::invalid_argument("SmartTurn model path is not UTF-8");
  check(api_->CreateSession(env_, model_path.c_str(), options_, &session_));
  // Both sides of the contract are checked before any tensor is bound to the names.
  check_io(true);
  check_io(false);
  check(api_->CreateRunOptions(&run_options_));
  // A stopped run inside a loop or branch node is logged by the library as a failed node; a real
  // failure reaches the caller as an error anyway, so the run's own lines stay quiet.
  check(api_->RunOptionsSetRunLogSeverityLevel(run_options_, ORT_LOGGING_LEVEL_FATAL));
  check(api_->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory_));
  // The input tensor wraps the extractor's own matrix, so later compute calls in score fill the
  // input in place. const_cast is needed because the tensor API takes a non-const buffer. The
  // matrix holds 80 × 800 = 64,000 floats, or 256,000 bytes.
  float* matrix = const_cast<float*>(features_->compute(nullptr, 0));
  const std::array<std::int64_t, 3> input_shape{1, 80, 800};
  check(api_->CreateTensorWithDataAsOrtValue(memory_, matrix, 80 * 800 * sizeof(float), input_shape.data(), 3,
                                             ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &input_));
  const std::array<std::int64_t, 2> output_shape{1, 1};
  // Run writes its single float into output_value_, which score then reads directly.
  check(api_->CreateTensorWithDataAsOrtValue(memory_, &output_value_, sizeof(float), output_shape.data(), 2,
                                             ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &output_));
}

void SmartTurnOnnx::release() noexcept {
  // A null api_ means nothing was created. Handles go in reverse order of creation, and each is
  // nulled so a second call does nothing.
  if (api_ == nullptr) return;
  if (run_options_) api_->ReleaseRunOptions(run_options_), run_options_ = nullptr;
  if (output_) api_->ReleaseValue(output_), output_ = nullptr;
  if (input_) api_->ReleaseValue(input_), input_ = nullptr;
  if (memory_) api_->ReleaseMemoryInfo(memory_), memory_ = nullptr;
  if (session_) api_->ReleaseSession(session_), session_ = nullptr;
  if (options_) api_->ReleaseSessionOptions(options_), options_ = nullptr;
  if (env_) api_->ReleaseEnv(env_), env_ = nullptr;
}

void SmartTurnOnnx::check_io(bool input) {
  std::size_t count = 0;
  check(input ? api_->SessionGetInputCount(session_, &count) : api_->SessionGetOutputCount(session_, &count));
  if (count != 1) throw std::invalid_argument("SmartTurn requires one model input/output");

  OrtAllocator* allocator = nullptr;
  check(api_->GetAllocatorWithDefaultOptions(&allocator));
  char* name = nullptr;
  check(input ? api_->SessionGetInputName(session_, 0, allocator, &name)
              : api_->SessionGetOutputName(session_, 0, allocator, &name));
  // The name is freed before any throw, so a mismatch does not leak it.
  const bool named = std::string(name) == (input ? kInputName : kOutputName);
  check(api_->AllocatorFree(allocator, name));
  if (!named) throw std::invalid_argument("Unexpected SmartTurn model tensor name");

  OrtTypeInfo* type_info = nullptr;
  check(input ? api_->SessionGetInputTypeInfo(session_, 0, &type_info)
              : api_->SessionGetOutputTypeInfo(session_, 0, &type_info));
  // Frees the type info on every exit from here on, including the throws below.
  struct Release {
    const OrtApi* api;
    OrtTypeInfo* info;
    ~Release() { api->ReleaseTypeInfo(info); }
  } release_type{api_, type_info};

  const OrtTensorTypeAndShapeInfo* tensor = nullptr;
  check(api_->CastTypeInfoToTensorInfo(type_info, &tensor));
  if (tensor == nullptr) throw std::invalid_argument("SmartTurn tensor type required");
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::size_t rank = 0;
  check(api_->GetTensorElementType(tensor, &type));
  check(api_->GetDimensionsCount(tensor, &rank));
  const std::size_t want_rank = input ? 3 : 2;
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || rank != want_rank)
    throw std::invalid_argument("Unexpected SmartTurn tensor type/rank");
  // Sized for the larger rank; the output's rank of 2 fills only the first two entries.
  std::array<std::int64_t, 3> dims{};
  check(api_->GetDimensions(tensor, dims.data(), rank));
  // A batch of -1 is a dynamic dimension and is accepted like 1.
  const bool batch = dims[0] == 1 || dims[0] == -1;
  const bool rest = input ? dims[1] == 80 && dims[2] == 800 : dims[1] == 1;
  if (!batch || !rest) throw std::invalid_argument("Unexpected SmartTurn tensor dimensions");
}

std::optional<float> SmartTurnOnnx::score(const float* pcm, std::size_t count, const std::atomic<bool>* cancel) {
  auto cancelled = [cancel] { return cancel != nullptr && cancel->load(); };
  if (cancelled()) return std::nullopt;
  features_->compute(pcm, count);
  {
    // Checked under the lock an interrupt takes: a cancel either comes before this (no run) or
    // finds the run to stop.
    std::lock_guard lock(run_mutex_);
    if (cancelled()) return std::nullopt;
    // The run options are reused, so a terminate left by an earlier interrupt must be cleared, or
    // this run would stop at once.
    check(api_->RunOptionsUnsetTerminate(run_options_));
    // Records which flag this run serves, so interrupt only stops the run a matching cancel
    // belongs to.
    running_for_ = cancel;
  }
  const char* input_names[] = {kInputName};
  const char* output_names[] = {kOutputName};
  const OrtValue* inputs[] = {input_};
  OrtStatus* status = api_->Run(session_, run_options_, input_names, inputs, 1, output_names, 1, &output_);
  {
    std::lock_guard lock(run_mutex_);
    // Cleared under the lock, so an interrupt that arrives after Run returns leaves the options
    // untouched.
    running_for_ = nullptr;
  }
  // A stopped run fails with the library's "Exiting due to terminate flag being set to true.": that
  // is the cancel (an interrupt always follows the flag), not a broken model.
  if (status != nullptr && cancelled()) {
    api_->ReleaseStatus(status);
    return std::nullopt;
  }
  check(status);
  // A cancel that landed after the last node still makes the answer nothing, even though the run
  // succeeded.
  if (cancelled()) return std::nullopt;
  const float p = output_value_;
  if (!std::isfinite(p) || p < 0.0f || p > 1.0f) throw std::runtime_error("Invalid SmartTurn probability");
  return p;
}

void SmartTurnOnnx::interrupt(const std::atomic<bool>& cancel) noexcept {
  std::lock_guard lock(run_mutex_);
  if (running_for_ != &cancel) return;
  // Setting terminate cannot report failure from a noexcept function, so any error status is
  // dropped.
  if (OrtStatus* status = api_->RunOptionsSetTerminate(run_options_)) api_->ReleaseStatus(status);
}

}  // namespace pimlet

namespace pimlet {

unsigned smart_turn_onnx_threads(const std::filesystem::path& sysfs_root) {
  const unsigned cores = platform::performance_core_count(sysfs_root);
  // For example, 3 cores give 2 threads, 4 give 2, 6 give 4, 8 give 6, and 12 are capped at 6.
  return cores < 4 ? 2u : std::min(cores - 2, 6u);
}

unsigned smart_turn_onnx_threads() { return smart_turn_onnx_threads("/sys"); }

}  // namespace pimlet
