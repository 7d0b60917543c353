/*
 * Thin POSIX helpers for the installer. Free space comes from statvfs, and a move is a rename
 * followed by an fsync of the destination's parent folder. Folders are made one path component at
 * a time under a root, and each one is checked with lstat after it is made.
 */
#include "platform/install_folders.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace pimlet::platform {
namespace {

// lstat does not follow a final symbolic link, so a link that points at a folder counts as not a
// folder.
bool is_real_folder(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::optional<std::uint64_t> free_disk_bytes(const std::filesystem::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize.
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

int move_folder_durably(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno;
  const std::filesystem::path parent = to.has_parent_path() ? to.parent_path() : std::filesystem::path(".");
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // If the parent cannot be opened or synced, 0 is still returned, because the rename itself has
  // already succeeded.
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  return 0;
}

bool make_folders_beneath(const std::filesystem::path& root, const std::filesystem::path& relative) {
  if (!is_real_folder(root)) return false;
  std::filesystem::path folder = root;
  for (const std::filesystem::path& name : relative) {
    if (name.empty() || name == "." || name == "..") return false;
    folder /= name;
    // mkdir on an existing path fails with EEXIST and is let through, so the lstat check below is
    // what turns away an existing link or file.
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (!is_real_folder(folder)) return false;
  }
  return true;
}

}  // namespace pimlet::platform
