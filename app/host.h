#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/host_context.h"
#include "app/host_parts.h"
#include "app/system_probe.h"

namespace pimlet::win {

class LoopbackTransport;

// The running host: built on the loader thread, owned by the window afterwards. Destroying it runs
// `stop_host`, from any thread but its transport thread.
struct Host {
  Host() = default;
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  std::shared_ptr<const SileroModel> silero;
  std::unique_ptr<ConversationHost> conversation;
  std::unique_ptr<GameHostInterface> game_host;
  VoiceFactory voice_factory;
  bool brain_ready = false;
  bool tts_ready = false;
  bool asr_ready = false;
  std::string status_json = "{}";
  std::unique_ptr<LoopbackTransport> transport;
  std::atomic<bool> stopping{false};
  std::thread transport_thread;
};

// Stops the transport (wake, join, statistics line), then frees the game host before the
// conversation, then the voice factory, the weights and the status. Runs once per host.
void stop_host(Host& host);

// What the loader hands back to the window: a running host, or the failure's text, or neither when
// the user declined at the video-memory check.
struct LoaderResult {
  std::unique_ptr<Host> host;
  std::string error;
  bool declined = false;
};

using HostFactory = std::function<HostParts(const HostContext&)>;

// Everything the loader thread needs; it owns the request until it ends.
struct LoaderRequest {
  HostContext context;
  std::filesystem::path assets_root;  // the page files' folder
  std::filesystem::path vad_file;     // resources_dir / "a0.dat"
  // Hands the result to the window thread; false when it could not be delivered (the loader then
  // frees it, stopping a host in it).
  std::function<bool(std::unique_ptr<LoaderResult>&)> post;
  // Tells the window that the transport loop failed; the window then quits.
  std::function<void()> transport_failed;
  HostFactory factory;                    // empty: make_host
  std::function<SystemProbe()> gpu_probe;  // empty: the graphics adapters of this machine
};

// The automation bind delay from "PIMLET_AUTOMATION_BIND_DELAY_MS" (1 to 15 characters, its leading
// number): none below 1, at most 600,000 ms.
int bind_delay_ms(const std::optional<std::string>& raw);

// The body of the "pimlet loader" thread. Never throws: failures reach the window as the result's
// error text ("Unknown error" when an exception has none).
void loader_thread(LoaderRequest request);

// Reads the weights, checks the video memory, assembles the host, starts the server and its thread.
// Null with `declined` set when the user quit at the video-memory check; throws on any other failure,
// after stopping what was built.
std::unique_ptr<Host> bring_up_host(LoaderRequest& request, bool& declined);

// The body of the "pimlet transport" thread: runs the server until the host stops. A failure is
// logged as "Native transport: …" and reported through `failed`.
void transport_thread(Host& host, const std::function<void()>& failed);

}  // namespace pimlet::win
