#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/app_paths.h"
#include "app/model_profile.h"

namespace pimlet {

// The variable's value; empty when it is unset or empty.
std::string env_wide(const char* name);

// The folders that may hold the model set, in the order they are tried: "PIMLET_MODELS" when set,
// "models" beside the executable, then the profile's folder in the data folder.
std::vector<std::filesystem::path> model_folder_candidates(const win::AppPaths& paths, MacModel profile);

// The first candidate that is an existing folder and holds every entry ("a|b": either; "\" reads as
// "/"), or nothing. With no entries, the first existing candidate, else the profile's folder. missing
// is cleared first; when nothing is found it reads "the models folder (expected at <folder>)" with the
// folder of "PIMLET_MODELS" when set, else the profile's, and on a line of its own "first missing
// there: " and the first entry that folder lacks ("a or b" for "a|b"), or "no such folder; it must
// hold " and every entry.
std::optional<std::filesystem::path> locate_models(const std::vector<std::string>& entries, const win::AppPaths& paths,
                                                   std::string& missing, MacModel profile);

// The base address of the model downloads: "PIMLET_MODELS_URL" when set, else the built-in base on
// the download host the build names; a build without one has no built-in base, and the first run then
// offers no download.
std::string models_download_base();

}  // namespace pimlet
