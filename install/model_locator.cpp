#include "install/model_locator.h"

#include <cstdlib>
#include <system_error>

namespace pimlet {
namespace {

bool holds_entry(const std::filesystem::path& folder, const std::string& entry) {
  for (std::size_t start = 0;;) {
    const std::size_t bar = entry.find('|', start);
    const std::string alternative = entry.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    std::error_code ec;
    if (!alternative.empty() && std::filesystem::exists(folder / alternative, ec)) return true;
    if (bar == std::string::npos) return false;
    start = bar + 1;
  }
}

}  // namespace

std::optional<std::filesystem::path> locate_models(const std::vector<std::string>& entries, const win::AppPaths& paths,
                                                   std::string& missing, MacModel profile) {
  missing.clear();
  const std::filesystem::path& profile_dir = profile == MacModel::gemma12b ? paths.models_dir : paths.models_e4b_dir;
  std::vector<std::filesystem::path> candidates;
  if (const char* env = std::getenv("PIMLET_MODELS"); env != nullptr && env[0] != '\0') {
    candidates.push_back(win::normalise_folder(env));
  }
  candidates.push_back(profile_dir);
  for (const auto& folder : candidates) {
    bool complete = true;
    for (const std::string& entry : entries) complete = complete && holds_entry(folder, entry);
    if (complete) return folder;
  }
  missing = "the models folder (expected at " + profile_dir.string() + ")";
  return std::nullopt;
}

std::string models_download_base() {
  const char* env = std::getenv("PIMLET_MODELS_URL");
  return env != nullptr ? env : "";
}

}  // namespace pimlet
