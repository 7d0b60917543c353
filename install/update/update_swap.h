#pragma once

// Swapping the staged version into place: which install folders may be swapped at all, and the
// hand-off to a script that renames the folders once this process has ended.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/detached_script.h"

namespace pimlet::win {

// The same folder once trailing separators are dropped (the root keeps its own).
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);
// True for an absolute folder that is not the root, not one of the user's or the system's known
// folders, and that holds the install marker.
bool app_folder_is_replaceable(const std::filesystem::path& install);
// Writes "apply-update.sh" into the work folder and starts the swap detached; true when it runs, false
// when the staged "pimlet" could not start or nothing could be started. The caller must quit
// promptly: the swap waits for this process to end.
// Where the file system cannot exchange the two folders, they are renamed one after the other.
// `faults` are for tests.
bool hand_off_update_swap(const std::filesystem::path& staged, const std::filesystem::path& install,
                          const std::filesystem::path& work, const platform::SwapFaults& faults = {});
// Why the last swap handed off from the work folder did not happen, taken so that it is told once;
// empty when it did, or nothing was handed off.
std::optional<std::string> take_unapplied_update(const std::filesystem::path& work);

}  // namespace pimlet::win
