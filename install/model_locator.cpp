#include "install/model_locator.h"

#include <cstdlib>
#include <system_error>

#ifndef PIMLET_DOWNLOAD_HOST
#define PIMLET_DOWNLOAD_HOST ""
#endif

namespace pimlet {
namespace {

namespace fs = std::filesystem;

bool holds_entry(const fs::path& folder, const std::string& entry) {
  for (std::size_t start = 0;;) {
    const std::size_t bar = entry.find('|', start);
    std::string alternative = entry.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    for (char& c : alternative) {
      if (c == '\\') c = '/';
    }
    std::error_code ec;
    if (!alternative.empty() && fs::exists(folder / alternative, ec)) return true;
    if (bar == std::string::npos) return false;
    start = bar + 1;
  }
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

std::string env_wide(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::vector<fs::path> model_folder_candidates(const win::AppPaths& paths, MacModel profile) {
  std::vector<fs::path> candidates;
  if (const std::string env = env_wide("PIMLET_MODELS"); !env.empty()) candidates.push_back(win::normalise_folder(env));
  candidates.push_back(paths.exe_dir / "models");
  candidates.push_back(profile == MacModel::e4b ? paths.models_e4b_dir : paths.models_dir);
  return candidates;
}

std::optional<fs::path> locate_models(const std::vector<std::string>& entries, const win::AppPaths& paths,
                                      std::string& missing, MacModel profile) {
  missing.clear();
  const std::vector<fs::path> candidates = model_folder_candidates(paths, profile);
  const fs::path& expected = candidates.back();
  for (const fs::path& folder : candidates) {
    if (!is_folder(folder)) continue;
    bool complete = true;
    for (const std::string& entry : entries) complete = complete && holds_entry(folder, entry);
    if (complete) return folder;
  }
  if (entries.empty()) return expected;
  missing = "the models folder (expected at " + expected.string() + ")";
  return std::nullopt;
}

std::string models_download_base() {
  if (std::string env = env_wide("PIMLET_MODELS_URL"); !env.empty()) return env;
  const std::string host = PIMLET_DOWNLOAD_HOST;
  return host.empty() ? std::string() : "https://" + host + "/pimlet-local/win/1.0/";
}

}  // namespace pimlet
