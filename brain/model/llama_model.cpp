/*
 * Loads a GGUF model through llama.cpp and builds its context. load takes each setting from its
 * argument or an environment variable and checks it, then picks a device, loads the weights,
 * probes flash attention, and creates the context. When forced flash attention makes context
 * creation fail, it retries once with auto. llama.cpp's log lines reach one process-wide callback,
 * which joins continuation pieces into whole lines and sends them to the most recently registered
 * model's sink or to stderr. An optional warm-up decode runs last and empties the cache
 * afterwards.
 */
#include "brain/model/llama_model.h"
#include "platform/env_overlay.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>

#include "brain/model/llama_batch_guard.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "llama.h"
#include "platform/steady_clock.h"

namespace pimlet::llama {
namespace {

constexpr std::int32_t kVocabSize = 262144;
// Room kept beside the per-sequence capacity in the unified cache for resident snapshots.
constexpr std::int32_t kUnifiedSlack = 4096;
constexpr int kContinuationLevel = GGML_LOG_LEVEL_CONT;

using Clock = std::chrono::steady_clock;

using platform::ms_since;

// An environment variable's text; empty when unset.
std::string env_value(const char* name) {
  return platform::env_lookup(name).value_or(std::string());
}

// Where llama.cpp's own lines go: the callback may run on any llama.cpp thread.
struct LogState {
  std::mutex mutex;  // guards every field below
  // The model registered by the latest load. Its destructor clears this if it still points at it.
  const LlamaModel* model = nullptr;
  bool verbose = false;
  // Continuation pieces carry no level of their own, so the level of the last other piece decides
  // whether they are shown.
  int last_level = 0;
  // Text collects here until a piece ends with a newline.
  std::string pending;
};

LogState& log_state() {
  static LogState state;
  return state;
}

void llama_log_callback(ggml_log_level level, const char* text, void*) {
  try {
    // Any exception is swallowed so none unwinds into llama.cpp.
    on_llama_log(static_cast<int>(level), text);
  } catch (...) {
    // a log line must never unwind into llama.cpp
  }
}

void initialise_llama_once() {
  static std::once_flag once;
  // Installing the log callback and initialising the backend happen once per process, however many
  // models load.
  std::call_once(once, [] {
    llama_log_set(llama_log_callback, nullptr);
    llama_backend_init();
  });
}

// Whether the device can run flash attention in the shapes the model will ask for.
bool probe_flash(ggml_backend_dev_t device, std::int64_t n_head, ggml_type kv_type, std::int64_t ubatch) {
  ggml_init_params params{};
  // Room for 64 tensor headers where the probe makes 20 (five per shape and batch). no_alloc keeps
  // tensor data out, since only op support is asked.
  params.mem_size = (ggml_tensor_overhead() + 64) * 64;
  params.mem_buffer = nullptr;
  params.no_alloc = true;
  ggml_context* ctx = ggml_init(params);
  if (ctx == nullptr) return false;
  bool ok = n_head > 0;
  // Each pair is a head size and a KV head count.
  const std::int64_t shapes[2][2] = {{256, 8}, {512, 1}};
  for (const auto& shape : shapes) {
    if (!ok) break;
    const std::int64_t head_size = shape[0];
    // ggml aborts on query heads that are not a multiple of the KV heads; such a model is probed
    // with the largest KV head count that divides its own.
    const std::int64_t kv_heads = std::gcd(shape[1], n_head);
    // Both a single-token step and a full micro-batch must be supported.
    for (const std::int64_t batch : {std::int64_t{1}, ubatch}) {
      ggml_tensor* q = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, head_size, batch, n_head, 1);
      ggml_tensor* k = ggml_new_tensor_4d(ctx, kv_type, head_size, 1024, kv_heads, 1);
      ggml_tensor* v = ggml_new_tensor_4d(ctx, kv_type, head_size, 1024, kv_heads, 1);
      ggml_tensor* mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 1024, batch, 1, 1);
      ggml_tensor* op = ggml_flash_attn_ext(ctx, q, k, v, mask, 1.0f, 0.0f, 0.0f);
      // Support is checked with F32 accumulation on the op.
      ggml_prec_set_acc(op, GGML_PREC_F32);
      // Every one of the four probed ops must pass; one failure makes the result false.
      ok = ok && ggml_backend_dev_supports_op(device, op);
    }
  }
  ggml_free(ctx);
  return ok;
}

