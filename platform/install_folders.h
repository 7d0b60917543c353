#pragma once

// Folder operations of the installer: free space, the final move of a finished set, and making the
// folders of a download without following a link planted inside the work folder.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace pimlet::platform {

// Bytes the calling user may still write on the file system of the path; nothing when unknown.
std::optional<std::uint64_t> free_disk_bytes(const std::filesystem::path& path);

// Renames the folder and makes the rename durable (the parent folder is synced); 0 or errno.
int move_folder_durably(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes each folder of `relative` below `root` in turn; false when `root` or any of them is a
// symbolic link or not a folder, so nothing is ever made or written outside `root`.
bool make_folders_beneath(const std::filesystem::path& root, const std::filesystem::path& relative);

}  // namespace pimlet::platform
