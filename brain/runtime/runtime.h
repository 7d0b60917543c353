#pragma once

// The part of the brain worker that owns the language model. Nothing is read from the models folder
// until the first request needs the model; then the weights load on the worker thread while a side
// task reads tokenizer.json and builds the token policy. An unload under memory pressure keeps the
// session's context, and the next load puts it back.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "brain/runtime/gemma_game_context.h"
#include "brain/runtime/picture_inspection.h"
#include "brain/runtime/runtime_config.h"
#include "brain/session/session.h"

namespace pimlet::llama {

class Vision;

class Runtime {
 public:
  using Config = RuntimeConfig;
  struct Loaded;

  // Checks the configuration (check_runtime_config); loads nothing.
  explicit Runtime(Config config);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // --- brain worker thread ---
  // The loaded session, loading everything first when nothing is loaded. A failed load leaves nothing
  // loaded and the next call tries the whole load again.
  Session& session();
  // The vision projector, loaded on first use. Throws std::runtime_error "Gemma vision projector
  // (mmproj-*.gguf) not found beside the model" when the model has none.
  Vision& vision();
  // One picture pass on the loaded session (vision() first).
  PictureResult inspect_picture(std::span<const std::uint8_t> bytes);
  // The session's memory check, unloading the model when the session is over its hard limit; nothing
  // when no model is loaded.
  std::optional<Session::MemoryReport> check_memory();
  // Idle housekeeping of a loaded text model; never loads.
  void idle(const std::function<bool()>& stop);
  // The game lease; every failure becomes a 500 reply with its text.
  LeaseReply acquire(std::string_view lease, std::string_view prompt, std::string_view game);
  LeaseReply release(std::string_view lease);
  LeaseReply heartbeat(std::string_view lease);

  // --- any thread ---
  void interrupt();             // both interrupt counters of a loaded session
  void interrupt_background();  // the background counter alone
  void cancel();                // both counters and the session's cancel flag: the running chat stops
  bool loaded() const;
  // Runs action on the loaded session under the runtime lock (for the worker's review label and review
  // cancellation); does nothing when no model is loaded. The action must not load or unload.
  void with_loaded_session(const std::function<void(Session&)>& action);

  const Config& config() const { return config_; }

 private:
  std::unique_ptr<Loaded> load();
  GemmaGameContext& game_context();

  Config config_;
  std::optional<Session::Saved> pending_;  // the context kept across an unload
  std::unique_ptr<Loaded> loaded_;
  std::unique_ptr<GemmaGameContext> game_;
  mutable std::mutex lock_;  // guards loaded_ for readers on other threads
};

// False only when "PIMLET_BRAIN_MTP" is exactly "0".
bool mtp_enabled();

// "llama.cpp b11039 (" + device + ")": "PIMLET_BRAIN_DEVICE" when set to a name, else the first GPU,
// else the first integrated GPU, else "cpu". Kept process-wide for the host's ready line.
const std::string& brain_device_label();

// Installs the hooks around every model decode process-wide; with either one empty, removes them.
void set_gpu_turns(std::function<void()> enter, std::function<void()> leave);

}  // namespace pimlet::llama
