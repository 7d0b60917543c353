/*
 * Builds the parts the server and window run on: it finds the brain's files, sets the environment
 * overlay, loads the brain libraries, finds the speech-output models, and builds the conversation
 * config. It then calls the seams in a fixed order: conversation first, game host over that
 * conversation second, voice stack last. Callers can pass their own HostSeams; default_host_seams
 * supplies the program's ones. The game host is wrapped so that it owns its companion and is
 * destroyed before it. Every failure throws, and what was already built is torn down by ordinary
 * destruction.
 */
#include "app/make_host.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "app/jar_game_companion.h"
#include "app/startup_trace.h"
#include "brain/runtime/runtime.h"
#include "conversation/conversation.h"
#include "ear/engine/ear_environment.h"
#include "game/host/game_companion.h"
#include "game/host/game_host.h"
#include "platform/env_overlay.h"
#include "speech/conversation_output.h"
#include "speech/scripted_clips.h"
#include "text/leading_number.h"
#include "voice/session/native_voice_endpoint.h"
#include "voice/stack/voice_stack.h"

namespace pimlet::win {
namespace fs = std::filesystem;

namespace {

// Elapsed milliseconds as a double for the timing log lines. The steady clock keeps a wall-clock
// change from skewing the figure.
double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The error_code overload turns a missing or unreadable path into false instead of throwing.
bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The game host refers to its companion for its whole life: the companion is a base built before it
// and destroyed after it.
struct CompanionHolder {
  // Owns the companion; the GameHost base only receives a reference to it.
  std::unique_ptr<GameCompanion> companion;
};

// Bases are built in the order they are listed and destroyed in reverse. CompanionHolder therefore
// holds the companion before GameHost's constructor dereferences it, and outlives GameHost.
// Listing GameHost first would dereference an empty pointer.
class CompanionGameHost final : private CompanionHolder, public GameHost {
 public:
  CompanionGameHost(std::unique_ptr<GameCompanion> companion, GameHost::Options options)
      : CompanionHolder{std::move(companion)}, GameHost(*CompanionHolder::companion, std::move(options)) {}
};

}  // namespace

// The null check runs before the move because the CompanionGameHost constructor dereferences the
// companion unconditionally.
std::unique_ptr<GameHostInterface> make_game_host(std::unique_ptr<GameCompanion> companion, const fs::path& game_dir) {
  if (!companion) throw std::invalid_argument("The game host needs a companion");
  GameHost::Options options;
  options.game_dir = game_dir;
  return std::make_unique<CompanionGameHost>(std::move(companion), std::move(options));
}

HostSeams default_host_seams() {
  HostSeams seams;
  // Wraps the config in a Conversation whose speech engine is made from the same config by the
  // speech output factory.
  seams.conversation = [](ConversationConfig config) -> std::unique_ptr<ConversationHost> {
    Conversation::Engines engines;
    engines.speech = [](const ConversationConfig& c) { return pocket::make_conversation_output(c); };
    return std::make_unique<Conversation>(std::move(config), std::move(engines));
  };
  // A game borrows the jar's brain and voice through the conversation the host assembled.
  seams.game_host = [](ConversationHost& host, const fs::path& game_dir) -> std::unique_ptr<GameHostInterface> {
    // The seam accepts any ConversationHost, but the companion needs the concrete Conversation.
    // Any other host type fails the cast and throws invalid_argument.
    auto* conversation = dynamic_cast<Conversation*>(&host);
    if (!conversation) throw std::invalid_argument("The game host needs the jar conversation");
    return make_game_host(std::make_unique<JarGameCompanion>(*conversation), game_dir);
  };
  seams.voice = [](const VoiceFiles& files, std::shared_ptr<const SileroModel> silero,
                   const HostSeams::VoiceLog& log) -> HostSeams::Voice {
    // Loads the stack and makes it gate the brain before the factory takes its copy, so every
    // endpoint the factory makes sees a gated stack.
    std::shared_ptr<VoiceStack> stack = load_voice(files, std::move(silero), log);
    gate_brain_with(*stack);
    // The factory's copy of the stack keeps the voice models alive; this one goes on return.
    HostSeams::Voice voice{voice_factory(stack), stack->summary};
    return voice;
  };
  return seams;
}

// Example: "0.7" gives 0.7; "3" or "0" fails the (0, 2] test, is logged and gives 1.0; a
// 40-character value gives 1.0 without a log line. The length cap also bounds the text printed to
// the log.
double jar_temperature(const std::optional<std::string>& raw) {
  if (!raw || raw->empty() || raw->size() >= 32) return 1.0;
  if (const auto v = leading_number(*raw); v && *v > 0.0 && *v <= 2.0) return *v;
  std::fprintf(stderr, "Native preview: ignoring PIMLET_TEMPERATURE=%s\n", raw->c_str());
  return 1.0;
}

// The "pocket" option is trusted as given without a check; only the fallback must hold both
// "models" and "voices".
fs::path find_pocket_root(const HostContext& context) {
  if (const std::string option = host_option(context, "pocket"); !option.empty()) return fs::path(option);
  // No development fallback folder is compiled in: the chosen models folder is the only candidate.
  const fs::path candidate = context.models_dir / "pocket";
  if (is_dir(candidate / "models") && is_dir(candidate / "voices")) return candidate;
  throw std::runtime_error("Pocket's models were not found in " + context.models_dir.string() +
                           " (expected pocket\\models and pocket\\voices; set PIMLET_MODELS)");
}

HostParts make_host(const HostContext& context) { return make_host(context, default_host_seams()); }

// t0 times everything up to the brain being ready; t1 times the voice alone. File lookups and
// library loading come first, so a missing model throws before any subsystem is built.
HostParts make_host(const HostContext& context, const HostSeams& seams) {
  const auto t0 = std::chrono::steady_clock::now();
  const GemmaFiles gemma = find_gemma_files(context);

  // Read only by our own code, so they go to the locked overlay: GTK threads already run.
  if (!gemma.tokenizer.empty()) platform::set_env_overlay("PIMLET_GEMMA_TOKENIZER", gemma.tokenizer.string());
  // Writes "0" only when no value is found, so a value the user set wins.
  if (!platform::env_lookup("PIMLET_LLAMA_KV_UNIFIED")) platform::set_env_overlay("PIMLET_LLAMA_KV_UNIFIED", "0");
  // The CUDA libraries read this one themselves: the entry set it before any thread started, and a
  // value the user chose is kept.
  static_cast<void>(ear::ensure_tf32_override());

  // Ear files are located before the libraries load, so a missing ear model fails without loading
  // anything.
  const VoiceFiles voice_files = find_ear_files(context);
  load_brain_dlls(context.exe_dir);
  startup_mark("brain-dlls");
  std::fprintf(stderr, "Native preview: brain %s, drafter %s, spec %s\n", gemma.model.string().c_str(),
               gemma.drafter.empty() ? "none" : gemma.drafter.string().c_str(), gemma.spec.string().c_str());

  const fs::path pocket = find_pocket_root(context);
  std::fprintf(stderr, "Native preview: voice models %s\n", pocket.string().c_str());

  ConversationConfig config = make_conversation_config(
      gemma.model.string(), gemma.drafter.string(), gemma.spec.string(), (pocket / "models").string(),
      (pocket / "voices").string(), [](const fs::path& root) { return pocket::ScriptedClips::load(root).size(); });
  config.data_dir = context.data_dir.string();
  config.resources_dir = context.resources_dir.string();
  config.temperature = jar_temperature(platform::env_lookup("PIMLET_TEMPERATURE"));
  std::fprintf(stderr, "Native preview: jar temperature %.2f (Mac default %.2f)\n", config.temperature,
               ConversationConfig{}.temperature);

  startup_mark("brain-config");
  std::unique_ptr<ConversationHost> conversation = seams.conversation(std::move(config));
  startup_mark("brain");

  HostParts parts;
  // The game host takes a reference to the conversation object before the pointer moves into
  // parts. Moving the unique_ptr does not move the object, so that reference stays valid. If this
  // seam throws, the local pointer destroys the conversation on unwind.
  parts.game_host = seams.game_host(*conversation, context.game_dir);
  parts.conversation = std::move(conversation);
  // Set together because any failure above has already thrown, so no partly ready state is ever
  // reported.
  parts.brain_ready = parts.tts_ready = parts.asr_ready = true;
  parts.status_json = std::string(ready_status_json);
  std::fprintf(stderr, "Native preview: brain (%s) ready in %.0f ms\n", llama::brain_device_label().c_str(),
               ms_since(t0));

  const auto t1 = std::chrono::steady_clock::now();
  const HostSeams::VoiceLog log = [](std::string_view text) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  };
  // Runs after the brain is ready. If it throws, parts destroys the game host before the
  // conversation, in reverse member order.
  HostSeams::Voice voice = seams.voice(voice_files, context.silero, log);
  parts.voice_factory = std::move(voice.factory);
  startup_mark("voice");
  std::fprintf(stderr, "Native preview: voice ready in %.0f ms: %s\n", ms_since(t1), voice.summary.c_str());
  return parts;
}

}  // namespace pimlet::win
