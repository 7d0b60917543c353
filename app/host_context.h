#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "app/model_profile.h"

namespace pimlet {

class SileroModel;

namespace win {

// What the loader hands to the host assembly; read only.
struct HostContext {
  std::filesystem::path exe_dir;        // the brain libraries are loaded from here
  std::filesystem::path data_dir;       // state files, and the ear's 8-bit check marker
  std::filesystem::path resources_dir;  // voice-activity weights, sound-event model, token spec, games
  std::filesystem::path game_dir;       // resources_dir / "game"
  std::filesystem::path models_dir;     // the models folder chosen at start-up
  // The command line's option pairs, by name without its two hyphens.
  std::map<std::string, std::string> options;
  std::shared_ptr<const SileroModel> silero;
  MacModel profile = MacModel::gemma12b;
};

}  // namespace win
}  // namespace pimlet