// Frees the batch whatever happens to the warm-up.
void warm_up(LlamaModel& m) {
  const auto start = Clock::now();
  // At most 512 tokens, and never more than the capacity.
  const std::int32_t n = std::min(m.capacity, 512);
  BatchGuard guard{llama_batch_init(n, 0, 1)};
  llama_batch& batch = guard.batch;
  for (std::int32_t i = 0; i < n; ++i) {
    batch.token[i] = (i % 20000) + 1000;
    batch.pos[i] = i;
    batch.n_seq_id[i] = 1;
    batch.seq_id[i][0] = 0;
    batch.logits[i] = i == n - 1;
  }
  batch.n_tokens = n;
  int code = llama_decode(m.context, batch);
  // Then up to eight single-token decodes at the following positions, each reading its logits.
  // They stop at the first failure or at capacity.
  for (std::int32_t i = 0; code == 0 && i < 8 && n + i < m.capacity; ++i) {
    batch.token[0] = ((n + i) % 20000) + 1000;
    batch.pos[0] = n + i;
    batch.logits[0] = 1;
    batch.n_tokens = 1;
    code = llama_decode(m.context, batch);
    if (code == 0) llama_get_logits_ith(m.context, -1);
  }
  // Queued work finishes before the cache is emptied, so the warm-up leaves no tokens behind even
  // when a decode failed.
  llama_synchronize(m.context);
  llama_memory_clear(llama_get_memory(m.context), false);
  // The error is thrown only after the cache is cleared; the guard frees the batch on this path
  // too.
  if (code != 0) throw std::runtime_error("Gemma warm-up decode failed: " + std::to_string(code));
  m.warm_up_ms = ms_since(start);
  char line[64];
  std::snprintf(line, sizeof line, "[llama] warm-up %.0fms", m.warm_up_ms);
  m.log(line);
}

}  // namespace

void stderr_sink(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
}

std::int32_t env_int(const char* name, std::int32_t fallback, std::int32_t minimum, std::int32_t maximum) {
  const std::string text = env_value(name);
  if (text.empty()) return fallback;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  // The whole text must parse in base 10 and lie in [minimum, maximum]. For example, "12x", an
  // overflow, or 300 for a 0..256 limit all throw; an unset or empty variable gives the fallback.
  if (end == text.c_str() || *end != '\0' || errno == ERANGE || value < minimum || value > maximum)
    throw std::invalid_argument(std::string(name) + " must be an integer in [" + std::to_string(minimum) + "," +
                                std::to_string(maximum) + "]");
  return static_cast<std::int32_t>(value);
}

std::pair<ggml_backend_dev_t, std::string> choose_device(std::string_view name) {
  // "cpu" means no device, and the weights stay on the host.
  if (name == "cpu") return {nullptr, "cpu"};
  const std::size_t count = ggml_backend_dev_count();
  // Any other non-empty name except "auto" must match a device name exactly; the error lists every
  // name.
  if (!name.empty() && name != "auto") {
    std::string names;
    for (std::size_t i = 0; i < count; ++i) {
      ggml_backend_dev_t device = ggml_backend_dev_get(i);
      const char* device_name = ggml_backend_dev_name(device);
      if (name == device_name) return {device, std::string(name)};
      if (!names.empty()) names += ", ";
      names += device_name;
    }
    throw std::invalid_argument("PIMLET_BRAIN_DEVICE names no ggml device: " + std::string(name) +
                                " (available: " + names + ")");
  }
  // Auto picks the first discrete GPU, then the first integrated GPU, then the CPU.
  for (const enum ggml_backend_dev_type type : {GGML_BACKEND_DEVICE_TYPE_GPU, GGML_BACKEND_DEVICE_TYPE_IGPU}) {
    for (std::size_t i = 0; i < count; ++i) {
      ggml_backend_dev_t device = ggml_backend_dev_get(i);
      if (ggml_backend_dev_type(device) == type) return {device, ggml_backend_dev_name(device)};
    }
  }
  return {nullptr, "cpu"};
}

void on_llama_log(int level, const char* text) {
  LogState& state = log_state();
  std::lock_guard lock(state.mutex);
  if (level != kContinuationLevel) state.last_level = level;
  // Outside verbose mode only warnings, errors and their continuations pass.
  const bool wanted =
      state.verbose || state.last_level == GGML_LOG_LEVEL_WARN || state.last_level == GGML_LOG_LEVEL_ERROR;
  if (!wanted || text == nullptr) return;
  state.pending += text;
  // A piece without a trailing newline waits for the rest of its line.
  if (state.pending.empty() || state.pending.back() != '\n') return;
  // The newline is stripped because sinks take bare lines; stderr_sink adds its own.
  state.pending.pop_back();
  if (state.model != nullptr) {
    state.model->log("[llama.cpp] " + state.pending);
  } else {
    stderr_sink(state.pending);
  }
  state.pending.clear();
}

