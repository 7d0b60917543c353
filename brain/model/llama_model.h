#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

struct llama_model;
struct llama_context;
struct llama_vocab;
typedef struct ggml_backend_device* ggml_backend_dev_t;

namespace pimlet::llama {

using LogSink = std::function<void(std::string_view)>;

// What the runtime asks of a load; every setting left unset comes from a "PIMLET_LLAMA_" variable.
struct LoadSettings {
  std::string model_path;
  std::int32_t capacity = 8192;  // tokens per sequence
  std::int32_t resident = -1;    // resident snapshot slots; negative: "PIMLET_LLAMA_RESIDENT"
  std::int32_t ubatch = -1;      // micro-batch size; below 1: "PIMLET_LLAMA_UBATCH"
  std::string device;            // ggml device name; empty: "PIMLET_BRAIN_DEVICE"
  std::string kv_type;           // "f16" or "q8_0"; empty: "PIMLET_LLAMA_KV"
  std::int32_t unified = -1;     // 1 one KV stream, 0 split; negative: "PIMLET_LLAMA_KV_UNIFIED"
  bool warm_up = true;
  bool drafter = false;  // load the model's multi-token-prediction part as well
  LogSink log_sink;      // receives every log line; empty: standard error
};

// The loaded target Gemma model and its llama.cpp context. The text model, its snapshot store
// and the drafter borrow it; it outlives them.
class LlamaModel {
 public:
  static std::unique_ptr<LlamaModel> load(LoadSettings settings);
  ~LlamaModel();
  LlamaModel(const LlamaModel&) = delete;
  LlamaModel& operator=(const LlamaModel&) = delete;

  // Writes one line through the log sink, or to standard error when there is none.
  void log(std::string_view line) const;

  LogSink log_sink;
  llama_model* model = nullptr;
  llama_context* context = nullptr;
  const llama_vocab* vocab = nullptr;
  ggml_backend_dev_t device = nullptr;  // none: the CPU
  std::int32_t capacity = 0;            // tokens per sequence
  std::int32_t resident = 0;            // resident snapshot slots, 0..15
  std::int32_t n_ctx = 0;               // context size that llama.cpp reports
  std::int32_t ubatch = 0;
  std::uint32_t vocab_size = 262144;
  std::uint32_t input_width = 0;  // input embedding width
  std::int32_t threads = 0;       // 0: 2 for single tokens, 4 for batches
  bool flash_ok = false;          // the device passed the flash-attention probe
  bool flash_disabled = false;    // "PIMLET_LLAMA_FLASH" is "0"
  bool unified = true;            // one KV stream shared by all sequences
  bool thinking_switch = true;    // the chat template closes an empty thought channel
  std::string kv_type = "f16";
  double load_ms = 0;
  double context_ms = 0;
  double warm_up_ms = 0;

 private:
  LlamaModel() = default;
};

// An integer environment variable; empty or unset gives fallback. Anything that does not parse
// whole, or lies outside [minimum, maximum], is std::invalid_argument.
std::int32_t env_int(const char* name, std::int32_t fallback, std::int32_t minimum, std::int32_t maximum);

// The ggml device a name selects ("cpu": none; "" or "auto": the first GPU, else the first
// integrated GPU, else none) and the name to show for it.
std::pair<ggml_backend_dev_t, std::string> choose_device(std::string_view name);

// The callback handed to llama_log_set: joins continuation fragments into whole lines and forwards
// warnings and errors (every level when "PIMLET_LLAMA_VERBOSE" is "1") through the loaded model.
void on_llama_log(int level, const char* text);

// Writes the line and a newline to standard error.
void stderr_sink(std::string_view line);

}  // namespace pimlet::llama
