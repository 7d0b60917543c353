/*
 * Finds a folder holding every required model entry. It tries the PIMLET_MODELS folder, then
 * "models" beside the executable, then the profile's folder, in that order. When none holds them
 * all, it builds a message naming what is missing. It also gives the base address that downloads
 * come from.
 */
#include "install/model_locator.h"

#include <cstdlib>
#include <system_error>
#include <utility>

#ifndef PIMLET_DOWNLOAD_HOST
#define PIMLET_DOWNLOAD_HOST ""
#endif

namespace pimlet {
namespace {

namespace fs = std::filesystem;

// The alternatives of an entry ("a|b"), each with "\\" read as "/".
std::vector<std::string> alternatives(const std::string& entry) {
  std::vector<std::string> result;
  for (std::size_t start = 0;;) {
    const std::size_t bar = entry.find('|', start);
    // For example, "a|b\\c" gives "a" and "b/c". Empty alternatives, as in "a||b", are dropped.
    std::string alternative = entry.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    for (char& c : alternative) {
      if (c == '\\') c = '/';
    }
    if (!alternative.empty()) result.push_back(std::move(alternative));
    if (bar == std::string::npos) return result;
    start = bar + 1;
  }
}

bool holds_entry(const fs::path& folder, const std::string& entry) {
  for (const std::string& alternative : alternatives(entry)) {
    std::error_code ec;
    if (fs::exists(folder / alternative, ec)) return true;
  }
  return false;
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
  // The last candidate is the folder a download fills, and it is named as the expected place.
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
    // An entry counts as present when any one of its alternatives exists.
    for (const std::string& entry : entries) complete = complete && holds_entry(folder, entry);
    if (complete) return folder;
  }
  // Reaching here with no entries means no candidate folder existed, so the expected one is
  // returned.
  if (entries.empty()) return expected;
  // The folder the user chose is the one to name; else the one a download would fill.
  const fs::path& named = env_wide("PIMLET_MODELS").empty() ? expected : candidates.front();
  missing = "the models folder (expected at " + named.string() + ")";
  const bool folder = is_folder(named);
  std::string lacks;
  for (const std::string& entry : entries) {
    // For a missing folder every entry is listed; for an existing one, only the first entry it
    // lacks, since the loop stops there.
    if (folder && holds_entry(named, entry)) continue;
    std::string either;
    for (const std::string& alternative : alternatives(entry)) either += (either.empty() ? "" : " or ") + alternative;
    lacks += (lacks.empty() ? "" : ", ") + either;
    if (folder) break;
  }
  if (!folder) {
    missing += "\nno such folder; it must hold " + lacks;
  } else if (!lacks.empty()) {
    missing += "\nfirst missing there: " + lacks;
  }
  return std::nullopt;
}

std::string models_download_base() {
  if (std::string env = env_wide("PIMLET_MODELS_URL"); !env.empty()) return env;
  const std::string host = PIMLET_DOWNLOAD_HOST;
  // With neither the override nor a built-in host, the base is empty.
  return host.empty() ? std::string() : "https://" + host + "/pimlet-local/win/1.0/";
}

}  // namespace pimlet
