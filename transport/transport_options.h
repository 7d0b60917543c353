#pragma once

#include <filesystem>
#include <string>

#include "voice/voice_endpoint.h"

namespace pimlet {
class ConversationHost;
class GameHostInterface;
}  // namespace pimlet

namespace pimlet::win {

// What the loader hands to the server.
struct TransportOptions {
  std::filesystem::path web_root;            // folder of the page files
  VoiceFactory voice_factory;                // may be empty
  ConversationHost* conversation = nullptr;  // not owned; may be null
  GameHostInterface* game_host = nullptr;    // not owned; may be null
  bool brain_ready = false;
  bool speech_ready = false;
  bool recogniser_ready = false;
  std::string status_json = "{}";  // JSON object merged into the transport's hello
  int port = 8791;                 // preferred port; 0 asks for a temporary one
};

}  // namespace pimlet::win
