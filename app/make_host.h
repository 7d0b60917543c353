#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/host_context.h"
#include "app/host_parts.h"
#include "app/model_files.h"
#include "conversation/conversation_config.h"

namespace pimlet {
class GameCompanion;
}

namespace pimlet::win {

// The status the server reports once the brain is up.
inline constexpr std::string_view ready_status_json =
    "{\"brain\":true,\"tts\":true,\"voiceProfile\":\"dramatic\",\"voiceVariants\":{},\"produced\":true,"
    "\"restoring\":false}";

// The steps of the assembly whose subsystems are built elsewhere: the program runs the defaults, the
// tests and tools hand in their own.
struct HostSeams {
  using VoiceLog = std::function<void(std::string_view)>;

  std::function<std::unique_ptr<ConversationHost>(ConversationConfig config)> conversation;
  std::function<std::unique_ptr<GameHostInterface>(ConversationHost& conversation,
                                                   const std::filesystem::path& game_dir)>
      game_host;
  // The voice stack's endpoint factory (it keeps the stack alive) and its summary for the log.
  struct Voice {
    VoiceFactory factory;
    std::string summary;
  };
  std::function<Voice(const VoiceFiles& files, std::shared_ptr<const SileroModel> silero, const VoiceLog& log)> voice;
};

// The seams of this build: the conversation with the speech controller as its output, the game host
// (its companion over the conversation is not in this build yet: that step throws), and the voice
// stack loaded, gating the brain, behind its endpoint factory.
HostSeams default_host_seams();

// The game host over what a game session borrows from the conversation (its brain lease, state and
// speech); the host owns the companion and is destroyed before it. Throws for a missing companion.
std::unique_ptr<GameHostInterface> make_game_host(std::unique_ptr<GameCompanion> companion,
                                                  const std::filesystem::path& game_dir);

// The jar temperature from "PIMLET_TEMPERATURE": a leading number (C locale) in (0, 2]; anything else
// keeps 1.0 and is logged as ignored, except an unset, empty or 32-character-or-longer value, which
// is ignored silently.
double jar_temperature(const std::optional<std::string>& raw);

// The speech-output root: the "pocket" option as given, else models_dir/pocket when it holds both
// "models" and "voices". Throws std::runtime_error "Pocket's models were not found in …".
std::filesystem::path find_pocket_root(const HostContext& context);

// Builds the brain, the conversation, the game host and the voice stack in their fixed order, on the
// loader thread. Throws on any failure; whatever was built is destroyed, the game host before the
// conversation.
HostParts make_host(const HostContext& context);
HostParts make_host(const HostContext& context, const HostSeams& seams);

}  // namespace pimlet::win
