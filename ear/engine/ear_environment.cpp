/*
 * Reads process environment settings for the ear: the TF32 override and the override paths for the
 * model files.
 */
#include "ear/engine/ear_environment.h"

#include <cstdlib>

namespace pimlet::ear {

std::string env_value(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

bool ensure_tf32_override() {
  // Decided once per process. The answer is true when the variable is already "0" or was just set
  // to "0", and false when it holds another value or setenv fails.
  static const bool answer = [] {
    const std::string value = env_value("NVIDIA_TF32_OVERRIDE");
    if (!value.empty()) return value == "0";
    return ::setenv("NVIDIA_TF32_OVERRIDE", "0", 1) == 0;
  }();
  return answer;
}

ModelPaths model_paths(const std::string& folder) {
  ModelPaths paths{folder, folder + "/decoder.gguf", folder + "/encoder.gguf"};
  // A non-empty environment value replaces the default path in the folder.
  if (std::string decoder = env_value("PIMLET_EAR_DECODER"); !decoder.empty()) paths.decoder = std::move(decoder);
  if (std::string encoder = env_value("PIMLET_EAR_ENCODER"); !encoder.empty()) paths.encoder = std::move(encoder);
  return paths;
}

}  // namespace pimlet::ear
