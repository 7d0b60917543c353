#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "speech/engine/config.h"
#include "speech/engine/ort_api.h"

namespace pimlet::pocket_tts {

// Options of one model by the engine's recipe: errors-only logging, `intra_threads` intra-op threads
// and one inter-op thread, the engine-wide settings, every graph optimisation, then profiling when the
// configuration names a folder. The model-specific steps are the loader's.
Ort::SessionOptions make_session_options(const Config& config, int intra_threads, std::string_view model_name);

// The audio encoder's options: the recipe with memory-pattern planning and the CPU arena off, both
// set before profiling.
void make_encoder_session_options(const Config& config, Ort::SessionOptions& options, int intra_threads,
                                  std::string_view model_name);

// The engine-wide settings from the environment: "session.x64quantprecision" unless
// "PIMLET_POCKET_X64QUANTPRECISION" is exactly "0", spinning off when "PIMLET_POCKET_SPIN" is exactly
// "0", and the engine's own thread functions from thread priority 2 up.
void apply_pocket_env_settings(Ort::SessionOptions& options);

// ONNX Runtime's custom create and join thread functions: a std::thread that raises its priority
// before it runs the runtime's worker. No handle when the thread cannot be started.
OrtCustomThreadHandle create_pocket_thread(void* creation_options, OrtThreadWorkerFn worker, void* argument);
void join_pocket_thread(OrtCustomThreadHandle handle);

// Threads started and joined through the two functions above since the process began.
struct PocketThreadCounts {
  std::uint64_t started = 0;
  std::uint64_t joined = 0;
};
PocketThreadCounts pocket_thread_counts();

// Profiles the session under profile_dir + "/" + model name when profile_dir is set, making the folder first.
void enable_session_profiling(const Config& config, Ort::SessionOptions& options, std::string_view model_name);

// The runtime takes char paths on Linux: UTF-8 passes through unchanged.
std::string widen_path(const std::string& path);

// The runtime's available execution providers, in its order.
std::vector<std::string> list_execution_providers();

}  // namespace pimlet::pocket_tts
