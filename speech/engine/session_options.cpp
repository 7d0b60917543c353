/*
 * Builds ONNX Runtime session options by one shared recipe: logging, thread counts, settings from
 * the environment, full graph optimisation and optional profiling. The encoder gets two more
 * memory settings. At thread priority 2 and up, the runtime's worker threads are replaced by
 * std::threads that raise their own priority. create_pocket_thread allocates a PocketThread record
 * and hands it to the runtime as the handle; join_pocket_thread joins that thread and frees the
 * record. Two relaxed atomic counters record each start and each join for pocket_thread_counts.
 */
#include "speech/engine/session_options.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "speech/engine/engine_settings.h"
#include "speech/engine/model_files.h"

namespace pimlet::pocket_tts {
namespace {

// What a thread handle given to the runtime points at.
struct PocketThread {
  // The record must outlive its thread, so only join_pocket_thread deletes it.
  std::thread thread;
  OrtThreadWorkerFn worker = nullptr;
  void* argument = nullptr;
};

// Relaxed ordering: these totals are only read as counts and order no other memory.
std::atomic<std::uint64_t> g_started{0};
std::atomic<std::uint64_t> g_joined{0};

// An unset variable is not zero, so the quantisation option stays on by default; "00" or " 0" are
// not zero either.
bool is_exactly_zero(const char* value) { return value != nullptr && std::strcmp(value, "0") == 0; }

}  // namespace

void apply_pocket_env_settings(Ort::SessionOptions& options) {
  if (!is_exactly_zero(std::getenv("PIMLET_POCKET_X64QUANTPRECISION"))) {
    options.AddConfigEntry("session.x64quantprecision", "1");
  }
  if (is_exactly_zero(std::getenv("PIMLET_POCKET_SPIN"))) {
    options.AddConfigEntry("session.intra_op.allow_spinning", "0");
  }
  if (thread_priority() >= 2) {
    options.SetCustomCreateThreadFn(create_pocket_thread);
    options.SetCustomJoinThreadFn(join_pocket_thread);
  }
}

OrtCustomThreadHandle create_pocket_thread(void*, OrtThreadWorkerFn worker, void* argument) {
  // nothrow new turns an allocation failure into a null handle rather than an exception through
  // the runtime's callback.
  auto* record = new (std::nothrow) PocketThread{{}, worker, argument};
  if (record == nullptr) return nullptr;
  try {
    record->thread = std::thread([record] {
      raise_synthesis_thread_priority();
      record->worker(record->argument);
    });
  } catch (const std::system_error&) {
    delete record;
    return nullptr;
  }
  // Counted only after the thread has really started.
  g_started.fetch_add(1, std::memory_order_relaxed);
  return reinterpret_cast<OrtCustomThreadHandle>(record);
}

void join_pocket_thread(OrtCustomThreadHandle handle) {
  if (handle == nullptr) return;
  // The runtime's handle type is const; this casts back to the record that create_pocket_thread
  // returned.
  auto* record = reinterpret_cast<PocketThread*>(const_cast<OrtCustomHandleType*>(handle));
  if (record->thread.joinable()) record->thread.join();
  delete record;
  g_joined.fetch_add(1, std::memory_order_relaxed);
}

PocketThreadCounts pocket_thread_counts() {
  return {g_started.load(std::memory_order_relaxed), g_joined.load(std::memory_order_relaxed)};
}

void enable_session_profiling(const Config& config, Ort::SessionOptions& options, std::string_view model_name) {
  if (config.profile_dir.empty()) return;
  make_folders(config.profile_dir);
  const std::string prefix = widen_path(config.profile_dir + "/" + std::string(model_name));
  options.EnableProfiling(prefix.c_str());
}

namespace {

// Environment settings come after the thread counts and before the optimisation level; the callers
// add profiling after this.
void apply_recipe_start(Ort::SessionOptions& options, int intra_threads) {
  options.SetLogSeverityLevel(ORT_LOGGING_LEVEL_ERROR);
  options.SetIntraOpNumThreads(intra_threads);
  options.SetInterOpNumThreads(1);
  apply_pocket_env_settings(options);
  options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
}

}  // namespace

Ort::SessionOptions make_session_options(const Config& config, int intra_threads, std::string_view model_name) {
  ort_api();
  Ort::SessionOptions options;
  apply_recipe_start(options, intra_threads);
  enable_session_profiling(config, options, model_name);
  return options;
}

void make_encoder_session_options(const Config& config, Ort::SessionOptions& options, int intra_threads,
                                  std::string_view model_name) {
  ort_api();
  // Built aside and moved out only when whole, so a failed step releases the half-built options.
  Ort::SessionOptions made;
  apply_recipe_start(made, intra_threads);
  made.DisableMemPattern();
  made.DisableCpuMemArena();
  enable_session_profiling(config, made, model_name);
  options = std::move(made);
}

std::string widen_path(const std::string& path) { return path; }

std::vector<std::string> list_execution_providers() {
  ort_api();
  return Ort::GetAvailableProviders();
}

}  // namespace pimlet::pocket_tts
