#pragma once

// Staging an accepted update: the new version is built as a whole folder beside the installed one,
// seeded from the installed files it keeps, carrying the files it does not own, and completed by the
// installer from the verified list.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "install/installer/first_run_download.h"
#include "install/update/update_check.h"

namespace pimlet {

// The file's SHA-256 as 64 lowercase hexadecimal digits; empty when it cannot be read.
std::string sha256_file(const std::filesystem::path& path);
// ASCII capitals made small and "\" made "/".
std::string normalise_manifest_path(std::string_view path);

namespace win {

// The file that marks a folder as a Pimlet installation, written by the build beside the program.
inline constexpr const char* kInstallMarker = "pimlet-install-marker";

// Links (or copies) every listed file whose installed copy already has the listed size and digest
// into the partial folder; returns the bytes placed.
std::uint64_t seed_update(std::string_view manifest, const std::filesystem::path& install,
                          const std::filesystem::path& partial);

struct CarryResult {
  std::uint64_t count = 0;
  // The walk reached its end and every file that had to be carried was.
  bool complete = true;
};
// Links (or copies) the files of the installed folder that the update does not list and the program
// does not own into the partial folder, never over a file already there.
CarryResult carry_unlisted_files(std::string_view manifest, const std::filesystem::path& install,
                                 const std::filesystem::path& partial);

// Builds the staged folder from the verified offer, downloading behind the progress window with its
// Cancel button; true when it holds the complete new version. On the UI thread; `hooks.loop`, when
// given, keeps running meanwhile.
bool download_update(const UpdateInfo& offer, const std::filesystem::path& install, const std::filesystem::path& staged,
                     const FirstRunHooks& hooks = {});

}  // namespace win
}  // namespace pimlet
