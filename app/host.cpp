/*
 * Brings the host up on the loader thread and tears it down again. loader_thread may first wait,
 * then bring_up_host loads the voice-activity weights, checks video memory, assembles the parts
 * and starts the loopback transport on its own thread. The result is posted to the window, which
 * owns the host from then on. stop_host works in reverse: it raises the stopping flag, wakes and
 * joins the transport thread, then frees the transport, the game host, the conversation and the
 * rest.
 */
#include "app/host.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include "app/automation.h"
#include "app/make_host.h"
#include "app/preflight.h"
#include "app/silero_weights.h"
#include "app/startup_trace.h"
#include "platform/env_overlay.h"
#include "platform/thread_name.h"
#include "text/code_units.h"
#include "text/leading_number.h"
#include "transport/loopback_transport.h"
#include "transport/native_port.h"
#include "voice/vad/silero_model.h"

namespace pimlet::win {
namespace fs = std::filesystem;

namespace {
constexpr int max_bind_delay_ms = 600'000;
}

Host::~Host() { stop_host(*this); }

void stop_host(Host& host) {
  // The transport's run loop receives this flag by reference in transport_thread.
  host.stopping.exchange(true);
  // Calls the transport's waker so that a run blocked waiting gets to see the flag.
  if (host.transport) host.transport->waker()();
  // A second call finds the thread already joined and every pointer already moved out, so it frees
  // nothing again.
  if (host.transport_thread.joinable()) host.transport_thread.join();
  // The server's destructor writes the statistics line.
  std::unique_ptr<LoopbackTransport> transport = std::move(host.transport);
  transport.reset();
  // The game host refers to the conversation, so it goes first.
  std::unique_ptr<GameHostInterface> game_host = std::move(host.game_host);
  game_host.reset();
  std::unique_ptr<ConversationHost> conversation = std::move(host.conversation);
  conversation.reset();
  host.voice_factory = nullptr;
  host.silero.reset();
  host.status_json.clear();
}

int bind_delay_ms(const std::optional<std::string>& raw) {
  if (!raw) return 0;
  const std::size_t characters = count_code_points(*raw);
  // Counts code points, not bytes. For example, "250" gives 250; "0", "-5" or anything of 16 or
  // more characters gives 0.
  if (characters < 1 || characters > 15) return 0;
  const std::int64_t number = leading_integer(*raw, max_bind_delay_ms);
  if (number < 1) return 0;
  // Capped at 600,000 ms, so "900000" waits ten minutes.
  return static_cast<int>(std::min<std::int64_t>(number, max_bind_delay_ms));
}

void transport_thread(Host& host, const std::function<void()>& failed) {
  platform::set_thread_name("pimlet transport");
  try {
    host.transport->run(host.stopping);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Native transport: %s\n", e.what());
    // Runs on the transport thread, not on the window thread.
    if (failed) failed();
  }
}

std::unique_ptr<Host> bring_up_host(LoaderRequest& request, bool& declined) {
  auto host = std::make_unique<Host>();
  std::error_code ec;
  // Checked before loading so that a missing file gives this message.
  if (!fs::is_regular_file(request.vad_file, ec)) throw std::runtime_error("Missing bundled native VAD resource");
  host->silero = load_silero_weights(request.vad_file);
  startup_mark("silero");

  const SystemProbe probe = request.gpu_probe ? request.gpu_probe() : probe_gpus(SystemProbe{}, false);
  // On a decline, returning null destroys the partly built host, running stop_host on a host with
  // only weights.
  if (!vram_preflight(probe, true, request.context.profile)) {
    declined = true;
    return nullptr;
  }

  HostContext context = request.context;
  // The factory receives the weights already loaded, so it does not read them again.
  context.silero = host->silero;
  HostParts parts = request.factory ? request.factory(context) : make_host(context);
  host->game_host = std::move(parts.game_host);
  host->conversation = std::move(parts.conversation);
  host->voice_factory = std::move(parts.voice_factory);
  host->brain_ready = parts.brain_ready;
  host->tts_ready = parts.tts_ready;
  host->asr_ready = parts.asr_ready;
  host->status_json = std::move(parts.status_json);
  startup_mark("host");

  TransportOptions options;
  options.web_root = request.assets_root;
  options.voice_factory = host->voice_factory;
  options.conversation = host->conversation.get();
  options.game_host = host->game_host.get();
  options.brain_ready = host->brain_ready;
  options.speech_ready = host->tts_ready;
  options.recogniser_ready = host->asr_ready;
  options.status_json = host->status_json;
  options.port = native_port_from(platform::env_lookup("PIMLET_NATIVE_PORT"));
  host->transport = std::make_unique<LoopbackTransport>(std::move(options));
  startup_mark("transport-listening");

  // std::thread throws std::system_error (resource unavailable, try again) when it cannot start.
  host->transport_thread = std::thread([raw = host.get(), failed = request.transport_failed] {
    transport_thread(*raw, failed);
  });
  return host;
}

void loader_thread(LoaderRequest request) {
  platform::set_thread_name("pimlet loader");
  if (automation_enabled()) {
    if (const int delay = bind_delay_ms(platform::env_lookup("PIMLET_AUTOMATION_BIND_DELAY_MS")); delay > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
  }
  auto result = std::make_unique<LoaderResult>();
  try {
    result->host = bring_up_host(request, result->declined);
  } catch (const std::exception& e) {
    result->error = e.what();
    // An exception whose what() is empty still reaches the window with text.
    if (result->error.empty()) result->error = "Unknown error";
  }
  // A result the window cannot take is freed here, stopping its host.
  if (!request.post || !request.post(result)) result.reset();
}

}  // namespace pimlet::win
