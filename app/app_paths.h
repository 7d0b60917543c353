#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace pimlet::win {

// The nine start-up paths, built once at process entry and never changed afterwards. Other code
// refers to them by member; the order is the table's.
struct AppPaths {
  std::filesystem::path exe_dir;           // folder of the running executable
  std::filesystem::path data_dir;          // the user's data folder
  std::filesystem::path webview_dir;       // data_dir / "WebView2"
  std::filesystem::path log_file;          // data_dir / "native.log" (carried, never written)
  std::filesystem::path preferences_file;  // data_dir / "preferences.json"
  std::filesystem::path web_root;          // the page files
  std::filesystem::path resources_dir;     // exe_dir / "resources": "a0.dat", "game"
  std::filesystem::path models_dir;        // data_dir / "models" (large profile)
  std::filesystem::path models_e4b_dir;    // data_dir / "models-e4b" (small profile)
};

// Absolute, lexically normal, without a trailing separator (the root keeps its own).
std::filesystem::path normalise_folder(const std::filesystem::path& folder);

// Resolves the table from "PIMLET_DATA_DIR" (else the data home's "Pimlet"), the executable's
// folder and "PIMLET_WEB_ROOT" (else "web" beside the executable), creating the data folder.
// Throws std::runtime_error "The local application data folder is unavailable",
// "Cannot create the data folder <path>", and the executable path's errors.
AppPaths resolve_app_paths();

}  // namespace pimlet::win

namespace pimlet {

// FNV-1a 64 of the lower-cased data folder in UTF-8. Lower-cased so that two spellings of one
// folder share an instance; on a case-sensitive file system two folders that differ only in case
// share one too.
std::uint64_t instance_key(const win::AppPaths& paths);

}  // namespace pimlet