void LlamaModel::log(std::string_view line) const {
  if (log_sink) {
    log_sink(line);
  } else {
    stderr_sink(line);
  }
}

LlamaModel::~LlamaModel() {
  if (context != nullptr) llama_free(context);
  if (model != nullptr) llama_model_free(model);
  LogState& state = log_state();
  std::lock_guard lock(state.mutex);
  if (state.model == this) state.model = nullptr;
}

std::unique_ptr<LlamaModel> LlamaModel::load(LoadSettings settings) {
  // The upper bound keeps capacity plus kUnifiedSlack within 262144 positions.
  if (settings.capacity < 1 || settings.capacity > kVocabSize - kUnifiedSlack)
    throw std::invalid_argument("Invalid Gemma cache capacity");
  // A negative setting defers to the environment, which defaults to 2 and accepts 0 to 15. A
  // setting above 15 is caught on the next line.
  const std::int32_t resident = settings.resident >= 0 ? settings.resident : env_int("PIMLET_LLAMA_RESIDENT", 2, 0, 15);
  if (resident > 15) throw std::invalid_argument("Resident snapshot slots must be 0..15");
  const std::int32_t ubatch = settings.ubatch >= 1 ? settings.ubatch : env_int("PIMLET_LLAMA_UBATCH", 512, 64, 4096);
  // A step of the text model is up to 512 tokens and must fit one micro-batch.
  if (ubatch < 512) throw std::invalid_argument("PIMLET_LLAMA_UBATCH must be at least 512 (the step size)");
  std::string kv_type = settings.kv_type.empty() ? env_value("PIMLET_LLAMA_KV") : settings.kv_type;
  if (kv_type.empty()) kv_type = "f16";
  if (kv_type != "f16" && kv_type != "q8_0") throw std::invalid_argument("PIMLET_LLAMA_KV must be f16 or q8_0");
  const ggml_type kv_ggml = kv_type == "q8_0" ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
  // A negative setting defers to the environment, where unified is on by default.
  const bool unified = settings.unified >= 0 ? settings.unified != 0 : env_int("PIMLET_LLAMA_KV_UNIFIED", 1, 0, 1) != 0;

  initialise_llama_once();

  std::unique_ptr<LlamaModel> m(new LlamaModel());
  m->log_sink = std::move(settings.log_sink);
  m->capacity = settings.capacity;
  m->resident = resident;
  m->ubatch = ubatch;
  m->kv_type = kv_type;
  m->unified = unified;
  {
    LogState& state = log_state();
    std::lock_guard lock(state.mutex);
    // Registering before the weights load sends llama.cpp's loading lines to this model's sink.
    state.model = m.get();
    // Verbose only when the variable is exactly "1".
    state.verbose = env_value("PIMLET_LLAMA_VERBOSE") == "1";
  }
  // From here on a failure destroys m, which frees what was made and unregisters it.

  const std::string device_name_setting = settings.device.empty() ? env_value("PIMLET_BRAIN_DEVICE") : settings.device;
  auto [device, device_name] = choose_device(device_name_setting);
  m->device = device;

  const auto load_start = Clock::now();
  llama_model_params model_params = llama_model_default_params();
  // llama.cpp reads the device list up to the null entry.
  ggml_backend_dev_t devices[2] = {device, nullptr};
  if (device != nullptr) {
    model_params.devices = devices;
    // -1 offloads every layer to the chosen device; on the CPU no layer is offloaded.
    model_params.n_gpu_layers = -1;
  } else {
    model_params.n_gpu_layers = 0;
  }
  model_params.split_mode = LLAMA_SPLIT_MODE_NONE;
  model_params.load_mode = LLAMA_LOAD_MODE_MMAP;
  model_params.load_mtp = settings.drafter;
  m->model = llama_model_load_from_file(settings.model_path.c_str(), model_params);
  if (m->model == nullptr) throw std::runtime_error("Gemma GGUF failed to load: " + settings.model_path);
  m->load_ms = ms_since(load_start);

  m->vocab = llama_model_get_vocab(m->model);
  const std::int32_t n_tokens = llama_vocab_n_tokens(m->vocab);
  // Any vocabulary size other than 262144 is refused.
  if (n_tokens != kVocabSize)
    throw std::runtime_error("Gemma GGUF vocabulary is " + std::to_string(n_tokens) + " tokens, expected 262144");
  m->input_width = static_cast<std::uint32_t>(llama_model_n_embd_inp(m->model));

  // The template spells the escape as two characters, as its source does.
  if (const char* tmpl = llama_model_chat_template(m->model, nullptr); tmpl != nullptr) {
    // The result is logged either way. With no template, thinking_switch keeps its default.
    m->thinking_switch = std::strstr(tmpl, "<|channel>thought\\n<channel|>") != nullptr;
    m->log(std::string("[llama] thinking switch in the chat template: ") +
           (m->thinking_switch ? "yes (empty thought channel closes it)" : "no (bare model turn)"));
  }

  const auto context_start = Clock::now();
  llama_context_params params = llama_context_default_params();
  // Unified mode uses one shared cache of capacity plus 4096; split mode gives each sequence its
  // own capacity. For example, capacity 8192 with 2 resident slots gives 12288 unified or 24576
  // split.
  params.n_ctx =
      static_cast<std::uint32_t>(unified ? settings.capacity + kUnifiedSlack : settings.capacity * (resident + 1));
  params.n_batch = static_cast<std::uint32_t>(ubatch);
  params.n_ubatch = static_cast<std::uint32_t>(ubatch);
  // One sequence for the live context plus one per resident slot.
  params.n_seq_max = static_cast<std::uint32_t>(resident + 1);
  params.n_outputs_max = 8;  // the widest step that asks for logits is a verify step of 8
  m->threads = env_int("PIMLET_LLAMA_THREADS", 0, 0, 256);
  // A thread setting of 0 keeps 2 threads for single decodes and 4 for batches.
  params.n_threads = m->threads != 0 ? m->threads : 2;
  params.n_threads_batch = m->threads != 0 ? m->threads : 4;
  params.type_k = kv_ggml;
  params.type_v = kv_ggml;
  params.offload_kqv = true;
  params.no_perf = true;
  params.op_offload = true;
  params.swa_full = false;
  params.kv_unified = unified;

  // Only the exact text "0" disables flash attention.
  m->flash_disabled = env_value("PIMLET_LLAMA_FLASH") == "0";
  if (m->flash_disabled) {
    m->flash_ok = false;
  } else if (device == nullptr) {
    m->flash_ok = true;
  } else {
    m->flash_ok = probe_flash(device, llama_model_n_head(m->model), kv_ggml, ubatch);
  }
  params.flash_attn_type = m->flash_disabled ? LLAMA_FLASH_ATTN_TYPE_DISABLED
                           : m->flash_ok     ? LLAMA_FLASH_ATTN_TYPE_ENABLED
                                             : LLAMA_FLASH_ATTN_TYPE_AUTO;
  m->context = llama_init_from_model(m->model, params);
  // Only a forced-enabled creation gets a retry, with auto. A failure under auto or disabled is
  // final.
  if (m->context == nullptr && m->flash_ok) {
    m->flash_ok = false;
    params.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_AUTO;
    m->context = llama_init_from_model(m->model, params);
  }
  if (m->context == nullptr) throw std::runtime_error("Gemma llama.cpp context creation failed");
  m->context_ms = ms_since(context_start);
  // The size the created context reports is recorded, for use by later code and by the log line.
  m->n_ctx = static_cast<std::int32_t>(llama_n_ctx(m->context));

  char line[384];
  std::snprintf(line, sizeof line,
                "[llama] load device=%s (%s) flash_attn=%s kv=%s%s n_ctx=%d seqs=%d ubatch=%d "
                "load=%.0fms context=%.0fms",
                device_name.c_str(), device != nullptr ? ggml_backend_dev_description(device) : "cpu",
                params.flash_attn_type == LLAMA_FLASH_ATTN_TYPE_DISABLED  ? "disabled"
                : params.flash_attn_type == LLAMA_FLASH_ATTN_TYPE_ENABLED ? "enabled"
                                                                          : "auto",
                kv_type.c_str(), unified ? " unified" : " split", m->n_ctx, resident + 1, ubatch, m->load_ms,
                m->context_ms);
  m->log(line);

  // If the warm-up throws, m is destroyed, which frees the context and model and unregisters it
  // from logging.
  if (settings.warm_up) warm_up(*m);
  return m;
}

}  // namespace pimlet::llama
