#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/app_paths.h"
#include "app/model_profile.h"

namespace pimlet {

// The first candidate models folder ("PIMLET_MODELS" when set, then the profile's folder) that
// holds every entry ("a|b": either), or nothing. missing is cleared first; when nothing is found it
// reads "the models folder (expected at <the profile's folder>)".
std::optional<std::filesystem::path> locate_models(const std::vector<std::string>& entries, const win::AppPaths& paths,
                                                   std::string& missing, MacModel profile);

// The base address of the model downloads: "PIMLET_MODELS_URL" when set. No download server is
// built in, so it is empty otherwise and the first run offers no download.
std::string models_download_base();

}  // namespace pimlet
