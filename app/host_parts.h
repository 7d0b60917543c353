#pragma once

#include <memory>
#include <string>

#include "conversation/conversation_host.h"
#include "game/host/game_host_interface.h"
#include "voice/voice_endpoint.h"

namespace pimlet::win {

// What the host assembly builds for the server and the window. Members are destroyed in reverse
// order: the status, the voice factory, the game host, then the conversation the game host refers to.
struct HostParts {
  std::unique_ptr<ConversationHost> conversation;
  std::unique_ptr<GameHostInterface> game_host;
  VoiceFactory voice_factory;
  bool brain_ready = false;
  bool tts_ready = false;
  bool asr_ready = false;
  std::string status_json = "{}";
};

}  // namespace pimlet::win
